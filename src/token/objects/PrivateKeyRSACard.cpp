// The card side of an RSA private key: import under secure messaging, the record's key
// block, the binding of keys to the card's pair of their modulus, the rebuild
// from the card and the removal from its container.
#include <cstring>
#include <new>

#include "device/Device.h"
#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/PrivateKeyRSA.h"
#include "token/objects/RSAKeyPairs.h"
#include "token/token/IToken.h"

namespace {

// Template numbers may carry leading zeros beyond the key's length.
constexpr CK_ULONG kTemplateNumberCapacity = 512;
// Room for the private key file of five prime-length items, the modulus and the public exponent;
// if they do not fit, the build fails with WriteKeyFileItem's status.
constexpr std::uint32_t kPrivateKeyFileCapacity = 1500;
constexpr std::uint32_t kPublicKeyFileCapacity = 1024;

// One component read from the template: its bytes, the length given, and whether the attribute
// appeared at all, which tells a missing component from an empty one.
struct TemplateNumber {
    CSecretBytes<kTemplateNumberCapacity> bytes;
    CK_ULONG length = 0;
    bool present = false;
};

}  // namespace

// *key is cleared before any check, and *release is set only when the open succeeds; the key spec
// follows the key's decrypt and sign uses.
CK_RV CPrivateKeyRSA::GetKey(IKey** key, bool* release) {
    if (!key || !release) return CKR_ARGUMENTS_BAD;
    *key = nullptr;
    if (!m_bToken) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_RV rv = OpenKeyOfFile(m_pIToken, m_bAlgId, m_wObjectFID, false,
                                   KeySpecOfUses(m_bDecrypt, m_bSign), key);
    if (rv == CKR_OK) *release = true;
    return rv;
}

CK_RV CPrivateKeyRSA::_RemoveStoredCopy() {
    // A session key, or a token key not yet bound to a file, has nothing on the card to remove.
    if (!m_bToken || !m_wObjectFID) return CKR_OK;
    return TakeHalfOffContainer(m_pIToken, m_wObjectFID, false);
}

// The four use flags are always written; subject and id only with withIdentity, so a pair whose
// other half is already recorded keeps the identity it has.
void CPrivateKeyRSA::_WriteKeyBlock(ContainerKeyBlock* block, bool withIdentity) const {
    block->derive = m_bDerive ? 1 : 0;
    block->unwrap = m_bUnwrap ? 1 : 0;
    block->decrypt = m_bDecrypt ? 1 : 0;
    block->sign = m_bSign ? 1 : 0;
    if (!withIdentity) return;
    PutKeyBlockSubject(block, m_subject);
    PutKeyBlockId(block, m_id);
}

CK_RV CPrivateKeyRSA::WriteBack(const CAttributeMap& map) {
    // Only these six attributes live in the record: a template naming none of them leaves the card
    // untouched, and one naming any of them rewrites the whole key block.
    const CK_ATTRIBUTE_TYPE kept[] = {CKA_DERIVE, CKA_UNWRAP, CKA_DECRYPT,
                                      CKA_SIGN,   CKA_ID,     CKA_SUBJECT};
    for (CK_ATTRIBUTE_TYPE type : kept)
        if (map.Get(type, nullptr) == CKR_OK) return _WriteKeyBlockToCard();
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::_WriteKeyBlockToCard() {
    KeyPairPlace place{};
    // A session key, or a file id that PlaceOfKeyFile does not map to a private half, has no block
    // to write and succeeds.
    if (!m_bToken || !PlaceOfKeyFile(m_wObjectFID, false, &place)) return CKR_OK;
    ContainerInfoRecord record{};
    // Only this key's container is read; the block of its pair is changed and that one record is
    // written back.
    QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    _WriteKeyBlock(&record.keyBlocks[place.pair], true);
    return m_pIToken->WriteContainerInfoFile(&record, place.index, 1);
}

CK_RV CPrivateKeyRSA::_MakeGeneratedPairPresent() {
    KeyPairPlace place{};
    if (!m_bToken || !PlaceOfKeyFile(m_wObjectFID, false, &place))
        return CKR_FUNCTION_NOT_SUPPORTED;
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    // The container must be an RSA one whose pair holds this key's card algorithm, or the object
    // does not stand for a pair it generated.
    if (record.type != CONTAINER_TYPE_RSA || record.algorithm[place.pair] != m_bAlgId)
        return CKR_KEY_HANDLE_INVALID;
    _WriteKeyBlock(&record.keyBlocks[place.pair], true);
    // Both presence bits and the in-use status go in the same write as the uses.
    record.presence[place.pair] |= KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;
    if (record.status == CONTAINER_FREE) record.status = CONTAINER_IN_USE;
    return m_pIToken->WriteContainerInfoFile(&record, place.index, 1);
}

CK_RV CPrivateKeyRSA::_ReadComponents(const CAttributeMap& map) {
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // All eight components are read first, and every one but the public exponent must be present.
    TemplateNumber numbers[std::size(types)];
    for (std::size_t i = 0; i < std::size(types); ++i) {
        TemplateNumber& number = numbers[i];
        const CK_RV rv = ReadBytesValue(map, types[i], number.bytes.Data(), number.bytes.Size(),
                                        &number.length, &number.present);
        if (rv != CKR_OK) return rv;
        if (!number.present && types[i] != CKA_PUBLIC_EXPONENT) return CKR_TEMPLATE_INCOMPLETE;
    }
    const TemplateNumber& exponent = numbers[1];
    // A given public exponent must be 65537; without one, the constructor's default stays.
    if (exponent.present && !IsPublicExponent65537(exponent.bytes.Data(), exponent.length))
        return CKR_TEMPLATE_INCONSISTENT;
    // The key length comes from the modulus without its leading zeros: 257 template bytes that
    // start with one zero give 256 significant bytes, so 2048 bits; a length CardAlgorithmOfBits
    // does not know gives zero and an inconsistent template.
    const CK_ULONG bits = 8 * SignificantLength(numbers[0].bytes.Data(), numbers[0].length);
    const std::uint8_t algorithm = CardAlgorithmOfBits(static_cast<std::uint32_t>(bits));
    if (!algorithm) return CKR_TEMPLATE_INCONSISTENT;
    // Every component fits the length the key gives it, or none is taken.
    for (std::size_t i = 2; i < std::size(types); ++i) {
        // The private exponent may fill the modulus length and the others half of it: for 2048
        // bits, 256 and 128 bytes.
        const CK_ULONG limit = i == 2 ? bits / 8 : bits / 16;
        if (SignificantLength(numbers[i].bytes.Data(), numbers[i].length) > limit)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The secret store is allocated before any number is written into the key, so a full pool
    // leaves the key's numbers as they were.
    try {
        m_secret.resize(1);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    auto align = [](const TemplateNumber& number, std::uint8_t* field, std::size_t size) {
        RightAlign(number.bytes.Data(), number.length, field, size);
    };
    SecretComponents& secret = m_secret.front();
    // Each number is right-aligned into its fixed field, at the offsets that _GetAttribute and the
    // file builder read back.
    m_key.bits = static_cast<std::uint32_t>(bits);
    align(numbers[0], m_key.modulus, sizeof m_key.modulus);
    align(numbers[2], secret.exponent, sizeof secret.exponent);
    align(numbers[3], secret.prime[0], kSoftRsaPrimeBytes);
    align(numbers[4], secret.prime[1], kSoftRsaPrimeBytes);
    align(numbers[5], secret.primeExponent[0], kSoftRsaPrimeBytes);
    align(numbers[6], secret.primeExponent[1], kSoftRsaPrimeBytes);
    align(numbers[7], secret.coefficient, kSoftRsaPrimeBytes);
    m_bAlgId = algorithm;
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::_RRSAPPrivateKeyToStdPrivBLOB(std::uint8_t* file,
                                                    std::uint32_t* length) const {
    // Without secret numbers, as with a token key after creation, there is no file to build.
    if (m_secret.empty()) return CKR_KEY_HANDLE_INVALID;
    const SecretComponents& secret = m_secret.front();
    const std::uint32_t primeLength = _PrimeLength();
    const struct {
        std::uint8_t tag;
        const std::uint8_t* number;
        std::uint32_t size, field;
    } items[] = {
        {KEY_ITEM_PRIME_P, secret.prime[0], kSoftRsaPrimeBytes, primeLength},
        {KEY_ITEM_PRIME_Q, secret.prime[1], kSoftRsaPrimeBytes, primeLength},
        {KEY_ITEM_EXPONENT_P, secret.primeExponent[0], kSoftRsaPrimeBytes, primeLength},
        {KEY_ITEM_EXPONENT_Q, secret.primeExponent[1], kSoftRsaPrimeBytes, primeLength},
        {KEY_ITEM_COEFFICIENT, secret.coefficient, kSoftRsaPrimeBytes, primeLength},
        {KEY_ITEM_MODULUS, m_key.modulus, kSoftRsaModulusBytes,
         static_cast<std::uint32_t>(_ModulusLength())},
        {KEY_ITEM_PUBLIC_EXPONENT, m_key.exponent + kSoftRsaModulusBytes - kRSAPublicExponentLength,
         kRSAPublicExponentLength, kRSAPublicExponentLength},
    };
    // Items go in the card's order: p, q, the two prime exponents and the coefficient, then the
    // modulus and the exponent. *length holds the buffer's capacity on entry and becomes the bytes
    // used only when every item fits.
    std::uint32_t offset = 0;
    for (const auto& item : items) {
        const QXR status =
            WriteKeyFileItem(file, *length, &offset, item.tag, item.number, item.size, item.field);
        if (status != QXR_OK) {
            QXLOG_ERR("_RRSAPPrivateKeyToStdPrivBLOB failed! rv = 0x%08x", status);
            return status;
        }
    }
    *length = offset;
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::_SetAttrValueForCreate(const CAttributeMap& map) {
    // A session key keeps its numbers in the object and stops here.
    CK_RV rv = _ReadComponents(map);
    if (rv != CKR_OK || !m_bToken) return rv;
    ContainerRecords records;
    // All container records are read once, for the modulus search of an unlabeled key.
    const QXR status = m_pIToken->ReadContainerInfoFile(records.records, 0, kContainerCount);
    if (status != QXR_OK) return status;

    // The pair and its usage come from the key's decrypt and sign flags.
    const KeyPairChoice choice = ChooseKeyPair(m_bDecrypt, m_bSign);
    char name[kContainerNameSize + 1] = {};
    std::uint32_t index = 0;
    bool created = true;
    // A label names the container, cut to kContainerNameSize bytes; ContainerForHalf finds or
    // makes it and reports through created whether it is new.
    if (m_szLabel[0]) {
        std::memcpy(name, m_szLabel.data(), strnlen(m_szLabel.data(), kContainerNameSize));
        rv = ContainerForHalf(m_pIToken, name, choice.pair, KEY_PRESENT_PRIVATE, m_bAlgId, &index,
                              &created);
        if (rv != CKR_OK) {
            QXLOG_ERR("IContainer-CreateIContainer(%s)-PrivKey failed! rv = 0x%08lx", name, rv);
            return rv;
        }
    } else {
        KeyPairPlace place{};
        // An unlabeled key whose modulus already has a pair on the card joins that pair instead of
        // getting a new container.
        if (FindKeyPairByModulus(m_pIToken, records, m_bAlgId, m_key.modulus, sizeof m_key.modulus,
                                 &place) == QXR_OK)
            return _BindToPair(map, place);
        // created keeps its initial true here, so a container reached by UUID is always treated as
        // new.
        rv = ContainerForUuid(m_pIToken, name, &index);
        if (rv != CKR_OK) {
            QXLOG_ERR("IContainer-CreateIContainer(UUID)-PrivKey failed! rv = 0x%08lx", rv);
            return rv;
        }
    }
    ContainerInfoRecord record{};
    const KeyPairPlace place{index, choice.pair};
    rv = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    // In a container that already existed, a public half in the chosen pair must carry this
    // modulus before the private half is written beside it.
    if (rv == CKR_OK && !created) rv = _CheckPublicHalf(record, place);
    if (rv == CKR_OK) rv = _WritePrivateKeyToSCard(&record, created, name, place, choice.usage);
    if (rv != CKR_OK)
        QXLOG_ERR("IContainer-_WritePrivateKeyToSCard(%s) failed! rv = 0x%08lx", name, rv);
    return rv;
}

CK_RV CPrivateKeyRSA::_CheckPublicHalf(const ContainerInfoRecord& record,
                                       const KeyPairPlace& place) {
    // A pair with no public half has nothing to compare.
    if (!(record.presence[place.pair] & KEY_PRESENT_PUBLIC)) return CKR_OK;
    IKey* made = nullptr;
    QXR status = MakePairKey(m_pIToken, m_bAlgId, place, KEY_SPEC_BOTH, &made);
    if (status != QXR_OK) return status;
    KeyPtr key(made);
    std::uint8_t modulus[kSoftRsaModulusBytes];
    std::uint32_t length = 0;
    status = ExportModulus(key.get(), modulus, &length);
    if (status != QXR_OK) return status;
    // Both moduli are compared as numbers held in kSoftRsaModulusBytes fields.
    if (SameNumber(modulus, sizeof modulus, m_key.modulus, sizeof m_key.modulus)) return CKR_OK;
    QXLOG_ERR("The public key of container %u pair %u has another modulus.", place.index,
              place.pair);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CPrivateKeyRSA::_BindToPair(const CAttributeMap& map, const KeyPairPlace& place) {
    ContainerInfoRecord record{};
    const QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    // If the pair already holds a private half, found through the same modulus, no file is
    // written: the object takes that half's file id and only the named record attributes are
    // updated.
    if (record.presence[place.pair] & KEY_PRESENT_PRIVATE) {
        // The same key is on the card already: the object stands for it.
        m_wObjectFID = PrivateKeyFileId(place.index, place.pair);
        return WriteBack(map);
    }
    // The pair keeps any usage it has already recorded; only a pair without one takes the usage
    // chosen from this key's flags.
    const std::uint8_t usage = record.usage[place.pair] ? record.usage[place.pair]
                                                        : ChooseKeyPair(m_bDecrypt, m_bSign).usage;
    return _WritePrivateKeyToSCard(&record, false, nullptr, place, usage);
}

CK_RV CPrivateKeyRSA::_WritePrivateKeyToSCard(ContainerInfoRecord* record, bool created,
                                              const char* name, const KeyPairPlace& place,
                                              std::uint8_t usage) {
    // Taken before RecordHalf adds this half's presence bit, so only a new container or an empty
    // pair gets this key's subject and id.
    const bool pairWasEmpty = created || record->presence[place.pair] == 0;
    RecordHalf(record, created, name, place.pair, m_bAlgId, usage, KEY_PRESENT_PRIVATE);
    _WriteKeyBlock(&record->keyBlocks[place.pair], pairWasEmpty);
    // The file id is set before any write and stays set if a write fails.
    m_wObjectFID = PrivateKeyFileId(place.index, place.pair);

    CSecretBytes<kPrivateKeyFileCapacity> file;
    std::uint32_t length = file.Size();
    CK_RV rv = _RRSAPPrivateKeyToStdPrivBLOB(file.Data(), &length);
    if (rv != CKR_OK) return rv;
    QXR status = m_pIToken->GetIDevice()->WriteFile(m_wObjectFID, 0, file.Data(), length, 2);
    if (status != QXR_OK) {
        QXLOG_ERR("WriteFile PrivateKey failed! rv = 0x%08x", status);
        return status;
    }
    // A pair with no public half also gets a public key file, so the modulus can be found on the
    // card later.
    if (!(record->presence[place.pair] & KEY_PRESENT_PUBLIC)) {
        status = _WritePublicKeyFile(PublicKeyFileId(place.index, place.pair));
        if (status != QXR_OK) return status;
    }
    // The record is written last, after the key files, so it names the half only once its files
    // are on the card.
    status = m_pIToken->WriteContainerInfoFile(record, place.index, 1);
    if (status != QXR_OK)
        QXLOG_ERR("WriteFile-ContainerINFO(PrivKey) failed! rv = 0x%08x, bContainerIndex=%u",
                  status, place.index);
    return status;
}

CK_RV CPrivateKeyRSA::_WritePublicKeyFile(std::uint16_t fileId) const {
    // The modulus at its key length comes first, then the public exponent at its fixed length;
    // only offset bytes are written.
    std::uint8_t file[kPublicKeyFileCapacity];
    std::uint32_t offset = 0;
    QXR status =
        WriteKeyFileItem(file, sizeof file, &offset, KEY_ITEM_MODULUS, m_key.modulus,
                         kSoftRsaModulusBytes, static_cast<std::uint32_t>(_ModulusLength()));
    if (status == QXR_OK)
        status = WriteKeyFileItem(file, sizeof file, &offset, KEY_ITEM_PUBLIC_EXPONENT,
                                  m_key.exponent + kSoftRsaModulusBytes - kRSAPublicExponentLength,
                                  kRSAPublicExponentLength, kRSAPublicExponentLength);
    if (status == QXR_OK) status = m_pIToken->GetIDevice()->WriteFile(fileId, 0, file, offset, 1);
    if (status != QXR_OK) QXLOG_ERR("WriteFile PublicKey(PrivKey) failed! rv = 0x%08x", status);
    return status;
}

CK_RV CPrivateKeyRSA::_ReadKeyAttrFromSCard(const ContainerKeyBlock* keyBlock) {
    KeyPairPlace place{};
    // Nothing is read for a session key, a key with no card algorithm, or a file id that is not a
    // private half's.
    if (!m_bToken || !m_bAlgId || !PlaceOfKeyFile(m_wObjectFID, false, &place)) return CKR_OK;
    // The modulus comes from the pair's public key; without one it stays empty.
    IKey* made = nullptr;
    bool release = true;
    // If the key cannot be opened or its modulus cannot be exported, m_key.modulus keeps whatever
    // it held.
    if (GetKey(&made, &release) == CKR_OK) {
        KeyPtr key(made);
        std::uint8_t modulus[kSoftRsaModulusBytes];
        std::uint32_t length = 0;
        if (ExportModulus(key.get(), modulus, &length) == QXR_OK)
            std::memcpy(m_key.modulus, modulus, sizeof modulus);
    }
    ContainerInfoRecord record{};
    const QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;

    const ContainerKeyBlock& block = record.keyBlocks[place.pair];
    // Subject and id come from the record's block together with keyBlock, which SetAttrValue
    // passes as null on generation.
    GetKeyIdentity(block, keyBlock, &m_subject, &m_id);
    m_bDerive = block.derive ? CK_TRUE : CK_FALSE;
    m_bUnwrap = block.unwrap ? CK_TRUE : CK_FALSE;
    m_bDecrypt = block.decrypt ? CK_TRUE : CK_FALSE;
    m_bSign = block.sign ? CK_TRUE : CK_FALSE;
    // A key rebuilt from the card is always reported sensitive and unextractable, and its length
    // follows its card algorithm rather than any modulus.
    m_bExtractable = CK_FALSE;
    m_bSensitive = CK_TRUE;
    m_key.bits = BitsOfCardAlgorithm(m_bAlgId);
    return CKR_OK;
}
