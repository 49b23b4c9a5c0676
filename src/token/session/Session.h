// CSession, the PKCS#11 session of a token. Its operations are spread over files by
// concern: life cycle and information, login and PINs, the SO PIN record, objects and
// search, the cryptographic operations and key generation.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "device/SecretBytes.h"
#include "platform/StatusCode.h"
#include "token/session/ISession.h"

class IDevice;
class IHash;
class IKey;
class CAttributeMap;
struct MechanismCipherMode;

// The longest SO PIN a session keeps, and the block of its enciphered copy.
inline constexpr std::uint32_t kMaxSessionPINLength = 16;
inline constexpr std::uint32_t kMinSessionPINLength = 6;
inline constexpr std::uint32_t kSOPinBlockLength = 8;
inline constexpr std::uint32_t kSOPinKeySize = 16;
inline constexpr std::uint32_t kSOPinAreaSize = 32;
// Raw multi-part data to sign or verify: at most one modulus of the largest key.
inline constexpr std::uint32_t kOperationDataSize = 256;

struct SessionDigestContext {
    IHash* pHash = nullptr;  // owned
    bool bActive = false;
    bool bUpdateStarted = false;
};

// The object whose key an operation was given, by its place and handle; never followed
// before the token's list shows it still there.
struct OperationKeyObject {
    const IObject* pObject = nullptr;
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
};

// A sign or a verify operation.
struct SessionOperationContext {
    IHash* pHash = nullptr;  // owned; none for the recover operations
    IKey* pKey = nullptr;
    OperationKeyObject keyObject;
    bool bReleaseKey = false;
    std::uint8_t data[kOperationDataSize] = {};
    std::uint32_t dwDataLength = 0;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<std::uint8_t> parameter;  // a copy of the mechanism's parameter
    bool bActive = false;
    bool bUpdateStarted = false;
    bool bRecover = false;
    bool bKeyOperation = false;  // the key signs or verifies; clear for MACs made in software
};

// An encrypt or a decrypt operation.
struct SessionCipherContext {
    bool bUpdateStarted = false;
    bool bActive = false;
    bool bReleaseKey = false;
    IKey* pKey = nullptr;
    OperationKeyObject keyObject;
    std::uint32_t dwPadding = 0;           // the RSA padding flag
    std::uint32_t dwBlockPaddingType = 0;  // SYMM_PADDING_* of a secret key
};

// The SO PIN as a session keeps it for C_InitPIN: enciphered under a key the card drew.
struct SessionSOPinRecord {
    CSecretBytes<kSOPinKeySize> key;
    CSecretBytes<kSOPinAreaSize> encryptedPin;
    std::uint32_t dwPinLength = 0;
    std::uint32_t dwPaddedLength = 0;
    std::uint32_t dwBlockLength = kSOPinBlockLength;
    IDevice* pDevice = nullptr;         // the token's, not owned
    std::uint64_t qwPINChangeMark = 0;  // that of the SO PIN copied, as the card took it
};

class CSession : public ISession {
public:
    // References the token and takes a handle from the token manager.
    explicit CSession(IToken* token);
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    int Query() override;
    IToken* GetIToken() override;
    CK_SLOT_ID GetSlotID() override;
    CK_RV InitPIN(const CK_UTF8CHAR* pin, CK_ULONG pinLength) override;
    CK_RV SetPIN(const CK_UTF8CHAR* oldPin, CK_ULONG oldPinLength, const CK_UTF8CHAR* newPin,
                 CK_ULONG newPinLength) override;
    CK_RV Init(CK_FLAGS flags) override;
    CK_RV GetSessionInfo(CK_SESSION_INFO* info) override;
    CK_RV GetOperationState() override;
    CK_RV SetOperationState() override;
    CK_RV Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength) override;
    CK_RV Logout() override;
    CK_RV SetLoginState(std::uint32_t loginState) override;

    CK_RV CreateObject(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE* object) override;
    CK_RV CopyObject(IObject* source, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE* copy) override;
    CK_RV DestroyObject(IObject* object) override;
    CK_RV FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count) override;
    CK_RV FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count) override;
    CK_RV FindObjectsFinal() override;
    CK_RV GetAttributeValue(IObject* object, CK_ATTRIBUTE* attributes, CK_ULONG count) override;
    CK_RV SetAttributeValue(IObject* object, const CK_ATTRIBUTE* attributes,
                            CK_ULONG count) override;

    CK_RV EncryptInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV Encrypt(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                  CK_ULONG* outLength) override;
    CK_RV EncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                        CK_ULONG* outLength) override;
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLength) override;
    CK_RV DecryptInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV Decrypt(const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE* out,
                  CK_ULONG* outLength) override;
    CK_RV DecryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                        CK_ULONG* outLength) override;
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLength) override;
    CK_RV DigestEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                              CK_ULONG* outLength) override;
    CK_RV DecryptDigestUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                              CK_ULONG* outLength) override;
    CK_RV SignEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                            CK_ULONG* outLength) override;
    CK_RV DecryptVerifyUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                              CK_ULONG* outLength) override;

    CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                      CK_OBJECT_HANDLE* key) override;
    CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicAttributes,
                          CK_ULONG publicCount, const CK_ATTRIBUTE* privateAttributes,
                          CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) override;
    CK_RV WrapKey(const CK_MECHANISM* mechanism, IObject* wrappingKey, IObject* key, CK_BYTE* out,
                  CK_ULONG* outLength) override;
    CK_RV UnwrapKey(const CK_MECHANISM* mechanism, IObject* unwrappingKey, const CK_BYTE* wrapped,
                    CK_ULONG wrappedLength, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                    CK_OBJECT_HANDLE* key) override;
    CK_RV DeriveKey(const CK_MECHANISM* mechanism, IObject* baseKey, const CK_ATTRIBUTE* attributes,
                    CK_ULONG count, CK_OBJECT_HANDLE* key) override;

    CK_RV DigestInit(const CK_MECHANISM* mechanism) override;
    CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                 CK_ULONG* outLength) override;
    CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG partLength) override;
    CK_RV DigestKey(IObject* key) override;
    CK_RV DigestFinal(CK_BYTE* out, CK_ULONG* outLength) override;
    CK_RV SignInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV Sign(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
               CK_ULONG* signatureLength) override;
    CK_RV SignUpdate(const CK_BYTE* part, CK_ULONG partLength) override;
    CK_RV SignFinal(CK_BYTE* signature, CK_ULONG* signatureLength) override;
    CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV SignRecover(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                      CK_ULONG* signatureLength) override;
    CK_RV VerifyInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV Verify(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                 CK_ULONG signatureLength) override;
    CK_RV VerifyUpdate(const CK_BYTE* part, CK_ULONG partLength) override;
    CK_RV VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLength) override;
    CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, IObject* key) override;
    CK_RV VerifyRecover(const CK_BYTE* signature, CK_ULONG signatureLength, CK_BYTE* data,
                        CK_ULONG* dataLength) override;

    CK_RV SwitchToCurrentApp(std::uint32_t force) override;
    CK_RV SwitchToCurrentAppIfMoved() override;
    std::uint32_t GetHandle() override;
    CK_RV FindSessionObject(std::uint32_t handle, std::uint32_t remove) override;

    // The SO PIN record: at most 16 bytes, enciphered under a key drawn from the card.
    QXR SavePin(const std::uint8_t* pin, std::uint32_t length);
    // A null out answers the length; the PIN is copied without terminator.
    QXR GetPin(std::uint8_t* out, std::uint32_t* length);
    // 0 for an object of this session or of the token, once other processes' changes of the
    // key's objects are taken in; objects of other sessions are not reachable, private ones
    // only from a session logged in as user.
    CK_RV CheckObjectAccess(IObject* object);

protected:
    // Whether a new object may live in this session's state: token objects need a
    // read-write session, private ones a user login.
    CK_RV _IsMatchObjectAndSessionState(IObject* object);
    // Whether a token object may be destroyed in this session's state: a read-write session,
    // and a user login for private objects and the CONTAINER objects.
    CK_RV _CheckTokenObjectDestroy(const IObject& object) const;
    // Logged in as user, read-only or read-write.
    bool _IsUserSession() const;
    // Whether the object is in the token's list once other processes' changes of the
    // key's objects are taken in; a listed object gone from the card or replaced is not.
    bool _IsTokenObjectNow(IObject* object);
    // Before each step of an operation: its key is still the object it was given (another
    // process may have destroyed or replaced it since), or the operation ends with
    // CKR_KEY_HANDLE_INVALID. CKR_OK for an operation not active.
    CK_RV _CheckOperationKey(SessionOperationContext& context);
    CK_RV _CheckOperationKey(SessionCipherContext& context);
    bool _IsOperationKeyNow(const OperationKeyObject& key);
    // A new object joins the token's list or the session's; *handle is its handle.
    void _KeepNewObject(IObject* object, CK_OBJECT_HANDLE* handle);
    // Ends an operation: flags and mechanism cleared, hash and parameter freed, the key
    // released when the session was asked to.
    static void _ResetDigestContext(SessionDigestContext& context);
    static void _ResetOperationContext(SessionOperationContext& context);
    static void _ResetCipherContext(SessionCipherContext& context);
    // Cryptographic operations (SessionDigest.cpp, SessionSign.cpp, SessionVerify.cpp,
    // SessionCipher.cpp). The key object's CKA_KEY_TYPE and the mechanism's parameter fit
    // the mechanism.
    CK_RV _IsMatchKeyObjAndMech(IObject* key, const CK_MECHANISM* mechanism);
    QXR _FetchDigest(CK_BYTE* out, CK_ULONG* outLength);
    CK_RV _EndDigest(CK_RV rv);
    CK_RV _OperationInit(SessionOperationContext& context, const CK_MECHANISM* mechanism,
                         IObject* key, bool signing, bool recover);
    static CK_RV _OperationUpdate(SessionOperationContext& context, const CK_BYTE* part,
                                  CK_ULONG partLength);
    static CK_RV _EndOperation(SessionOperationContext& context, CK_RV rv);
    // The signature or MAC of the data hashed so far.
    QXR _SignHashed(CK_BYTE* signature, CK_ULONG* signatureLength);
    QXR _VerifyHashed(const CK_BYTE* signature, CK_ULONG signatureLength);
    // The key signs or verifies the data themselves (RsaKeyInput).
    QXR _SignKeyInput(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                      CK_ULONG* signatureLength);
    QXR _VerifyKeyInput(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                        CK_ULONG signatureLength);
    CK_RV _CipherInit(SessionCipherContext& context, const CK_MECHANISM* mechanism, IObject* key,
                      bool encrypting);
    static CK_RV _StartKey(IKey* key, const CK_MECHANISM& mechanism,
                           const MechanismCipherMode& mode, bool encrypting);
    static CK_RV _CipherUpdate(SessionCipherContext& context, bool encrypting, const CK_BYTE* part,
                               CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength);
    CK_RV _CipherFinal(SessionCipherContext& context, bool encrypting, CK_BYTE* out,
                       CK_ULONG* outLength);
    // One call that writes out: the length asked first, the buffer kept on a length query
    // or when it is too small.
    template <typename Cipher>
    static CK_RV _CipherOnce(SessionCipherContext& context, CK_BYTE* out, CK_ULONG* outLength,
                             Cipher cipher);
    CK_RV _RsaDecrypt(const CK_BYTE* encrypted, std::uint32_t length, CK_BYTE* out,
                      CK_ULONG* outLength);
    static CK_RV _EndCipher(SessionCipherContext& context, CK_RV rv);
    // Key generation, wrapping and derivation (SessionKeyGen.cpp, SessionKeyWrap.cpp,
    // SessionKeyDerive.cpp). A key object made from the map as a template and written
    // (Create), if the session's state admits it; nothing is left on failure.
    CK_RV _CreateKeyObject(const CAttributeMap& map, IObject** key);
    // The pair's two objects once the templates agree: the public half generates the pair on
    // the card, the private half is bound to its file.
    CK_RV _GenerateKeyPairObjects(const CAttributeMap& publicMap, CAttributeMap& privateMap,
                                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
    CK_RV _DeriveSsl3MasterKey(const CK_MECHANISM& mechanism, IObject* baseKey,
                               const std::uint8_t* secret, std::uint32_t secretLength,
                               const CK_ATTRIBUTE* attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE* key);
    CK_RV _DeriveSsl3KeyAndMac(const CK_MECHANISM& mechanism, IObject* baseKey,
                               const std::uint8_t* secret, std::uint32_t secretLength,
                               const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Empties the SO PIN record; the block length stays.
    void _ClearSOPinRecord();
    bool _IsReadWrite() const;

    IToken* m_pIToken;
    CK_SESSION_INFO m_sessionInfo = {};
    CK_USER_TYPE m_dwUserType = CKU_USER;
    // The handles a search has still to hand out: an object destroyed meanwhile is passed
    // over by its handle, never reached through a pointer.
    std::list<std::uint32_t> m_foundHandles;
    std::list<std::uint32_t> m_knownHandles;
    std::list<IObject*> m_sessionObjects;  // owned
    SessionDigestContext m_digest;
    SessionOperationContext m_sign;
    SessionOperationContext m_verify;
    SessionCipherContext m_encrypt;
    SessionCipherContext m_decrypt;
    bool m_bFindActive = false;
    SessionSOPinRecord m_soPin;
    std::uint32_t m_dwHandle = 0;
};
