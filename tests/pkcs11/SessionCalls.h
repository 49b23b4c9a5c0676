// The functions that hand their call to a session, on the mock token manager: the fixture
// with one open session and the objects behind two handles, and the table of every such
// function with the arguments the session must receive unchanged. The table's rows are
// kept in one file a group of functions, each a heavy compile of its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/MockObject.h"
#include "pkcs11/SessionTokens.h"
#include "token/MockDevice.h"

class SessionCalls : public AttachedLibrary {
protected:
    static constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    static constexpr CK_OBJECT_HANDLE kFirst = 0x31;
    static constexpr CK_OBJECT_HANDLE kSecond = 0x32;
    static constexpr CK_OBJECT_HANDLE kUnknown = 0x99;
    static constexpr CK_ULONG kInLength = 11;
    static constexpr CK_ULONG kSignatureLength = 13;
    static constexpr CK_ULONG kAttributeCount = 2;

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

    void SetUp() override {
        AttachedLibrary::SetUp();
        Initialize();
        using testing::_;
        using testing::Return;
        ON_CALL(m_tokenMgr, GetObject(_)).WillByDefault(Return(nullptr));
        ON_CALL(m_tokenMgr, GetObject(kFirst)).WillByDefault(Return(&m_first));
        ON_CALL(m_tokenMgr, GetObject(kSecond)).WillByDefault(Return(&m_second));
        ASSERT_EQ(C_OpenSession(1, kReadWrite, nullptr, nullptr, &m_hSession), CKR_OK);
        m_pSession = m_keys.Session(m_hSession);
    }

    // One row a function; each passes on what it received and answers what the session did.
    std::vector<Row> Table() {
        std::vector<Row> table;
        for (std::vector<Row> (SessionCalls::*group)() :
             {&SessionCalls::SessionRows, &SessionCalls::ObjectRows, &SessionCalls::CipherRows,
              &SessionCalls::SignatureRows, &SessionCalls::KeyRows}) {
            for (Row& row : (this->*group)()) table.push_back(std::move(row));
        }
        return table;
    }
    std::vector<Row> SessionRows();
    std::vector<Row> ObjectRows();
    std::vector<Row> CipherRows();
    std::vector<Row> SignatureRows();
    std::vector<Row> KeyRows();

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
