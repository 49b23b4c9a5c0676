/*
 * Builds a session key's engine from its SKF algorithm ID and starts the key's encryption or
 * decryption. A table maps each supported ID to an engine algorithm and a mode. The constructors
 * look the ID up, create an SKF-kind engine, bind it to the device's IDevice and the session-key
 * cache, and record that IDevice. SetSymKey and the Init calls read the table again for the mode
 * and the algorithm, and each of them raises the engine step count before doing anything else, so
 * a MAC holder notices the use even when the call fails. Close releases the engine, and first cuts
 * it loose from the IDevice when the device no longer has the one the engine was made with.
 */
#include "skf/crypto/SKeySymmKey.h"

#include <utility>

#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "token/Token.h"

namespace {

// One row per SKF ID, giving the engine algorithm and the cipher mode; the three MAC IDs share the
// CBC mode of their ciphers.
struct SKFSymmAlgorithm {
    ULONG ulAlgID;
    STDALGID stdAlgId;
    SymmMode mode;
};

// Every algorithm takes a 16-byte key. SM1 and SSF33 run on the token, SM4 and 3DES in
// software: the SKF column of the engine table decides.
constexpr SKFSymmAlgorithm kSKFSymmAlgorithms[] = {
    {SGD_SM1_ECB, STD_ALG_SM1, SYMM_MODE_ECB},
    {SGD_SM1_CBC, STD_ALG_SM1, SYMM_MODE_CBC},
    {SGD_SM1_MAC, STD_ALG_SM1, SYMM_MODE_CBC},
    {SGD_SSF33_ECB, STD_ALG_SSF33, SYMM_MODE_ECB},
    {SGD_SSF33_CBC, STD_ALG_SSF33, SYMM_MODE_CBC},
    {SGD_SSF33_MAC, STD_ALG_SSF33, SYMM_MODE_CBC},
    {SGD_SM4_ECB, STD_ALG_SM4, SYMM_MODE_ECB},
    {SGD_SM4_CBC, STD_ALG_SM4, SYMM_MODE_CBC},
    {SGD_SM4_OFB, STD_ALG_SM4, SYMM_MODE_STREAM},
    {SGD_SM4_MAC, STD_ALG_SM4, SYMM_MODE_CBC},
    {SGD_3DES_16_CBC, STD_ALG_3DES_112, SYMM_MODE_CBC},
};

// A linear search of the table: the first row with the ID wins, and an ID not in the table gives
// null.
const SKFSymmAlgorithm* ConvertSKFAlgToSTDAlg(ULONG ulAlgID) {
    for (const SKFSymmAlgorithm& algorithm : kSKFSymmAlgorithms)
        if (algorithm.ulAlgID == ulAlgID) return &algorithm;
    return nullptr;
}

// The padding types of BLOCKCIPHERPARAM are the engine's: 0 none, 1 PKCS#5.
QXR ConvertPaddingType(ULONG ulPaddingType, std::uint32_t* padding) {
    // Only the two values the engine takes pass, and they pass unchanged; any other value is
    // QXR_INVALID_PARAM, which _Init passes on.
    if (ulPaddingType != SYMM_PADDING_NONE && ulPaddingType != SYMM_PADDING_BLOCK)
        return QXR_INVALID_PARAM;
    *padding = ulPaddingType;
    return QXR_OK;
}

}  // namespace

CSKeySymmKey::CSKeySymmKey(CSKeyDevice* device, ULONG ulAlgID)
    : CSKeyObject(SKOBJECT_SYMMKEY), m_pSKDevice(device) {
    // The boolean result is dropped, so a key without an engine is only noticed by the null checks
    // in its later calls.
    InitSymmBase(device, ulAlgID);
}

CSKeySymmKey::CSKeySymmKey(CSKeyContainer* container, ULONG ulAlgID)
    : CSKeyObject(SKOBJECT_SYMMKEY),
      m_pSKeyContainer(container),
      m_pSKeyApplication(container ? container->GetSKeyApplication() : nullptr),
      m_pSKDevice(container ? container->GetSKDevice() : nullptr) {
    InitSymmBase(m_pSKDevice.Get(), ulAlgID);
}

CSKeySymmKey::~CSKeySymmKey() { Close(); }

bool CSKeySymmKey::InitSymmBase(CSKeyDevice* device, ULONG ulAlgID) {
    const SKFSymmAlgorithm* algorithm = ConvertSKFAlgToSTDAlg(ulAlgID);
    // An unknown ID and a missing device produce the same log text.
    if (!algorithm || !device) {
        SKF_LOG(LOG_ERR, "GetALGIDAndMode failed. Please check the algID is supported.algID:0x%04x",
                ulAlgID);
        return false;
    }
    m_pISymmBase = CreateSymmBase(SYMM_KIND_SKF, algorithm->stdAlgId);
    if (!m_pISymmBase) {
        SKF_LOG(LOG_ERR, "CreateSymmBase failed. Please check the algID is supported.STDAlg:0x%04x",
                algorithm->stdAlgId);
        return false;
    }
    // The IDevice pointer is recorded so Close can later tell whether the device still has the
    // connection the engine was bound to.
    m_pBoundIDevice = device->GetIDevice();
    m_pISymmBase->SetIDeviceAndSessionKeyCache(m_pBoundIDevice, GetSessionKeyCache());
    // m_ulAlgID is set only after an engine exists, which is why GetAlgID answers 0 for a key
    // without one.
    m_ulAlgID = ulAlgID;
    return true;
}

std::uint32_t CSKeySymmKey::GetBlockLen() const {
    return m_pISymmBase ? m_pISymmBase->GetBlockLen() : 0;
}

QXR CSKeySymmKey::SetSymKey(const std::uint8_t* key) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeySymmKey::SetSymKey", &usrv);
    // The count rises before any check, so even a refused call tells a MAC holder that the engine
    // was touched.
    ++m_ulEngineSteps;
    if (!m_pISymmBase) {
        SKF_LOG(LOG_ERR, "m_pISymmBase is NULL");
        return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    const SKFSymmAlgorithm* algorithm = ConvertSKFAlgToSTDAlg(m_ulAlgID);
    if (!algorithm) {
        usrv = QXR_ALG_NOT_SUPPORTED;
        SKF_LOG(LOG_ERR, "ConvertSKFAlgToSTDAlg Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // The mode goes in before the key bytes, and SetKey is given the table row's engine algorithm.
    usrv = m_pISymmBase->SetMode(algorithm->mode);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ISymmBase SetMode Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = m_pISymmBase->SetKey(algorithm->stdAlgId, key);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "ISymmBase SetKey Failed. usrv = 0x%08x", usrv);
    return usrv;
}

QXR CSKeySymmKey::EncryptInit(const BLOCKCIPHERPARAM* param) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeySymmKey::EncryptInit", &usrv);
    return usrv = _Init(param, true);
}

QXR CSKeySymmKey::DecryptInit(const BLOCKCIPHERPARAM* param) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeySymmKey::DecryptInit", &usrv);
    return usrv = _Init(param, false);
}

QXR CSKeySymmKey::_Init(const BLOCKCIPHERPARAM* param, bool encrypt) {
    // The count rises first, as in SetSymKey, so even a refused Init ends any MAC that relies on
    // the earlier count.
    ++m_ulEngineSteps;
    if (!m_pISymmBase) {
        SKF_LOG(LOG_ERR, "m_pISymmBase is NULL");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // A key whose bytes were never set cannot start; SetSymKey, directly or through RSAGenSymmKey,
    // must come first.
    if (!m_pISymmBase->IsSymmKeyReady()) {
        SKF_LOG(LOG_ERR, "ISymmBase IsSymmKeyReady Failed.");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    QXR usrv = QXR_OK;
    // When IVLen is 0, SetIV is skipped and the engine keeps whatever IV it already holds.
    if (param->IVLen != 0) {
        usrv = m_pISymmBase->SetIV(param->IV, param->IVLen);
        if (usrv != QXR_OK) {
            SKF_LOG(LOG_ERR, "ISymmBase SetIV Failed. usrv = 0x%08x", usrv);
            return usrv;
        }
    }
    std::uint32_t padding = SYMM_PADDING_NONE;
    usrv = ConvertPaddingType(param->PaddingType, &padding);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ConvertPaddingType Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    // Padding is set after the IV and before the start, so a failed SetIV leaves the engine's
    // padding as it was.
    usrv = m_pISymmBase->SetPaddingType(padding);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ISymmBase SetPaddingType Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = encrypt ? m_pISymmBase->EncryptInit() : m_pISymmBase->DecryptInit();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR,
                encrypt ? "ISymmBase EncryptInit Failed. usrv = 0x%08x"
                        : "ISymmBase DecryptInit Failed. usrv = 0x%08x",
                usrv);
    }
    return usrv;
}

void CSKeySymmKey::Close() {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeySymmKey::Close", &usrv);
    // std::exchange nulls the member before anything else, so a second Close, such as the
    // destructor running after an explicit Close, does nothing to the engine.
    if (ISymmBase* engine = std::exchange(m_pISymmBase, nullptr)) {
        // Disconnected since (a MAC kept the key): the IDevice is gone, and the slot the key
        // held stays loaded on the token until another key takes it.
        const bool bStillBound = m_pSKDevice && m_pSKDevice->GetIDevice() == m_pBoundIDevice;
        if (!bStillBound) engine->SetIDeviceAndSessionKeyCache(nullptr, nullptr);
        engine->Release();
    }
    // The references are dropped only after the engine, so the device still exists while its
    // IDevice is compared above.
    m_pSKeyContainer.Reset();
    m_pSKeyApplication.Reset();
    m_pSKDevice.Reset();
}

QXR CSKeySymmKey::GetKey(std::uint8_t* out, std::uint32_t* length) {
    if (!m_pISymmBase) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    return m_pISymmBase->GetKey(out, length);
}
