// A GoogleMock session with the slot, token and handle it was opened with.
#pragma once

#include <gmock/gmock.h>

#include "token/ISession.h"

class MockSession : public ISession {
public:
    MockSession(CK_SLOT_ID slotID, IToken* token, std::uint32_t handle)
        : m_slotID(slotID), m_pToken(token), m_dwHandle(handle) {}

    IToken* GetIToken() override { return m_pToken; }
    CK_SLOT_ID GetSlotID() override { return m_slotID; }
    std::uint32_t GetHandle() override { return m_dwHandle; }

    MOCK_METHOD(int, Query, (), (override));
    MOCK_METHOD(CK_RV, InitPIN, (const CK_UTF8CHAR* pin, CK_ULONG pinLength), (override));
    MOCK_METHOD(CK_RV, SetPIN,
                (const CK_UTF8CHAR* oldPin, CK_ULONG oldPinLength, const CK_UTF8CHAR* newPin,
                 CK_ULONG newPinLength),
                (override));
    MOCK_METHOD(CK_RV, Init, (CK_FLAGS flags), (override));
    MOCK_METHOD(CK_RV, GetSessionInfo, (CK_SESSION_INFO * info), (override));
    MOCK_METHOD(CK_RV, GetOperationState, (), (override));
    MOCK_METHOD(CK_RV, SetOperationState, (), (override));
    MOCK_METHOD(CK_RV, Login, (CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG pinLength),
                (override));
    MOCK_METHOD(CK_RV, Logout, (), (override));
    MOCK_METHOD(CK_RV, SetLoginState, (std::uint32_t loginState), (override));
    MOCK_METHOD(CK_RV, CreateObject,
                (const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* object),
                (override));
    MOCK_METHOD(CK_RV, CopyObject,
                (IObject * source, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE* copy),
                (override));
    MOCK_METHOD(CK_RV, DestroyObject, (IObject * object), (override));
    MOCK_METHOD(CK_RV, FindObjectsInit, (const CK_ATTRIBUTE* attributes, CK_ULONG count),
                (override));
    MOCK_METHOD(CK_RV, FindObjects,
                (CK_OBJECT_HANDLE * objects, CK_ULONG maxCount, CK_ULONG* count), (override));
    MOCK_METHOD(CK_RV, FindObjectsFinal, (), (override));
    MOCK_METHOD(CK_RV, GetAttributeValue,
                (IObject * object, CK_ATTRIBUTE* attributes, CK_ULONG count), (override));
    MOCK_METHOD(CK_RV, SetAttributeValue,
                (IObject * object, const CK_ATTRIBUTE* attributes, CK_ULONG count), (override));
    MOCK_METHOD(CK_RV, EncryptInit, (const CK_MECHANISM* mechanism, IObject* key), (override));
    MOCK_METHOD(CK_RV, Encrypt,
                (const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, EncryptUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, EncryptFinal, (CK_BYTE * out, CK_ULONG* outLength), (override));
    MOCK_METHOD(CK_RV, DecryptInit, (const CK_MECHANISM* mechanism, IObject* key), (override));
    MOCK_METHOD(CK_RV, Decrypt,
                (const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE* out,
                 CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, DecryptUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, DecryptFinal, (CK_BYTE * out, CK_ULONG* outLength), (override));
    MOCK_METHOD(CK_RV, DigestEncryptUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, DecryptDigestUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, SignEncryptUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, DecryptVerifyUpdate,
                (const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, GenerateKey,
                (const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE* key),
                (override));
    MOCK_METHOD(CK_RV, GenerateKeyPair,
                (const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicAttributes,
                 CK_ULONG publicCount, const CK_ATTRIBUTE* privateAttributes, CK_ULONG privateCount,
                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey),
                (override));
    MOCK_METHOD(CK_RV, WrapKey,
                (const CK_MECHANISM* mechanism, IObject* wrappingKey, IObject* key, CK_BYTE* out,
                 CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, UnwrapKey,
                (const CK_MECHANISM* mechanism, IObject* unwrappingKey, const CK_BYTE* wrapped,
                 CK_ULONG wrappedLength, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                 CK_OBJECT_HANDLE* key),
                (override));
    MOCK_METHOD(CK_RV, DeriveKey,
                (const CK_MECHANISM* mechanism, IObject* baseKey, const CK_ATTRIBUTE* attributes,
                 CK_ULONG count, CK_OBJECT_HANDLE* key),
                (override));
    MOCK_METHOD(CK_RV, DigestInit, (const CK_MECHANISM* mechanism), (override));
    MOCK_METHOD(CK_RV, Digest,
                (const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out, CK_ULONG* outLength),
                (override));
    MOCK_METHOD(CK_RV, DigestUpdate, (const CK_BYTE* part, CK_ULONG partLength), (override));
    MOCK_METHOD(CK_RV, DigestKey, (IObject * key), (override));
    MOCK_METHOD(CK_RV, DigestFinal, (CK_BYTE * out, CK_ULONG* outLength), (override));
    MOCK_METHOD(CK_RV, SignInit, (const CK_MECHANISM* mechanism, IObject* key), (override));
    MOCK_METHOD(CK_RV, Sign,
                (const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                 CK_ULONG* signatureLength),
                (override));
    MOCK_METHOD(CK_RV, SignUpdate, (const CK_BYTE* part, CK_ULONG partLength), (override));
    MOCK_METHOD(CK_RV, SignFinal, (CK_BYTE * signature, CK_ULONG* signatureLength), (override));
    MOCK_METHOD(CK_RV, SignRecoverInit, (const CK_MECHANISM* mechanism, IObject* key), (override));
    MOCK_METHOD(CK_RV, SignRecover,
                (const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                 CK_ULONG* signatureLength),
                (override));
    MOCK_METHOD(CK_RV, VerifyInit, (const CK_MECHANISM* mechanism, IObject* key), (override));
    MOCK_METHOD(CK_RV, Verify,
                (const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                 CK_ULONG signatureLength),
                (override));
    MOCK_METHOD(CK_RV, VerifyUpdate, (const CK_BYTE* part, CK_ULONG partLength), (override));
    MOCK_METHOD(CK_RV, VerifyFinal, (const CK_BYTE* signature, CK_ULONG signatureLength),
                (override));
    MOCK_METHOD(CK_RV, VerifyRecoverInit, (const CK_MECHANISM* mechanism, IObject* key),
                (override));
    MOCK_METHOD(CK_RV, VerifyRecover,
                (const CK_BYTE* signature, CK_ULONG signatureLength, CK_BYTE* data,
                 CK_ULONG* dataLength),
                (override));
    MOCK_METHOD(CK_RV, SwitchToCurrentApp, (std::uint32_t force), (override));
    MOCK_METHOD(CK_RV, FindSessionObject, (std::uint32_t handle, std::uint32_t remove), (override));

private:
    CK_SLOT_ID m_slotID;
    IToken* m_pToken;
    std::uint32_t m_dwHandle;
};
