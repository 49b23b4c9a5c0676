// A PKCS#11 session of a token: its information and login state, the objects that live only
// in it, an object search, and one context each for digesting, signing, verifying,
// encrypting and decrypting. The order of the operations is the interface.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "token/objects/QXPkcs11Vendor.h"

class IToken;
class IObject;

// Bit of the user type given to ISession::Login: only remember the PIN.
inline constexpr CK_USER_TYPE kLoginRememberOnly = 0x80;

// Results are status codes or PKCS#11 values that the session finds itself; the PKCS#11
// library passes the latter through unchanged and maps the former. Lengths are the
// caller's native CK_ULONG. A session takes no lock: every caller holds the token
// manager's lock.
class ISession {
public:
    // Releases the token, gives the handle back and destroys the session objects.
    virtual ~ISession() = default;

    // Answers 1.
    virtual int Query() = 0;
    // No reference is added.
    virtual IToken* GetIToken() = 0;
    virtual CK_SLOT_ID GetSlotID() = 0;
    virtual CK_RV InitPIN(const CK_UTF8CHAR* pin, CK_ULONG pinLength) = 0;
    virtual CK_RV SetPIN(const CK_UTF8CHAR* oldPin, CK_ULONG oldPinLength,
                         const CK_UTF8CHAR* newPin, CK_ULONG newPinLength) = 0;
    virtual CK_RV Init(CK_FLAGS flags) = 0;
    virtual CK_RV GetSessionInfo(CK_SESSION_INFO* info) = 0;
    virtual CK_RV GetOperationState() = 0;
    virtual CK_RV SetOperationState() = 0;
    // Bit 0x80 of userType: only remember the PIN, the token is not asked.
    virtual CK_RV Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength) = 0;
    virtual CK_RV Logout() = 0;
    // The token's login state: 0 none, 1 user, 2 security officer.
    virtual CK_RV SetLoginState(std::uint32_t loginState) = 0;

    // Objects and search.
    virtual CK_RV CreateObject(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE* object) = 0;
    virtual CK_RV CopyObject(IObject* source, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                             CK_OBJECT_HANDLE* copy) = 0;
    virtual CK_RV DestroyObject(IObject* object) = 0;
    virtual CK_RV FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count) = 0;
    virtual CK_RV FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count) = 0;
    virtual CK_RV FindObjectsFinal() = 0;
    virtual CK_RV GetAttributeValue(IObject* object, CK_ATTRIBUTE* attributes, CK_ULONG count) = 0;
    virtual CK_RV SetAttributeValue(IObject* object, const CK_ATTRIBUTE* attributes,
                                    CK_ULONG count) = 0;

    // Encryption and decryption.
    virtual CK_RV EncryptInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV Encrypt(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                          CK_ULONG* outLength) = 0;
    virtual CK_RV EncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                CK_ULONG* outLength) = 0;
    virtual CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV DecryptInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV Decrypt(const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE* out,
                          CK_ULONG* outLength) = 0;
    virtual CK_RV DecryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                CK_ULONG* outLength) = 0;
    virtual CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV DigestEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                      CK_ULONG* outLength) = 0;
    virtual CK_RV DecryptDigestUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                      CK_ULONG* outLength) = 0;
    virtual CK_RV SignEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                    CK_ULONG* outLength) = 0;
    virtual CK_RV DecryptVerifyUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                      CK_ULONG* outLength) = 0;

    // Key generation, wrapping and derivation.
    virtual CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count, CK_OBJECT_HANDLE* key) = 0;
    virtual CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism,
                                  const CK_ATTRIBUTE* publicAttributes, CK_ULONG publicCount,
                                  const CK_ATTRIBUTE* privateAttributes, CK_ULONG privateCount,
                                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) = 0;
    virtual CK_RV WrapKey(const CK_MECHANISM* mechanism, IObject* wrappingKey, IObject* key,
                          CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV UnwrapKey(const CK_MECHANISM* mechanism, IObject* unwrappingKey,
                            const CK_BYTE* wrapped, CK_ULONG wrappedLength,
                            const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            CK_OBJECT_HANDLE* key) = 0;
    virtual CK_RV DeriveKey(const CK_MECHANISM* mechanism, IObject* baseKey,
                            const CK_ATTRIBUTE* attributes, CK_ULONG count,
                            CK_OBJECT_HANDLE* key) = 0;

    // Digesting, signing and verifying.
    virtual CK_RV DigestInit(const CK_MECHANISM* mechanism) = 0;
    virtual CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                         CK_ULONG* outLength) = 0;
    virtual CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG partLength) = 0;
    virtual CK_RV DigestKey(IObject* key) = 0;
    virtual CK_RV DigestFinal(CK_BYTE* out, CK_ULONG* outLength) = 0;
    virtual CK_RV SignInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV Sign(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                       CK_ULONG* signatureLength) = 0;
    virtual CK_RV SignUpdate(const CK_BYTE* part, CK_ULONG partLength) = 0;
    virtual CK_RV SignFinal(CK_BYTE* signature, CK_ULONG* signatureLength) = 0;
    virtual CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV SignRecover(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                              CK_ULONG* signatureLength) = 0;
    virtual CK_RV VerifyInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV Verify(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                         CK_ULONG signatureLength) = 0;
    virtual CK_RV VerifyUpdate(const CK_BYTE* part, CK_ULONG partLength) = 0;
    virtual CK_RV VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLength) = 0;
    virtual CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, IObject* key) = 0;
    virtual CK_RV VerifyRecover(const CK_BYTE* signature, CK_ULONG signatureLength, CK_BYTE* data,
                                CK_ULONG* dataLength) = 0;

    // Makes the token's application current again; 0 without a token.
    virtual CK_RV SwitchToCurrentApp(std::uint32_t force) = 0;
    // The same for a call that sends the key nothing: only where the card facts do not show
    // the application current and its login standing (IToken::SwitchToCurrentAppIfMoved).
    virtual CK_RV SwitchToCurrentAppIfMoved() = 0;
    virtual std::uint32_t GetHandle() = 0;
    // A handle handed out by the last search or a key-pair generation of this session;
    // remove takes it off that list. No object is destroyed.
    virtual CK_RV FindSessionObject(std::uint32_t handle, std::uint32_t remove) = 0;

    // A new session of token, to be given Init and SetLoginState by the token.
    static CK_RV CreateISession(IToken* token, ISession** session);

    // Whether a thread of a parent process was at work in the session (CSessionAtWork) when
    // this process was forked: the session is left as that thread left it, and is neither
    // used, closed nor destroyed here.
    bool IsLeftByAParentsThread() const;

private:
    friend class CSessionAtWork;

    // The process whose calls are at work in the session (high half) and how many of its
    // calls are (low half); 0 when none is.
    std::atomic<std::uint64_t> m_qwAtWork{0};
};

// A call at work in a session, from finding it to the call's end. The session stays marked
// while any call of the process is at work in it.
class CSessionAtWork {
public:
    explicit CSessionAtWork(ISession& session);
    ~CSessionAtWork();
    CSessionAtWork(const CSessionAtWork&) = delete;
    CSessionAtWork& operator=(const CSessionAtWork&) = delete;

private:
    ISession& m_session;
    bool m_bCounted;  // false where another process's calls kept the mark
};
