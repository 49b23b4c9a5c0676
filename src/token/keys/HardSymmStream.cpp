// SM4 in the stream mode on the token: the token's one-shot command runs OFB over chunks
// of 128 bytes and, sent without IV, goes on from where its register stopped. A tail is
// sent zero-filled: the filled part comes back as keystream, kept for the next update.
#include <algorithm>
#include <cstring>

#include "token/keys/HardSymmBase.h"

namespace {

constexpr std::uint32_t kStreamBlock = 16;

}  // namespace

QXR CHardSymmBase::_Stream(bool encrypt, bool keepRest, const std::uint8_t* iv,
                           std::uint32_t ivLength, const std::uint8_t* in, std::uint32_t length,
                           std::uint8_t* out, std::uint32_t* outLength) {
    if (!out) {
        *outLength = length;
        return QXR_OK;
    }
    if (*outLength < length) {
        *outLength = length;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::uint32_t done = 0;
    if (keepRest && m_dwRestCount) {
        done = std::min(m_dwRestCount, length);
        const std::uint8_t* rest = m_work.Data() + m_dwRestOffset;
        for (std::uint32_t i = 0; i < done; ++i) out[i] = in[i] ^ rest[i];
        m_dwRestOffset += done;
        m_dwRestCount -= done;
    }
    for (; length - done >= kStreamChunk; done += kStreamChunk) {
        const QXR status =
            _StreamChunk(encrypt, &iv, &ivLength, in + done, kStreamChunk, out + done);
        if (status != QXR_OK) return status;
    }
    if (done < length) {
        const std::uint32_t tail = length - done;
        const std::uint32_t filled =
            keepRest ? kStreamChunk : (tail + kStreamBlock - 1) / kStreamBlock * kStreamBlock;
        std::uint8_t* work = m_work.Data();
        std::memcpy(work, in + done, tail);
        std::memset(work + tail, 0, filled - tail);
        const QXR status = _StreamChunk(encrypt, &iv, &ivLength, work, filled, work);
        if (status != QXR_OK) return status;
        std::memcpy(out + done, work, tail);
        SecureZeroMemory(work, tail);
        m_dwRestOffset = tail;
        m_dwRestCount = keepRest ? filled - tail : 0;
    }
    *outLength = length;
    return QXR_OK;
}

// The IV goes with the first chunk only.
QXR CHardSymmBase::_StreamChunk(bool encrypt, const std::uint8_t** iv, std::uint32_t* ivLength,
                                const std::uint8_t* in, std::uint32_t length, std::uint8_t* out) {
    std::uint32_t received = length;
    const QXR status = m_pDevice->SymmEncryptDecrypt(m_wKeyId, encrypt, *iv, *ivLength, in, length,
                                                     out, &received);
    *iv = nullptr;
    *ivLength = 0;
    if (status != QXR_OK) return status;
    return received == length ? QXR_OK : QXR_INVALID_DATA;
}
