// Keys in slots 1 and 2 behind the mock token manager, as the token model keeps them: tokens
// that count their references, sessions that each token opens (holding a reference of their
// own) and destroys when it closes them, and the token manager's session handles. What is
// left open when the object goes is destroyed with it.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <map>
#include <memory>

#include "pkcs11/MockSession.h"
#include "pkcs11/MockTokenMgr.h"
#include "token/MockToken.h"

class SessionTokens {
public:
    static constexpr std::int32_t kOwnReference = 1;

    // A slot's token takes over the device given for it.
    explicit SessionTokens(MockTokenMgr& tokenMgr, std::map<CK_SLOT_ID, IDevice*> devices = {}) {
        using testing::_;
        for (CK_SLOT_ID slot : {1, 2}) _WireToken(slot, devices[slot]);
        ON_CALL(tokenMgr, GetSlotStatus(_, _))
            .WillByDefault([this](std::uint32_t slot, int* status) {
                *status = m_tokens.contains(slot) ? 1 : 2;
                return QXR_OK;
            });
        ON_CALL(tokenMgr, GetToken(_, TOKEN_KEY_SLOT_ID, _))
            .WillByDefault([this](const void* key, int, IToken** token) {
                auto found = m_tokens.find(*static_cast<const std::uint32_t*>(key));
                if (found == m_tokens.end()) return QXR_FAILED;
                found->second->AddRef();
                *token = found->second.get();
                return QXR_OK;
            });
        ON_CALL(tokenMgr, ReleaseToken(_)).WillByDefault([](IToken* token) {
            token->Release();
            return QXR_OK;
        });
        ON_CALL(tokenMgr, GetSession(_)).WillByDefault([this](std::uint32_t handle) {
            auto found = m_sessions.find(handle);
            return found == m_sessions.end() ? nullptr : static_cast<ISession*>(found->second);
        });
    }

    ~SessionTokens() {
        for (auto& [handle, session] : m_sessions) delete session;
    }

    SessionTokens(const SessionTokens&) = delete;
    SessionTokens& operator=(const SessionTokens&) = delete;

    testing::NiceMock<MockToken>& Token(CK_SLOT_ID slot) { return *m_tokens.at(slot); }

    // The sessions a token holds.
    std::size_t OpenCount(CK_SLOT_ID slot) const {
        std::size_t count = 0;
        for (const auto& [handle, session] : m_sessions)
            if (session->GetSlotID() == slot) ++count;
        return count;
    }

    MockSession* Session(CK_SESSION_HANDLE handle) {
        auto found = m_sessions.find(static_cast<std::uint32_t>(handle));
        return found == m_sessions.end() ? nullptr : found->second;
    }

    // What a token does with a session it closes.
    void Destroy(ISession* session) {
        IToken* token = session->GetIToken();
        m_sessions.erase(session->GetHandle());
        delete session;
        token->Release();
    }

    // What the token manager's last finalisation does: every token closes its sessions.
    void CloseEverySession() {
        for (CK_SLOT_ID slot : {1, 2}) _CloseAll(slot);
    }

private:
    void _WireToken(CK_SLOT_ID slot, IDevice* device) {
        using testing::_;
        auto token =
            std::make_unique<testing::NiceMock<MockToken>>("KEY" + std::to_string(slot), device);
        MockToken* raw = token.get();
        ON_CALL(*token, OpenSession(_, _, _, _))
            .WillByDefault(
                [this, slot, raw](std::uint32_t, CK_VOID_PTR, CK_NOTIFY, ISession** session) {
                    raw->AddRef();
                    auto* opened = new testing::NiceMock<MockSession>;
                    const std::uint32_t handle = ++m_dwLastHandle;
                    ON_CALL(*opened, GetIToken()).WillByDefault(testing::Return(raw));
                    ON_CALL(*opened, GetSlotID()).WillByDefault(testing::Return(slot));
                    ON_CALL(*opened, GetHandle()).WillByDefault(testing::Return(handle));
                    m_sessions[handle] = opened;
                    *session = opened;
                    return CKR_OK;
                });
        ON_CALL(*token, CloseSession(_)).WillByDefault([this, raw](ISession* session) {
            Destroy(session);
            return raw->IsRemoved() ? QXR_DEVICE_REMOVED : QXR_OK;
        });
        ON_CALL(*token, CloseAllSessions()).WillByDefault([this, slot] {
            _CloseAll(slot);
            return QXR_OK;
        });
        ON_CALL(*token, HasOpenSessions(_)).WillByDefault([this, slot](std::uint8_t* has) {
            *has = OpenCount(slot) > 0 ? 1 : 0;
            return QXR_OK;
        });
        m_tokens[static_cast<std::uint32_t>(slot)] = std::move(token);
    }

    void _CloseAll(CK_SLOT_ID slot) {
        for (auto position = m_sessions.begin(); position != m_sessions.end();) {
            ISession* session = (position++)->second;
            if (session->GetSlotID() == slot) Destroy(session);
        }
    }

    std::map<std::uint32_t, std::unique_ptr<testing::NiceMock<MockToken>>> m_tokens;
    std::map<std::uint32_t, MockSession*> m_sessions;
    std::uint32_t m_dwLastHandle = 100;
};
