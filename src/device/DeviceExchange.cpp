// The APDU exchange: the device mutex around it, the resend on a wrong length (6Cxx),
// the collection of a long answer with GET RESPONSE (61xx), and the key's exchange count
// with what this object remembers of the key.
#include <algorithm>
#include <vector>

#include "device/CardDevice.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::uint8_t kSW1WrongLength = 0x6C;
constexpr std::uint8_t kSW1MoreData = 0x61;
constexpr std::uint32_t kTimeModeOrdinary = 1;

bool HasSW1(QXR status, std::uint8_t sw1) {
    return IsCardStatus(status) && (CardStatusWord(status) >> 8) == sw1;
}

std::uint8_t SW2(QXR status) { return static_cast<std::uint8_t>(CardStatusWord(status)); }

}  // namespace

// Once a wait has run out, the key's holder is taken to be stuck: the later waits of this
// object are short until it has the key again, so that a call waits for a stuck holder once.
QXR CDevice::Lock(std::uint32_t timeoutMs) {
    if (!m_pMutex) return QXR_INVALID_HANDLE;
    const std::uint32_t waitMs =
        m_bHolderStuck.load() ? std::min(timeoutMs, kStuckHolderWaitMs) : timeoutMs;
    switch (m_pMutex->Wait(waitMs)) {
        case WaitResult::Acquired:
            break;
        case WaitResult::Abandoned:
            // The mutex is ours now; only the holder's exchange was cut short.
            QXLOG_WRN("Device mutex of %s was abandoned by its owner.", m_devName.c_str());
            break;
        default:
            m_bHolderStuck = true;
            return QXR_FAILED;
    }
    if (m_dwLockDepth++ == 0 && !IsLockHeld(_LockAcrossUsers(waitMs))) {
        QXLOG_ERR("Device %s is held by a process of another user.", m_devName.c_str());
        m_dwLockDepth = 0;
        m_pMutex->Release();
        m_bHolderStuck = true;
        return QXR_FAILED;
    }
    m_bHolderStuck = false;
    return QXR_OK;
}

QXR CDevice::Unlock() {
    if (!m_pMutex) return QXR_INVALID_HANDLE;
    if (m_dwLockDepth > 0 && --m_dwLockDepth == 0) _UnlockAcrossUsers();
    return m_pMutex->Release() == QXR_OK ? QXR_OK : QXR_FAILED;
}

// The key's lock in the card facts serves where every process that may open the key shares
// them and sends its commands through device objects like this one; elsewhere the
// transport keeps the others out.
bool CDevice::_LocksWithCardFacts() const {
    return __SharesEveryExchange() && m_cardFacts.KeepsOutOtherUsers();
}

QXR CDevice::_LockAcrossUsers(std::uint32_t timeoutMs) {
    if (!_LocksWithCardFacts()) return __LockPort(timeoutMs);
    const QXR status = m_cardFacts.LockKey(timeoutMs);
    if (status == QXR_LOCK_ABANDONED)
        QXLOG_WRN("The lock of %s was abandoned by a process that ended holding it.",
                  m_devName.c_str());
    return status;
}

void CDevice::_UnlockAcrossUsers() {
    if (_LocksWithCardFacts())
        m_cardFacts.UnlockKey();
    else
        __UnlockPort();
}

QXR CDevice::SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                      std::uint32_t* replyLength, std::uint32_t timeMode) {
    if (!apdu || length < 5 || !replyLength || (!reply && *replyLength)) {
        return QXR_INVALID_PARAM;
    }
    CScopedLock<IDevice> lock(this, kDeviceExchangeWaitMs);
    if (lock.Status() == QXR_FAILED) {
        QXLOG_ERR("SendAPDU: device mutex of %s not acquired.", m_devName.c_str());
        return QXR_FAILED;
    }
    return _Exchange(apdu, length, reply, replyLength, timeMode);
}

QXR CDevice::_SendCommand(const std::uint8_t* apdu, std::uint32_t length, std::uint32_t capacity) {
    std::vector<std::uint8_t> reply(capacity);
    std::uint32_t replyLength = capacity;
    return SendAPDU(apdu, length, reply.data(), &replyLength, kTimeModeOrdinary);
}

CScopedLock<IDevice> CDevice::_HoldExchanges() {
    return CScopedLock<IDevice>(this, kDeviceOpenWaitMs);
}

// The count advances before the command goes out, so that a process that dies in the
// middle of an exchange has still counted it.
QXR CDevice::_Exchange(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                       std::uint32_t* replyLength, std::uint32_t timeMode) {
    _MemoStands();
    _CountOthersFileChanges();
    m_qwLastExchange = m_cardFacts.Advance();
    m_cardFacts.NoteSending(apdu, m_memo.KeepsCurrentDF(apdu, length),
                            CExchangeMemo::KeepsFiles(apdu));
    const QXR status = _Transmit(apdu, length, reply, replyLength, timeMode);
    m_memo.Note(apdu, length, status, reply, *replyLength);
    m_cardFacts.NoteAnswer(apdu, status, reply, *replyLength, m_memo.CurrentDF());
    m_qwFileChangesSeen = m_cardFacts.FileChanges();
    {
        std::lock_guard lock(m_othersFileChangesLock);
        m_qwFileChangesCounted = m_qwFileChangesSeen;
    }
    return status;
}

// Without the facts nothing tells another object's changes apart: every look moves the mark.
void CDevice::_CountOthersFileChanges() {
    const std::uint64_t changes = __SharesEveryExchange() ? m_cardFacts.FileChanges() : 0;
    std::lock_guard lock(m_othersFileChangesLock);
    if (changes == 0 || changes != m_qwFileChangesCounted) ++m_qwOthersFileChanges;
    m_qwFileChangesCounted = changes;
}

std::uint64_t CDevice::OthersFileChangeMark() {
    _CountOthersFileChanges();
    std::lock_guard lock(m_othersFileChangesLock);
    return m_qwOthersFileChanges;
}

// After other processes' commands the memo's files stand as long as none of those commands
// may have changed a file, and the current DF is the one they left.
bool CDevice::_MemoStands() {
    if (_IsUntouched()) return true;
    if (!__SharesEveryExchange()) {
        m_memo.Forget();
        return false;
    }
    const bool filesStand =
        m_qwFileChangesSeen != 0 && m_cardFacts.FileChanges() == m_qwFileChangesSeen;
    if (!filesStand) m_memo.Forget();
    std::uint16_t dfId = 0;
    m_memo.KeepCurrentDF(m_cardFacts.CurrentDF(&dfId) ? std::optional(dfId) : std::nullopt);
    return filesStand;
}

bool CDevice::_IsUntouched() const {
    return __SharesEveryExchange() && m_cardFacts.StandsAt(m_qwLastExchange);
}

QXR CDevice::GetKnownCurrentDF(std::uint16_t* dfId) {
    if (!dfId) return QXR_INVALID_PARAM;
    return __SharesEveryExchange() && m_cardFacts.CurrentDF(dfId) ? QXR_OK : QXR_FAILED;
}

QXR CDevice::_CurrentDF(std::uint16_t* dfId) {
    return GetKnownCurrentDF(dfId) == QXR_OK ? QXR_OK : GetCurrentDFFid(dfId);
}

QXR CDevice::_Transmit(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                       std::uint32_t* replyLength, std::uint32_t timeMode) {
    const std::uint32_t capacity = *replyLength;
    std::uint32_t received = capacity;
    QXR status = __SendAPDU(apdu, length, reply, &received, timeMode);
    if (HasSW1(status, kSW1WrongLength)) {
        const std::uint8_t resend[5] = {apdu[0], apdu[1], apdu[2], apdu[3], SW2(status)};
        received = capacity;
        status = __SendAPDU(resend, sizeof(resend), reply, &received, kTimeModeOrdinary);
    }
    if (received > capacity) {
        QXLOG_ERR("SendAPDU: the transport answered %u bytes into %u.", received, capacity);
        return QXR_DEVICE_ERROR;
    }
    if (HasSW1(status, kSW1MoreData)) return _CollectResponse(status, reply, capacity, replyLength);
    *replyLength = received;
    return status;
}

// Every round must bring data or end the collection, so the room bounds the rounds: a
// card that keeps announcing data without sending any cannot hold the device mutex.
QXR CDevice::_CollectResponse(QXR status, std::uint8_t* reply, std::uint32_t capacity,
                              std::uint32_t* replyLength) {
    std::uint32_t collected = 0;
    while (HasSW1(status, kSW1MoreData)) {
        const std::uint8_t announced = SW2(status);
        const std::uint32_t room = capacity - collected;
        if (announced > room) {
            *replyLength = collected + announced;
            return status;
        }
        const std::uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, announced};
        std::uint32_t received = room;
        status = __SendAPDU(getResponse, sizeof(getResponse), reply ? reply + collected : reply,
                            &received, kTimeModeOrdinary);
        if (received > room) {
            QXLOG_ERR("GET RESPONSE: the transport answered %u bytes into %u.", received, room);
            return QXR_DEVICE_ERROR;
        }
        if (received == 0 && HasSW1(status, kSW1MoreData)) {
            QXLOG_ERR("GET RESPONSE brought no data and announced more (0x%08x).", status);
            return QXR_DEVICE_ERROR;
        }
        collected += received;
    }
    *replyLength = collected;
    return status;
}
