/*
 * Wraps a software RSA key pair behind ISoftAsymCrypt. CreateIAsymCrypt builds the engine,
 * ImportKey or GenKeyPair fills the public and private records, and the block operations pass
 * those records to RsaPrivateBlock and RsaPublicBlock. m_nKeyCount gates every operation: while it
 * is zero, each one answers QXR_INVALID_PARAM. Key values sit right-aligned in fixed-size fields,
 * and the bits fields set the input length that private operations and Verify demand.
 */
#include "softcrypto/AsymCrypt.h"

#include <cstring>
#include <new>
#include <vector>

#include "softcrypto/RsaBlockOperations.h"
#include "softcrypto/RsaKeyGeneration.h"
#include "softcrypto/SecureWipe.h"
#include "softcrypto/StdKeyTlv.h"

namespace {

struct KeyField {
    std::uint8_t* bytes;
    std::size_t size;
};

// Where the value of an item goes: one field or two, none for a tag without a field.
struct KeyFields {
    KeyField fields[2];
    std::size_t count;
};

// The modulus and the public exponent go to both records, so one item fills both sides. The other
// five tags go to the private record only, and any other tag gets no field, so nothing of it is
// stored.
KeyFields FieldsOf(std::uint8_t tag, SoftRSAPublicKey& publicKey, SoftRSAPrivateKey& privateKey) {
    switch (tag) {
        case 'n':
            return {{{publicKey.modulus, kSoftRsaModulusBytes},
                     {privateKey.modulus, kSoftRsaModulusBytes}},
                    2};
        case 'e':
            return {{{publicKey.exponent, kSoftRsaModulusBytes},
                     {privateKey.publicExponent, kSoftRsaModulusBytes}},
                    2};
        case 'p':
            return {{{privateKey.prime[0], kSoftRsaPrimeBytes}}, 1};
        case 'q':
            return {{{privateKey.prime[1], kSoftRsaPrimeBytes}}, 1};
        case 'P':
            return {{{privateKey.primeExponent[0], kSoftRsaPrimeBytes}}, 1};
        case 'Q':
            return {{{privateKey.primeExponent[1], kSoftRsaPrimeBytes}}, 1};
        case 'I':
            return {{{privateKey.coefficient, kSoftRsaPrimeBytes}}, 1};
        default:
            return {{}, 0};
    }
}

// The value right-aligned in the field, zeros in front.
void Store(const KeyField& field, const StdKeyTlvItem& item) {
    // Requires item.length <= field.size, which ImportKey checks first. A 128-byte modulus in a
    // 256-byte field gets 128 zero bytes in front.
    const std::size_t front = field.size - item.length;
    SecureWipe(field.bytes, front);
    std::memcpy(field.bytes + front, item.value, item.length);
}

}  // namespace

QXR CreateIAsymCrypt(STDALGID algId, ISoftAsymCrypt** engine) {
    if ((algId != STD_ALG_RSA_1024 && algId != STD_ALG_RSA_2048) || !engine)
        return QXR_INVALID_PARAM;
    *engine = new (std::nothrow) CAsymCrypt(algId);
    // The nothrow allocation yields null on failure, which is reported as QXR_NO_MEMORY.
    return *engine ? QXR_OK : QXR_NO_MEMORY;
}

// Any algId other than STD_ALG_RSA_2048 gives 1024 bits, and _ClearKeys then stamps that size into
// both records.
CAsymCrypt::CAsymCrypt(STDALGID algId, RandomSource random)
    : m_wKeyBits(algId == STD_ALG_RSA_2048 ? 2048 : 1024), m_pfnRandom(random), m_blinding(random) {
    _ClearKeys();
}

CAsymCrypt::~CAsymCrypt() { SecureWipe(&m_privateKey, sizeof(m_privateKey)); }

void CAsymCrypt::Release() { delete this; }

QXR CAsymCrypt::ImportKey(const std::uint8_t* blob, std::uint32_t length) {
    if (!blob || length == 0) return QXR_INVALID_PARAM;
    std::vector<StdKeyTlvItem> items;
    if (!ParseStdKeyTlv(blob, length, items)) return QXR_INVALID_PARAM;

    // Every value must fit before any is stored.
    for (const auto& item : items) {
        const KeyFields target = FieldsOf(item.tag, m_publicKey, m_privateKey);
        // Checking the first field is enough, since both fields of 'n' and 'e' have the modulus
        // size. Returning here leaves the earlier key untouched.
        if (target.count && item.length > target.fields[0].size) return QXR_INVALID_PARAM;
    }
    for (const auto& item : items) {
        const KeyFields target = FieldsOf(item.tag, m_publicKey, m_privateKey);
        for (std::size_t i = 0; i < target.count; ++i) Store(target.fields[i], item);
        // The key size follows the length of the modulus item: 256 bytes give 2048 bits.
        if (item.tag == 'n') m_publicKey.bits = m_privateKey.bits = 8u * item.length;
    }
    // Counts every parsed item, whether its tag has a field or not, and adds to any earlier count.
    // Fields absent from the blob keep their previous contents.
    m_nKeyCount += static_cast<std::int32_t>(items.size());
    return QXR_OK;
}

QXR CAsymCrypt::GenKeyPair(std::uint16_t bits) {
    if (bits != 1024 && bits != 2048) return QXR_INVALID_PARAM;
    m_wKeyBits = bits;
    _ClearKeys();
    const QXR status = GenerateRsaKeyPair(bits, m_pfnRandom, m_publicKey, m_privateKey);
    // On failure the records are cleared so no partial key remains, and the count drops to zero so
    // every operation refuses until a new key arrives.
    if (status != QXR_OK) {
        _ClearKeys();
        m_nKeyCount = 0;
        return status;
    }
    m_nKeyCount += 10;
    return QXR_OK;
}

QXR CAsymCrypt::PriKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                                std::uint8_t* output) {
    // The input must be exactly the modulus length, for example 128 bytes for a 1024-bit key.
    if (!input || !output || inputLength != m_privateKey.bits / 8 || m_nKeyCount == 0)
        return QXR_INVALID_PARAM;
    return RsaPrivateBlock(m_privateKey, m_blinding, input, inputLength, output);
}

QXR CAsymCrypt::Verify(const std::uint8_t* expected, std::uint32_t expectedLength,
                       const std::uint8_t* signature, std::uint32_t signatureLength) {
    if (!expected || !signature || m_nKeyCount == 0 || expectedLength != m_publicKey.bits / 8)
        return QXR_INVALID_PARAM;
    std::uint8_t block[kSoftRsaModulusBytes];
    const QXR status =
        RsaPublicBlock(m_publicKey, m_publicArithmetic, signature, signatureLength, block);
    if (status != QXR_OK) return status;
    // Only the first expectedLength bytes of the recovered block are compared, and the check above
    // makes that the whole modulus length.
    return std::memcmp(block, expected, expectedLength) == 0 ? QXR_OK : QXR_SIGNATURE_INVALID;
}

QXR CAsymCrypt::PubKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                                std::uint8_t* output) {
    if (!input || !output || m_nKeyCount == 0) return QXR_INVALID_PARAM;
    return RsaPublicBlock(m_publicKey, m_publicArithmetic, input, inputLength, output);
}

QXR CAsymCrypt::PriKeyOperationEx(const std::uint8_t* input, std::uint32_t inputLength,
                                  std::uint8_t* output) {
    return PriKeyOperation(input, inputLength, output);
}

// The bits fields are reset to the configured size, so the length checks have a value even before
// any key is loaded.
void CAsymCrypt::_ClearKeys() {
    SecureWipe(&m_privateKey, sizeof(m_privateKey));
    SecureWipe(&m_publicKey, sizeof(m_publicKey));
    m_privateKey.bits = m_wKeyBits;
    m_publicKey.bits = m_wKeyBits;
}
