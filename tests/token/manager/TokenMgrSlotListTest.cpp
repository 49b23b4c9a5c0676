// The slot list and the device list of the token manager without device monitoring: the
// keys are enumerated again on every call, and the slot table is brought in line with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "token/TokenMgrFixture.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr const char* kPathA = "/dev/hidraw0";
constexpr const char* kPathB = "/dev/hidraw1";
constexpr const char* kPathC = "/dev/hidraw2";
constexpr const char* kPathD = "/dev/hidraw3";
constexpr std::uint32_t kPKCS11 = 1;
constexpr std::uint32_t kCSP = 2;

class TokenMgrSlotListTest : public TokenMgrFixture {
protected:
    std::vector<std::uint32_t> SlotList(std::uint32_t flags = kPKCS11) {
        std::uint32_t slots[kSlotCount] = {};
        std::uint32_t count = kSlotCount;
        const QXR status = m_manager.GetSlotList(flags, 1, slots, &count);
        EXPECT_EQ(status, QXR_OK);
        return status == QXR_OK ? std::vector<std::uint32_t>(slots, slots + count)
                                : std::vector<std::uint32_t>{};
    }

    std::vector<std::string> DevList(int type, std::uint32_t flags = kPKCS11) {
        char entries[kSlotCount][kMaxDevicePath] = {};
        std::uint32_t count = kSlotCount;
        EXPECT_EQ(m_manager.GetDevList(type, flags, 0, entries[0], &count), QXR_OK);
        return std::vector<std::string>(entries, entries + count);
    }

    static KeyFormat Formatted(std::uint8_t interfaces) {
        KeyFormat format = ClassicFormat();
        format.record.interfaces = interfaces;
        return format;
    }
};

}  // namespace

TEST_F(TokenMgrSlotListTest, TheFixedListIsSlotsOneToEightWithoutAnyKey) {
    std::uint32_t slots[kSlotCount] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 0, nullptr, &count), QXR_OK);
    EXPECT_EQ(count, 8u);
    count = 7;
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 0, slots, &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 0, slots, &count), QXR_OK);
    EXPECT_THAT(slots, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 0, slots, nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(m_nEnumerations, 0);

    EXPECT_THAT(SlotList(), testing::IsEmpty());
    count = 0;
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 1, slots, &count), QXR_OK);
}

// A key keeps its slot while plugged in; a slot freed goes to the next key plugged in.
TEST_F(TokenMgrSlotListTest, APulledKeysSlotGoesToTheNextKey) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    EXPECT_THAT(SlotList(), ElementsAre(1, 2));
    EXPECT_THAT(DevList(3), ElementsAre(kPathA, kPathB));

    Unplug(kPathA);
    EXPECT_THAT(SlotList(), ElementsAre(2));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Gamma"));
    EXPECT_THAT(SlotList(), ElementsAre(1, 2));
    EXPECT_THAT(DevList(3), ElementsAre(kPathC, kPathB));
    EXPECT_THAT(DevList(2), ElementsAre("GAMMA(515800000000000C)", "BETA(515800000000000B)"));
}

// A key pulled and another plugged in between two calls: the first frees the old key's
// slot, the second gives the new key one.
TEST_F(TokenMgrSlotListTest, AReplacedKeyAppearsOneCallLater) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    EXPECT_THAT(SlotList(), ElementsAre(1));
    Unplug(kPathA);
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    EXPECT_THAT(SlotList(), testing::IsEmpty());
    EXPECT_THAT(SlotList(), ElementsAre(1));
    EXPECT_THAT(DevList(3), ElementsAre(kPathB));
}

// Keys of another customer, keys not formatted and keys formatted for the other interface
// only get no slot.
TEST_F(TokenMgrSlotListTest, OnlyKeysFormattedForTheAskedInterfaceGetSlots) {
    ASSERT_NO_FATAL_FAILURE(
        Plug(kPathA, 0x0A, "Both", kDefaultCustomerId, Formatted(API_TYPE_PKCS11 | API_TYPE_CSP)));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Skf", kDefaultCustomerId, Formatted(0x04)));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Blank", kDefaultCustomerId, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathD, 0x0D, "Csp", kDefaultCustomerId, Formatted(API_TYPE_CSP)));
    ASSERT_NO_FATAL_FAILURE(Plug("/dev/hidraw4", 0x0E, "Other", 0x1234));
    EXPECT_THAT(SlotList(kPKCS11), ElementsAre(1));
    EXPECT_THAT(DevList(3, kPKCS11), ElementsAre(kPathA));
    EXPECT_THAT(SlotList(kCSP), ElementsAre(1, 2));
    EXPECT_THAT(DevList(3, kCSP), ElementsAre(kPathA, kPathD));
}

TEST_F(TokenMgrSlotListTest, TheDeviceListAsksForRoomAndReadsTheSlotTable) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    char entries[kSlotCount][kMaxDevicePath] = {};
    std::uint32_t count = 0;
    EXPECT_EQ(m_manager.GetDevList(3, kPKCS11, 0, entries[0], &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    count = 0;
    EXPECT_EQ(m_manager.GetDevList(2, kPKCS11, 0, nullptr, &count), QXR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(m_manager.GetDevList(5, kPKCS11, 0, entries[0], &count), QXR_INVALID_PARAM);
    EXPECT_EQ(m_manager.GetDevList(3, kPKCS11, 0, entries[0], nullptr), QXR_INVALID_PARAM);

    // A failed enumeration fails the slot list and leaves an empty device list.
    m_bEnumerationFails = true;
    count = kSlotCount;
    std::uint32_t slots[kSlotCount];
    EXPECT_EQ(m_manager.GetSlotList(kPKCS11, 1, slots, &count), QXR_FAILED);
    count = 5;
    EXPECT_EQ(m_manager.GetDevList(3, kPKCS11, 0, nullptr, &count), QXR_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(TokenMgrSlotListTest, TheFirstSlotStatusBuildsTheSlotListOnce) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    int status = 0;
    EXPECT_EQ(m_manager.GetSlotStatus(1, &status), QXR_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(m_nEnumerations, 1);
    EXPECT_EQ(m_manager.GetSlotStatus(2, &status), QXR_OK);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(m_nEnumerations, 1);
}

// Another process, with its own view of the table, finds every key under the same slot
// id, although it enumerates them in another order.
TEST_F(TokenMgrSlotListTest, TwoProcessesAgreeOnTheSlotIds) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_THAT(SlotList(), ElementsAre(1, 2));
    const std::vector<std::string> names = DevList(3);

    ChildProcess child([this, names] {
        CSlotInfoShareMemory::DestroyInstance();
        if (CSlotInfoShareMemory::GetInstance()->Init() != 1) return 1;
        CMonitorDev backwards({[](std::vector<std::string>* paths) {
                                   *paths = {kPathB, kPathA};
                                   return QXR_OK;
                               },
                               &m_time, &m_changeMonitor});
        SetMonitorDevOverride(&backwards);
        CHandleCounter handles;
        CTokenMgr other(handles);
        std::uint32_t slots[kSlotCount];
        std::uint32_t count = kSlotCount;
        if (other.GetSlotList(kPKCS11, 1, slots, &count) != QXR_OK) return 2;
        if (std::vector<std::uint32_t>(slots, slots + count) != std::vector<std::uint32_t>{1, 2})
            return 3;
        char entries[kSlotCount][kMaxDevicePath] = {};
        count = kSlotCount;
        if (other.GetDevList(3, kPKCS11, 0, entries[0], &count) != QXR_OK) return 4;
        if (std::vector<std::string>(entries, entries + count) != names) return 5;
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_THAT(DevList(3), ElementsAreArray(names));
}

// A slot that left the table takes its tokens out of the manager's tables. The caller
// still holds its own reference and gives it back.
TEST_F(TokenMgrSlotListTest, ATokenOfAVanishedSlotIsLetGoOnce) {
    ASSERT_NO_FATAL_FAILURE(Plug(kPathA, 0x0A, "Alpha"));
    ASSERT_NO_FATAL_FAILURE(Plug(kPathB, 0x0B, "Beta"));
    ASSERT_THAT(SlotList(), ElementsAre(1, 2));
    IToken* handedOut = nullptr;
    const std::uint32_t slotA = 1;
    ASSERT_EQ(m_manager.GetToken(&slotA, TOKEN_KEY_SLOT_ID, &handedOut), QXR_OK);
    auto* token = static_cast<MockToken*>(handedOut);
    ASSERT_EQ(token->References(), 2);

    Unplug(kPathA);
    EXPECT_THAT(SlotList(), ElementsAre(2));
    EXPECT_EQ(m_manager.IsTokenInUse(token), QXR_INVALID_HANDLE);
    EXPECT_EQ(token->References(), 1);
    EXPECT_EQ(m_manager.ReleaseToken(token), QXR_INVALID_HANDLE);
    EXPECT_EQ(token->References(), 0);

    // A key given the slot later gets a token of its own.
    ASSERT_NO_FATAL_FAILURE(Plug(kPathC, 0x0C, "Gamma"));
    ASSERT_THAT(SlotList(), ElementsAre(1, 2));
    ASSERT_EQ(m_manager.GetToken(&slotA, TOKEN_KEY_SLOT_ID, &handedOut), QXR_OK);
    EXPECT_NE(handedOut, token);
    EXPECT_EQ(m_made.back().serial, SerialOf(kPathC));
    EXPECT_EQ(m_manager.ReleaseToken(handedOut), QXR_OK);
}
