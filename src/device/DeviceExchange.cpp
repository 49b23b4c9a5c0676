// The APDU exchange: the device mutex around it, the resend on a wrong length (6Cxx),
// the collection of a long answer with GET RESPONSE (61xx), and the card facts' exchange
// count with what this object remembers of the key.
#include <sys/random.h>

#include <algorithm>
#include <thread>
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

// Above every count the card facts reach, which start below half the range.
constexpr std::uint64_t kHoldStampBit = 1ull << 63;

std::uint64_t DrawHoldStamp() {
    std::uint64_t stamp = 0;
    if (::getrandom(&stamp, sizeof(stamp), 0) != sizeof(stamp)) return 0;
    return stamp | kHoldStampBit;
}

}  // namespace

QXR CDevice::Lock(std::uint32_t timeoutMs) { return _Lock(timeoutMs, true); }

// A holder that keeps the key past a wait longer than kStuckHolderWaitMs is taken to be
// stuck: the later waits of this process for the key are short until it has the key again,
// so that a call waits for a stuck holder once. A thread that takes the key anew takes its
// turn (see CKeyTurn); one that holds it through this object takes it again at once.
// A hold for a command that leaves the card as it finds it, and relies on nothing the facts
// tell, neither reads them nor leaves its mark: a holder killed before it is still found out
// by the next hold that takes them. A mutex its holder abandoned is taken with the facts, so
// that they forget what that holder may have changed.
QXR CDevice::_Lock(std::uint32_t timeoutMs, bool bCardFacts) {
    if (!m_pMutex) return QXR_INVALID_HANDLE;
    m_bHoldRefusedByFacts = false;
    const std::uint32_t waitMs =
        m_holderMark.Stuck() ? std::min(timeoutMs, kStuckHolderWaitMs) : timeoutMs;
    const bool bWaitShowsStuck = waitMs > kStuckHolderWaitMs;
    const bool bTurn = m_holder.load() != std::this_thread::get_id();
    const WaitResult taken = bTurn ? m_keyTurn.Take(*m_pMutex, waitMs) : m_pMutex->Wait(waitMs);
    switch (taken) {
        case WaitResult::Acquired:
            break;
        case WaitResult::Abandoned:
            // The mutex is ours now; only the holder's exchange was cut short.
            QXLOG_WRN("Device mutex of %s was abandoned by its owner.", m_devName.c_str());
            break;
        default:
            if (bWaitShowsStuck) _MarkHolderStuck(true);
            return QXR_FAILED;
    }
    if (m_dwLockDepth++ == 0) {
        if (!IsLockHeld(_LockAcrossUsers(waitMs))) {
            // A caller that waits no longer than for a stuck holder (the listing) goes on
            // without the key: for it, the key held is an answer, not a fault.
            QXLOG(timeoutMs <= kStuckHolderWaitMs ? LOG_INF : LOG_ERR,
                  "Device %s is held by a process of another user.", m_devName.c_str());
            m_dwLockDepth = 0;
            m_keyTurn.LetGo();
            m_pMutex->Release();
            if (bWaitShowsStuck) _MarkHolderStuck(true);
            return QXR_FAILED;
        }
        m_holder = std::this_thread::get_id();
        m_qwHoldStamp = DrawHoldStamp();
        m_bHoldWithoutFacts = !bCardFacts && taken == WaitResult::Acquired && m_bIdentityOffered;
        if (!m_bHoldWithoutFacts) {
            // Why they cannot be had was said as they were opened; the call answers.
            if (const QXR facts = m_cardFacts.Take(taken == WaitResult::Abandoned)) {
                QXLOG_WRN("The card facts of %s cannot be had again. rv = 0x%08x",
                          m_devName.c_str(), facts);
                m_bHoldRefusedByFacts = true;
                m_dwLockDepth = 0;
                m_holder = std::thread::id();
                _UnlockAcrossUsers();
                m_keyTurn.LetGo();
                m_pMutex->Release();
                return facts;
            }
            _MemoStands();
            if (!m_bIdentityOffered) _OfferIdentity();
        }
    }
    _MarkHolderStuck(false);
    return QXR_OK;
}

// Each change of the mark is said once, both at the error level, so that a log that shows
// the key kept shows it free again; the short looks in between say nothing more of it.
void CDevice::_MarkHolderStuck(bool bStuck) {
    if (!m_holderMark.Set(bStuck)) return;
    if (bStuck) {
        QXLOG_ERR(
            "Device %s is kept by a holder that does not let it go: it is looked at "
            "with short waits until this process has it.",
            m_devName.c_str());
    } else {
        QXLOG_ERR("Device %s is free again.", m_devName.c_str());
    }
}

QXR CDevice::Unlock() {
    if (!m_pMutex) return QXR_INVALID_HANDLE;
    if (m_dwLockDepth > 0 && --m_dwLockDepth == 0) {
        // Once the key is let go, another process may select another file.
        m_memo.ForgetSelectedEF();
        m_holder = std::thread::id();
        m_bHoldWithoutFacts = false;
        m_bReliedOnDF = m_bReliedOnLogin = m_bKeyDisagreed = m_bKeyToldDF = false;
        m_pCardStateKeeper = nullptr;
        m_cardFacts.LetGo();
        _UnlockAcrossUsers();
        m_keyTurn.LetGo();
    }
    return m_pMutex->Release() == QXR_OK ? QXR_OK : QXR_FAILED;
}

// What Unlock forgets, without the locks: the device mutex, the gate and the kernel's lock,
// held through descriptors the child shares, are the parent's threads' to let go.
void CDevice::ForgetHoldInChild() {
    m_dwLockDepth = 0;
    m_memo.ForgetInChild();
    m_holder = std::thread::id();
    m_bHoldWithoutFacts = false;
    m_bReliedOnDF = m_bReliedOnLogin = m_bKeyDisagreed = m_bKeyToldDF = false;
    m_pCardStateKeeper = nullptr;
    m_cardFacts.ForgetHoldInChild();
    m_keyTurn.ForgetTurnInChild();
}

// The kernel keeps the processes of every user apart: the transport's lock, which each
// takes alike whatever lets it open the key, in turn.
QXR CDevice::_LockAcrossUsers(std::uint32_t timeoutMs) { return __LockPort(timeoutMs); }

void CDevice::_UnlockAcrossUsers() { __UnlockPort(); }

QXR CDevice::SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                      std::uint32_t* replyLength, std::uint32_t timeMode) {
    if (!apdu || length < 5 || !replyLength || (!reply && *replyLength)) {
        return QXR_INVALID_PARAM;
    }
    return _SendInHold(apdu, length, reply, replyLength, timeMode, true);
}

QXR CDevice::_SendInHold(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLength, std::uint32_t timeMode, bool bCardFacts) {
    // An object that was never opened has no mutex to take, and sends as it is.
    const QXR held = _Lock(kDeviceExchangeWaitMs, bCardFacts);
    if (!IsLockHeld(held) && held != QXR_INVALID_HANDLE) {
        // A holder taken to be stuck was said once, as it was so taken.
        QXLOG(m_holderMark.Stuck() ? LOG_INF : LOG_ERR,
              "SendAPDU: device mutex of %s not acquired.", m_devName.c_str());
        return held;
    }
    QXR status = QXR_OK;
    if (m_bHoldWithoutFacts) {
        m_keyTurn.PassGate();
        status = _Transmit(apdu, length, reply, replyLength, timeMode);
    } else {
        status = _Exchange(apdu, length, reply, replyLength, timeMode);
    }
    if (IsLockHeld(held)) Unlock();
    return status;
}

QXR CDevice::_SendCommand(const std::uint8_t* apdu, std::uint32_t length, std::uint32_t capacity) {
    std::vector<std::uint8_t> reply(capacity);
    std::uint32_t replyLength = capacity;
    return SendAPDU(apdu, length, reply.data(), &replyLength, kTimeModeOrdinary);
}

CScopedLock<IDevice> CDevice::_HoldExchanges() {
    return CScopedLock<IDevice>(this, kDeviceOpenWaitMs);
}

// The facts take what the command may change before it goes out, so that a process that
// dies in the middle of an exchange has still counted it. Once this object has sent, what
// its memo holds is its own again.
QXR CDevice::_Exchange(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                       std::uint32_t* replyLength, std::uint32_t timeMode) {
    const bool keepsFiles = CExchangeMemo::KeepsFiles(apdu);
    if (!keepsFiles) ++m_qwOwnFileChanges;
    m_cardFacts.NoteSending(apdu, m_memo.KeepsCurrentDF(apdu, length), keepsFiles);
    m_qwLastExchange = m_cardFacts.Count();
    m_keyTurn.PassGate();
    const std::optional<std::uint16_t> dfSentIn = m_memo.CurrentDF();
    const QXR status = _Transmit(apdu, length, reply, replyLength, timeMode);
    if (m_memo.Note(apdu, length, status, reply, *replyLength)) m_bKeyToldDF = true;
    m_cardFacts.NoteAnswer(apdu, length, status, reply, *replyLength, m_memo.CurrentDF());
    _NoteWhetherKeyAgrees(apdu, status, dfSentIn);
    m_qwFileChangesSeen = m_cardFacts.FileChanges();
    return status;
}

// A command the facts did not see (another program's selection or logout, a reset on resume,
// a process killed in the middle of a change) leaves them telling what no longer is: once
// the key shows it, they tell nothing until a selection and a verification tell anew. A file,
// record or key the relied-on DF does not hold may simply not be there (a deletion of a file
// never written, a look for one): the key is asked which DF is current, and where it is the
// one relied on, the answer stands and nothing is forgotten.
void CDevice::_NoteWhetherKeyAgrees(const std::uint8_t* apdu, QXR status,
                                    std::optional<std::uint16_t> reliedDF) {
    if (!CCardFacts::ShowsOtherState(apdu, status, m_bReliedOnDF, m_bReliedOnLogin)) return;
    if (status != QXR_SW_SECURITY_NOT_SATISFIED && _KeyConfirmsDF(reliedDF)) return;
    QXLOG_WRN("Device %s answered 0x%08x where its card facts told otherwise; they are forgotten.",
              m_devName.c_str(), status);
    m_cardFacts.Forget();
    m_memo.Forget();
    m_bReliedOnDF = m_bReliedOnLogin = false;
    m_bKeyDisagreed = true;
}

// Once the key answered, the DF of this hold is its word, no longer the facts'.
bool CDevice::_KeyConfirmsDF(std::optional<std::uint16_t> reliedDF) {
    if (!reliedDF) return false;
    m_bReliedOnDF = false;
    std::uint16_t current = 0;
    return GetCurrentDFFid(&current) == QXR_OK && current == *reliedDF;
}

bool CDevice::_HoldsKey() const {
    return m_dwLockDepth > 0 && m_holder.load() == std::this_thread::get_id();
}

void CDevice::KeepCardStateWith(ICardStateKeeper* keeper) {
    if (_HoldsKey()) m_pCardStateKeeper = keeper;
}

void CDevice::LetGoOfCardStateKeeper(ICardStateKeeper* keeper) {
    m_pCardStateKeeper.compare_exchange_strong(keeper, nullptr);
}

// The key's file changes less this object's own. Without the facts nothing tells another
// object's changes apart: every look moves the mark, in a range of its own.
std::uint64_t CDevice::OthersFileChangeMark() {
    std::uint64_t all = 0;
    std::uint64_t own = 0;
    GetFileChangeCounts(&all, &own);
    if (all == 0) return ++m_qwLooksWithoutFacts | kLookWithoutFactsMark;
    return (all - own) & ~kLookWithoutFactsMark;
}

// As the key is taken, after other processes' commands: the memo's files stand as long as
// none of those commands may have changed a file, and the current DF is the one they left.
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

void CDevice::GetFileChangeCounts(std::uint64_t* all, std::uint64_t* own) {
    *all = __SharesEveryExchange() ? m_cardFacts.FileChanges() : 0;
    *own = m_qwOwnFileChanges;
}

// Facts that no other user may write vouch for a copy from hold to hold. Otherwise only the
// hold does, through which alone any process of any user sends the key a command: a copy read
// or written in it stays current until this object's own next command that may change a file.
std::uint64_t CDevice::FileCopyStamp() {
    if (__SharesEveryExchange() && m_cardFacts.OnlyOwnUserWrites())
        return m_cardFacts.FileChanges();
    if (!_HoldsKey() || m_qwHoldStamp == 0) return 0;
    return (m_qwHoldStamp + m_qwOwnFileChanges) | kHoldStampBit;
}

bool CDevice::IsKeyUntouched() {
    const bool untouched = _IsUntouched();
    if (untouched && _HoldsKey()) m_bReliedOnDF = true;
    return untouched;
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
