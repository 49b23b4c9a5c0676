// Containers of a token on a formatted virtual key in this process, with the user logged in
// on the card, the certificate stores and the broadcast channel in folders of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/BroadcastCapture.h"
#include "token/CardTokenFixture.h"
#include "token/container/Container.h"

struct ContainerRelease {
    void operator()(IContainer* container) const { container->Release(); }
};
using ContainerPtr = std::unique_ptr<IContainer, ContainerRelease>;

// The token's login state as a test reads it: what the container asked of it.
class CLoginRecordingToken : public CToken {
public:
    using CToken::CToken;

    QXR SetLoginStateCached(std::uint32_t userType) override {
        m_calls.push_back("set " + std::to_string(userType));
        return QXR_OK;
    }
    QXR ClearLoginState(std::uint32_t remove) override {
        m_calls.push_back("clear " + std::to_string(remove));
        return m_pDevice->ClearSecureState();
    }

    std::vector<std::string> m_calls;
};

class ContainerKeysFixture : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x22, 0x01}));
        m_pToken = OpenToken<CLoginRecordingToken>(DEVICE_TYPE_HID, &m_pTransport);
        ASSERT_NE(m_pToken, nullptr);
        ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        m_pTransport->ForgetExchanges();
    }

    // A new container in record index under name, as the provider creates it.
    ContainerPtr NewContainer(const char* name, std::uint8_t index) {
        auto* container = new CContainer(m_pToken);
        EXPECT_EQ(container->SetParam(CRYPT_NEWKEYSET, name, index), QXR_OK);
        return ContainerPtr(container);
    }

    // A container bound to no record.
    ContainerPtr VerificationContext() {
        auto* container = new CContainer(m_pToken);
        EXPECT_EQ(container->SetParam(CRYPT_VERIFYCONTEXT, nullptr, kNoContainerIndex), QXR_OK);
        return ContainerPtr(container);
    }

    ContainerInfoRecord CardRecord(std::uint32_t index) const {
        ContainerInfoRecord record{};
        const Bytes records = CardRecords();
        if (records.size() >= (index + 1) * sizeof record)
            std::memcpy(&record, records.data() + index * sizeof record, sizeof record);
        return record;
    }

    // A file of the application as the card holds it.
    std::optional<Bytes> CardFile(std::uint16_t fileId) const {
        const CCardFile* directory = m_card->State().mf->Child(kAppId);
        const CCardFile* file = directory ? directory->Child(fileId) : nullptr;
        if (!file) return std::nullopt;
        return file->Content();
    }

    ScopedBroadcastRoot m_broadcastRoot;
    CLoginRecordingToken* m_pToken = nullptr;
    CTransportDevice* m_pTransport = nullptr;
};
