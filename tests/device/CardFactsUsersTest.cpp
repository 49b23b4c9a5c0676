// Card facts as good as the users of the key's node: facts another user may write, or facts
// of the node's former users, spare no command; and an answer of the key that shows another
// DF or login than they told makes every holder forget them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "Hex.h"
#include "device/CardFacts.h"
#include "pkcs11/KeyBehindTheFacts.h"
#include "support/AccessList.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

namespace {

constexpr std::uint16_t kApp = 0x4F02;
constexpr std::uint16_t kOtherApp = 0x4F03;
constexpr uid_t kSeatUser = 4242;

class CardFactsUsers : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the node to users";
        ASSERT_EQ(::close(::open(m_node.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    }
    void TearDown() override { CCardFacts::Remove(m_node); }

    // In a hold: the DF selected, as the key answers it.
    static void Select(CCardFacts& facts, std::uint16_t dfId) {
        const std::vector<std::uint8_t> select = {0x00,
                                                  0xA4,
                                                  0x00,
                                                  0x00,
                                                  0x02,
                                                  static_cast<std::uint8_t>(dfId >> 8),
                                                  static_cast<std::uint8_t>(dfId)};
        const std::vector<std::uint8_t> fci = {0x6F, 0x04, 0x83, 0x02, select[5], select[6]};
        facts.NoteSending(select.data(), false, true);
        facts.NoteAnswer(select.data(), static_cast<std::uint32_t>(select.size()), QXR_OK,
                         fci.data(), static_cast<std::uint32_t>(fci.size()), dfId);
    }

    // A hold that selects the DF and verifies the user PIN; the count after it.
    static std::uint64_t SelectAndVerify(CCardFacts& facts, std::uint16_t dfId) {
        const std::vector<std::uint8_t> verify = Hex("80 18 00 01 10");
        facts.Take(false);
        Select(facts, dfId);
        facts.NoteSending(verify.data(), true, true);
        facts.NoteAnswer(verify.data(), static_cast<std::uint32_t>(verify.size()), QXR_OK, nullptr,
                         0, dfId);
        facts.LetGo();
        return facts.Count();
    }

    const char* m_inherited = std::getenv("QXK_NAME_PREFIX");
    ScopedVariable m_prefix{"QXK_NAME_PREFIX", std::string(m_inherited ? m_inherited : "") + "cfu" +
                                                   std::to_string(::getpid()) + "_"};
    TempFolder m_folder;
    std::string m_node = m_folder.Path().string() + "/hidraw";
};

}  // namespace

// A process from before the node's users changed and one from after hold facts under two
// names: the earlier one finds its facts no longer stand, knows nothing of the DF and login
// for its next hold, and from then on shares the later one's facts, whose holders see its
// hold.
TEST_F(CardFactsUsers, FactsOfTheNodesFormerUsersTellNothingAndAreLeftForTheCurrentOnes) {
    CCardFacts before;
    ASSERT_TRUE(before.Open(m_node));
    const std::uint64_t beforeLast = SelectAndVerify(before, kApp);
    ASSERT_TRUE(before.StandsAt(beforeLast));

    if (!GrantUser(m_node, kSeatUser)) GTEST_SKIP() << "no access lists";
    CCardFacts after;
    ASSERT_TRUE(after.Open(m_node));
    const std::uint64_t afterLast = SelectAndVerify(after, kOtherApp);
    EXPECT_FALSE(before.StandsAt(beforeLast)) << "a call that sends nothing takes the key";

    before.Take(false);
    std::uint16_t dfId = 0;
    EXPECT_FALSE(before.CurrentDF(&dfId));
    EXPECT_FALSE(before.UserLoggedIn());
    before.LetGo();
    EXPECT_FALSE(after.StandsAt(afterLast)) << "the later process sees the earlier one's hold";
    EXPECT_EQ(before.Count(), after.Count());
}

// Where a user other than this process's and root may write the facts, another may have
// written back the count this process last saw, or any DF: the count never stands, and the
// DF is told only once the hold heard the key answer it.
TEST_F(CardFactsUsers, FactsOtherUsersMayWriteTellNoCountAndNoDFTheHoldDidNotHear) {
    struct Row {
        const char* name;
        mode_t mode;
        bool seatUser;
        bool stands;
    };
    for (const Row& row :
         {Row{"root alone", 0600, false, true}, Row{"every user", 0666, false, false},
          Row{"a group", 0660, false, false}, Row{"a seat user", 0600, true, false}}) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(::chmod(m_node.c_str(), row.mode), 0);
        ::removexattr(m_node.c_str(), "system.posix_acl_access");
        if (row.seatUser && !GrantUser(m_node, kSeatUser)) GTEST_SKIP() << "no access lists";
        CCardFacts facts;
        ASSERT_TRUE(facts.Open(m_node));
        const std::uint64_t last = SelectAndVerify(facts, kApp);
        std::uint16_t dfId = 0;
        EXPECT_EQ(facts.StandsAt(last), row.stands);
        EXPECT_EQ(facts.CurrentDF(&dfId), row.stands);
        facts.Take(false);
        EXPECT_EQ(facts.StandsAt(last), row.stands) << "in a hold";
        EXPECT_EQ(facts.CurrentDF(&dfId), row.stands) << "in a hold";
        Select(facts, kOtherApp);
        EXPECT_TRUE(facts.CurrentDF(&dfId) && dfId == kOtherApp) << "once the key answered";
        facts.LetGo();
    }
}

// Once the key answered otherwise, no holder takes the DF or the login from the facts.
TEST_F(CardFactsUsers, ForgottenFactsTellNoDFNorLoginToAnyHolder) {
    CCardFacts mine;
    CCardFacts other;
    ASSERT_TRUE(mine.Open(m_node));
    ASSERT_TRUE(other.Open(m_node));
    const std::uint64_t last = SelectAndVerify(mine, kApp);
    mine.Take(false);
    mine.Forget();
    mine.LetGo();
    std::uint16_t dfId = 0;
    for (const CCardFacts* facts : {&mine, &other}) {
        EXPECT_FALSE(facts->StandsAt(last));
        EXPECT_FALSE(facts->CurrentDF(&dfId));
        EXPECT_FALSE(facts->UserLoggedIn());
    }
}

TEST(CardFactsAnswers, ShowAnotherStateOnlyWhereTheCallerReliedOnThem) {
    struct Row {
        const char* command;
        QXR status;
        bool bDF;
        bool bLogin;
        bool shows;
    };
    const Row rows[] = {
        {"80 CA 00 01 80", QXR_SW_SECURITY_NOT_SATISFIED, false, true, true},
        {"80 CA 00 01 80", QXR_SW_SECURITY_NOT_SATISFIED, true, false, true},
        {"80 CA 00 01 80", QXR_SW_SECURITY_NOT_SATISFIED, false, false, false},
        {"80 CA 02 00 02", QXR_SW_FILE_NOT_FOUND, true, false, true},
        {"80 CA 02 00 02", QXR_SW_FILE_NOT_FOUND, false, true, false},
        {"80 CA 02 00 02", QXR_SW_CONDITIONS_NOT_SATISFIED, true, false, true},
        {"04 20 00 00 0C", QXR_SW_RECORD_NOT_FOUND, true, false, true},
        {"80 18 00 01 12", QXR_SW_INCORRECT_DATA, true, false, true},
        {"80 E8 00 00 62", QXR_SW_INCORRECT_DATA, true, true, false},
        {"80 18 00 01 12", 0xC00063C2, true, true, false},
        {"80 CA 00 01 80", QXR_OK, true, true, false},
        {"80 CA 00 01 80", QXR_DEVICE_ERROR, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(
            CCardFacts::ShowsOtherState(Hex(row.command).data(), row.status, row.bDF, row.bLogin),
            row.shows);
    }
}

// A process whose facts were removed from under it (a user freeing room in the folder of
// shared memory) moves at its next hold to the facts the processes started since opened: the
// DF its hold leaves is the one they see, and theirs no longer stands for it.
TEST_F(CardFactsUsers, FactsRemovedFromUnderAProcessAreLeftAtItsNextHoldForThoseAtTheName) {
    CCardFacts before;
    ASSERT_TRUE(before.Open(m_node));
    SelectAndVerify(before, kApp);
    CCardFacts::Remove(m_node);
    CCardFacts after;
    ASSERT_TRUE(after.Open(m_node));
    SelectAndVerify(after, kOtherApp);

    ASSERT_EQ(before.Take(false), QXR_OK);
    std::uint16_t dfId = 0;
    EXPECT_FALSE(before.CurrentDF(&dfId)) << "what it did to the card, they did not see";
    Select(before, kApp);
    before.LetGo();
    ASSERT_TRUE(after.CurrentDF(&dfId));
    EXPECT_EQ(dfId, kApp);
    EXPECT_FALSE(after.UserLoggedIn());
}

// A process whose facts were removed while the folder of shared memory was full (another
// program still using them keeps their room): every hold fails for want of room, so that none
// works on the card unseen, until there is room; the hold then works on the facts at the name,
// knowing nothing of the card, and the processes started since see what it did.
TEST_F(CardFactsUsers, FactsRemovedWithoutRoomFailEveryHoldUntilThoseAtTheNameCanBeMade) {
    constexpr int kHoldsWithoutRoom = 3;
    ChildProcess process([this] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !MountSmallSharedMemory())
            return 1;
        CCardFacts before;
        if (!before.Open(m_node)) return 2;
        SelectAndVerify(before, kApp);
        const int filler = FillSharedMemory();
        const int removedFacts = OpenFacts(m_node);
        int result = filler >= 0 && removedFacts >= 0 && RemoveFacts(m_node) ? 0 : 3;
        for (int hold = 0; hold < kHoldsWithoutRoom && result == 0; ++hold) {
            if (before.Take(false) == QXR_NO_MEMORY) continue;
            before.LetGo();
            result = 4;
        }
        if (filler >= 0 && !FreeSharedMemory(filler) && result == 0) result = 5;
        for (int fd : {filler, removedFacts})
            if (fd >= 0) ::close(fd);
        if (result != 0) return result;
        if (before.Take(false) != QXR_OK) return 6;
        std::uint16_t dfId = 0;
        const bool knewDF = before.CurrentDF(&dfId);
        Select(before, kOtherApp);
        before.LetGo();
        if (knewDF) return 7;
        const int atTheName = OpenFacts(m_node);
        CardFactsLayout facts{};
        const bool seen = atTheName >= 0 && ReadFacts(atTheName, &facts) &&
                          facts.currentDF == kOtherApp;
        if (atTheName >= 0) ::close(atTheName);
        return seen ? 0 : 8;
    });
    EXPECT_EQ(process.Wait(), 0) << "4: a hold went on without facts while there was no room";
}
