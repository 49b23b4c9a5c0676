// The SD transport's exchange: the request written, the answer polled for.
#include <algorithm>
#include <cstring>

#include "device/transports/DevSD.h"
#include "device/transports/SdCommBlock.h"
#include "device/transports/SdEnumeration.h"
#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

// The delay before each poll: the first three polls read at once, and polls past the table repeat
// the 500 ms entry.
constexpr std::uint32_t kPollDelaysMs[] = {0, 0, 0, 100, 100, 100, 100, 200, 200, 500};
// The first read is plain; each later one is preceded by a reload request.
constexpr int kReadAttempts = 5;

std::uint32_t PollDelayMs(std::uint32_t poll) {
    constexpr std::uint32_t kDelays = std::size(kPollDelaysMs);
    // Clamps the index: poll 12 uses index 9, which is 500 ms.
    return kPollDelaysMs[std::min(poll, kDelays - 1)];
}

// By the low nibble of the time mode.
std::uint32_t TimeLimitMs(std::uint32_t timeMode) {
    // For example, a time mode of 0x13 gives nibble 3, which is 80000 ms; 0x12 gives 30000 ms not
    // 80000, and 0x02 falls to 50000 ms.
    switch (timeMode & 0x0F) {
        case 1:
            return 30000;
        case 3:
            return 80000;
        default:
            return 50000;
    }
}

// The block goes back to zeros when the exchange ends: it held the command and the answer.
class CBlockWipe {
public:
    explicit CBlockWipe(std::uint8_t* block) : m_pBlock(block) {}
    // Wipes kSdBlockSize bytes whatever the result, because the guard exists before the request is
    // built.
    ~CBlockWipe() { SecureZeroMemory(m_pBlock, kSdBlockSize); }
    CBlockWipe(const CBlockWipe&) = delete;
    CBlockWipe& operator=(const CBlockWipe&) = delete;

private:
    std::uint8_t* m_pBlock;
};

}  // namespace

QXR CDevSD::__SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                       std::uint32_t* replyLength, std::uint32_t timeMode) {
    // At least five APDU bytes are needed, and reply may be null only when *replyLength is 0.
    if (!apdu || length < 5 || !replyLength || (!reply && *replyLength)) return QXR_INVALID_PARAM;
    if (!IsSdTransportSetUp()) return QXR_SD_NOT_INITIALIZED;
    if (!m_pRecord) return QXR_INVALID_HANDLE;
    if (length > kSdMaxApduLength) return QXR_INVALID_PARAM;

    std::uint8_t* block = m_pRecord->block.get();
    // Declared before BuildSdRequest so that every return below clears the block.
    const CBlockWipe wipe(block);
    BuildSdRequest(apdu, length, block);
    // The request is written at the communication offset, and the answer is later read from the
    // same offset into the same block.
    const int error = m_pPort->WriteBlock(m_pRecord->commOffset, block);
    if (error != 0) {
        QXLOG_ERR("CDevSD::__SendAPDU#WriteFile failed! LastError : 0x%08x",
                  static_cast<unsigned>(error));
        return QXR_SEND_FAILED;
    }
    const QXR status = _ReadAnswer(TimeLimitMs(timeMode));
    if (status != QXR_OK) return status;

    // The header, never the answer's data, goes to the log.
    const QXR answered = DecodeSdAnswer(block, reply, replyLength);
    if (answered == QXR_RECV_FAILED)
        QXLOG_ERR("%s", SdBlockLogText("AnswerTooLong:", block, kSdAnswerHeaderLength).c_str());
    else if (answered == QXR_BUFFER_TOO_SMALL)
        QXLOG_WRN("%s", SdBlockLogText("BuffTooSmall-32:", block, kSdAnswerHeaderLength).c_str());
    return answered;
}

// The limit counts the planned delays, not the time the reads take.
QXR CDevSD::_ReadAnswer(std::uint32_t timeLimitMs) {
    // The table sums to 1300 ms over polls 0–9, and each later poll adds 500 ms. With a 50000 ms
    // limit, poll 107 reaches 1300 + 98 * 500 = 50300 and fails without reading.
    std::uint32_t planned = 0;
    for (std::uint32_t poll = 0;; ++poll) {
        const std::uint32_t delay = PollDelayMs(poll);
        if (delay) m_sleep(delay);
        planned += delay;
        // Checked after the sleep and before the read, so the last wait is never followed by a
        // read.
        if (planned >= timeLimitMs) return QXR_RECV_FAILED;
        const QXR status = _ReadAnswerBlock();
        // A failed read ends polling at once; _ReadAnswerBlock has already made its own retries.
        if (status != QXR_OK) return status;
        // A block with the answer signature that still marks the key busy sends the loop to the
        // next poll.
        if (!IsSdKeyBusy(m_pRecord->block.get())) return QXR_OK;
    }
}

QXR CDevSD::_ReadAnswerBlock() {
    std::uint8_t* block = m_pRecord->block.get();
    // The block still holds the request written there, so it is cleared before the answer is read
    // into it.
    std::memset(block, 0, kSdBlockSize);
    bool bReloadNeeded = false;
    int error = 0;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (bReloadNeeded) {
            const QXR status = SendReloadResponseCmd();
            if (status != QXR_OK) {
                QXLOG_ERR("CDevSD::__SendAPDU#SendReloadResponseCmd failed! resultInfo : 0x%08x",
                          status);
                // Any reload failure is reported as QXR_RECV_FAILED.
                return QXR_RECV_FAILED;
            }
        }
        error = m_pPort->ReadBlock(m_pRecord->commOffset, block);
        if (error == 0 && HoldsSdAnswerSignature(block)) return QXR_OK;
        // A reload is asked for only after a read that succeeded but lacked the signature; a
        // failed read is just tried again. If the last read succeeded, the log shows 0.
        bReloadNeeded = error == 0;
    }
    QXLOG_ERR("CDevSD::__SendAPDU#ReadFile failed! LastError : 0x%08x",
              static_cast<unsigned>(error));
    return QXR_RECV_FAILED;
}

QXR CDevSD::SendReloadResponseCmd() {
    std::uint8_t* block = m_pRecord->block.get();
    // The reload request overwrites the block, and the next ReadBlock refills it.
    BuildSdReloadRequest(block);
    QXLOG_INF("Call SendReloadResponseCmd");
    const int error = m_pPort->WriteBlock(m_pRecord->commOffset, block);
    if (error != 0) {
        QXLOG_ERR("CDevSD::SendReloadResponseCmd#WriteFile failed! LastError : 0x%08x",
                  static_cast<unsigned>(error));
        return QXR_SEND_FAILED;
    }
    return QXR_OK;
}
