// The functions that hand their call to a session, on the mock token manager: one table of
// every such function with the arguments the session must receive unchanged, the objects
// in place of their handles, and the functions with logic of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/MockObject.h"
#include "pkcs11/SessionTokens.h"
#include "token/MockDevice.h"

using testing::_;
using testing::InSequence;
using testing::Return;

namespace {

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_OBJECT_HANDLE kFirst = 0x31;
constexpr CK_OBJECT_HANDLE kSecond = 0x32;
constexpr CK_OBJECT_HANDLE kUnknown = 0x99;
constexpr CK_ULONG kInLength = 11;
constexpr CK_ULONG kSignatureLength = 13;
constexpr CK_ULONG kAttributeCount = 2;

class ChallengeDevice : public MockDevice {
public:
    MOCK_METHOD(QXR, GetChallenge, (std::uint8_t*, std::uint32_t), (override));
};

// What the session receives: the session, then the objects looked up for the handles.
using Expectation = std::function<void(MockSession&, IObject*, IObject*, CK_RV)>;
// The call: session handle, then the handles in argument order.
using Call = std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)>;

struct Row {
    std::string name;
    int handleCount;
    Expectation expect;
    Call call;
};

class SessionCalls : public AttachedLibrary {
protected:
    void SetUp() override {
        AttachedLibrary::SetUp();
        Initialize();
        ON_CALL(m_tokenMgr, GetObject(_)).WillByDefault(Return(nullptr));
        ON_CALL(m_tokenMgr, GetObject(kFirst)).WillByDefault(Return(&m_first));
        ON_CALL(m_tokenMgr, GetObject(kSecond)).WillByDefault(Return(&m_second));
        ASSERT_EQ(C_OpenSession(1, kReadWrite, nullptr, nullptr, &m_hSession), CKR_OK);
        m_pSession = m_keys.Session(m_hSession);
    }

    std::vector<Row> Table();

    testing::NiceMock<ChallengeDevice>* m_pDevice = new testing::NiceMock<ChallengeDevice>;
    SessionTokens m_keys{m_tokenMgr, {{1, m_pDevice}}};
    testing::NiceMock<MockObject> m_first, m_second;
    CK_SESSION_HANDLE m_hSession = 0;
    MockSession* m_pSession = nullptr;

    CK_MECHANISM m_mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE m_in[16] = {};
    CK_BYTE m_out[16] = {};
    CK_BYTE m_signature[16] = {};
    CK_ULONG m_outLength = sizeof m_out;
    CK_ATTRIBUTE m_attributes[kAttributeCount] = {};
    CK_ATTRIBUTE m_otherAttributes[1] = {};
    CK_OBJECT_HANDLE m_hNew = 0, m_hOtherNew = 0;
    CK_OBJECT_HANDLE m_found[5] = {};
    CK_ULONG m_foundCount = 0;
    CK_SESSION_INFO m_info{};
    CK_UTF8CHAR m_pin[9] = "12345678";
    CK_UTF8CHAR m_newPin[9] = "87654321";
};

// One row a function; each passes on what it received and answers what the session did.
std::vector<Row> SessionCalls::Table() {
    CK_MECHANISM* mech = &m_mechanism;
    CK_BYTE* in = m_in;
    CK_BYTE* out = m_out;
    CK_BYTE* sig = m_signature;
    CK_ULONG* outLen = &m_outLength;
    CK_ATTRIBUTE* attrs = m_attributes;
    CK_ATTRIBUTE* others = m_otherAttributes;
    CK_OBJECT_HANDLE* hNew = &m_hNew;
    CK_OBJECT_HANDLE* hOther = &m_hOtherNew;
    CK_SESSION_INFO* info = &m_info;
    CK_UTF8CHAR* pin = m_pin;
    CK_UTF8CHAR* newPin = m_newPin;
    CK_OBJECT_HANDLE* found = m_found;
    CK_ULONG* foundCount = &m_foundCount;
    return {
        {"C_GetSessionInfo", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GetSessionInfo(info)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GetSessionInfo(h, info);
         }},
        {"C_GetOperationState", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GetOperationState()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GetOperationState(h, out, outLen);
         }},
        {"C_SetOperationState", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SetOperationState()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SetOperationState(h, in, kInLength, 0, 0);
         }},
        {"C_Login", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Login(CKU_SO, pin, 8)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Login(h, CKU_SO, pin, 8);
         }},
        {"C_Logout", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Logout()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) { return C_Logout(h); }},
        {"C_InitPIN", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, InitPIN(pin, 8)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_InitPIN(h, pin, 8);
         }},
        {"C_SetPIN", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SetPIN(pin, 8, newPin, 7)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SetPIN(h, pin, 8, newPin, 7);
         }},
        {"C_CreateObject", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, CreateObject(attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_CreateObject(h, attrs, kAttributeCount, hNew);
         }},
        {"C_CopyObject", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, CopyObject(o, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_CopyObject(h, o, attrs, kAttributeCount, hNew);
         }},
        {"C_DestroyObject", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DestroyObject(o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DestroyObject(h, o);
         }},
        {"C_GetAttributeValue", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GetAttributeValue(o, attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_GetAttributeValue(h, o, attrs, kAttributeCount);
         }},
        {"C_SetAttributeValue", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SetAttributeValue(o, attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SetAttributeValue(h, o, attrs, kAttributeCount);
         }},
        {"C_FindObjectsInit", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, FindObjectsInit(attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjectsInit(h, attrs, kAttributeCount);
         }},
        {"C_FindObjects", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, FindObjects(found, 5, foundCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjects(h, found, 5, foundCount);
         }},
        {"C_FindObjectsFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, FindObjectsFinal()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjectsFinal(h);
         }},
        {"C_EncryptInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, EncryptInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_EncryptInit(h, mech, o);
         }},
        {"C_Encrypt", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Encrypt(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Encrypt(h, in, kInLength, out, outLen);
         }},
        {"C_EncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, EncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_EncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_EncryptFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, EncryptFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_EncryptFinal(h, out, outLen);
         }},
        {"C_DecryptInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DecryptInit(h, mech, o);
         }},
        {"C_Decrypt", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Decrypt(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Decrypt(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptFinal(h, out, outLen);
         }},
        {"C_DigestInit", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestInit(mech)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestInit(h, mech);
         }},
        {"C_Digest", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Digest(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Digest(h, in, kInLength, out, outLen);
         }},
        {"C_DigestUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestUpdate(h, in, kInLength);
         }},
        {"C_DigestKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestKey(o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DigestKey(h, o);
         }},
        {"C_DigestFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestFinal(h, out, outLen);
         }},
        {"C_SignInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SignInit(h, mech, o);
         }},
        {"C_Sign", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Sign(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Sign(h, in, kInLength, out, outLen);
         }},
        {"C_SignUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignUpdate(h, in, kInLength);
         }},
        {"C_SignFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignFinal(h, out, outLen);
         }},
        {"C_SignRecoverInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignRecoverInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SignRecoverInit(h, mech, o);
         }},
        {"C_SignRecover", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignRecover(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignRecover(h, in, kInLength, out, outLen);
         }},
        {"C_VerifyInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_VerifyInit(h, mech, o);
         }},
        {"C_Verify", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Verify(in, kInLength, sig, kSignatureLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Verify(h, in, kInLength, sig, kSignatureLength);
         }},
        {"C_VerifyUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyUpdate(h, in, kInLength);
         }},
        {"C_VerifyFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyFinal(sig, kSignatureLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyFinal(h, sig, kSignatureLength);
         }},
        {"C_VerifyRecoverInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyRecoverInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_VerifyRecoverInit(h, mech, o);
         }},
        {"C_VerifyRecover", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyRecover(sig, kSignatureLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyRecover(h, sig, kSignatureLength, out, outLen);
         }},
        {"C_DigestEncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestEncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestEncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptDigestUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptDigestUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptDigestUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_SignEncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignEncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignEncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptVerifyUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptVerifyUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptVerifyUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_GenerateKey", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GenerateKey(mech, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GenerateKey(h, mech, attrs, kAttributeCount, hNew);
         }},
        {"C_GenerateKeyPair", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GenerateKeyPair(mech, attrs, kAttributeCount, others, 1, hNew, hOther))
                 .WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GenerateKeyPair(h, mech, attrs, kAttributeCount, others, 1, hNew, hOther);
         }},
        {"C_WrapKey", 2,
         [=](MockSession& s, IObject* wrapping, IObject* key, CK_RV rv) {
             EXPECT_CALL(s, WrapKey(mech, wrapping, key, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key) {
             return C_WrapKey(h, mech, wrapping, key, out, outLen);
         }},
        {"C_UnwrapKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, UnwrapKey(mech, o, in, kInLength, attrs, kAttributeCount, hNew))
                 .WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_UnwrapKey(h, mech, o, in, kInLength, attrs, kAttributeCount, hNew);
         }},
        {"C_DeriveKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DeriveKey(mech, o, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DeriveKey(h, mech, o, attrs, kAttributeCount, hNew);
         }},
    };
}

}  // namespace

TEST_F(SessionCalls, EveryFunctionHandsItsArgumentsAndObjectsToTheSessionAndAnswersItsStatus) {
    const std::vector<Row> table = Table();
    CK_RV answer = CKR_VENDOR_DEFINED;
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        ++answer;
        // Two objects that differ, so that swapped handles show.
        row.expect(*m_pSession, &m_first, &m_second, answer);
        EXPECT_CALL(*m_pSession, SwitchToCurrentApp(0));
        EXPECT_EQ(row.call(m_hSession, kFirst, kSecond), answer);
        testing::Mock::VerifyAndClearExpectations(m_pSession);
    }
    // A library code from the session is mapped like any other.
    EXPECT_CALL(*m_pSession, Sign(_, _, _, _)).WillOnce(Return(QXR_BUFFER_TOO_SMALL));
    EXPECT_EQ(C_Sign(m_hSession, m_in, kInLength, nullptr, &m_outLength), CKR_BUFFER_TOO_SMALL);
}

TEST_F(SessionCalls, AHandleThisLibraryDidNotHandOutReachesNoSession) {
    // A session unknown to this process's token manager, as one of another process is.
    constexpr CK_SESSION_HANDLE kOtherProcess = 0x4242;
    // A session the token manager knows that this library did not open.
    ISession* opened = nullptr;
    ASSERT_EQ(m_keys.Token(2).OpenSession(kReadWrite, nullptr, nullptr, &opened), CKR_OK);
    const CK_SESSION_HANDLE unlisted = opened->GetHandle();
    for (const Row& row : Table()) {
        SCOPED_TRACE(row.name);
        for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE{0}, kOtherProcess, unlisted}) {
            EXPECT_EQ(row.call(handle, kFirst, kSecond), CKR_SESSION_HANDLE_INVALID) << handle;
        }
    }
    m_keys.Token(2).CloseSession(opened);
}

namespace {

// What a function answers for a handle that names nothing: a key's role has its own code.
CK_RV UnknownHandleAnswer(const std::string& function, int position) {
    if (function == "C_WrapKey")
        return position == 0 ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_KEY_HANDLE_INVALID;
    if (function == "C_UnwrapKey") return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    if (function.ends_with("Init") || function == "C_DigestKey" || function == "C_DeriveKey")
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace

TEST_F(SessionCalls, AnUnknownObjectHandleStopsTheCallBeforeTheSessionAndLaterHandles) {
    for (const Row& row : Table()) {
        // An unknown handle there is looked for among the session's own objects.
        if (row.handleCount == 0 || row.name == "C_DestroyObject") continue;
        SCOPED_TRACE(row.name);
        for (int position = 0; position < row.handleCount; ++position) {
            for (CK_OBJECT_HANDLE unknown : {CK_OBJECT_HANDLE{0}, kUnknown}) {
                std::array<CK_OBJECT_HANDLE, 2> handles{kFirst, kSecond};
                handles[position] = unknown;
                EXPECT_CALL(m_tokenMgr, GetObject(_)).Times(testing::AnyNumber());
                if (position == 0) EXPECT_CALL(m_tokenMgr, GetObject(kSecond)).Times(0);
                EXPECT_CALL(m_tokenMgr, GetObject(0)).Times(0);
                // The session's default answer would be CKR_OK.
                EXPECT_EQ(row.call(m_hSession, handles[0], handles[1]),
                          UnknownHandleAnswer(row.name, position))
                    << position << " " << unknown;
                testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
            }
        }
    }
}

TEST_F(SessionCalls, CreateAndCopyCheckTheirTemplatesAndOutputsTheSourceFirst) {
    EXPECT_CALL(*m_pSession, CreateObject(_, _, _)).Times(0);
    EXPECT_CALL(*m_pSession, CopyObject(_, _, _, _)).Times(0);
    struct Case {
        const char* what;
        CK_RV rv;
        CK_RV expected;
    };
    const Case cases[] = {
        {"create without a template", C_CreateObject(m_hSession, nullptr, kAttributeCount, &m_hNew),
         CKR_TEMPLATE_INCOMPLETE},
        {"create with no attributes", C_CreateObject(m_hSession, m_attributes, 0, &m_hNew),
         CKR_TEMPLATE_INCOMPLETE},
        {"create into nothing", C_CreateObject(m_hSession, m_attributes, kAttributeCount, nullptr),
         CKR_ARGUMENTS_BAD},
        {"create in no session", C_CreateObject(0, nullptr, 0, nullptr),
         CKR_SESSION_HANDLE_INVALID},
        {"copy an unknown object with no template",
         C_CopyObject(m_hSession, kUnknown, nullptr, 0, nullptr), CKR_OBJECT_HANDLE_INVALID},
        {"copy without a template",
         C_CopyObject(m_hSession, kFirst, nullptr, kAttributeCount, &m_hNew), CKR_ARGUMENTS_BAD},
        {"copy into nothing",
         C_CopyObject(m_hSession, kFirst, m_attributes, kAttributeCount, nullptr),
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    // No attributes to change: a plain copy.
    EXPECT_CALL(*m_pSession, CopyObject(&m_first, nullptr, 0, &m_hNew)).WillOnce(Return(CKR_OK));
    EXPECT_EQ(C_CopyObject(m_hSession, kFirst, nullptr, 0, &m_hNew), CKR_OK);
}

TEST_F(SessionCalls, ObjectSizeComesFromTheObjectIntoAPlaceThatExists) {
    EXPECT_CALL(m_first, GetObjectSize(_)).WillOnce([](CK_ULONG* size) {
        *size = 1412;
        return CKR_OK;
    });
    CK_ULONG size = 0;
    ASSERT_EQ(C_GetObjectSize(m_hSession, kFirst, &size), CKR_OK);
    EXPECT_EQ(size, 1412u);

    EXPECT_CALL(m_first, GetObjectSize(_)).Times(0);
    EXPECT_EQ(C_GetObjectSize(m_hSession, kFirst, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetObjectSize(m_hSession, kUnknown, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetObjectSize(0, kFirst, &size), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionCalls, DestroyObjectLooksForAnUnknownHandleAmongTheSessionsOwnObjects) {
    // The object's refusal to go comes back through the session.
    EXPECT_CALL(*m_pSession, DestroyObject(&m_first)).WillOnce(Return(0xC0006A84));
    EXPECT_EQ(C_DestroyObject(m_hSession, kFirst), CKR_DEVICE_MEMORY);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    EXPECT_CALL(*m_pSession, DestroyObject(_)).Times(0);
    EXPECT_CALL(*m_pSession, FindSessionObject(kUnknown, 1)).WillOnce(Return(CKR_OK));
    EXPECT_EQ(C_DestroyObject(m_hSession, kUnknown), CKR_OK);
    EXPECT_CALL(*m_pSession, FindSessionObject(0, 1)).WillOnce(Return(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(C_DestroyObject(m_hSession, 0), CKR_OBJECT_HANDLE_INVALID);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    // No session handle is that wide: the low half must not name another object.
    EXPECT_CALL(*m_pSession, FindSessionObject(_, _)).Times(0);
    EXPECT_EQ(C_DestroyObject(m_hSession, CK_OBJECT_HANDLE{1} << 32 | kUnknown),
              CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionCalls, RandomComesFromTheKeyIn240ByteChunksFrontToBack) {
    std::vector<CK_BYTE> random(500, 0);
    {
        InSequence order;
        for (std::size_t offset : {0, 240, 480}) {
            const std::uint32_t length = offset == 480 ? 20 : 240;
            EXPECT_CALL(*m_pDevice, GetChallenge(random.data() + offset, length))
                .WillOnce([offset](std::uint8_t* out, std::uint32_t count) {
                    std::memset(out, static_cast<int>(offset / 240 + 1), count);
                    return QXR_OK;
                });
        }
    }
    ASSERT_EQ(C_GenerateRandom(m_hSession, random.data(), random.size()), CKR_OK);
    EXPECT_EQ(random[0], 1);
    EXPECT_EQ(random[479], 2);
    EXPECT_EQ(random[499], 3);
    testing::Mock::VerifyAndClearExpectations(m_pDevice);

    // A failing chunk ends the call; the one before it stays. A card status without a
    // PKCS#11 meaning is a device error.
    std::vector<CK_BYTE> partial(300, 0);
    EXPECT_CALL(*m_pDevice, GetChallenge(_, _))
        .WillOnce([](std::uint8_t* out, std::uint32_t count) {
            std::memset(out, 7, count);
            return QXR_OK;
        })
        .WillOnce(Return(0xC0006A86));
    EXPECT_EQ(C_GenerateRandom(m_hSession, partial.data(), partial.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(partial[239], 7);
    EXPECT_EQ(partial[240], 0);
}

TEST_F(SessionCalls, RandomIsRefusedWithoutABufferOrAKey) {
    EXPECT_CALL(*m_pDevice, GetChallenge(_, _)).Times(0);
    CK_BYTE random[8] = {};
    EXPECT_EQ(C_GenerateRandom(m_hSession, nullptr, 8), CKR_ARGUMENTS_BAD);
    // No bytes asked for are none drawn.
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 0), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(m_hSession, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(0, random, 8), CKR_SESSION_HANDLE_INVALID);

    EXPECT_CALL(*m_pSession, GetSessionInfo(_)).WillOnce([](CK_SESSION_INFO* info) {
        EXPECT_EQ(info->ulDeviceError, 0u) << "a cleared record";
        info->ulDeviceError = 1;
        return CKR_OK;
    });
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 8), CKR_DEVICE_REMOVED);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    m_keys.Token(1).SetRemoved();
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 8), CKR_DEVICE_REMOVED);
}

TEST_F(SessionCalls, SeedAndTheParallelFunctionQueriesChangeNothing) {
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(C_SeedRandom(m_hSession, seed, sizeof seed), CKR_OK);
    EXPECT_EQ(C_SeedRandom(m_hSession, seed, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(m_hSession, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(0, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE{0}, m_hSession, kUnknown}) {
        EXPECT_EQ(C_GetFunctionStatus(handle), CKR_FUNCTION_NOT_PARALLEL);
        EXPECT_EQ(C_CancelFunction(handle), CKR_FUNCTION_NOT_PARALLEL);
    }
}
