/*
 * Tests CTokenMgr::GetToken using keys plugged and slots filled through TokenMgrFixture. A token
 * can be requested by slot ID, by label-serial prefix or by device path. Each token made is
 * recorded in m_made with the serial, interface flags, current-keeping flag, directory ID and
 * initialised flag that the manager passed to the token factory. The failing cases are an unused
 * slot, an unknown key type, null arguments, a key of another customer, a node now holding another
 * key, and a failing factory. A parameterised suite shows how the key's format record decides the
 * token's application, and every successful token is released again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "token/TokenMgrFixture.h"

namespace {

constexpr const char* kPath = "/dev/hidraw3";

class TokenMgrGetTokenTest : public TokenMgrFixture {
protected:
    // *token is preset to a non-null value, so a failing GetToken can be seen to reset it to
    // nullptr.
    QXR Get(const void* key, int keyType, IToken** token) {
        *token = reinterpret_cast<IToken*>(1);
        const QXR status = m_manager.GetToken(key, keyType, token);
        if (status != QXR_OK) {
            EXPECT_EQ(*token, nullptr);
        }
        return status;
    }
    QXR GetSlot(std::uint32_t slotId, IToken** token) {
        return Get(&slotId, TOKEN_KEY_SLOT_ID, token);
    }
};

struct KeyCase {
    const char* name;
    int keyType;
    const char* key;  // null: slot 1
};

// The label-serial key is a prefix of ALPHA(515800000000002A), the text of the key plugged with
// 0x2A.
const KeyCase kKeyCases[] = {
    {"SlotId", TOKEN_KEY_SLOT_ID, nullptr},
    {"LabelAndSerial", TOKEN_KEY_LABEL_AND_SERIAL, "ALPHA(51580000"},
    {"DevicePath", TOKEN_KEY_DEVICE_NAME, kPath},
};

class GetTokenByKey : public TokenMgrGetTokenTest, public testing::WithParamInterface<KeyCase> {};

}  // namespace

TEST_P(GetTokenByKey, OpensTheKeyAndItsClassicApplication) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    const std::uint32_t slotId = 1;
    // Cases without a key string use the address of slot 1.
    const void* key = GetParam().key ? static_cast<const void*>(GetParam().key) : &slotId;
    IToken* token = nullptr;
    ASSERT_EQ(Get(key, GetParam().keyType, &token), QXR_OK);
    ASSERT_EQ(m_made.size(), 1u);
    const MadeToken& made = m_made[0];
    EXPECT_EQ(made.token, token);
    // The test expects a key plugged with 0x2A to report this 16-character serial.
    EXPECT_EQ(made.serial, "515800000000002A");
    EXPECT_EQ(made.interfaceFlags, API_TYPE_PKCS11 | API_TYPE_CSP);
    EXPECT_EQ(made.keepCurrent, 0u);
    EXPECT_EQ(made.dfId, FID_SAFEAPP);
    EXPECT_EQ(made.initialised, 1u);
    EXPECT_NE(made.token->GetIDevice(), nullptr);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
}

// Each instance is named after its case, for example Keys/GetTokenByKey/SlotId.
INSTANTIATE_TEST_SUITE_P(Keys, GetTokenByKey, testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenMgrGetTokenTest, KeysThatNameNoSlotInUseFindNoToken) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    IToken* token = nullptr;
    // 0 is never a slot ID, and slots 2, 8 and 9 hold no key.
    for (std::uint32_t slotId : {0u, 2u, 8u, 9u}) EXPECT_EQ(GetSlot(slotId, &token), QXR_FAILED);
    EXPECT_EQ(Get("BETA(", TOKEN_KEY_LABEL_AND_SERIAL, &token), QXR_FAILED);
    EXPECT_EQ(Get("/dev/hidraw30", TOKEN_KEY_DEVICE_NAME, &token), QXR_FAILED);
    // 4 is none of the three key types, so no token is found.
    EXPECT_EQ(Get(kPath, 4, &token), QXR_FAILED);
    // A null key or a null output pointer is reported as an invalid parameter rather than as not
    // found.
    EXPECT_EQ(m_manager.GetToken(nullptr, TOKEN_KEY_SLOT_ID, &token), QXR_INVALID_PARAM);
    EXPECT_EQ(m_manager.GetToken(kPath, TOKEN_KEY_DEVICE_NAME, nullptr), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_made.empty());
}

TEST_F(TokenMgrGetTokenTest, AKeyOfAnotherCustomerGetsNoToken) {
    // A customer ID that differs from the default in one bit gives QXR_NOT_SUPPORTED.
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha", kDefaultCustomerId ^ 0x0100));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    IToken* token = nullptr;
    EXPECT_EQ(GetSlot(1, &token), QXR_NOT_SUPPORTED);
    EXPECT_TRUE(m_made.empty());
}

// Hidraw nodes are numbered again as keys come and go.
TEST_F(TokenMgrGetTokenTest, ASlotWhoseNodeNowHoldsAnotherKeyGetsNoToken) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    // hidraw3 now holds the key with serial ending 2B, while slot 1 still records the 2A key, so
    // the lookup fails.
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2B, "Alpha"));
    IToken* token = nullptr;
    EXPECT_EQ(GetSlot(1, &token), QXR_FAILED);
    EXPECT_TRUE(m_made.empty());
}

TEST_F(TokenMgrGetTokenTest, AFailedTokenCreationLeavesNoTokenAndNoDevice) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    // SetITokenFactory returns the factory it replaced, which is restored before the second
    // attempt. That attempt succeeds, so the failure left nothing in the way.
    const TokenCreateFunction making =
        SetITokenFactory([](IDevice*, IToken**, const char*, std::uint32_t, std::uint8_t,
                            std::uint32_t, std::uint16_t, std::uint32_t) { return QXR_NO_MEMORY; });
    IToken* token = nullptr;
    EXPECT_EQ(GetSlot(1, &token), QXR_NO_MEMORY);
    SetITokenFactory(making);
    ASSERT_EQ(GetSlot(1, &token), QXR_OK);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
}

namespace {

struct FormatCase {
    const char* name;
    std::optional<KeyFormat> format;
    QXR status;
    std::uint8_t interfaceFlags;
    std::uint32_t keepCurrent;
    std::uint16_t dfId;
    std::uint32_t initialised;
};

// Directory entry 0 is free and entry 1 names SKFAPP; the case expects the token on directory
// 0x4F03 with flags 0x07.
KeyFormat FirstAppFormat() {
    KeyFormat format{FormatRecord(1, 0, 0x07, COMMON_MODEL_FIRSTAPP, 0), {}, {0x4F03}};
    format.directory.entries[0] = FreeApp(0xFF);
    format.directory.entries[1] = NamedApp("SKFAPP");
    return format;
}

// A record marked unformatted, or one without its first application, still gives a token: flags 7,
// directory 0 and not initialised. Without any format record no token is made.
const FormatCase kFormatCases[] = {
    {"FirstApplication", FirstAppFormat(), QXR_OK, 0x07, 1, 0x4F03, 1},
    {"MarkedUnformatted",
     KeyFormat{FormatRecord(0, 0, API_TYPE_PKCS11, COMMON_MODEL_SAFEAPP, 1), {}, {FID_SAFEAPP}},
     QXR_OK, 7, 1, 0, 0},
    {"FirstApplicationMissing",
     KeyFormat{FormatRecord(1, 0, 0x07, COMMON_MODEL_FIRSTAPP, 0), {}, {}}, QXR_OK, 7, 1, 0, 0},
    {"NoFormatRecord", std::nullopt, QXR_FAILED, 0, 0, 0, 0},
};

// gtest prints the case's name instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class GetTokenByFormat : public TokenMgrGetTokenTest,
                         public testing::WithParamInterface<FormatCase> {};

}  // namespace

TEST_P(GetTokenByFormat, TheFormatDecidesTheTokensApplication) {
    const FormatCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Plug(kPath, 0x2A, "Alpha", kDefaultCustomerId, c.format));
    ASSERT_NO_FATAL_FAILURE(FillSlots({kPath}));
    IToken* token = nullptr;
    ASSERT_EQ(GetSlot(1, &token), c.status);
    // A failed call must have made no token.
    if (c.status != QXR_OK) {
        EXPECT_TRUE(m_made.empty());
        return;
    }
    ASSERT_EQ(m_made.size(), 1u);
    EXPECT_EQ(m_made[0].interfaceFlags, c.interfaceFlags);
    EXPECT_EQ(m_made[0].keepCurrent, c.keepCurrent);
    EXPECT_EQ(m_made[0].dfId, c.dfId);
    EXPECT_EQ(m_made[0].initialised, c.initialised);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_OK);
}

INSTANTIATE_TEST_SUITE_P(Formats, GetTokenByFormat, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });
