// The card side of an RSA public key: generation, import, the record's key block, the
// rebuild from the card and the removal from its container.
#include <cstring>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "token/keys/IKey.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/PublicKeyRSA.h"
#include "token/objects/RSAKeyPairs.h"
#include "token/token/IToken.h"

namespace {

// Room for the public key file of 'n' and 'e' items.
constexpr std::uint32_t kPublicKeyFileCapacity = 1024;
// Template numbers may carry leading zeros beyond the key's length.
constexpr CK_ULONG kTemplateNumberCapacity = 512;

// Map::Get with no buffer serves as a presence test. The first listed attribute found is enough.
bool NamesAny(const CAttributeMap& map, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
    for (CK_ATTRIBUTE_TYPE type : types)
        if (map.Get(type, nullptr) == CKR_OK) return true;
    return false;
}

}  // namespace

// *key is nulled first, and *release is set only when the key opened. The key spec comes from the
// encrypt and verify uses.
CK_RV CPublicKeyRSA::GetKey(IKey** key, bool* release) {
    if (!key || !release) return CKR_ARGUMENTS_BAD;
    *key = nullptr;
    if (!m_bToken) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_RV rv = OpenKeyOfFile(m_pIToken, m_bAlgId, m_wObjectFID, true,
                                   KeySpecOfUses(m_bEncrypt, m_bVerify), key);
    if (rv == CKR_OK) *release = true;
    return rv;
}

CK_RV CPublicKeyRSA::_RemoveStoredCopy() {
    // A session key, or a token key that never got a file, has nothing on the card to remove.
    // Otherwise the public presence bit is cleared, which can free the whole container.
    if (!m_bToken || !m_wObjectFID) return CKR_OK;
    return TakeHalfOffContainer(m_pIToken, m_wObjectFID, true);
}

// Usage flags are always written. Subject and id only go in with withIdentity, so a half joining a
// pair whose other half is already recorded leaves that pair's identity alone.
void CPublicKeyRSA::_WriteKeyBlock(ContainerKeyBlock* block, bool withIdentity) const {
    block->derive = m_bDerive ? 1 : 0;
    block->wrap = m_bWrap ? 1 : 0;
    block->encrypt = m_bEncrypt ? 1 : 0;
    block->verify = m_bVerify ? 1 : 0;
    if (!withIdentity) return;
    PutKeyBlockSubject(block, m_subject);
    PutKeyBlockId(block, m_id);
}

// *length comes in as the buffer's capacity and goes out as the bytes written. The modulus item is
// cut from the full field at bits/8 bytes, and the exponent item from the field's last
// kRSAPublicExponentLength bytes.
CK_RV CPublicKeyRSA::_RRSAPPublicKeyToStdPubBLOB(std::uint8_t* file, std::uint32_t* length) const {
    std::uint32_t offset = 0;
    QXR status = WriteKeyFileItem(file, *length, &offset, KEY_ITEM_MODULUS, m_key.modulus,
                                  sizeof m_key.modulus, _ModulusLength());
    if (status == QXR_OK)
        status = WriteKeyFileItem(file, *length, &offset, KEY_ITEM_PUBLIC_EXPONENT,
                                  m_key.exponent + sizeof m_key.exponent - kRSAPublicExponentLength,
                                  kRSAPublicExponentLength, kRSAPublicExponentLength);
    if (status != QXR_OK) {
        QXLOG_ERR("_RRSAPPublicKeyToStdPubBLOB failed! rv = 0x%08x", status);
        return status;
    }
    *length = offset;
    return CKR_OK;
}

// Order matters. The template must name the exponent and the bit count, the exponent must be
// 65537, and the bits must be 1024 or 2048. A session key fails only after bits and algorithm are
// set. The container named by the label must have neither half in the chosen pair. The record is
// written back only after generation and the modulus export succeed.
CK_RV CPublicKeyRSA::_SetAttrValueForGen(const CAttributeMap& map) {
    QXLOG_DBG("    Enter _SetAttrValueForGen");
    if (map.Get(CKA_PUBLIC_EXPONENT, nullptr) != CKR_OK ||
        map.Get(CKA_MODULUS_BITS, nullptr) != CKR_OK)
        return CKR_TEMPLATE_INCOMPLETE;
    // An empty label gets a fresh UUID text, so the container has a name. The label is cleared
    // first, which leaves zeros after the text.
    if (!m_szLabel[0]) {
        char uuid[kUuidTextSize];
        if (NewUuidText(uuid) != QXR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
        m_szLabel = {};
        std::memcpy(m_szLabel.data(), uuid, sizeof uuid);
    }
    std::uint8_t exponent[kTemplateNumberCapacity];
    CK_ULONG exponentLength = 0;
    bool present = false;
    CK_RV rv = ReadBytesValue(map, CKA_PUBLIC_EXPONENT, exponent, sizeof exponent, &exponentLength,
                              &present);
    if (rv != CKR_OK || !IsPublicExponent65537(exponent, exponentLength))
        return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG bits = 0;
    rv = map.GetValue(CKA_MODULUS_BITS, &bits, sizeof bits);
    if (rv != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A size the card does not make.
    const std::uint8_t algorithm = CardAlgorithmOfBits(bits);
    if (!algorithm) return CKR_KEY_SIZE_RANGE;
    m_key.bits = static_cast<std::uint32_t>(bits);
    m_bAlgId = algorithm;
    if (!m_bToken) return CKR_FUNCTION_NOT_SUPPORTED;

    const KeyPairChoice choice = ChooseKeyPair(m_bEncrypt, m_bVerify);
    const char* label = m_szLabel.data();
    std::uint32_t index = 0;
    bool created = false;
    rv = ContainerForHalf(m_pIToken, label, choice.pair, KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE,
                          algorithm, &index, &created);
    // CKR_ATTRIBUTE_VALUE_INVALID means the named container cannot take this pair and is passed on
    // as is. Other failures are mapped, with a full card reported as CKR_DEVICE_MEMORY.
    if (rv == CKR_ATTRIBUTE_VALUE_INVALID) return rv;
    if (rv != CKR_OK) {
        QXLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen#Check Container %s Failed. rv=0x%08lx",
                  label, rv);
        return rv == QXR_CONTAINER_FULL ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
    }
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen# Read Container Info Failed. rv=0x%08x",
                  status);
        return status;
    }
    // Reserved only: the private half makes the pair present once its uses are written.
    RecordHalf(&record, created, label, choice.pair, algorithm, choice.usage, 0);
    _WriteKeyBlock(&record.keyBlocks[choice.pair], true);
    // The public half's file follows from the container index and the pair.
    m_wObjectFID = PublicKeyFileId(index, choice.pair);

    IKey* made = nullptr;
    status = MakePairKey(m_pIToken, algorithm, {index, choice.pair}, choice.usage, &made);
    if (status != QXR_OK) {
        QXLOG_ERR("  CPublicKeyRSA#pIKey::CreateIKey Failed. rv=0x%08x", status);
        return status;
    }
    // The key is released on every return below.
    KeyPtr key(made);
    status = key->GenKey(0);
    if (status == QXR_OK) status = _TakeModulusOf(key.get());
    if (status != QXR_OK) {
        QXLOG_ERR("  CPublicKeyRSA#pIKey->GenKey Failed. rv=0x%08x", status);
        return status;
    }
    status = m_pIToken->WriteContainerInfoFile(&record, index, 1);
    if (status != QXR_OK)
        QXLOG_ERR("  CPublicKeyRSA::_SetAttrValueForGen# Write Container Info Failed. rv=0x%08x",
                  status);
    QXLOG_DBG("    Exit _SetAttrValueForGen. rv = 0x%08x", status);
    return status;
}

// Both numbers are required, and the exponent must be 65537. The bit count is 8 × the modulus's
// significant bytes: a 257-byte modulus with one leading zero gives 256 bytes, or 2048 bits.
// CKA_MODULUS_BITS must be present and equal that. A session key stops once the modulus is stored.
CK_RV CPublicKeyRSA::_SetAttrValueForCreate(const CAttributeMap& map) {
    std::uint8_t modulus[kTemplateNumberCapacity];
    std::uint8_t exponent[kTemplateNumberCapacity];
    CK_ULONG modulusLength = 0, exponentLength = 0;
    bool hasModulus = false, hasExponent = false;
    CK_RV rv =
        ReadBytesValue(map, CKA_MODULUS, modulus, sizeof modulus, &modulusLength, &hasModulus);
    if (rv == CKR_OK)
        rv = ReadBytesValue(map, CKA_PUBLIC_EXPONENT, exponent, sizeof exponent, &exponentLength,
                            &hasExponent);
    if (rv != CKR_OK) return rv;
    if (!hasModulus || !hasExponent) return CKR_TEMPLATE_INCOMPLETE;
    if (!IsPublicExponent65537(exponent, exponentLength)) return CKR_TEMPLATE_INCONSISTENT;
    const CK_ULONG bits = 8 * SignificantLength(modulus, modulusLength);
    CK_ULONG givenBits = bits;
    if (map.GetValue(CKA_MODULUS_BITS, &givenBits, sizeof givenBits) != CKR_OK || givenBits != bits)
        return CKR_TEMPLATE_INCONSISTENT;
    const std::uint8_t algorithm = CardAlgorithmOfBits(static_cast<std::uint32_t>(bits));
    if (!algorithm) return CKR_ATTRIBUTE_VALUE_INVALID;
    m_key.bits = static_cast<std::uint32_t>(bits);
    m_bAlgId = algorithm;
    RightAlign(modulus, modulusLength, m_key.modulus, sizeof m_key.modulus);
    if (!m_bToken) return CKR_OK;

    ContainerRecords records;
    // Every record is read so that the search by modulus below can scan the whole card.
    QXR status = m_pIToken->ReadContainerInfoFile(records.records, 0, kContainerCount);
    if (status != QXR_OK) return status;
    std::uint32_t index = 0;
    // Stays true on the UUID path, where the container is always new.
    bool created = true;
    // Zero-filled, one byte longer than a container name, so a label of kContainerNameSize
    // characters or more stays terminated.
    char name[kContainerNameSize + 1] = {};
    if (m_szLabel[0]) {
        std::memcpy(name, m_szLabel.data(), strnlen(m_szLabel.data(), kContainerNameSize));
        // Only the public bit is checked, so a pair that holds just a private half of the same
        // algorithm can take this key.
        rv = ContainerForHalf(m_pIToken, name, ChooseKeyPair(m_bEncrypt, m_bVerify).pair,
                              KEY_PRESENT_PUBLIC, algorithm, &index, &created);
        if (rv != CKR_OK) {
            QXLOG_ERR("IContainer-CreateIContainer(%s) failed! rv = 0x%08lx", name, rv);
            return rv;
        }
    } else {
        KeyPairPlace place{};
        // Without a label, a key whose modulus already sits on the card in a pair of the same
        // algorithm is adopted rather than written again.
        if (FindKeyPairByModulus(m_pIToken, records, algorithm, m_key.modulus, sizeof m_key.modulus,
                                 &place) == QXR_OK) {
            // The same key is on the card already: the object stands for it.
            m_wObjectFID = PublicKeyFileId(place.index, place.pair);
            rv = _UpdateAttrToSCard(map);
            if (rv != CKR_OK) QXLOG_ERR("IContainer-_UpdateAttrToSCard failed! rv = 0x%08lx", rv);
            return rv;
        }
        rv = ContainerForUuid(m_pIToken, name, &index);
        if (rv != CKR_OK) {
            QXLOG_ERR("IContainer-CreateIContainer(UUID) failed! rv = 0x%08lx", rv);
            return rv;
        }
    }
    ContainerInfoRecord record{};
    status = m_pIToken->ReadContainerInfoFile(&record, index, 1);
    if (status != QXR_OK) return status;
    rv = _WritePubKeyToSCard(&record, created, name, index);
    if (rv != CKR_OK) QXLOG_ERR("IContainer-WritePubKeyToSCard(%s) failed! rv = 0x%08lx", name, rv);
    return rv;
}

CK_RV CPublicKeyRSA::_WritePubKeyToSCard(ContainerInfoRecord* record, bool created,
                                         const char* name, std::uint32_t index) {
    const KeyPairChoice choice = ChooseKeyPair(m_bEncrypt, m_bVerify);
    // The identity goes into the key block only when the pair was empty or the container is new.
    // Otherwise the other half's subject and id stay.
    const bool pairWasEmpty = created || record->presence[choice.pair] == 0;
    RecordHalf(record, created, name, choice.pair, m_bAlgId, choice.usage, KEY_PRESENT_PUBLIC);
    _WriteKeyBlock(&record->keyBlocks[choice.pair], pairWasEmpty);
    // Set before the file is built, because the write below goes to this file id.
    m_wObjectFID = PublicKeyFileId(index, choice.pair);

    std::uint8_t file[kPublicKeyFileCapacity];
    std::uint32_t length = sizeof file;
    CK_RV rv = _RRSAPPublicKeyToStdPubBLOB(file, &length);
    if (rv != CKR_OK) return rv;
    // The key file is written before the record, so the record never lists a public half whose
    // file write failed.
    QXR status = m_pIToken->GetIDevice()->WriteFile(m_wObjectFID, 0, file, length, 1);
    if (status != QXR_OK) {
        QXLOG_ERR("WriteFile PublicKey failed! rv = 0x%08x", status);
        return status;
    }
    status = m_pIToken->WriteContainerInfoFile(record, index, 1);
    if (status != QXR_OK)
        QXLOG_ERR("WriteFile-ContainerINFO(PubKey) failed! rv = 0x%08x, bContainerIndex=%u", status,
                  index);
    return status;
}

CK_RV CPublicKeyRSA::_UpdateAttrToSCard(const CAttributeMap& map) {
    // Nothing is written when the template names none of the key block's attributes.
    if (!m_bToken || !m_wObjectFID) return CKR_OK;
    if (!NamesAny(map, {CKA_DERIVE, CKA_WRAP, CKA_ENCRYPT, CKA_VERIFY, CKA_ID, CKA_SUBJECT}))
        return CKR_OK;
    KeyPairPlace place{};
    // A file id outside the public range is passed over without an error.
    if (!PlaceOfKeyFile(m_wObjectFID, true, &place)) return CKR_OK;
    ContainerInfoRecord record{};
    QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;
    // The whole block is rewritten from the members, identity included, not just the attributes
    // the template named.
    _WriteKeyBlock(&record.keyBlocks[place.pair], true);
    return m_pIToken->WriteContainerInfoFile(&record, place.index, 1);
}

CK_RV CPublicKeyRSA::_ReadKeyAttrFromSCard(const ContainerKeyBlock* keyBlock) {
    if (!m_bToken || !m_wObjectFID) return CKR_OK;
    KeyPairPlace place{};
    // Unlike the update, a file id outside the public range is an invalid handle here.
    if (!PlaceOfKeyFile(m_wObjectFID, true, &place)) return CKR_KEY_HANDLE_INVALID;
    ContainerInfoRecord record{};
    const QXR status = m_pIToken->ReadContainerInfoFile(&record, place.index, 1);
    if (status != QXR_OK) return status;

    const ContainerKeyBlock& block = record.keyBlocks[place.pair];
    // keyBlock may be null, as after generation.
    GetKeyIdentity(block, keyBlock, &m_subject, &m_id);
    m_bDerive = block.derive ? CK_TRUE : CK_FALSE;
    m_bEncrypt = block.encrypt ? CK_TRUE : CK_FALSE;
    m_bWrap = block.wrap ? CK_TRUE : CK_FALSE;
    m_bVerify = block.verify ? CK_TRUE : CK_FALSE;
    // The bits follow from the algorithm byte: any byte but the 2048-bit one reads as 1024.
    m_key.bits = BitsOfCardAlgorithm(m_bAlgId);
    return CKR_OK;
}

CK_RV CPublicKeyRSA::_ReadModulusFromSCard() {
    IKey* made = nullptr;
    const CK_RV rv = OpenKeyOfFile(m_pIToken, m_bAlgId, m_wObjectFID, true,
                                   KeySpecOfUses(m_bEncrypt, m_bVerify), &made);
    if (rv != CKR_OK) return rv;
    KeyPtr key(made);
    return _TakeModulusOf(key.get());
}

CK_RV CPublicKeyRSA::_TakeModulusOf(IKey* key) {
    std::uint8_t modulus[kSoftRsaModulusBytes];
    std::uint32_t length = 0;
    // The modulus comes back right-aligned in 256 bytes, which are copied whole, so length is not
    // needed.
    const QXR status = ExportModulus(key, modulus, &length);
    if (status != QXR_OK) return status;
    std::memcpy(m_key.modulus, modulus, sizeof modulus);
    return CKR_OK;
}
