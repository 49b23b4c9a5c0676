// The key pairs of a container: generated on the card or imported as card key files, and
// handed out as key objects that the container owns. The record follows what the pair's
// key files hold.
#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "token/container/Container.h"
#include "token/keys/IKey.h"

namespace {

// A pair counts as present only with both bits set; GetUserKey compares for equality, so a public
// key alone (0x01) is refused.
constexpr std::uint8_t kCompletePair = KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;
constexpr std::uint32_t kPlainMode = 1;
// ImportKeyPair writes the private key file in this mode and the public key file in plain mode.
constexpr std::uint32_t kSecureMessagingMode = 2;
// The value by which the provider asks an SM2 container for its signature pair; 0xAE00 and
// the other values name the exchange pair.
constexpr std::uint32_t kSM2SignatureSpec = 0x2E00;

// Only these two algorithms mark a container RSA; any other key pair algorithm recorded here makes
// it SM2.
bool IsRSA(STDALGID algId) { return algId == STD_ALG_RSA_1024 || algId == STD_ALG_RSA_2048; }

// The pair of KEY_SPEC_EXCHANGE or KEY_SPEC_SIGNATURE; false for another value.
bool PairOfSpec(std::uint32_t keySpec, std::uint32_t* pair) {
    if (keySpec == KEY_SPEC_EXCHANGE)
        *pair = KEY_PAIR_EXCHANGE;
    else if (keySpec == KEY_SPEC_SIGNATURE)
        *pair = KEY_PAIR_SIGNATURE;
    else
        return false;
    return true;
}

// The record of a pair whose key files now hold a complete key of the algorithm.
void RecordKeyPair(ContainerInfoRecord* record, std::uint32_t pair, STDALGID algId) {
    // Sets presence, algorithm, type and the encrypt, decrypt, sign and verify bytes; derive, wrap
    // and unwrap keep their values.
    record->presence[pair] = kCompletePair;
    record->algorithm[pair] = ConvertSTDAlgToCOSAlg(algId);
    ContainerKeyBlock& block = record->keyBlocks[pair];
    block.encrypt = 1;
    block.decrypt = 1;
    block.sign = 1;
    block.verify = 1;
    record->type = IsRSA(algId) ? CONTAINER_TYPE_RSA : CONTAINER_TYPE_SM2;
}

}  // namespace

QXR CContainer::GenAsymKeyPair(STDALGID algId, std::uint32_t keySpec, IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    std::uint32_t pair = 0;
    if (!PairOfSpec(keySpec, &pair)) return QXR_INVALID_PARAM;
    if (!IsKeyPairAlgorithm(algId)) return QXR_ALG_NOT_SUPPORTED;
    if (m_byIndex >= kContainerCount) return QXR_CONTAINER_INVALID;

    IKey* created = nullptr;
    // The key object is bound to this container's index and pair before anything is generated;
    // GenKey(0) then makes the pair on the card.
    QXR status = IKey::CreateIKey(m_pIToken, algId, m_byIndex, static_cast<std::int16_t>(pair),
                                  keySpec, &created);
    if (status != QXR_OK) {
        QXLOG_ERR("  GenAsymKeyPair#CreateIKey failed. rv=%08x", status);
        return status;
    }
    status = created->GenKey(0);
    if (status != QXR_OK) {
        QXLOG_ERR("  GenAsymKeyPair#GenKey(0) failed. rv=%08x", status);
    } else {
        status = _ReadRecord();
    }
    // m_record is replaced only after the record file write succeeds, so a failure leaves the
    // in-memory record unchanged.
    ContainerInfoRecord updated = m_record;
    if (status == QXR_OK) {
        RecordKeyPair(&updated, pair, algId);
        status = m_pIToken->WriteContainerInfoFile(&updated, m_byIndex, 1);
        if (status != QXR_OK)
            QXLOG_ERR("  GenAsymKeyPair#__UpdateContainerInfo failed. rv=%08x", status);
    }
    if (status != QXR_OK) {
        // On any failure the new key is released rather than kept in m_keys, and *key stays null.
        created->Release();
        return status;
    }
    m_record = updated;
    m_keys.push_back(created);
    *key = created;
    return QXR_OK;
}

QXR CContainer::GetUserKey(std::uint32_t keySpec, IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    QXR status = _ReadRecord();
    if (status != QXR_OK) return status;
    std::uint32_t pair = KEY_PAIR_EXCHANGE;
    // An SM2 container also accepts provider values: 0x2E00 picks the signature pair and any other
    // value picks the exchange pair. Any other container type refuses them.
    if (!PairOfSpec(keySpec, &pair)) {
        if (m_record.type != CONTAINER_TYPE_SM2) return QXR_INVALID_PARAM;
        pair = keySpec == kSM2SignatureSpec ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE;
    }
    if (m_record.presence[pair] != kCompletePair) return QXR_KEYPAIR_NOT_EXISTS;
    IKey* created = nullptr;
    // The algorithm is converted back from the card byte stored in the record, so the key object
    // matches what the key files hold.
    status = IKey::CreateIKey(m_pIToken, ConvertCOSAlgToSTDAlg(m_record.algorithm[pair]), m_byIndex,
                              static_cast<std::int16_t>(pair), keySpec, &created);
    if (status != QXR_OK) return status;
    m_keys.push_back(created);
    *key = created;
    return QXR_OK;
}

QXR CContainer::ImportKeyPair(STDALGID algId, std::uint32_t keySpec,
                              const std::uint8_t* privateKeyFile, std::uint32_t privateLength,
                              const std::uint8_t* publicKeyFile, std::uint32_t publicLength,
                              IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    std::uint32_t pair = 0;
    if (!PairOfSpec(keySpec, &pair)) return QXR_NOT_SUPPORTED;
    if (!IsKeyPairAlgorithm(algId)) return QXR_ALG_NOT_SUPPORTED;
    if (!privateKeyFile || privateLength == 0 || !publicKeyFile || publicLength == 0)
        return QXR_INVALID_PARAM;
    if (m_byIndex >= kContainerCount) return QXR_CONTAINER_INVALID;
    QXR status = _ReadRecord();
    if (status != QXR_OK) return status;

    IDevice* device = m_pIToken->GetIDevice();
    status = device->WriteFile(PublicKeyFileId(m_byIndex, pair), 0, publicKeyFile, publicLength,
                               kPlainMode);
    if (status == QXR_OK)
        status = device->WriteFile(PrivateKeyFileId(m_byIndex, pair), 0, privateKeyFile,
                                   privateLength, kSecureMessagingMode);
    // The record is updated only after both key files were written.
    if (status != QXR_OK) return status;

    ContainerInfoRecord updated = m_record;
    updated.usage[pair] = KEY_USAGE_EXCHANGE;
    RecordKeyPair(&updated, pair, algId);
    status = m_pIToken->WriteContainerInfoFile(&updated, m_byIndex, 1);
    if (status != QXR_OK) return status;
    m_record = updated;
    // The key is handed out through GetUserKey, which reads the record again and checks that the
    // pair is complete before making the key object.
    return GetUserKey(keySpec, key);
}
