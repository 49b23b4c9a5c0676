// Card facts as good as the users of the key's node: facts another user may write, or facts
// of the node's former users, spare no command; and an answer of the key that shows another
// DF or login than they told makes every holder forget them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hex.h"
#include "device/CardFacts.h"
#include "pkcs11/KeyBehindTheFacts.h"
#include "support/AccessList.h"
#include "support/ChildProcess.h"
#include "support/FullSharedMemory.h"
#include "support/SanitizerBuild.h"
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

// Facts someone made at the name for other users than the node's (a user squatting the name
// before any process of the key's users made them) are refused alike by every process of the
// node, on its first open and on its reopen after the node's users changed: each works
// without them, asking the key every time, and none is refused the key.
TEST_F(CardFactsUsers, FactsMadeForOtherUsersAreGoneWithoutOnTheFirstOpenAndOnAReopen) {
    const auto squat = [this] {
        std::optional<CNodeUsers> users;
        std::string name;
        if (CSharedHints::PosixName(CardFactsName(m_node), m_node, &users, &name) != QXR_OK)
            return false;
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        const bool made = fd >= 0 && ::fchown(fd, kSeatUser + 1, kSeatUser + 1) == 0 &&
                          ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, sizeof(CardFactsLayout)) == 0;
        if (fd >= 0) ::close(fd);
        return made;
    };
    const auto holdsWithoutFacts = [](CCardFacts& facts) {
        const QXR taken = facts.Take(false);
        Select(facts, kApp);
        facts.LetGo();
        return taken == QXR_OK && facts.Count() == 0;
    };

    ASSERT_TRUE(squat());
    CCardFacts first;
    QXR status = QXR_OK;
    EXPECT_FALSE(first.Open(m_node, &status));
    EXPECT_EQ(status, QXR_ACCESS_DENIED);
    EXPECT_TRUE(holdsWithoutFacts(first));
    CCardFacts::Remove(m_node);

    CCardFacts reopened;
    ASSERT_TRUE(reopened.Open(m_node));
    SelectAndVerify(reopened, kApp);
    if (!GrantUser(m_node, kSeatUser)) GTEST_SKIP() << "no access lists";
    ASSERT_TRUE(squat());
    EXPECT_TRUE(holdsWithoutFacts(reopened));
    EXPECT_TRUE(holdsWithoutFacts(reopened)) << "and so on every hold after";
}

// Facts a user who may write them spoiled, with bytes of no build's layout or cut short, are
// no program's: a process that opens them starts them afresh and holds the key with them.
TEST_F(CardFactsUsers, SpoiledFactsStartAfreshAtTheirOpen) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"bytes of no layout", std::vector<std::uint8_t>(sizeof(CardFactsLayout), 0x5A)},
        {"cut short", std::vector<std::uint8_t>(16, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            CCardFacts maker;
            ASSERT_TRUE(maker.Open(m_node));
            const int fd = OpenFacts(m_node);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::ftruncate(fd, 0), 0);
            EXPECT_EQ(::pwrite(fd, row.bytes.data(), row.bytes.size(), 0),
                      static_cast<ssize_t>(row.bytes.size()));
            ::close(fd);
            CCardFacts opened;
            ASSERT_TRUE(opened.Open(m_node));
            EXPECT_NE(SelectAndVerify(opened, kApp), 0u);
            EXPECT_TRUE(opened.UserLoggedIn());
        }
        CCardFacts::Remove(m_node);
    }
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

namespace {

// What keeps the facts at their name from being had, made in a process whose facts were
// removed; Lift makes them possible to have again.
class CFactsOutOfReach {
public:
    virtual ~CFactsOutOfReach() = default;
    virtual bool Lift() = 0;
};

// The folder of shared memory full, the removed facts' room kept by another program that
// still uses them.
class CNoRoom : public CFactsOutOfReach {
public:
    explicit CNoRoom(const std::string& node)
        : m_filler(FillSharedMemory()), m_removedFacts(OpenFacts(node)) {}
    ~CNoRoom() override {
        for (int fd : {m_filler, m_removedFacts})
            if (fd >= 0) ::close(fd);
    }
    bool Reached() const { return m_filler >= 0 && m_removedFacts >= 0; }
    bool Lift() override { return FreeSharedMemory(m_filler); }

private:
    int m_filler;
    int m_removedFacts;
};

// Facts of another layout at the name, which a program of another build holds.
class CAnotherLayout : public CFactsOutOfReach {
public:
    explicit CAnotherLayout(const std::string& node) : m_pHeld(HoldFactsOfAnotherLayout(node)) {}
    bool Reached() const { return m_pHeld != nullptr; }
    bool Lift() override {
        m_pHeld.reset();
        return true;
    }

private:
    std::unique_ptr<CSharedHints> m_pHeld;
};

// No descriptor left: the process may open none, also where it closed one.
class CNoDescriptorLeft : public CFactsOutOfReach {
public:
    CNoDescriptorLeft() {
        if (::getrlimit(RLIMIT_NOFILE, &m_limit) != 0) return;
        rlimit none = m_limit;
        none.rlim_cur = 0;
        m_bReached = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    bool Reached() const { return m_bReached; }
    bool Lift() override { return ::setrlimit(RLIMIT_NOFILE, &m_limit) == 0; }

private:
    rlimit m_limit{};
    bool m_bReached = false;
};

// The sanitizers check an object's type through a pipe of their own: in a process with no
// descriptor left they take every object for one of another type, and end it.
constexpr bool kSanitizersWorkWithoutDescriptors = !kSanitizerBuild;

struct OutOfReachRow {
    const char* name;
    QXR status;  // what a hold answers while the facts are out of reach
    std::function<std::unique_ptr<CFactsOutOfReach>(const std::string& node)> reach;
};

template <class OutOfReach, class... Made>
std::unique_ptr<CFactsOutOfReach> Reach(Made&&... made) {
    auto outOfReach = std::make_unique<OutOfReach>(std::forward<Made>(made)...);
    if (!outOfReach->Reached()) return nullptr;
    return outOfReach;
}

}  // namespace

// A process whose facts were removed (a user freeing room in the folder of shared memory) and
// that cannot have those at their name, for want of room or of a descriptor, or because a
// program of another build holds them in its layout: every hold fails with the reason, also of
// facts it opens meanwhile, so that none works on the card unseen, until they can be had; the
// hold then works on the facts at the name, knowing nothing of the card, and the processes
// started since see what it did.
TEST_F(CardFactsUsers, FactsOutOfReachFailEveryHoldUntilThoseAtTheNameCanBeHad) {
    constexpr int kHoldsOutOfReach = 3;
    std::vector<OutOfReachRow> rows = {
        {"no room", QXR_NO_MEMORY,
         [](const std::string& node) {
             auto noRoom = Reach<CNoRoom>(node);
             return noRoom && RemoveFacts(node) ? std::move(noRoom) : nullptr;
         }},
        {"another layout", QXR_FAILED,
         [](const std::string& node) {
             return RemoveFacts(node) ? Reach<CAnotherLayout>(node) : nullptr;
         }},
    };
    if (kSanitizersWorkWithoutDescriptors)
        rows.push_back({"no descriptor left", QXR_FAILED, [](const std::string& node) {
                            return RemoveFacts(node) ? Reach<CNoDescriptorLeft>() : nullptr;
                        }});
    for (const OutOfReachRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess process([&] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                !MountSmallSharedMemory())
                return 1;
            CCardFacts before;
            if (!before.Open(m_node)) return 2;
            SelectAndVerify(before, kApp);
            std::unique_ptr<CFactsOutOfReach> outOfReach = row.reach(m_node);
            if (!outOfReach) return 3;
            CCardFacts meanwhile;
            meanwhile.Open(m_node);
            int result = 0;
            for (int hold = 0; hold < kHoldsOutOfReach && result == 0; ++hold)
                for (CCardFacts* facts : {&before, &meanwhile}) {
                    const QXR taken = facts->Take(false);
                    if (taken == QXR_OK) facts->LetGo();
                    if (taken != row.status && result == 0)
                        result = taken == QXR_OK ? (facts == &before ? 4 : 10) : 9;
                }
            if (!outOfReach->Lift() && result == 0) result = 5;
            outOfReach.reset();
            if (result != 0) return result;
            if (meanwhile.Take(false) != QXR_OK) return 11;
            meanwhile.LetGo();
            if (before.Take(false) != QXR_OK) return 6;
            std::uint16_t dfId = 0;
            const bool knewDF = before.CurrentDF(&dfId);
            Select(before, kOtherApp);
            before.LetGo();
            if (knewDF) return 7;
            const int atTheName = OpenFacts(m_node);
            CardFactsLayout facts{};
            const bool seen =
                atTheName >= 0 && ReadFacts(atTheName, &facts) && facts.currentDF == kOtherApp;
            if (atTheName >= 0) ::close(atTheName);
            return seen ? 0 : 8;
        });
        EXPECT_EQ(process.Wait(), 0)
            << "4, 10: a hold went on without facts while they were out of reach (10: of "
               "facts opened meanwhile); 9: another answer";
    }
}
