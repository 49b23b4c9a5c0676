/*
 * Drives symmetric ciphers whose keys sit in token slots that several processes share through a
 * session-key cache found by the device serial. SetIDeviceAndSessionKeyCache must run first to
 * bind the cache. SetKey imports the key into a slot, EncryptInit or DecryptInit reclaim the slot
 * and mark it started under the device lock, and updates mark it in progress before blocks go to
 * the device. Block modes go on to CSymmBase after these checks, while SM4 in stream mode is
 * served by _Stream in full. _EndOperation marks the slot loaded again, and DestroyKey gives the
 * slot back.
 */
#include "token/keys/HardSymmBase.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "softcrypto/SoftSymm.h"

namespace {

// Key and block sizes in bytes, which SetKey copies into the engine.
struct HardSymmAlgorithm {
    STDALGID algId;
    std::uint32_t keyLength;
    std::uint32_t blockLength;
};

// Only these algorithms go to the token. Any other id makes SetKey answer QXR_ALG_NOT_SUPPORTED.
constexpr HardSymmAlgorithm kHardSymmAlgorithms[] = {
    {STD_ALG_DES, 8, 8},   {STD_ALG_3DES_112, 16, 8}, {STD_ALG_3DES, 24, 8},
    {STD_ALG_SM1, 16, 16}, {STD_ALG_SM4, 16, 16},     {STD_ALG_SSF33, 16, 16},
};

const HardSymmAlgorithm* HardSymmAlgorithmOf(STDALGID algId) {
    for (const HardSymmAlgorithm& algorithm : kHardSymmAlgorithms)
        if (algorithm.algId == algId) return &algorithm;
    return nullptr;
}

// Tells the engines of this process apart in the slot entries that all processes share.
std::uint32_t NextOwnerTag() {
    // The counter is atomic and shared by the whole process, so engines made on different threads
    // get different tags. The first engine gets 1.
    static std::atomic<std::uint32_t> s_lastTag{0};
    return ++s_lastTag;
}

// Logs the status and returns it unchanged, so each return can log on its way out.
QXR LogExit(const char* name, QXR status) {
    QXLOG_DBG("Exit %s. usrv = 0x%08x", name, status);
    return status;
}

}  // namespace

CHardSymmBase::CHardSymmBase()
    : m_dwProcessId(static_cast<std::uint32_t>(::getpid())), m_dwOwnerTag(NextOwnerTag()) {
    _SetWork(m_work.Data(), kWorkSize);
}

CHardSymmBase::~CHardSymmBase() {
    // Only a key still in a slot is destroyed, so that slot goes back to the other processes when
    // the engine goes.
    if (IsSymmKeyReady()) DestroyKey();
}

bool CHardSymmBase::IsSymmKeyReady() { return m_wKeyId != kNoKeyId; }

void CHardSymmBase::SetIDeviceAndSessionKeyCache(IDevice* device, ICache* cache) {
    m_pDevice = device;
    m_pCache = cache;
    // The binding is reset first. A failed lookup therefore leaves the engine unbound, and every
    // key operation then answers QXR_KEY_OPERATION_NOT_INITIALIZED.
    m_bCacheBound = false;
    m_dwRecordOffset = kCacheNoRecord;
    std::uint32_t offset = kCacheNoRecord;
    // The cache record is keyed by the device serial string. A null device or cache, a failed
    // serial read or a missing record all end in the warning.
    if (device && cache && device->GetSN(m_szSerial, SN_READ_MODE_DEFAULT) == QXR_OK &&
        cache->Find(reinterpret_cast<const std::uint8_t*>(m_szSerial), std::strlen(m_szSerial),
                    &offset)) {
        m_dwRecordOffset = offset;
        m_bCacheBound = true;
        return;
    }
    QXLOG_WRN("%s:SessionKeyCache is not found.", "CHardSymmBase::SetIDeviceAndSessionKeyCache");
}

QXR CHardSymmBase::SetKey(STDALGID algId, const std::uint8_t* key) {
    static constexpr char kName[] = "CHardSymmBase::SetKey";
    QXLOG_DBG("Enter %s. stdAlgID:0x%08x", kName, algId);
    const HardSymmAlgorithm* algorithm = HardSymmAlgorithmOf(algId);
    // The null key is checked first, then the algorithm, then the binding; this sets which error a
    // caller sees first.
    if (!key) return LogExit(kName, QXR_INVALID_PARAM);
    if (!algorithm) return LogExit(kName, QXR_ALG_NOT_SUPPORTED);
    if (!m_bCacheBound) return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    // A key in place gives its slot back first: three slots serve every process.
    if (IsSymmKeyReady()) _FreeSlot();
    m_dwAlgId = algId;
    m_dwKeyLen = algorithm->keyLength;
    m_dwBlockLen = algorithm->blockLength;
    const QXR status = ImportSessionKey(key, false);
    // On failure the key copy is wiped and the three sizes go back to kSymmNoValue, so GetKey
    // answers QXR_KEY_OPERATION_NOT_INITIALIZED rather than returning a stale key.
    if (status != QXR_OK) {
        SecureZeroMemory(m_keyCopy.Data(), m_keyCopy.Size());
        m_dwKeyCopyLen = 0;
        m_dwAlgId = kSymmNoValue;
        m_dwKeyLen = kSymmNoValue;
        m_dwBlockLen = kSymmNoValue;
        return LogExit(kName, status);
    }
    // The IV length is the block length, for example 16 for SM4 and 8 for DES. It is set only
    // after a successful import.
    m_dwIVLen = algorithm->blockLength;
    return LogExit(kName, QXR_OK);
}

QXR CHardSymmBase::GetKey(std::uint8_t* out, std::uint32_t* length) {
    // A key is returned only after a successful SetKey, and the buffer must hold m_dwKeyLen bytes,
    // for example 24 for 3DES.
    if (m_dwKeyLen == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    if (!out || !length) return QXR_INVALID_PARAM;
    if (*length < m_dwKeyLen) return QXR_BUFFER_TOO_SMALL;
    // The stored copy is deciphered with 3DES-112 under m_protection into out, and *length is then
    // set to the key length.
    const QXR status = SoftSymmDecrypt(STD_ALG_3DES_112, m_protection.Data(), kProtectionSize,
                                       m_keyCopy.Data(), m_dwKeyCopyLen, out, nullptr);
    if (status != QXR_OK) return status;
    *length = m_dwKeyLen;
    return QXR_OK;
}

QXR CHardSymmBase::DestroyKey() {
    static constexpr char kName[] = "CHardSymmBase::DestroyKey";
    QXLOG_DBG("Enter %s", kName);
    // Both a slot key and a bound cache are needed. An engine never given a key answers
    // QXR_KEY_OPERATION_NOT_INITIALIZED.
    if (!IsSymmKeyReady() || !m_bCacheBound)
        return LogExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    // The qualified call runs only the base class's cleanup and not this class's override, so no
    // SESSION_KEY_LOADED flag is written for a slot that is about to be freed.
    CSymmBase::_EndOperation();
    const QXR status = _FreeSlot();
    // The key copy and its protection are wiped whatever _FreeSlot answered, and the status of
    // _FreeSlot is what DestroyKey returns.
    SecureZeroMemory(m_keyCopy.Data(), m_keyCopy.Size());
    SecureZeroMemory(m_protection.Data(), m_protection.Size());
    m_dwKeyCopyLen = 0;
    _ForgetKey();
    return LogExit(kName, status);
}

QXR CHardSymmBase::EncryptInit() {
    static constexpr char kName[] = "CHardSymmBase::EncryptInit";
    QXLOG_DBG("Enter %s", kName);
    return LogExit(kName, _Begin(true));
}

QXR CHardSymmBase::DecryptInit() {
    static constexpr char kName[] = "CHardSymmBase::DecryptInit";
    QXLOG_DBG("Enter %s", kName);
    return LogExit(kName, _Begin(false));
}

// The start makes sure of the slot and marks it started in one step under a hold of the key,
// which every change of the slots takes before the cache's lock.
QXR CHardSymmBase::_Begin(bool encrypt) {
    if (!IsSymmKeyReady() || !m_bCacheBound) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    // A stream mode with padding is refused before any slot is touched.
    if (m_dwMode == SYMM_MODE_STREAM && m_dwPaddingType != SYMM_PADDING_NONE)
        return _Fail(QXR_INVALID_PARAM);
    // An operation already running is ended first, and ending it marks its slot loaded again.
    _EndOperation();
    {
        // The start waits up to kSlotHoldWaitMs for the device lock, and only a status of
        // QXR_FAILED from it stops the start.
        const CScopedLock<IDevice> held(m_pDevice, kSlotHoldWaitMs);
        if (held.Status() == QXR_FAILED) return QXR_FAILED;
        // Reclaiming the slot and marking it started happen under one hold, so no other process
        // can take the slot between them. If either fails, the start returns and the state stays
        // unchanged.
        QXR status = _ReclaimSlot();
        if (status == QXR_OK) status = SetCurrentSessionKeyFlag(SESSION_KEY_STARTED, false);
        if (status != QXR_OK) return status;
    }
    _Start(encrypt ? STATE_ENCRYPT_STARTED : STATE_DECRYPT_STARTED);
    // Only SM4 in stream mode skips the device's init. The IV then goes to _Stream with the first
    // chunk.
    m_bStream = m_dwAlgId == STD_ALG_SM4 && m_dwMode == SYMM_MODE_STREAM;
    m_bFirstChunk = true;
    m_dwRestOffset = 0;
    m_dwRestCount = 0;
    if (m_bStream) return QXR_OK;
    // For block modes the token starts the chained operation itself, with the slot's key id and
    // the IV.
    const QXR status = encrypt ? m_pDevice->EncryptInit(m_wKeyId, m_dwMode, m_iv.Data(), m_dwIVLen)
                               : m_pDevice->DecryptInit(m_wKeyId, m_dwMode, m_iv.Data(), m_dwIVLen);
    return status == QXR_OK ? QXR_OK : _Fail(status);
}

QXR CHardSymmBase::EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                                 std::uint32_t* outLength) {
    QXLOG_DBG("Enter %s", "CHardSymmBase::EncryptUpdate");
    const QXR status = _Update(true, in, inLength, out, outLength);
    // In stream mode _Update has already produced the output, so the base class is skipped.
    if (status != QXR_OK || m_bStream) return status;
    return CSymmBase::EncryptUpdate(in, inLength, out, outLength);
}

QXR CHardSymmBase::DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                                 std::uint32_t* outLength, bool holdBack) {
    static constexpr char kName[] = "CHardSymmBase::DecryptUpdate";
    QXLOG_DBG("Enter %s", kName);
    const QXR status = _Update(false, in, inLength, out, outLength);
    if (status != QXR_OK || m_bStream) return LogExit(kName, status);
    return LogExit(kName, CSymmBase::DecryptUpdate(in, inLength, out, outLength, holdBack));
}

// What an update does before the block rules: the slot is marked in progress, which fails
// when another engine took it. The stream mode is served here in full.
QXR CHardSymmBase::_Update(bool encrypt, const std::uint8_t* in, std::uint32_t inLength,
                           std::uint8_t* out, std::uint32_t* outLength) {
    // An update must follow the matching init: encrypt after EncryptInit and decrypt after
    // DecryptInit.
    if (!m_bCacheBound || !(encrypt ? _Encrypting() : _Decrypting()))
        return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if ((!in && inLength) || !outLength) return _Fail(QXR_INVALID_PARAM);
    // A length query (null out) or empty input leaves the slot flag alone. Real data mark the slot
    // in progress, which fails when another engine has taken it.
    if (out && inLength) {
        const QXR status = SetCurrentSessionKeyFlag(SESSION_KEY_IN_PROGRESS, false);
        if (status != QXR_OK) return _Fail(status);
    }
    if (!m_bStream) return QXR_OK;
    const bool first = m_bFirstChunk;
    // Only the first chunk passes the IV; later chunks continue the stream. A length query made
    // before the first real chunk keeps m_bFirstChunk, so the IV still goes with the data.
    const QXR status = _Stream(encrypt, true, first ? m_iv.Data() : nullptr, first ? m_dwIVLen : 0,
                               in, inLength, out, outLength);
    if (status != QXR_OK) return _Fail(status);
    if (out && inLength) {
        m_dwState = encrypt ? STATE_ENCRYPTING : STATE_DECRYPTING;
        m_bFirstChunk = false;
    }
    return QXR_OK;
}

QXR CHardSymmBase::EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) {
    static constexpr char kName[] = "CHardSymmBase::EncryptFinal";
    QXLOG_DBG("Enter %s", kName);
    if (!m_bCacheBound || !_Encrypting())
        return LogExit(kName, _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED));
    // A stream has no padding or tail, so its final only reports zero bytes.
    if (m_bStream) return LogExit(kName, _Final(out, outLength));
    return LogExit(kName, CSymmBase::EncryptFinal(out, outLength));
}

QXR CHardSymmBase::DecryptFinal(std::uint8_t* buffer, std::uint32_t* length, bool afterUpdates) {
    static constexpr char kName[] = "CHardSymmBase::DecryptFinal";
    QXLOG_DBG("Enter %s", kName);
    if (!m_bCacheBound || !_Decrypting())
        return LogExit(kName, _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED));
    if (!m_bStream) return LogExit(kName, CSymmBase::DecryptFinal(buffer, length, afterUpdates));
    // afterUpdates means all data came through updates and only the end remains. Otherwise the
    // buffer's content is deciphered in place.
    if (afterUpdates) return LogExit(kName, _Final(buffer, length));
    // In place the buffer holds the last of the stream: it is deciphered like an update.
    QXR status = _Update(false, buffer, length ? *length : 0, buffer, length);
    // A null buffer is a length query and keeps the operation open.
    if (status == QXR_OK && buffer) _EndOperation();
    return LogExit(kName, status);
}

// The stream has no tail to finish: the kept keystream is dropped.
QXR CHardSymmBase::_Final(std::uint8_t* out, std::uint32_t* outLength) {
    // In stream mode *outLength is always 0. The operation ends only when out is given, so a
    // length query can be followed by the real call.
    if (!outLength) return _Fail(QXR_INVALID_PARAM);
    *outLength = 0;
    if (out) _EndOperation();
    return QXR_OK;
}

QXR CHardSymmBase::Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                           std::uint32_t* outLength) {
    static constexpr char kName[] = "CHardSymmBase::Encrypt";
    QXLOG_DBG("Enter %s", kName);
    // A one-shot call needs the just-started state, so it is refused after any update.
    if (!m_bCacheBound || m_dwState != STATE_ENCRYPT_STARTED)
        return LogExit(kName, _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED));
    if (m_dwMode == SYMM_MODE_STREAM && m_dwPaddingType != SYMM_PADDING_NONE)
        return LogExit(kName, _Fail(QXR_INVALID_PARAM));
    if (!m_bStream) return LogExit(kName, CSymmBase::Encrypt(in, inLength, out, outLength));
    if ((!in && inLength) || !outLength) return LogExit(kName, _Fail(QXR_INVALID_PARAM));
    // A one-shot call always starts from the IV, since none of the stream has run yet.
    const QXR status = _Stream(true, false, m_iv.Data(), m_dwIVLen, in, inLength, out, outLength);
    if (status != QXR_OK) return LogExit(kName, _Fail(status));
    // A null out is a length query and keeps the operation started for the real call.
    if (out) _EndOperation();
    return LogExit(kName, QXR_OK);
}

QXR CHardSymmBase::Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                           std::uint32_t* outLength) {
    static constexpr char kName[] = "CHardSymmBase::Decrypt";
    QXLOG_DBG("Enter %s", kName);
    if (!m_bCacheBound || m_dwState != STATE_DECRYPT_STARTED)
        return LogExit(kName, _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED));
    if (m_dwMode == SYMM_MODE_STREAM && m_dwPaddingType != SYMM_PADDING_NONE)
        return LogExit(kName, _Fail(QXR_INVALID_PARAM));
    if (!m_bStream) return LogExit(kName, CSymmBase::Decrypt(in, inLength, out, outLength));
    if ((!in && inLength) || !outLength) return LogExit(kName, _Fail(QXR_INVALID_PARAM));
    const QXR status = _Stream(false, false, m_iv.Data(), m_dwIVLen, in, inLength, out, outLength);
    if (status != QXR_OK) return LogExit(kName, _Fail(status));
    if (out) _EndOperation();
    return LogExit(kName, QXR_OK);
}

// The token chains the blocks of the started operation itself; data go in pieces of the
// work buffer's size, which the device layer cuts to its command size. Blocks go only to a
// slot that is still this engine's: one taken since the start holds another process's key
// and operation, and its output would be theirs.
QXR CHardSymmBase::_RunBlocks(bool encrypt, const std::uint8_t* in, std::uint32_t length,
                              std::uint8_t* out) {
    // The in-progress mark comes before any block, so a slot taken since the start fails here and
    // no block reaches it.
    const QXR held = SetCurrentSessionKeyFlag(SESSION_KEY_IN_PROGRESS, false);
    if (held != QXR_OK) return held;
    for (std::uint32_t done = 0; done < length;) {
        // With a work size of W, an input of 2W+5 bytes goes to the device as W, W and 5 bytes.
        const std::uint32_t piece = std::min(length - done, kWorkSize);
        std::uint32_t received = piece;
        const QXR status =
            encrypt ? m_pDevice->Encrypt(m_wKeyId, in + done, piece, out + done, &received)
                    : m_pDevice->Decrypt(m_wKeyId, in + done, piece, out + done, &received);
        if (status != QXR_OK) return status;
        // Each piece must come back at its own size; any other count stops with QXR_INVALID_DATA.
        if (received != piece) return QXR_INVALID_DATA;
        done += piece;
    }
    return QXR_OK;
}

QXR CHardSymmBase::_PartialBlockStatus() const { return QXR_DATA_LEN_RANGE; }

void CHardSymmBase::_EndOperation() {
    // The state is read before the base class resets it, so only an operation that was running
    // marks its slot loaded again. An idle engine leaves the slot flag alone.
    const bool active = m_dwState != STATE_IDLE;
    CSymmBase::_EndOperation();
    m_dwRestOffset = 0;
    m_dwRestCount = 0;
    if (active) SetCurrentSessionKeyFlag(SESSION_KEY_LOADED, false);
}
