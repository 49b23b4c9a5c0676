// A GoogleMock session.
#pragma once

#include <gmock/gmock.h>

#include "token/session/ISession.h"

// Test double for ISession that keeps no state, so every result, output buffer and handle a test
// needs must be scripted through EXPECT_CALL; unscripted CK_RV methods return 0 (CKR_OK) and
// pointer returns such as GetIToken give null.
class MockSession : public ISession {
public:
    MOCK_METHOD(int, Query, (), (override));
    MOCK_METHOD(IToken*, GetIToken, (), (override));
    MOCK_METHOD(CK_SLOT_ID, GetSlotID, (), (override));
    MOCK_METHOD(CK_RV, InitPIN, (const CK_UTF8CHAR*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, SetPIN, (const CK_UTF8CHAR*, CK_ULONG, const CK_UTF8CHAR*, CK_ULONG),
                (override));
    MOCK_METHOD(CK_RV, Init, (CK_FLAGS), (override));
    MOCK_METHOD(CK_RV, GetSessionInfo, (CK_SESSION_INFO*), (override));
    MOCK_METHOD(CK_RV, GetOperationState, (), (override));
    MOCK_METHOD(CK_RV, SetOperationState, (), (override));
    // Login takes the PIN as bytes with an explicit length, so a test matching on the pointer
    // compares addresses, not text.
    MOCK_METHOD(CK_RV, Login, (CK_USER_TYPE, const CK_UTF8CHAR*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, Logout, (), (override));
    MOCK_METHOD(CK_RV, SetLoginState, (std::uint32_t), (override));
    // Unlike the C_ functions, these take no session handle because the session is the receiver,
    // and existing objects arrive as IObject* rather than CK_OBJECT_HANDLE, so callers resolve
    // handles before calling; ObjectCallRows expects exactly that resolved pointer.
    MOCK_METHOD(CK_RV, CreateObject, (const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*),
                (override));
    MOCK_METHOD(CK_RV, CopyObject, (IObject*, const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*),
                (override));
    MOCK_METHOD(CK_RV, DestroyObject, (IObject*), (override));
    // The three search calls mirror C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal one to
    // one; the mock enforces no order between them unless a test adds a sequence.
    MOCK_METHOD(CK_RV, FindObjectsInit, (const CK_ATTRIBUTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, FindObjects, (CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, FindObjectsFinal, (), (override));
    MOCK_METHOD(CK_RV, GetAttributeValue, (IObject*, CK_ATTRIBUTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, SetAttributeValue, (IObject*, const CK_ATTRIBUTE*, CK_ULONG), (override));
    // Init calls take the mechanism and the key object; the Update and Final calls take only data
    // buffers, with CK_ULONG* length out-parameters where they produce output.
    MOCK_METHOD(CK_RV, EncryptInit, (const CK_MECHANISM*, IObject*), (override));
    MOCK_METHOD(CK_RV, Encrypt, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, EncryptUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, EncryptFinal, (CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, DecryptInit, (const CK_MECHANISM*, IObject*), (override));
    MOCK_METHOD(CK_RV, Decrypt, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, DecryptUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, DecryptFinal, (CK_BYTE*, CK_ULONG*), (override));
    // The dual-function updates share one signature (input, output buffer and length pointer), so
    // a test can tell them apart only by which method it expects.
    MOCK_METHOD(CK_RV, DigestEncryptUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                (override));
    MOCK_METHOD(CK_RV, DecryptDigestUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                (override));
    MOCK_METHOD(CK_RV, SignEncryptUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                (override));
    MOCK_METHOD(CK_RV, DecryptVerifyUpdate, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*),
                (override));
    // Key-creating calls still report new objects through CK_OBJECT_HANDLE*; the mock writes
    // nothing there unless an action such as SetArgPointee is added.
    MOCK_METHOD(CK_RV, GenerateKey,
                (const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*),
                (override));
    MOCK_METHOD(CK_RV, GenerateKeyPair,
                (const CK_MECHANISM*, const CK_ATTRIBUTE*, CK_ULONG, const CK_ATTRIBUTE*, CK_ULONG,
                 CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*),
                (override));
    MOCK_METHOD(CK_RV, WrapKey, (const CK_MECHANISM*, IObject*, IObject*, CK_BYTE*, CK_ULONG*),
                (override));
    MOCK_METHOD(CK_RV, UnwrapKey,
                (const CK_MECHANISM*, IObject*, const CK_BYTE*, CK_ULONG, const CK_ATTRIBUTE*,
                 CK_ULONG, CK_OBJECT_HANDLE*),
                (override));
    MOCK_METHOD(CK_RV, DeriveKey,
                (const CK_MECHANISM*, IObject*, const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*),
                (override));
    // DigestKey is the only digest call that takes an object.
    MOCK_METHOD(CK_RV, DigestInit, (const CK_MECHANISM*), (override));
    MOCK_METHOD(CK_RV, Digest, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, DigestUpdate, (const CK_BYTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, DigestKey, (IObject*), (override));
    MOCK_METHOD(CK_RV, DigestFinal, (CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, SignInit, (const CK_MECHANISM*, IObject*), (override));
    MOCK_METHOD(CK_RV, Sign, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, SignUpdate, (const CK_BYTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, SignFinal, (CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, SignRecoverInit, (const CK_MECHANISM*, IObject*), (override));
    MOCK_METHOD(CK_RV, SignRecover, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    MOCK_METHOD(CK_RV, VerifyInit, (const CK_MECHANISM*, IObject*), (override));
    // Verify and VerifyFinal take the signature as const input, so unlike Sign and SignFinal they
    // have no length out-parameter.
    MOCK_METHOD(CK_RV, Verify, (const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, VerifyUpdate, (const CK_BYTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, VerifyFinal, (const CK_BYTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, VerifyRecoverInit, (const CK_MECHANISM*, IObject*), (override));
    MOCK_METHOD(CK_RV, VerifyRecover, (const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*), (override));
    // The remaining methods use std::uint32_t rather than PKCS#11 types, and the mock attaches no
    // meaning to those numbers.
    MOCK_METHOD(CK_RV, SwitchToCurrentApp, (std::uint32_t), (override));
    MOCK_METHOD(CK_RV, SwitchToCurrentAppIfMoved, (), (override));
    MOCK_METHOD(std::uint32_t, GetHandle, (), (override));
    MOCK_METHOD(CK_RV, FindSessionObject, (std::uint32_t, std::uint32_t), (override));
};
