/*
 * Carries APDUs to a card in a PC/SC reader through the shared CPcscContext and its IPcscApi.
 * __Open connects by reader name, and when the service calls the context unusable it remakes the
 * context and tries once more. __LockPort and __UnlockPort wrap exchanges in a reader transaction
 * when one can be had. __SendAPDU transmits through a buffer wiped afterwards, tries once more
 * after another party reset the card, and turns a request whose first four bytes are zero into a
 * reset that returns the ATR. __Close ends any transaction and disconnects; the destructor calls
 * it.
 */
#include "device/transports/DevCCID.h"

#include <algorithm>
#include <array>

#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

// Room for an answer's data bytes and its two status bytes.
constexpr std::uint32_t kAnswerBufferSize = 512;
constexpr std::uint32_t kStatusWordLength = 2;

// The caller guarantees at least four bytes; __SendAPDU checks length >= 4 before calling this.
bool IsAtrRequest(const std::uint8_t* apdu) {
    return apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0;
}

// Holds what the card answered, secrets among it, and wipes it on every path.
struct AnswerBuffer {
    std::array<std::uint8_t, kAnswerBufferSize> bytes{};
    ~AnswerBuffer() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

}  // namespace

CDevCCID::CDevCCID() : CDevCCID(ProcessPcscContext()) {}

CDevCCID::CDevCCID(CPcscContext& context) : m_context(context) {}

CDevCCID::~CDevCCID() { __Close(); }

std::uint32_t CDevCCID::GetDevType() { return DEVICE_TYPE_READER; }

QXR CDevCCID::__Open(const char* path) {
    if (!path) return QXR_INVALID_PARAM;
    // Closes first, so opening again drops any earlier connection and transaction.
    __Close();
    SCARDCONTEXT context = 0;
    QXR result = m_context.Get(&context);
    if (result != QXR_OK) return result;
    LONG status = _Connect(context, path);
    if (status == SCARD_S_SUCCESS) return QXR_OK;

    QXLOG_WRN("SCardConnect-1 failed. lStatus:0x%08x", static_cast<unsigned>(status));
    if (IsPcscContextUnusable(status)) {
        // Remake gives a new context in place of the failed one, and the connect is tried once
        // more on it.
        result = m_context.Remake(context, &context);
        if (result != QXR_OK) return result;
        status = _Connect(context, path);
        if (status == SCARD_S_SUCCESS) return QXR_OK;
    }
    QXLOG_ERR("SCardConnect failed. lStatus:0x%08x", static_cast<unsigned>(status));
    return QXR_DEVICE_ERROR;
}

LONG CDevCCID::_Connect(SCARDCONTEXT context, const char* reader) {
    const LONG status = m_context.Api().Connect(context, reader, &m_hCard, &m_dwProtocol);
    // Tracks only the last connect. After a failed retry the object counts as unconnected, and
    // __Close disconnects nothing.
    m_bConnected = status == SCARD_S_SUCCESS;
    return status;
}

// The reader's transaction keeps out every other process, whatever its user. A card another
// party reset refuses it until the handle is taken back, which the exchange does: the
// commands then go without it.
QXR CDevCCID::__LockPort(std::uint32_t) {
    // With no connection the lock succeeds without doing anything; __SendAPDU then returns
    // QXR_INVALID_HANDLE.
    if (!m_bConnected) return QXR_OK;
    const LONG result = m_context.Api().BeginTransaction(m_hCard);
    m_bInTransaction = result == SCARD_S_SUCCESS;
    if (!m_bInTransaction)
        QXLOG_WRN("SCardBeginTransaction failed. lStatus:0x%08x", static_cast<unsigned>(result));
    return QXR_OK;
}

void CDevCCID::__UnlockPort() {
    // Ends only a transaction that was begun. SCARD_LEAVE_CARD leaves the card as it is.
    if (m_bInTransaction) m_context.Api().EndTransaction(m_hCard, SCARD_LEAVE_CARD);
    m_bInTransaction = false;
}

QXR CDevCCID::__Close() {
    __UnlockPort();
    if (m_bConnected) m_context.Api().Disconnect(m_hCard, SCARD_LEAVE_CARD);
    m_hCard = 0;
    m_bConnected = false;
    return QXR_OK;
}

QXR CDevCCID::__SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLength, std::uint32_t) {
    if (!apdu || length < 4 || !replyLength || (!reply && *replyLength)) return QXR_INVALID_PARAM;
    if (!m_bConnected) return QXR_INVALID_HANDLE;
    if (IsAtrRequest(apdu)) return _ResetAndReadAtr(apdu, length, reply, replyLength);

    AnswerBuffer answer;
    // Reset before each transmit, because the transmit overwrites it with the answer's length.
    DWORD answerLength = answer.bytes.size();
    LONG status = _Transmit(apdu, length, answer.bytes.data(), &answerLength);
    if (status == SCARD_W_RESET_CARD) {
        if (_RecoverFromReset() != SCARD_S_SUCCESS) return QXR_DEVICE_ERROR;
        answerLength = answer.bytes.size();
        status = _Transmit(apdu, length, answer.bytes.data(), &answerLength);
    }
    if (status != SCARD_S_SUCCESS) {
        QXLOG_ERR("__SendAPDU-SCardTransmit failed. lStatus:0x%08x", static_cast<unsigned>(status));
        return QXR_DEVICE_ERROR;
    }
    // With fewer than 2 bytes there is no status word, and a length past the buffer cannot be
    // trusted.
    if (answerLength < kStatusWordLength || answerLength > answer.bytes.size())
        return QXR_BUFFER_TOO_SMALL;
    // For example, a 6-byte answer gives 4 data bytes, with the status word at [4] and [5].
    const std::uint32_t dataLength = answerLength - kStatusWordLength;
    if (*replyLength < dataLength) return QXR_BUFFER_TOO_SMALL;
    std::copy_n(answer.bytes.begin(), dataLength, reply);
    *replyLength = dataLength;
    // The two status bytes after the data decide the result; the data has already been copied to
    // reply.
    return CardStatusToQXR(answer.bytes[dataLength], answer.bytes[dataLength + 1]);
}

QXR CDevCCID::_ResetAndReadAtr(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                               std::uint32_t* replyLength) {
    IPcscApi& api = m_context.Api();
    // The reset also renegotiates m_dwProtocol, which later transmits use.
    if (api.Reconnect(m_hCard, SCARD_RESET_CARD, &m_dwProtocol) != SCARD_S_SUCCESS)
        return QXR_DEVICE_ERROR;
    DWORD atrLength = *replyLength;
    // The ATR goes straight into reply, limited to *replyLength bytes.
    if (api.GetAtr(m_hCard, reply, &atrLength) != SCARD_S_SUCCESS || atrLength > *replyLength)
        return QXR_DEVICE_ERROR;
    *replyLength = static_cast<std::uint32_t>(atrLength);
    // The key expects the request after a reset; what it answers does not matter.
    AnswerBuffer ignored;
    DWORD ignoredLength = ignored.bytes.size();
    _Transmit(apdu, length, ignored.bytes.data(), &ignoredLength);
    return QXR_OK;
}

LONG CDevCCID::_Transmit(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* answer,
                         DWORD* answerLength) {
    return m_context.Api().Transmit(m_hCard, m_dwProtocol, apdu, length, answer, answerLength);
}

// pcsc-lite has no power control code for a warm reset; a reconnect that resets the card
// is one.
LONG CDevCCID::_RecoverFromReset() {
    IPcscApi& api = m_context.Api();
    const LONG status = api.Reconnect(m_hCard, SCARD_LEAVE_CARD, &m_dwProtocol);
    if (status != SCARD_S_SUCCESS) return status;
    // Its status is what __SendAPDU checks before transmitting again.
    return api.Reconnect(m_hCard, SCARD_RESET_CARD, &m_dwProtocol);
}
