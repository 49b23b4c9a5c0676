// The library object: the initialisation state of the PKCS#11 library, the sessions it
// handed out, and one operation per PKCS#11 function. Operations answer an internal
// status (0, a PKCS#11 value, a library code or a card status) that the frame maps.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pkcs11/Pkcs11Types.h"
#include "platform/Guarded.h"
#include "platform/InProcessLock.h"
#include "token/manager/ITokenMgr.h"
#include "token/session/ISession.h"

// A handle argument of a session function and what the function answers when the handle
// names no object: a key's role has a code of its own.
struct HandleArgument {
    CK_OBJECT_HANDLE handle;
    CK_RV rvUnknown = CKR_OBJECT_HANDLE_INVALID;
};

inline HandleArgument KeyHandle(CK_OBJECT_HANDLE handle) {
    return {handle, CKR_KEY_HANDLE_INVALID};
}

// What a session function may send its session's key.
enum class KeyUse {
    // Commands: the key is held from the check of the session's application to the call's end.
    Commands,
    // Nothing, though it answers from the token's objects and login: the key is held only
    // when the card facts do not show them standing, or the object list reads the key again.
    Nothing,
};

class CPKCSImpl {
public:
    explicit CPKCSImpl(ITokenMgr* tokenMgr) : m_pTokenMgr(tokenMgr) {}
    CPKCSImpl(const CPKCSImpl&) = delete;
    CPKCSImpl& operator=(const CPKCSImpl&) = delete;

    // Deletes the object; the listed sessions and the token manager are left alone.
    void Release() { delete this; }

    ITokenMgr* TokenMgr() const { return m_pTokenMgr; }
    bool IsInitialized();

    // Held shared by every call that may hold the token manager's mutex, and exclusively
    // while that mutex comes into being (C_Initialize) or goes (the last C_Finalize), so
    // that no call of this process holds the mutex when it is closed.
    CInProcessSharedMutex& TokenMutexLifetime() { return m_tokenMutexLifetime; }

    // Finalises the token manager once for every C_Finalize that ended the library's
    // initialisation since the last call; runs after the token manager's lock is released.
    void FinalizeTokenMgrIfDue();

    // The sessions this library opened, in opening order. One a parent's thread was at work
    // in when this process was forked is not this process's: it is not found, and its
    // closing only takes it off the list.
    void AddSession(ISession* session);
    void RemoveSession(ISession* session);

    // A session handle that the token manager knows and that this library handed out;
    // else CKR_SESSION_HANDLE_INVALID. The call is at work in the session found while
    // *atWork, when given, lives, and the session's application is checked on the key as the
    // call's use of the key needs.
    QXR GetSession(CK_SESSION_HANDLE hSession, ISession** session, KeyUse use = KeyUse::Commands,
                   std::optional<CSessionAtWork>* atWork = nullptr);
    // An object or key handle that the token manager knows; else CKR_OBJECT_HANDLE_INVALID.
    QXR GetObject(CK_OBJECT_HANDLE hObject, IObject** object);

    // General purpose
    QXR Initialize(CK_VOID_PTR pInitArgs);
    QXR Finalize(CK_VOID_PTR pReserved);
    QXR GetInfo(CK_INFO_PTR pInfo);

    // Slots and tokens
    QXR GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    QXR GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    QXR GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    QXR WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
    QXR GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount);
    QXR GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
    QXR InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel);
    QXR InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    QXR SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);

    // Sessions
    QXR OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession);
    QXR CloseSession(CK_SESSION_HANDLE hSession);
    QXR CloseAllSessions(CK_SLOT_ID slotID);
    QXR GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    QXR GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen);
    QXR SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey);
    QXR Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen);
    QXR Logout(CK_SESSION_HANDLE hSession);

    // Objects
    QXR CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject);
    QXR CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
    QXR DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    QXR GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
    QXR GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    QXR SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    QXR FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    QXR FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
    QXR FindObjectsFinal(CK_SESSION_HANDLE hSession);

    // Encryption, decryption and digests
    QXR EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    QXR Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
    QXR EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    QXR EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen);
    QXR DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    QXR Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    QXR DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
    QXR DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen);
    QXR DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    QXR Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    QXR DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    QXR DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
    QXR DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);

    // Signatures and verification
    QXR SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    QXR Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    QXR SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    QXR SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    QXR SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey);
    QXR SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    QXR VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    QXR Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    QXR VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    QXR VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    QXR VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey);
    QXR VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);

    // Dual-function operations
    QXR DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    QXR DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen);
    QXR SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    QXR DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen);

    // Keys
    QXR GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
    QXR GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
    QXR WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen);
    QXR UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey);
    QXR DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey);

    // Random numbers and parallel functions
    QXR SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    QXR GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);
    QXR GetFunctionStatus(CK_SESSION_HANDLE hSession);
    QXR CancelFunction(CK_SESSION_HANDLE hSession);

private:
    ~CPKCSImpl() = default;

    // CKR_CRYPTOKI_NOT_INITIALIZED unless the library is initialised.
    QXR _CheckInitialized();
    // The token of a slot that holds a key, with a reference the caller gives back:
    // CKR_TOKEN_NOT_PRESENT for an empty slot, CKR_DEVICE_ERROR while another process keeps
    // the key, CKR_DEVICE_REMOVED when the token manager has no token for it otherwise. The
    // slot id is one of the token manager's.
    QXR _GetPresentToken(CK_SLOT_ID slotID, IToken** token);
    // The token manager's slots are 1 to 8.
    static bool _IsSlotID(CK_SLOT_ID slotID);
    // Closes the listed sessions of a slot, or of every slot without one: each leaves the
    // list, its token closes it and the token reference C_OpenSession kept is given back.
    void _CloseListedSessions(std::optional<CK_SLOT_ID> slotID);
    // Closes one session already taken off the list; the token's answer.
    QXR _CloseDelistedSession(ISession* session);
    // The shape of a function that works on a session: the library initialised, the session
    // handle listed, then each object or key handle, in argument order, known to the token
    // manager (a plain handle that is not answers CKR_OBJECT_HANDLE_INVALID, a
    // HandleArgument its own code); operation(ISession&, IObject*...) gets the session and
    // the objects in place of their handles, and its status is the function's; use says
    // what the call may send the key. Defined in PKCSImplOnSession.h.
    template <KeyUse use = KeyUse::Commands, class Operation, class... ObjectHandles>
    QXR _OnSession(CK_SESSION_HANDLE hSession, Operation&& operation, ObjectHandles... hObjects);
    // As _OnSession for a call that never asks the key, such as a digest: the session's
    // application on the key is not checked, so the call does not hold a key that other
    // processes use.
    template <class Operation>
    QXR _OnSessionOffKey(CK_SESSION_HANDLE hSession, Operation&& operation);
    // GetSession without the check of the session's application on the key.
    QXR _FindSession(CK_SESSION_HANDLE hSession, ISession** session);

    ITokenMgr* const m_pTokenMgr;

    CInProcessMutex m_mutex;  // guards the three fields below
    bool m_bInitialized = false;
    std::uint32_t m_dwInitCount = 0;
    std::uint32_t m_dwTokenMgrFinalizeDue = 0;

    struct ListedSessions {
        std::list<ISession*> order;
        std::unordered_map<ISession*, std::list<ISession*>::iterator> positions;
    };
    CGuarded<ListedSessions> m_sessions;

    CInProcessSharedMutex m_tokenMutexLifetime;
};
