/*
 * Carries out the operations common to both symmetric engines around the engine's _RunBlocks. An
 * engine's Init moves the state from idle to started; updates move it on to encrypting or
 * decrypting, and a successful final or one-shot call, like every failed operation call, goes back
 * to idle with the work buffer wiped. Between updates the work buffer keeps a partial block, or,
 * while decrypting with padding, one held-back plaintext block. Most output calls answer a null
 * output with the length they need and nothing else.
 */
#include "token/keys/SymmBase.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Output lengths are computed in 64 bits and compared with this, so a total past the 32-bit range
// becomes QXR_DATA_LEN_RANGE instead of wrapping.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Answers the length an operation needs: reported to a query, or refused with it.
QXR ReportLength(std::uint8_t* out, std::uint32_t* outLength, std::uint32_t needed) {
    // A null out is a length query and succeeds; otherwise *outLength 16 against 32 needed gives
    // QXR_BUFFER_TOO_SMALL, and in both cases *outLength becomes 32.
    const bool fits = !out || *outLength >= needed;
    *outLength = needed;
    return fits ? QXR_OK : QXR_BUFFER_TOO_SMALL;
}

}  // namespace

void CSymmBase::_SetWork(std::uint8_t* work, std::uint32_t size) {
    m_pWork = work;
    m_dwWorkSize = size;
}

// The object deletes itself, so it must come from new and no call may follow.
void CSymmBase::Release() { delete this; }

std::uint32_t CSymmBase::GetBlockLen() { return m_dwBlockLen; }

std::uint32_t CSymmBase::GetBufferedLen() { return m_dwBuffered; }

std::uint32_t CSymmBase::GetKeyLen() { return m_dwKeyLen; }

QXR CSymmBase::GetKey(std::uint8_t* out, std::uint32_t* length) {
    if (m_dwKeyLen == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    if (!out || !length) return QXR_INVALID_PARAM;
    if (*length < m_dwKeyLen) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, m_key.Data(), m_dwKeyLen);
    *length = m_dwKeyLen;
    return QXR_OK;
}

std::uint32_t CSymmBase::GetIVLen() { return m_dwIVLen; }

QXR CSymmBase::GetIV(std::uint8_t* out, std::uint32_t length) {
    if (!out) return QXR_INVALID_PARAM;
    if (m_dwIVLen == kSymmNoValue) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    // Nothing is written back; GetIVLen says how many bytes were copied.
    if (length < m_dwIVLen) return QXR_BUFFER_TOO_SMALL;
    std::memcpy(out, m_iv.Data(), m_dwIVLen);
    return QXR_OK;
}

std::uint32_t CSymmBase::GetMode() { return m_dwMode; }

std::uint32_t CSymmBase::GetPaddingType() { return m_dwPaddingType; }

void CSymmBase::SetIDeviceAndSessionKeyCache(IDevice*, ICache*) {}

QXR CSymmBase::SetIV(const std::uint8_t* iv, std::uint32_t length) {
    if (!iv || length > kSymmMaxIVLength) return QXR_INVALID_PARAM;
    // The whole store is wiped first, so no byte of a longer earlier IV remains behind the new
    // one.
    SecureZeroMemory(m_iv.Data(), m_iv.Size());
    std::memcpy(m_iv.Data(), iv, length);
    m_dwIVLen = length;
    return QXR_OK;
}

QXR CSymmBase::SetPaddingType(std::uint32_t type) {
    if (type > kSymmMaxPaddingType) return QXR_INVALID_PARAM;
    m_dwPaddingType = type;
    return QXR_OK;
}

QXR CSymmBase::SetMode(std::uint32_t mode) {
    if (mode < SYMM_MODE_CBC || mode > SYMM_MODE_STREAM) return QXR_INVALID_PARAM;
    m_dwMode = mode;
    return QXR_OK;
}

QXR CSymmBase::CheckPadding(const std::uint8_t* end) const {
    // end must have a whole block before it. With 8-byte blocks, a block ending 03 03 03 passes; a
    // last byte of 0 or over 8 fails before the other bytes are read.
    const std::uint8_t count = end[-1];
    if (count == 0 || count > m_dwBlockLen) return QXR_INVALID_DATA;
    for (std::uint32_t i = 1; i <= count; ++i)
        if (end[-static_cast<std::ptrdiff_t>(i)] != count) return QXR_INVALID_DATA;
    return QXR_OK;
}

void CSymmBase::_Start(State state) {
    SecureZeroMemory(m_pWork, m_dwWorkSize);
    m_dwBuffered = 0;
    m_dwState = state;
}

void CSymmBase::_ForgetKey() {
    SecureZeroMemory(m_key.Data(), m_key.Size());
    m_dwAlgId = kSymmNoValue;
    m_dwKeyLen = kSymmNoValue;
    m_dwBlockLen = kSymmNoValue;
    m_dwMode = SYMM_MODE_ECB;
    m_dwPaddingType = SYMM_PADDING_NONE;
    m_dwIVLen = 0;
}

void CSymmBase::_EndOperation() {
    if (m_dwState == STATE_IDLE) return;
    SecureZeroMemory(m_pWork, m_dwWorkSize);
    m_dwBuffered = 0;
    m_dwState = STATE_IDLE;
}

QXR CSymmBase::_Fail(QXR status) {
    // A failed operation call ends the operation, so the next update or final is refused until an
    // Init starts it again.
    _EndOperation();
    return status;
}

bool CSymmBase::_Encrypting() const {
    return m_dwState == STATE_ENCRYPT_STARTED || m_dwState == STATE_ENCRYPTING;
}

bool CSymmBase::_Decrypting() const {
    return m_dwState == STATE_DECRYPT_STARTED || m_dwState == STATE_DECRYPTING;
}

// The buffered bytes (a tail shorter than a block) go first; the chunks are assembled in
// the work buffer. The output may be the input, lead bytes ahead of the next byte to read:
// before a chunk is written, the input it covers is carried into the work buffer, which
// keeps what is carried after the last chunk as the new buffered bytes.
QXR CSymmBase::_RunBuffered(bool encrypt, const std::uint8_t* in, std::uint32_t inLength,
                            std::uint32_t count, std::uint8_t* out, std::uint32_t lead,
                            std::uint32_t* used) {
    // Chunks are the most whole blocks the work buffer holds; a 100-byte buffer with 16-byte
    // blocks would give 96. count is whole blocks, so the last chunk is too.
    const std::uint32_t chunkLimit = m_dwWorkSize - m_dwWorkSize % m_dwBlockLen;
    std::uint32_t taken = 0;
    while (count) {
        const std::uint32_t chunk = std::min(count, chunkLimit);
        // The buffered bytes already lead the work buffer and begin the chunk; only the rest is
        // read from in.
        const std::uint32_t fresh = chunk - m_dwBuffered;
        std::memcpy(m_pWork + m_dwBuffered, in + taken, fresh);
        taken += fresh;
        const QXR status = _RunBlocks(encrypt, m_pWork, chunk, m_pWork);
        if (status != QXR_OK) return status;
        CSecretBytes<kSymmMaxBlockLength> carried;
        // An output that is the input runs lead bytes past the read position, so the next lead
        // unread bytes are saved before the chunk is written and then lead the work buffer for the
        // next chunk.
        const std::uint32_t carry = std::min(lead, inLength - taken);
        std::memcpy(carried.Data(), in + taken, carry);
        std::memcpy(out, m_pWork, chunk);
        std::memcpy(m_pWork, carried.Data(), carry);
        out += chunk;
        count -= chunk;
        taken += carry;
        m_dwBuffered = carry;
    }
    *used = taken;
    return QXR_OK;
}

QXR CSymmBase::EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength) {
    if (!_Encrypting()) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if ((!in && inLength) || !outLength) return _Fail(QXR_INVALID_PARAM);
    // With 16-byte blocks, 5 buffered and 40 new bytes, whole is 32: 27 new bytes complete two
    // blocks, and 13 stay buffered.
    const std::uint64_t total = std::uint64_t{m_dwBuffered} + inLength;
    const std::uint64_t whole = total - total % m_dwBlockLen;
    if (whole > kMaxLength) return _Fail(QXR_DATA_LEN_RANGE);
    const QXR room = ReportLength(out, outLength, static_cast<std::uint32_t>(whole));
    if (room != QXR_OK) return _Fail(room);
    // The query returns before the state moves on, so the operation can still be finished as a
    // one-shot Encrypt.
    if (!out) return QXR_OK;
    m_dwState = STATE_ENCRYPTING;
    std::uint32_t used = 0;
    const QXR status =
        _RunBuffered(true, in, inLength, static_cast<std::uint32_t>(whole), out, m_dwBuffered, &used);
    if (status != QXR_OK) return _Fail(status);
    // Input after the last whole block goes behind the carried bytes, kept for the next update or
    // the final.
    if (inLength > used) std::memcpy(m_pWork + m_dwBuffered, in + used, inLength - used);
    m_dwBuffered += inLength - used;
    return QXR_OK;
}

QXR CSymmBase::EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) {
    if (!_Encrypting()) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if (!outLength) return _Fail(QXR_INVALID_PARAM);
    // Unpadded, the updates must have used up whole blocks; a leftover tail is QXR_INVALID_DATA.
    if (m_dwPaddingType == SYMM_PADDING_NONE && m_dwBuffered) return _Fail(QXR_INVALID_DATA);
    const std::uint32_t reported =
        m_dwPaddingType == SYMM_PADDING_NONE ? m_dwBuffered : m_dwBlockLen;
    const QXR room = ReportLength(out, outLength, reported);
    if (room != QXR_OK) return _Fail(room);
    if (!out) return QXR_OK;
    std::uint32_t length = m_dwBuffered;
    if (m_dwPaddingType == SYMM_PADDING_BLOCK) {
        const std::uint32_t count = m_dwBlockLen - m_dwBuffered;
        // Each added byte holds the count added: 5 buffered bytes of an 8-byte block get 03 03 03,
        // and none buffered gives a whole block of 08.
        std::memset(m_pWork + m_dwBuffered, static_cast<int>(count), count);
        length = m_dwBlockLen;
    }
    const QXR status = length ? _RunBlocks(true, m_pWork, length, out) : QXR_OK;
    if (status != QXR_OK) return _Fail(status);
    *outLength = length;
    _EndOperation();
    return QXR_OK;
}

QXR CSymmBase::Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                       std::uint32_t* outLength) {
    // Only straight after Init: once an update has run, a one-shot call fails and ends the
    // operation.
    if (m_dwState != STATE_ENCRYPT_STARTED) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if ((!in && inLength) || !outLength) return _Fail(QXR_INVALID_PARAM);
    const std::uint32_t tail = inLength % m_dwBlockLen;
    const std::uint32_t whole = inLength - tail;
    if (m_dwPaddingType == SYMM_PADDING_NONE && tail) return _Fail(QXR_DATA_LEN_RANGE);
    if (m_dwPaddingType == SYMM_PADDING_BLOCK && !inLength) return _Fail(QXR_INVALID_PARAM);
    const std::uint64_t needed = m_dwPaddingType == SYMM_PADDING_NONE
                                     ? std::uint64_t{inLength}
                                     : std::uint64_t{whole} + m_dwBlockLen;
    if (needed > kMaxLength) return _Fail(QXR_DATA_LEN_RANGE);
    const QXR room = ReportLength(out, outLength, static_cast<std::uint32_t>(needed));
    if (room != QXR_OK) return _Fail(room);
    if (!out) return QXR_OK;

    // Whole blocks go from in to out directly; the tail is copied to the work buffer, padded there
    // and encrypted to out + whole.
    QXR status = whole ? _RunBlocks(true, in, whole, out) : QXR_OK;
    std::uint32_t last = 0;
    if (status == QXR_OK && m_dwPaddingType != SYMM_PADDING_NONE) {
        if (tail) std::memcpy(m_pWork, in + whole, tail);
        last = tail;
        if (m_dwPaddingType == SYMM_PADDING_BLOCK) {
            std::memset(m_pWork + tail, static_cast<int>(m_dwBlockLen - tail), m_dwBlockLen - tail);
            last = m_dwBlockLen;
        }
        if (last) status = _RunBlocks(true, m_pWork, last, out + whole);
    }
    if (status != QXR_OK) return _Fail(status);
    *outLength = whole + last;
    _EndOperation();
    return QXR_OK;
}

QXR CSymmBase::DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength, bool holdBack) {
    if (!_Decrypting()) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if ((!in && inLength) || !outLength) return _Fail(QXR_INVALID_PARAM);
    if (!inLength) {
        *outLength = 0;
        return QXR_OK;
    }
    const std::uint32_t block = m_dwBlockLen;
    // A buffered count of a full block can only be a held plaintext block; a shorter one is a
    // ciphertext tail.
    const bool heldBlock = m_dwBuffered == block;
    const std::uint64_t total = std::uint64_t{heldBlock ? 0 : m_dwBuffered} + inLength;
    const std::uint64_t tail = total % block;
    // The last whole block is held only with padding and data ending on a block boundary, since it
    // may be the final block whose padding DecryptFinal removes.
    const bool holdBlock = holdBack && m_dwPaddingType != SYMM_PADDING_NONE && tail == 0;
    // Whole blocks decrypted into out now; a held-back block goes to the work buffer.
    const std::uint64_t run = total - tail - (holdBlock ? block : 0);
    // Example, 16-byte padded blocks with holdBack and nothing buffered: 48 bytes in give 32 out
    // with the third block held; a next 16 bytes give out that held block and hold the new one.
    const std::uint64_t produced = (heldBlock ? block : 0) + run;
    if (produced > kMaxLength) return _Fail(QXR_DATA_LEN_RANGE);
    const QXR room = ReportLength(out, outLength, static_cast<std::uint32_t>(produced));
    if (room != QXR_OK) return _Fail(room);
    if (!out) return QXR_OK;
    m_dwState = STATE_DECRYPTING;

    // The plaintext block held back last time comes first, written once the input under
    // it has been read.
    CSecretBytes<kSymmMaxBlockLength> held;
    const std::uint32_t done = heldBlock ? block : 0;
    if (heldBlock) {
        std::memcpy(held.Data(), m_pWork, block);
        m_dwBuffered = 0;
    }
    std::uint32_t used = 0;
    QXR status = _RunBuffered(false, in, inLength, static_cast<std::uint32_t>(run), out + done,
                              done + m_dwBuffered, &used);
    if (status == QXR_OK && holdBlock) {
        CSecretBytes<kSymmMaxBlockLength> last;
        std::uint32_t lastUsed = 0;
        // The held block is decrypted into a local block, with lead 0 as nothing of out is
        // written, then moved to the front of the work buffer as the new held plaintext.
        status = _RunBuffered(false, in + used, inLength - used, block, last.Data(), 0, &lastUsed);
        used += lastUsed;
        std::memcpy(m_pWork, last.Data(), block);
        m_dwBuffered = block;
    }
    if (status != QXR_OK) return _Fail(status);
    std::memcpy(m_pWork + m_dwBuffered, in + used, inLength - used);
    m_dwBuffered += inLength - used;
    if (heldBlock) std::memcpy(out, held.Data(), block);
    return QXR_OK;
}

QXR CSymmBase::DecryptFinal(std::uint8_t* buffer, std::uint32_t* length, bool afterUpdates) {
    if (!_Decrypting()) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if (!length) return _Fail(QXR_INVALID_PARAM);
    return afterUpdates ? _DecryptRest(buffer, length) : _DecryptInPlace(buffer, length);
}

// Padded, the updates held back exactly one block of plaintext; unpadded, nothing may be
// left.
QXR CSymmBase::_DecryptRest(std::uint8_t* buffer, std::uint32_t* length) {
    const bool padded = m_dwPaddingType != SYMM_PADDING_NONE;
    // With padding, updates run without holdBack hold nothing and end here with QXR_INVALID_DATA.
    if (m_dwBuffered != (padded ? m_dwBlockLen : 0)) return _Fail(QXR_INVALID_DATA);
    std::uint32_t plain = m_dwBuffered;
    if (m_dwPaddingType == SYMM_PADDING_BLOCK) {
        if (CheckPadding(m_pWork + m_dwBlockLen) != QXR_OK) return _Fail(QXR_INVALID_DATA);
        // A 16-byte held block ending 04 04 04 04 yields 12 bytes.
        plain -= m_pWork[m_dwBlockLen - 1];
    }
    const QXR room = ReportLength(buffer, length, plain);
    if (room != QXR_OK) return _Fail(room);
    // A query leaves the operation open, so the final can be called again with a buffer.
    if (!buffer) return QXR_OK;
    std::memcpy(buffer, m_pWork, plain);
    _EndOperation();
    return QXR_OK;
}

QXR CSymmBase::_DecryptInPlace(std::uint8_t* buffer, std::uint32_t* length) {
    // *length gives the ciphertext in buffer and on success becomes the plaintext length; there is
    // no length query here.
    const std::uint32_t cipher = *length;
    if (!buffer && cipher) return _Fail(QXR_INVALID_PARAM);
    // Only whole blocks with nothing left over from updates are accepted.
    if (m_dwBuffered || cipher % m_dwBlockLen) return _Fail(QXR_INVALID_DATA);
    const bool padded = m_dwPaddingType == SYMM_PADDING_BLOCK;
    if (padded && !cipher) return _Fail(QXR_INVALID_DATA);
    QXR status = cipher ? _RunBlocks(false, buffer, cipher, buffer) : QXR_OK;
    if (status == QXR_OK && padded) status = CheckPadding(buffer + cipher);
    if (status != QXR_OK) return _Fail(status);
    *length = padded ? cipher - buffer[cipher - 1] : cipher;
    _EndOperation();
    return QXR_OK;
}

QXR CSymmBase::Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                       std::uint32_t* outLength) {
    if (m_dwState != STATE_DECRYPT_STARTED) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    if ((!in && inLength) || !outLength) return _Fail(QXR_INVALID_PARAM);
    if (inLength % m_dwBlockLen) return _Fail(_PartialBlockStatus());
    if (m_dwPaddingType != SYMM_PADDING_NONE && !inLength) return _Fail(QXR_INVALID_PARAM);
    // The plaintext length is known only after decrypting, so out must hold the ciphertext length.
    const QXR room = ReportLength(out, outLength, inLength);
    if (room != QXR_OK) return _Fail(room);
    if (!out) return QXR_OK;

    // What out held under the last block, put back where the padding is removed.
    CSecretBytes<kSymmMaxBlockLength> former;
    const std::uint32_t lastAt = inLength ? inLength - m_dwBlockLen : 0;
    if (inLength) std::memcpy(former.Data(), out + lastAt, m_dwBlockLen);
    QXR status = inLength ? _RunBlocks(false, in, inLength, out) : QXR_OK;
    std::uint32_t plain = inLength;
    if (status == QXR_OK && m_dwPaddingType == SYMM_PADDING_BLOCK) {
        status = CheckPadding(out + inLength);
        if (status == QXR_OK) {
            plain -= out[inLength - 1];
            // With 32 bytes in and 5 padding bytes, plain is 27 and lastAt 16, so former[11..16)
            // goes back to out[27..32); the padding check keeps plain at or past lastAt.
            std::memcpy(out + plain, former.Data() + (plain - lastAt), inLength - plain);
        }
    }
    if (status != QXR_OK) return _Fail(status);
    *outLength = plain;
    _EndOperation();
    return QXR_OK;
}
