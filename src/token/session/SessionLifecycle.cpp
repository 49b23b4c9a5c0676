// A session's life: the token's reference and the manager's handle, the session
// information, the operation contexts' ends and the answers that need no more.
#include <new>

#include "device/DeviceInterface.h"
#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/manager/ITokenMgr.h"
#include "token/objects/IObject.h"
#include "token/session/Session.h"
#include "token/token/IToken.h"

CK_RV ISession::CreateISession(IToken* token, ISession** session) {
    if (!token || !session) return CKR_ARGUMENTS_BAD;
    *session = new (std::nothrow) CSession(token);
    return *session ? CKR_OK : QXR_NO_MEMORY;
}

CSession::CSession(IToken* token) : m_pIToken(token) {
    // The session keeps the token alive for its whole life, and the matching Release is the
    // destructor's last step. The handle the manager returns is the one GetHandle reports and
    // RemoveSession later takes.
    m_pIToken->AddRef();
    m_dwHandle = GetITokenMgr()->AddSession(this);
}

CSession::~CSession() {
    // Each operation context is reset first, so the hashes and keys it owns are released before
    // the session's objects are destroyed.
    _ResetDigestContext(m_digest);
    _ResetOperationContext(m_sign);
    _ResetOperationContext(m_verify);
    _ResetCipherContext(m_encrypt);
    _ResetCipherContext(m_decrypt);
    // The objects go with the session even when their stored copy could not be removed.
    for (IObject* object : m_sessionObjects)
        if (object->Destroy() != CKR_OK) delete object;
    m_sessionObjects.clear();
    // The manager's entry goes only after the objects. The token reference is released at the very
    // end, once the contexts and objects tied to it are gone.
    GetITokenMgr()->RemoveSession(m_dwHandle);
    m_pIToken->Release();
}

int CSession::Query() { return 1; }

IToken* CSession::GetIToken() { return m_pIToken; }

CK_SLOT_ID CSession::GetSlotID() { return m_sessionInfo.slotID; }

CK_RV CSession::Init(CK_FLAGS flags) {
    std::uint32_t slotId = 0;
    // With no device the slot ID stays 0. GetSlotID's result is not checked, so a failed read also
    // leaves 0. The session state is not set here; SetLoginState sets it.
    if (IDevice* device = m_pIToken->GetIDevice()) device->GetSlotID(&slotId);
    m_sessionInfo.slotID = slotId;
    m_sessionInfo.flags = flags;
    m_sessionInfo.ulDeviceError = 0;
    return CKR_OK;
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* info) {
    // A removed token is reported before the argument check, so a null info pointer on a removed
    // token yields QXR_DEVICE_REMOVED.
    if (m_pIToken->IsRemoved()) return QXR_DEVICE_REMOVED;
    if (!info) return CKR_ARGUMENTS_BAD;
    *info = m_sessionInfo;
    return CKR_OK;
}

CK_RV CSession::GetOperationState() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::SetOperationState() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::SwitchToCurrentApp(std::uint32_t force) {
    // A session with no token treats the switch as already done.
    if (!m_pIToken) return CKR_OK;
    return m_pIToken->SwitchToCurrentApp(force, 0, 0);
}

CK_RV CSession::SwitchToCurrentAppIfMoved() {
    if (!m_pIToken) return CKR_OK;
    return m_pIToken->SwitchToCurrentAppIfMoved();
}

std::uint32_t CSession::GetHandle() { return m_dwHandle; }

bool CSession::_IsReadWrite() const { return (m_sessionInfo.flags & CKF_RW_SESSION) != 0; }

void CSession::_ResetDigestContext(SessionDigestContext& context) {
    if (context.pHash) context.pHash->Release();
    context = SessionDigestContext{};
}

void CSession::_ResetOperationContext(SessionOperationContext& context) {
    if (context.pHash) context.pHash->Release();
    // The key is released only when GetKey handed over a reference (bReleaseKey); a borrowed key
    // is just forgotten. The shrink_to_fit below frees the parameter's storage as well as clearing
    // its contents.
    if (context.pKey && context.bReleaseKey) context.pKey->Release();
    context.pHash = nullptr;
    context.pKey = nullptr;
    context.keyObject = {};
    context.bReleaseKey = false;
    context.dwDataLength = 0;
    context.mechanism = 0;
    context.parameter.clear();
    context.parameter.shrink_to_fit();
    context.bActive = false;
    context.bUpdateStarted = false;
    context.bRecover = false;
    context.bKeyOperation = false;
}

void CSession::_ResetCipherContext(SessionCipherContext& context) {
    if (context.pKey && context.bReleaseKey) context.pKey->Release();
    context = SessionCipherContext{};
}
