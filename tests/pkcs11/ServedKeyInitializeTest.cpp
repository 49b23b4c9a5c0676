// C_Initialize on a key served as /dev/hidraw0: a key the process, or another process of its
// user, knows is listed again without a command, and a key served anew at the node is asked
// who it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "device/CardFacts.h"
#include "pkcs11/FormattedKeys.h"

namespace {

class ServedKeyInitialize : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, "First");
        LoadAndInitialize();
    }

    std::vector<CK_SLOT_ID> SlotsWithTokens() {
        std::vector<CK_SLOT_ID> slots(8);
        CK_ULONG count = slots.size();
        EXPECT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
        slots.resize(count);
        return slots;
    }

    // The label and serial number of the token in the only slot with one.
    std::pair<std::string, std::string> OnlyToken() {
        const std::vector<CK_SLOT_ID> slots = SlotsWithTokens();
        EXPECT_EQ(slots.size(), 1u);
        CK_TOKEN_INFO info{};
        if (slots.empty()) return {};
        const CK_RV rv = m_pFunctions->C_GetTokenInfo(slots[0], &info);
        EXPECT_EQ(rv, CKR_OK);
        if (rv != CKR_OK) return {};
        const auto text = [](const CK_UTF8CHAR* field, std::size_t size) {
            std::string value(reinterpret_cast<const char*>(field), size);
            return value.erase(value.find_last_not_of(' ') + 1);
        };
        return {text(info.label, sizeof info.label),
                text(info.serialNumber, sizeof info.serialNumber)};
    }

    CK_RV Reinitialize() {
        const CK_RV rv = m_pFunctions->C_Finalize(nullptr);
        return rv == CKR_OK ? m_pFunctions->C_Initialize(nullptr) : rv;
    }
};

TEST_F(ServedKeyInitialize, AnotherInitializeOfAKnownKeySendsItNoCommand) {
    ASSERT_EQ(OnlyToken().first, "First");
    const std::size_t sent = Commands(0).size();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Reinitialize(), CKR_OK);
        EXPECT_EQ(SlotsWithTokens().size(), 1u) << round;
    }
    EXPECT_EQ(Commands(0).size(), sent);
    EXPECT_EQ(OnlyToken().first, "First");
}

// This process has let go of the module after it used the key, and no process watches the keys
// any longer: what its user's records keep of the key's node holds for a fresh pkcs11-tool,
// whose C_Initialize sends the key nothing, also where the card facts know nothing of it.
TEST_F(ServedKeyInitialize, AFreshProcessInitializesBesideAKnownKeyWithoutACommand) {
    ASSERT_EQ(OnlyToken().first, "First");
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    CCardFacts::Remove("/dev/hidraw0");
    const std::size_t sent = Commands(0).size();
    const Output shown =
        Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --show-info");
    ASSERT_EQ(shown.status, 0) << shown.text;
    EXPECT_EQ(Commands(0).size(), sent);
}

// Between two C_Initialize the key is pulled out and another one plugged in at the node: what
// the process kept of the node before is not taken for the new key.
TEST_F(ServedKeyInitialize, AKeyServedAnewAtTheNodeIsAskedWhoItIs) {
    ASSERT_EQ(OnlyToken().first, "First");
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    m_keys[0].Stop();
    std::filesystem::remove(Path("key0.state"));
    ServeKey(0, "Second");
    const std::size_t sent = Commands(0).size();

    ASSERT_EQ(m_pFunctions->C_Initialize(nullptr), CKR_OK);
    const std::vector<std::string> commands = Commands(0);
    EXPECT_NE(std::find(commands.begin() + static_cast<std::ptrdiff_t>(sent), commands.end(),
                        "80 32 00 00 31"),
              commands.end());
}

}  // namespace
