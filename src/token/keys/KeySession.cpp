/*
 * Wraps one symmetric engine as a key object tied to a token's device. Construction and SetParam's
 * algorithm switch both go through _Bind. _Bind looks the token's serial number up in the
 * session-key cache. For a token with no record, it creates one under the device lock and clears
 * the device's session-key slots, then hands device and cache to the engine. Generation, import
 * and export fill or read the engine's key value. IV, padding and mode pass straight to the
 * engine, while permissions, exportability and the import padding live in the key itself.
 */
#include "token/keys/KeySession.h"

#include <cstring>
#include <new>

#include "device/Device.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/token/OutputBuffer.h"
#include "token/token/TokenCaches.h"

namespace {

// The key length of each symmetric algorithm; 0 for another.
std::uint32_t SymmKeyLength(STDALGID algId) {
    // An algorithm not listed gives 0, which GenKey and Import turn into QXR_ALG_NOT_SUPPORTED;
    // lengths are in bytes, so 3DES_112 takes 16 and full 3DES 24.
    switch (algId) {
        case STD_ALG_DES:
            return 8;
        case STD_ALG_3DES_112:
        case STD_ALG_AES_128:
        case STD_ALG_SM1:
        case STD_ALG_SM4:
        case STD_ALG_SSF33:
            return 16;
        case STD_ALG_3DES:
        case STD_ALG_AES_192:
            return 24;
        case STD_ALG_AES_256:
            return 32;
        default:
            return 0;
    }
}

// How long freeing a new token's slots waits for another process's hold of the key.
constexpr std::uint32_t kSlotsHoldWaitMs = 10000;

// Reads 4 bytes in host byte order through memcpy, so the caller's pointer need not be aligned for
// a uint32.
std::uint32_t ReadNumber(const std::uint8_t* data) {
    std::uint32_t value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// Logs the exit and hands the status back, so a return can pass through it in one expression.
QXR LogExit(const char* name, QXR status) {
    QXLOG_DBG("Exit %s. rv = 0x%08x", name, status);
    return status;
}

}  // namespace

// The engine starts in the PKCS#11 kind; m_bInit stays false when it cannot be made or the binding
// fails, and the methods then answer QXR_KEY_OPERATION_NOT_INITIALIZED.
CKeySession::CKeySession(IDevice* device, STDALGID algId)
    : CKey(device, algId, kNoContainer, KEY_SPEC_NO_FILES),
      m_pEngine(CreateSymmBase(SYMM_KIND_PKCS11, algId)) {
    m_bInit = m_pEngine && _Bind(m_pEngine.get());
}

bool CKeySession::_Bind(ISymmBase* engine) {
    // The serial number, taken as text up to its terminating zero, is the cache key; a serial that
    // cannot be read leaves the engine unbound.
    char serial[kSerialTextSize] = {};
    if (!m_pIDevice || m_pIDevice->GetSN(serial, SN_READ_MODE_DEFAULT) != QXR_OK) return false;
    ICache* cache = GetSessionKeyCache();
    if (!cache) return false;
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial);
    const auto keyLength = static_cast<std::uint32_t>(std::strlen(serial));
    std::uint32_t offset = kCacheNoRecord;
    // The first Find runs without the lock; only a miss pays for taking the device lock in
    // _FreeSlotsOfNewToken.
    if (!cache->Find(key, keyLength, &offset) && !_FreeSlotsOfNewToken(cache, key, keyLength))
        return false;
    engine->SetIDeviceAndSessionKeyCache(m_pIDevice, cache);
    return true;
}

// A token first seen since the cache was made starts with three free slots. The key is held
// from the look at the cache to the last slot freed, so that no engine loads a slot before.
bool CKeySession::_FreeSlotsOfNewToken(ICache* cache, const std::uint8_t* key,
                                       std::uint32_t keyLength) {
    // Waits up to kSlotsHoldWaitMs for the device; only a QXR_FAILED status refuses, any other
    // status of the lock goes on.
    const CScopedLock<IDevice> held(m_pIDevice, kSlotsHoldWaitMs);
    if (held.Status() == QXR_FAILED) return false;
    std::uint32_t offset = kCacheNoRecord;
    // Looked up again under the lock: another holder may have created the record since the
    // unlocked Find, and clearing the slots then would wipe slots an engine may already use.
    if (cache->Find(key, keyLength, &offset)) return true;
    const std::uint8_t freeSlots[kSessionKeyEntriesSize] = {};
    // The record, a zeroed table of kSessionKeyEntriesSize bytes, is written before the slots are
    // cleared.
    if (cache->SetInfo(key, keyLength, freeSlots, 0) != QXR_OK) return false;
    // Destroys slots 0 to kSessionKeyEntryCount - 1; a destroy that fails does not fail the
    // binding.
    for (std::uint16_t keyId = 0; keyId < kSessionKeyEntryCount; ++keyId)
        m_pIDevice->DestroySessionKey(keyId);
    return true;
}

QXR CKeySession::Duplicate(IKey** key) {
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    if (!m_bInit) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    // Built through the constructor, so the copy binds itself to the same device and cache, with a
    // PKCS#11-kind engine of the current algorithm.
    auto* copy = new (std::nothrow) CKeySession(m_pIDevice, m_dwAlgId);
    if (!copy || !copy->m_pEngine) {
        // A copy whose engine could not be made is deleted directly, while one that fails in
        // _CopyInto is let go through Release.
        delete copy;
        return QXR_NO_MEMORY;
    }
    const QXR status = _CopyInto(copy);
    if (status != QXR_OK) {
        copy->Release();
        return status;
    }
    *key = copy;
    return QXR_OK;
}

QXR CKeySession::_CopyInto(CKeySession* copy) {
    // A copy whose own binding failed cannot take the state.
    if (!copy->m_bInit) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    copy->m_bExportable = m_bExportable;
    copy->m_dwImportPadding = m_dwImportPadding;
    copy->m_dwPermissions = m_dwPermissions;
    ISymmBase* engine = copy->m_pEngine.get();
    QXR status = QXR_OK;
    // The value is copied only when the engine holds one, so a key never generated or imported
    // duplicates with mode, padding and IV alone.
    if (m_pEngine->IsSymmKeyReady()) {
        CSecretBytes<kSymmMaxKeyLength> value;
        std::uint32_t length = value.Size();
        status = m_pEngine->GetKey(value.Data(), &length);
        if (status == QXR_OK) status = engine->SetKey(m_dwAlgId, value.Data());
    }
    // Each step runs only while the earlier ones succeeded; the first failure is the result.
    if (status == QXR_OK) status = engine->SetMode(m_pEngine->GetMode());
    if (status == QXR_OK) status = engine->SetPaddingType(m_pEngine->GetPaddingType());
    const std::uint32_t ivLength = m_pEngine->GetIVLen();
    // An IV length above kSymmMaxIVLength skips the IV copy without changing the status; otherwise
    // the whole buffer is read and its first ivLength bytes are set.
    if (status == QXR_OK && ivLength <= kSymmMaxIVLength) {
        std::uint8_t iv[kSymmMaxIVLength];
        status = m_pEngine->GetIV(iv, sizeof iv);
        if (status == QXR_OK) status = engine->SetIV(iv, ivLength);
    }
    return status;
}

QXR CKeySession::SetParam(std::uint32_t param, const std::uint8_t* data) {
    // A null data pointer is refused before the initialisation check, for every parameter.
    if (!data) return QXR_INVALID_PARAM;
    if (!m_bInit) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    switch (param) {
        case STD_KP_IV: {
            // The engine's IV length decides how many bytes are read from data, as the caller
            // gives no length.
            const std::uint32_t ivLength = m_pEngine->GetIVLen();
            if (ivLength == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
            return m_pEngine->SetIV(data, ivLength);
        }
        case STD_KP_PADDING:
            return m_pEngine->SetPaddingType(ReadNumber(data));
        case STD_KP_MODE:
            return m_pEngine->SetMode(ReadNumber(data));
        case STD_KP_PERMISSIONS:
            m_dwPermissions = ReadNumber(data);
            return QXR_OK;
        case STD_KP_ALGID: {
            // The incoming id is a CryptoAPI algorithm id converted to the token's own; naming the
            // current algorithm changes nothing.
            const STDALGID algId = ConvertCALGToSTDAlg(ReadNumber(data));
            if (algId == m_dwAlgId) return QXR_OK;
            // A switch builds a fresh CryptoAPI-kind engine with no key value; the old engine goes
            // with its key, mode, padding and IV.
            EnginePtr engine(CreateSymmBase(SYMM_KIND_CSP, algId));
            if (!engine) return QXR_ALG_NOT_SUPPORTED;
            // m_bInit follows the new binding, and any encryption or decryption under way ends.
            m_bInit = _Bind(engine.get());
            m_pEngine = std::move(engine);
            m_dwAlgId = algId;
            m_bEncryptStarted = false;
            m_bDecryptStarted = false;
            return QXR_OK;
        }
        // These two parameter numbers are accepted and ignored.
        case 2:
        case 10:
            return QXR_OK;
        default:
            return QXR_INVALID_PARAM;
    }
}

QXR CKeySession::GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) {
    if (!m_bInit) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    std::uint32_t number = 0;
    switch (param) {
        case STD_KP_IV: {
            const std::uint32_t ivLength = m_pEngine->GetIVLen();
            if (ivLength == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
            // The IV is read into a zeroed buffer and only its first ivLength bytes go out.
            std::uint8_t iv[kSymmMaxIVLength] = {};
            const QXR status = m_pEngine->GetIV(iv, sizeof iv);
            if (status != QXR_OK) return status;
            return PutOutput(iv, ivLength, out, length);
        }
        case 2:
            // Answers with zero bytes through PutOutput.
            return PutOutput(&number, 0, out, length);
        case STD_KP_PADDING:
            number = m_pEngine->GetPaddingType();
            break;
        case STD_KP_MODE:
            number = m_pEngine->GetMode();
            break;
        case STD_KP_PERMISSIONS:
            number = m_dwPermissions;
            break;
        case STD_KP_ALGID:
            number = ConvertSTDAlgToCALG(m_dwAlgId);
            break;
        case STD_KP_BLOCKLEN:
        case STD_KP_KEYLEN: {
            const std::uint32_t bytes =
                param == STD_KP_BLOCKLEN ? m_pEngine->GetBlockLen() : m_pEngine->GetKeyLen();
            if (bytes == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
            // Lengths go out in bits, e.g. a 16-byte block as 128.
            number = bytes * 8;
            break;
        }
        default:
            return QXR_INVALID_PARAM;
    }
    // Each number goes out as 4 bytes in host byte order.
    return PutOutput(&number, sizeof number, out, length);
}

QXR CKeySession::GenKey(std::uint32_t flags) {
    static constexpr char kName[] = "CKeySession::GenKey";
    QXLOG_DBG("Enter %s. algID:0x%04x. dwFlags:0x%08x", kName, m_dwAlgId, flags);
    if (!m_bInit) return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    const std::uint32_t keyLength = SymmKeyLength(m_dwAlgId);
    if (!keyLength) {
        QXLOG_ERR("CKeySession::GenKey failed. rv = 0x%08x ", QXR_ALG_NOT_SUPPORTED);
        return LogExit(kName, QXR_ALG_NOT_SUPPORTED);
    }
    CSecretBytes<kSymmMaxKeyLength> value;
    // The key bytes are random numbers from the device, as many as the algorithm's key length,
    // e.g. 16 for SM4.
    QXR status = m_pIDevice->GetChallenge(value.Data(), keyLength);
    if (status != QXR_OK) return LogExit(kName, status);
    // Only bit 0 of flags makes the key exportable; it is set before the engine steps, so a later
    // failure leaves it changed.
    m_bExportable = flags & 1;
    // Later imports into this key use block padding too.
    m_dwImportPadding = SYMM_PADDING_BLOCK;
    status = m_pEngine->SetPaddingType(SYMM_PADDING_BLOCK);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::GenKey#SetPaddingType return failed. rv = 0x%08x ", status);
        return LogExit(kName, status);
    }
    status = m_pEngine->SetMode(SYMM_MODE_CBC);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::GenKey#SetMode return failed. rv = 0x%08x ", status);
        return LogExit(kName, status);
    }
    status = m_pEngine->SetKey(m_dwAlgId, value.Data());
    if (status != QXR_OK)
        QXLOG_ERR("CKeySession::GenKey#SetKey return failed. rv = 0x%08x ", status);
    return LogExit(kName, status);
}

QXR CKeySession::Import(std::uint32_t, const std::uint8_t* blob, std::uint32_t length,
                        std::uint32_t flags) {
    static constexpr char kName[] = "CKeySession::Import";
    QXLOG_DBG("Enter %s. algID:0x%04x", kName, m_dwAlgId);
    if (!m_bInit) {
        QXLOG_ERR("CKeySession::Import failed. m_bInit == FALSE");
        return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
    if (!blob) {
        QXLOG_ERR("CKeySession::Import failed. pbKey is invalid.");
        return LogExit(kName, QXR_INVALID_PARAM);
    }
    const std::uint32_t keyLength = SymmKeyLength(m_dwAlgId);
    // The blob must be exactly the key length: for AES_192, 24 bytes pass and 16 give
    // QXR_KEY_SIZE_RANGE.
    const QXR refusal = !keyLength            ? QXR_ALG_NOT_SUPPORTED
                        : length != keyLength ? QXR_KEY_SIZE_RANGE
                                              : QXR_OK;
    if (refusal != QXR_OK) {
        QXLOG_ERR("CKeySession::Import failed. rv = 0x%08x ", refusal);
        return LogExit(kName, refusal);
    }
    QXR status = m_pEngine->SetKey(m_dwAlgId, blob);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::Import#SetKey return failed. rv = 0x%08x ", status);
        return LogExit(kName, status);
    }
    // The padding is the one GenKey last set, or block padding for a key never generated.
    status = m_pEngine->SetPaddingType(m_dwImportPadding);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::Import#SetPaddingType return failed. rv = 0x%08x ", status);
        return LogExit(kName, status);
    }
    status = m_pEngine->SetMode(SYMM_MODE_CBC);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::Import#SetMode failed. rv = 0x%08x ", status);
        return LogExit(kName, status);
    }
    // Exportability changes only once value, padding and mode are all in place.
    m_bExportable = flags & 1;
    return LogExit(kName, QXR_OK);
}

QXR CKeySession::Export(std::uint32_t, std::uint8_t* out, std::uint32_t* length) {
    static constexpr char kName[] = "CKeySession::Export";
    QXLOG_DBG("Enter %s.", kName);
    if (!m_bInit) {
        QXLOG_ERR("CKeySession::Export failed. m_bInit == FALSE");
        return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
    if (!m_bExportable) {
        QXLOG_ERR("CKeySession::Export failed. Key is not exportable.");
        return LogExit(kName, QXR_KEY_NOT_EXPORTABLE);
    }
    const std::uint32_t keyLength = m_pEngine->GetKeyLen();
    if (keyLength == kSymmNoValue) {
        QXLOG_ERR("CKeySession::Export failed. GetKeyLen failed. dwKeyLen = 0x%08x", keyLength);
        return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
    if (!length) return LogExit(kName, QXR_INVALID_PARAM);
    // A null out asks for the size: *length becomes the key length and the call succeeds; a
    // smaller buffer gets the same length and QXR_BUFFER_TOO_SMALL.
    if (!out || *length < keyLength) {
        *length = keyLength;
        return LogExit(kName, out ? QXR_BUFFER_TOO_SMALL : QXR_OK);
    }
    const QXR status = m_pEngine->GetKey(out, length);
    if (status != QXR_OK) QXLOG_ERR("CKeySession::Export failed. GetKey return 0x%08x", status);
    return LogExit(kName, status);
}

// A nonzero which asks about encryption, zero about decryption.
QXR CKeySession::GetInitState(std::uint32_t which, std::uint32_t* started) {
    if (!m_bInit) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    if (!started) return QXR_INVALID_PARAM;
    *started = which ? m_bEncryptStarted : m_bDecryptStarted;
    return QXR_OK;
}
