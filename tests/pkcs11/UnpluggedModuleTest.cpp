// The built module loaded by path with no key plugged in: the general-purpose, slot and
// token functions as a host sees them, one table of calls and answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "pkcs11/ModuleEnvironment.h"
#include "pkcs11/Pkcs11Vendor.h"

namespace {

// Copies exactly size bytes, because PKCS#11 text fields are blank-padded and not NUL-terminated;
// comparing the whole field also checks the trailing spaces.
std::string Field(const unsigned char* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

// Pads text with spaces up to size; text must not be longer than size, or size - text.size() wraps
// around to a huge count.
std::string Padded(const std::string& text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
}

class UnpluggedModule : public testing::Test {
protected:
    // A failed load stops the test with the dynamic loader's own message; every call after this
    // goes through the module's function list, as a host would make it.
    void SetUp() override {
        ASSERT_TRUE(m_module.Loaded()) << dlerror();
        m_pFunctions = m_module.Functions();
        ASSERT_NE(m_pFunctions, nullptr);
    }

    // Members are built in declaration order, so the environment with no HID keys exists before
    // the module is loaded and is torn down only after the module is unloaded.
    ModuleEnvironment m_environment{ModuleEnvironment::HidKeys::None};
    LoadedModule m_module{QXK_P11_MODULE};
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
};

}  // namespace

TEST_F(UnpluggedModule, AnswersTheGeneralSlotAndTokenCalls) {
    CK_FUNCTION_LIST* f = m_pFunctions;
    int reserved = 0;
    // A non-null reserved pointer is refused even before initialisation, so the argument check
    // comes ahead of the state check; the null call then shows the module starts uninitialised.
    ASSERT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);

    CK_INFO info{};
    CK_ULONG count = 0;
    CK_SLOT_ID slots[8] = {};
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    // Room for more than the 29 mechanisms the rows expect.
    CK_MECHANISM_TYPE mechanisms[40] = {};
    CK_MECHANISM_INFO mechanismInfo{};
    CK_SLOT_ID eventSlot = 0;
    CK_UTF8CHAR pin[] = "12345678";
    CK_UTF8CHAR label[32] = {};
    // A row runs call, requires its value, then runs check if one is set; every lambda captures
    // the locals above by reference, so later rows read and reuse what earlier rows wrote, such as
    // count.
    struct Call {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
        std::function<void()> check;
    };
    // Although the second C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED, the module stays
    // usable after the next C_Finalize, and only the later finalisation ends it, as the first and
    // last rows show.
    const std::vector<Call> calls = {
        {"a second initialisation", [&] { return f->C_Initialize(nullptr); },
         CKR_CRYPTOKI_ALREADY_INITIALIZED, nullptr},
        {"its finalisation", [&] { return f->C_Finalize(nullptr); }, CKR_OK, nullptr},
        {"library information", [&] { return f->C_GetInfo(&info); }, CKR_OK,
         [&] {
             EXPECT_EQ(info.cryptokiVersion.major, 2);
             EXPECT_EQ(info.cryptokiVersion.minor, 11);
             EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Tavrimon", 32));
             EXPECT_EQ(info.flags, 0u);
             EXPECT_EQ(Field(info.libraryDescription, 32), Padded("PKCS#11 cryptoki module", 32));
             EXPECT_EQ(info.libraryVersion.major, 1);
             EXPECT_EQ(info.libraryVersion.minor, 0);
         }},
        {"library information into nothing", [&] { return f->C_GetInfo(nullptr); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"a slot count into nothing", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"the count of all slots", [&] { return f->C_GetSlotList(CK_FALSE, nullptr, &count); },
         CKR_OK, [&] { EXPECT_EQ(count, 8u); }},
        {"all slots", [&] { return f->C_GetSlotList(CK_FALSE, slots, &count); }, CKR_OK,
         [&] {
             // Slot IDs run from 1 to 8 in order, so no slot has ID 0.
             for (CK_ULONG i = 0; i < 8; ++i) EXPECT_EQ(slots[i], i + 1);
         }},
        {"the count of slots with a key",
         [&] { return f->C_GetSlotList(CK_TRUE, nullptr, &count); }, CKR_OK,
         [&] { EXPECT_EQ(count, 0u); }},
        {"slot 9", [&] { return f->C_GetSlotInfo(9, &slotInfo); }, CKR_SLOT_ID_INVALID, nullptr},
        {"an empty slot", [&] { return f->C_GetSlotInfo(3, &slotInfo); }, CKR_OK,
         [&] {
             // With no key plugged in, the slot still answers CKR_OK; only its token is absent, as
             // the next row shows.
             EXPECT_EQ(slotInfo.flags, 6u);
             EXPECT_EQ(Field(slotInfo.slotDescription, 64), Padded("QX Smart Card Reader 3", 64));
         }},
        {"the token of an empty slot", [&] { return f->C_GetTokenInfo(3, &tokenInfo); },
         CKR_TOKEN_NOT_PRESENT, nullptr},
        {"the mechanism count", [&] { return f->C_GetMechanismList(1, nullptr, &count); }, CKR_OK,
         [&] { EXPECT_EQ(count, 29u); }},
        {"a mechanism list one short",
         [&] {
             // 28 is passed as the capacity, one short; the module refuses and writes the needed
             // 29 back into count, which the next row then uses as its capacity.
             count = 28;
             return f->C_GetMechanismList(1, mechanisms, &count);
         },
         CKR_BUFFER_TOO_SMALL, [&] { EXPECT_EQ(count, 29u); }},
        {"the mechanism list", [&] { return f->C_GetMechanismList(8, mechanisms, &count); }, CKR_OK,
         [&] {
             // The list asked of slot 8 has the length counted on slot 1, with RSA key-pair
             // generation first and general-length MD5 HMAC last.
             EXPECT_EQ(count, 29u);
             EXPECT_EQ(mechanisms[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
             EXPECT_EQ(mechanisms[28], CKM_MD5_HMAC_GENERAL);
         }},
        {"an unlisted mechanism",
         [&] { return f->C_GetMechanismInfo(1, CKM_SM4_ECB, &mechanismInfo); }, CKR_OK,
         [&] {
             // The row's name treats CKM_SM4_ECB as outside the list, yet it is still described,
             // with a key size of exactly 16 at both ends; the vendor value in the next row is
             // refused instead.
             EXPECT_EQ(mechanismInfo.ulMinKeySize, 16u);
             EXPECT_EQ(mechanismInfo.ulMaxKeySize, 16u);
             EXPECT_EQ(mechanismInfo.flags, 0x301u);
         }},
        {"an unknown mechanism",
         [&] { return f->C_GetMechanismInfo(1, 0x80000401, &mechanismInfo); },
         CKR_MECHANISM_INVALID, nullptr},
        {"a mechanism of slot 9",
         [&] { return f->C_GetMechanismInfo(9, CKM_SHA256, &mechanismInfo); }, CKR_SLOT_ID_INVALID,
         nullptr},
        {"a slot event not waited for",
         [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, nullptr); }, CKR_NO_EVENT,
         nullptr},
        {"a slot event with flags 2", [&] { return f->C_WaitForSlotEvent(2, &eventSlot, nullptr); },
         CKR_ARGUMENTS_BAD, nullptr},
        {"a token initialisation without a PIN length",
         [&] { return f->C_InitToken(1, pin, 0, label); }, CKR_ARGUMENTS_BAD, nullptr},
        {"the finalisation that ends it", [&] { return f->C_Finalize(nullptr); }, CKR_OK, nullptr},
        {"library information afterwards", [&] { return f->C_GetInfo(&info); },
         CKR_CRYPTOKI_NOT_INITIALIZED, nullptr},
    };
    // SCOPED_TRACE tags failures with the row's name; ASSERT_EQ stops at the first wrong answer,
    // so no later row runs on a state it did not expect, and check runs only after the expected
    // return value.
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        ASSERT_EQ(call.call(), call.expected);
        if (call.check) call.check();
    }
}
