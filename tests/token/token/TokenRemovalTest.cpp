// The object-change table and the end of a token: a token that ends changed no object, so
// it leaves the key's entry as it stands, whether the key is still present or was pulled
// and its removal cleared the entry.
#include <gtest/gtest.h>

#include <string>

#include "token/CardTokenFixture.h"
#include "token/TokenMgrFixture.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x16, 0x04};
const std::string kSerialText = "5158000000001604";

class TokenEnd : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
    }

    // A token the test releases itself.
    IToken* TakeToken() {
        IToken* token = OpenToken();
        if (token) m_tokens.pop_back();
        return token;
    }

    static CPKCSObjectChangeEventShareMemory* Changes() {
        return CPKCSObjectChangeEventShareMemory::GetInstance();
    }
};

TEST_F(TokenEnd, NeitherAPresentNorAPulledKeysTokenStampsItsEntry) {
    const char* serial = kSerialText.c_str();
    std::uint32_t tick = 0;
    IToken* unlisted = TakeToken();
    ASSERT_NE(unlisted, nullptr);
    EXPECT_EQ(unlisted->Release(), 0);
    EXPECT_FALSE(Changes()->HasChangeEvent(serial)) << "no process listed the key's objects";

    Changes()->SetChangeEvent(serial, 1);
    IToken* present = TakeToken();
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(present->Release(), 0);
    ASSERT_TRUE(Changes()->GetChangeEvent(serial, &tick));
    EXPECT_EQ(tick, 1u);

    Changes()->SetChangeEvent(serial, 1);
    IToken* pulled = TakeToken();
    ASSERT_NE(pulled, nullptr);
    pulled->SetRemoved();
    EXPECT_EQ(pulled->Release(), 0);
    ASSERT_TRUE(Changes()->GetChangeEvent(serial, &tick));
    EXPECT_EQ(tick, 1u);
}

// The removal reaches the token manager after the key's entry was cleared; the manager's
// held token is its last reference.
class TokenMgrRemoval : public TokenMgrFixture {
protected:
    void SetUp() override {
        TokenMgrFixture::SetUp();
        SetITokenFactory(nullptr);
        ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x21, "Pulled"));
        ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    }

    static constexpr const char* kPath = "/dev/hidraw0";
};

TEST_F(TokenMgrRemoval, APulledKeysTokenLeavesNoChangeEntry) {
    std::uint32_t slotId = 1;
    IToken* token = nullptr;
    ASSERT_EQ(m_manager.GetToken(&slotId, TOKEN_KEY_SLOT_ID, &token), QXR_OK);
    ASSERT_NE(dynamic_cast<CToken*>(token), nullptr);
    ASSERT_EQ(m_manager.ReleaseToken(token), QXR_OK);

    const std::string serial = SerialOf(kPath);
    CPKCSObjectChangeEventShareMemory* changes = CPKCSObjectChangeEventShareMemory::GetInstance();
    changes->SetChangeEvent(serial.c_str(), 1);
    ASSERT_EQ(changes->ClearChangeEvent(serial.c_str()), 1);
    std::string name = kPath;
    m_manager.NotifyDevChangeEvent(name.data(), static_cast<std::uint32_t>(name.size() + 1),
                                   reinterpret_cast<const std::uint8_t*>(serial.data()),
                                   static_cast<std::uint32_t>(serial.size()), slotId, 1);
    EXPECT_FALSE(changes->HasChangeEvent(serial.c_str()));
}

}  // namespace
