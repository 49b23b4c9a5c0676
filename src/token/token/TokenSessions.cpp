// The PKCS#11 sessions opened on the token, and the key's session counts, which every
// process that uses the key keeps in its record of the device-info cache.
#include <algorithm>
#include <cstring>

#include "device/DeviceInterface.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "platform/TickCount.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/session/ISession.h"
#include "token/token/CardToken.h"
#include "token/token/TokenCaches.h"

namespace {

bool IsReadWrite(ISession* session) {
    CK_SESSION_INFO info{};
    session->GetSessionInfo(&info);
    return (info.flags & CKF_RW_SESSION) != 0;
}

// Keeps the token while sessions go: each holds a reference, and the last one may be
// theirs. Made before the lock, so that it outlives the lock's guard.
class CTokenHold {
public:
    explicit CTokenHold(IToken* token) : m_pToken(token) { m_pToken->AddRef(); }
    ~CTokenHold() { m_pToken->Release(); }
    CTokenHold(const CTokenHold&) = delete;
    CTokenHold& operator=(const CTokenHold&) = delete;

private:
    IToken* m_pToken;
};

// A count never goes below 0, whatever another process left in the record.
std::uint32_t Reduced(std::uint32_t count, std::uint32_t by) { return count > by ? count - by : 0; }

}  // namespace

CK_RV CToken::OpenSession(std::uint32_t flags, CK_VOID_PTR, CK_NOTIFY, ISession** session) {
    if (m_dwRemoved) return QXR_DEVICE_REMOVED;
    if (!session) return CKR_ARGUMENTS_BAD;
    *session = nullptr;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;

    CTokenHold hold(this);
    auto sessions = m_sessions.Lock();
    if (!(flags & CKF_RW_SESSION) && m_dwLoginState == TOKEN_LOGIN_SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    ISession* made = nullptr;
    if (ISession::CreateISession(this, &made) != CKR_OK || !made) return CKR_HOST_MEMORY;
    made->Init(flags);
    made->SetLoginState(m_dwLoginState);

    CK_RV rv = CKR_OK;
    if (m_dwLoginState == TOKEN_LOGIN_SO) rv = _HandCachedSOPin(made);
    if (rv == CKR_OK && m_dwSerialLength == 0) rv = QXR_DEVICE_REMOVED;
    if (rv == CKR_OK && !m_dwObjectsEnumerated) rv = _NoteObjectsEnumerated();
    if (rv == CKR_OK) rv = _ChangeSessionCounts(1, (flags & CKF_RW_SESSION) ? 1 : 0, 0, 0);
    if (rv != CKR_OK) {
        delete made;
        return rv;
    }
    sessions->push_back(made);
    *session = made;
    return CKR_OK;
}

// The token's objects are listed from the card. Where the key stands in the object-change
// table is taken before, so that a change of another process meanwhile is taken in later;
// a key without an entry gets one.
CK_RV CToken::_NoteObjectsEnumerated() {
    CPKCSObjectChangeEventShareMemory* changes = CPKCSObjectChangeEventShareMemory::GetInstance();
    CScopedLock lock(changes);
    ObjectChangeMark mark;
    if (!changes->GetChangeMark(m_szSerial, &mark)) {
        mark.tick = GetTickCount();
        changes->SetChangeEvent(m_szSerial, mark.tick);
        changes->GetChangeMark(m_szSerial, &mark);
    }
    lock.Unlock();
    std::uint64_t all = 0;
    std::uint64_t own = 0;
    m_pDevice->GetFileChangeCounts(&all, &own);
    _NoteChangesTakenIn(mark, all, own);
    // The objects' files are the application's; a key without one holds none.
    QXR status = m_dwInitialized ? SwitchToCurrentApp(1, 0, 0) : QXR_OK;
    if (status == QXR_OK) status = _EnumTokenObject(false);
    // Files missing from an application an initialisation stopped part way are no fault:
    // the token is not initialised, and holds no objects until it is.
    bool whole = true;
    PINInfo userPin;
    if (status != QXR_OK && m_dwInitialized && _GetUserPINInfo(&userPin, &whole) == QXR_OK &&
        !whole) {
        m_dwInitialized = 0;
        ClearTokenObjects();
        status = QXR_OK;
    }
    if (status != QXR_OK) {
        QXLOG_ERR("_EnumTokenObject failed. rv = 0x%08x", status);
        ClearTokenObjects();
        return status == QXR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_GENERAL_ERROR;
    }
    m_dwObjectsEnumerated = 1;
    return CKR_OK;
}

// The new session keeps the SO PIN without a card login, so that C_InitPIN works there.
CK_RV CToken::_HandCachedSOPin(ISession* session) {
    CSecretBytes<kMaxCachedPINLength + 1> pin;
    std::uint32_t length = kMaxCachedPINLength;
    const QXR status = _GetPIN(reinterpret_cast<char*>(pin.Data()), &length);
    if (status != QXR_OK) {
        QXLOG_ERR("  SwitchToCurrentApp#_GetPIN failed! usrv = 0x%08x.\n", status);
        return status;
    }
    session->Login(kLoginRememberOnly | CKU_SO, pin.Data(), length);
    return CKR_OK;
}

QXR CToken::CloseSession(ISession* session) {
    CTokenHold hold(this);
    auto sessions = m_sessions.Lock();
    if (m_dwRemoved) {
        // Sessions of a key that is gone are dropped without counting.
        sessions->remove(session);
        delete session;
        return QXR_DEVICE_REMOVED;
    }
    std::uint32_t closed = 0;
    std::uint32_t closedRW = 0;
    const auto found = std::find(sessions->begin(), sessions->end(), session);
    if (found != sessions->end()) {
        sessions->erase(found);
        closed = 1;
        closedRW = IsReadWrite(session) ? 1 : 0;
    }
    delete session;
    if (sessions->empty()) {
        m_dwLoginState = TOKEN_LOGIN_NONE;
        _ForgetPrivateDataObjects();
    }
    const QXR status = _ChangeSessionCounts(0, 0, closed, closedRW);
    // The device monitor drops the record of a key that left, and the key's counts with it,
    // before the token learns that it is removed: the session is closed all the same.
    if (status != QXR_OK && m_dwDevRecord == kCacheNoRecord) return QXR_DEVICE_REMOVED;
    return status;
}

// The sessions of a key that is gone go too, uncounted: nothing else would end them. One a
// parent's thread was at work in leaves the list as it is, with its reference of the token.
QXR CToken::CloseAllSessions() {
    CTokenHold hold(this);
    auto sessions = m_sessions.Lock();
    const bool counted = !m_dwRemoved && m_dwSerialLength != 0;
    std::uint32_t closed = 0;
    std::uint32_t closedRW = 0;
    for (ISession* session : *sessions) {
        if (session->IsLeftByAParentsThread()) continue;
        ++closed;
        if (counted && IsReadWrite(session)) ++closedRW;
        delete session;
    }
    sessions->clear();
    m_dwLoginState = TOKEN_LOGIN_NONE;
    _ForgetPrivateDataObjects();
    if (!counted) return QXR_DEVICE_REMOVED;
    return _ChangeSessionCounts(0, 0, closed, closedRW);
}

QXR CToken::HasOpenSessions(std::uint8_t* hasSessions) {
    if (hasSessions) *hasSessions = 0;
    if (m_dwRemoved || m_dwSerialLength == 0) return QXR_DEVICE_REMOVED;
    if (!hasSessions) return QXR_INVALID_PARAM;
    std::uint32_t sessions = 0;
    const QXR status = _GetDevRecordField(&sessions, QX_CACHE_INFO_SESSION_COUNT);
    if (status != QXR_OK) return status;
    *hasSessions = sessions > 0 ? 1 : 0;
    return QXR_OK;
}

QXR CToken::_GetDevRecordField(void* out, std::uint32_t fieldId) {
    QXR made = QXR_OK;
    ICache* devInfo = GetDevInfoCache(&made);
    if (!devInfo) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    return devInfo->GetInfoOfKey(reinterpret_cast<const std::uint8_t*>(m_szSerial),
                                 m_dwSerialLength, &m_dwDevRecord, out, fieldId);
}

QXR CToken::_ChangeSessionCounts(std::uint32_t opened, std::uint32_t openedRW, std::uint32_t closed,
                                 std::uint32_t closedRW) {
    QXR made = QXR_OK;
    ICache* devInfo = GetDevInfoCache(&made);
    if (!devInfo) return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    return devInfo->ChangeInfoOfKey(
        reinterpret_cast<const std::uint8_t*>(m_szSerial), m_dwSerialLength, &m_dwDevRecord,
        QX_CACHE_INFO_SESSION_COUNTS, [&](std::uint8_t* counts) {
            std::uint32_t sessions = 0;
            std::uint32_t rwSessions = 0;
            std::memcpy(&sessions, counts, sizeof(sessions));
            std::memcpy(&rwSessions, counts + sizeof(sessions), sizeof(rwSessions));
            sessions = Reduced(sessions + opened, closed);
            rwSessions = Reduced(rwSessions + openedRW, closedRW);
            std::memcpy(counts, &sessions, sizeof(sessions));
            std::memcpy(counts + sizeof(sessions), &rwSessions, sizeof(rwSessions));
        });
}

bool CToken::_HasReadOnlySession() {
    const auto sessions = m_sessions.Read();
    return std::any_of(sessions->begin(), sessions->end(), [](ISession* session) {
        return !session->IsLeftByAParentsThread() && !IsReadWrite(session);
    });
}

void CToken::_SetSessionsLoginState(std::uint32_t state) {
    const auto sessions = m_sessions.Read();
    m_dwLoginState = state;
    for (ISession* session : *sessions)
        if (!session->IsLeftByAParentsThread()) session->SetLoginState(state);
}
