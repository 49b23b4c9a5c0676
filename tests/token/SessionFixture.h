// Sessions on a token of the virtual key, with the login-state store of the process and a
// token manager that only hands out handles. Sessions still open at the end are closed
// before the tokens go.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/InProcessSharedPreference.h"
#include "token/CardTokenFixture.h"
#include "token/FakeTokenMgr.h"
#include "token/session/Session.h"

inline const CK_UTF8CHAR* PinBytes(const char* pin) {
    return reinterpret_cast<const CK_UTF8CHAR*>(pin);
}

inline CK_ULONG PinLength(const char* pin) { return std::strlen(pin); }

class SessionFixture : public CardTokenFixture {
protected:
    static constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    static constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;

    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NE(GetIInProcessSharedPreference(1), nullptr);
    }

    void TearDown() override {
        for (IToken* token : m_tokens) token->CloseAllSessions();
        CardTokenFixture::TearDown();
        ReleaseIInProcessSharedPreference();
    }

    // A session the token keeps; null when it refused, with its answer in *rv.
    static ISession* Open(IToken* token, CK_FLAGS flags, CK_RV* rv = nullptr) {
        ISession* session = nullptr;
        const CK_RV answer =
            token->OpenSession(static_cast<std::uint32_t>(flags), nullptr, nullptr, &session);
        if (rv) *rv = answer;
        EXPECT_EQ(answer == CKR_OK, session != nullptr);
        return session;
    }

    static CK_RV Login(ISession* session, CK_USER_TYPE type, const char* pin) {
        return session->Login(type, PinBytes(pin), PinLength(pin));
    }

    static CK_STATE State(ISession* session) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(session->GetSessionInfo(&info), CKR_OK);
        return info.state;
    }

    std::uint8_t SoTriesLeft(std::uint16_t app = kAppId) const {
        const auto record = FindKeyRecord(m_card->State().mf->Child(app), kKeyTypePin, kSlotSo);
        return record ? record->Parameter(3) & 0x0F : 0xFF;
    }

    CFakeTokenMgr m_manager;
};
