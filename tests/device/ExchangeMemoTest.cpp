// What a device object remembers of its key between its own commands, and the count of
// exchanges that tells it whether another has talked to the key meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Hex.h"
#include "device/CardFacts.h"
#include "device/ExchangeMemo.h"
#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "support/ScopedVariable.h"

namespace {

constexpr std::uint16_t kApp = 0x4F02;
const std::vector<std::uint8_t> kAppFci = Hex("6F 04 83 02 4F 02");
const std::vector<std::uint8_t> kKeyFile = Hex("6E 80 01 02 03");

void Note(CExchangeMemo& memo, const std::string& command, QXR status = QXR_OK,
          const std::vector<std::uint8_t>& reply = {}) {
    const std::vector<std::uint8_t> apdu = Hex(command);
    memo.Note(apdu.data(), static_cast<std::uint32_t>(apdu.size()), status,
              reply.empty() ? nullptr : reply.data(), static_cast<std::uint32_t>(reply.size()));
}

// A memo that knows the application as current, the label and one public key file.
void Fill(CExchangeMemo& memo) {
    Note(memo, "00 A4 00 00 02 4F 02", QXR_OK, kAppFci);
    memo.KeepLabel("Key");
    memo.KeepPublicKeyFile(0x2F31, kKeyFile.data(), static_cast<std::uint32_t>(kKeyFile.size()));
}

struct Kept {
    bool currentDF;
    bool label;
    bool keyFile;
};

Kept WhatIsKept(const CExchangeMemo& memo) {
    std::uint16_t dfId = 0;
    std::string label;
    std::vector<std::uint8_t> file;
    const bool currentDF = memo.CurrentDF(&dfId);
    if (currentDF) {
        EXPECT_EQ(dfId, kApp);
    }
    return {currentDF, memo.Label(&label), memo.PublicKeyFile(0x2F31, &file)};
}

}  // namespace

TEST(ExchangeMemo, EachCommandKeepsOnlyWhatItCannotChange) {
    struct Case {
        const char* command;
        QXR status;
        Kept kept;
    } const cases[] = {
        {"00 B0 00 00 F0", QXR_OK, {true, true, true}},        // read binary
        {"04 B0 00 00 F0", QXR_OK, {true, true, true}},        // secure read
        {"80 32 00 03 22", QXR_OK, {true, true, true}},        // label and other records
        {"80 26 01 00 00", QXR_OK, {true, true, true}},        // free room
        {"00 20 00 00 00", QXR_OK, {true, true, true}},        // PIN tries
        {"80 CA 02 00 02", QXR_OK, {true, true, true}},        // private-key operation
        {"80 C2 00 00 00", QXR_OK, {true, true, true}},        // security state reset
        {"00 A4 00 00 02 2F 31", QXR_OK, {true, true, true}},  // an EF of the DF
        {"00 D6 00 00 10", QXR_OK, {true, true, false}},       // a file written
        {"04 D6 00 00 10", QXR_OK, {true, true, false}},       // the same in secure form
        {"00 A4 00 00 02 3F 00", QXR_SW_FILE_NOT_FOUND, {false, true, false}},  // failed
        {"00 A4 04 00 05 A0 00 00 00 01", QXR_OK, {false, true, false}},        // by name
        {"80 30 00 03 05", QXR_OK, {false, false, false}},                      // label written
        {"80 E0 02 00 0B", QXR_OK, {true, true, false}},                        // an EF created
        {"80 CE 01 00 04", QXR_OK, {true, true, false}},          // a key pair generated
        {"80 E0 00 00 10", QXR_OK, {false, false, false}},        // MF created
        {"80 E0 01 00 0E", QXR_OK, {false, false, false}},        // DF created
        {"80 EE 00 02 02 2F 31", QXR_OK, {true, false, false}},   // a file beside the DF
        {"80 EE 00 00 00", QXR_OK, {true, false, false}},         // the DF's files erased
        {"80 EE 00 02 02 4F 02", QXR_OK, {false, false, false}},  // the DF itself deleted
        {"00 00 00 00 00", QXR_OK, {false, false, false}},        // answer to reset
        {"80 99 00 00 00", QXR_OK, {false, false, false}},        // a command it does not know
        {"00 CB 00 00 20", QXR_OK, {true, true, true}},           // SM2 signature with a key file
        {"80 A0 01 00 11", QXR_OK, {true, true, true}},           // a session key imported
        {"80 C6 00 00 80", QXR_OK, {true, true, true}},           // RSA with a loaded key
        {"80 D4 00 00 15", QXR_OK, {true, true, false}},          // a key record written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CExchangeMemo memo;
        Fill(memo);
        Note(memo, c.command, c.status);
        const Kept kept = WhatIsKept(memo);
        EXPECT_EQ(kept.currentDF, c.kept.currentDF);
        EXPECT_EQ(kept.label, c.kept.label);
        EXPECT_EQ(kept.keyFile, c.kept.keyFile);
    }
}

// Only the commands that write files move the key's file-change count: every instruction the
// device sends, by its class.
TEST(ExchangeMemo, OnlyCommandsThatWriteFilesChangeFiles) {
    struct Case {
        const char* command;
        bool keepsFiles;
    } const cases[] = {
        // Reads, selections and information.
        {"00 A4 00 00 02 3F 00", true},
        {"00 B0 00 00 F0", true},
        {"04 B0 00 00 F0", true},
        {"00 C0 00 00 20", true},
        {"80 32 00 03 22", true},
        {"80 B4 00 00 10", true},
        {"80 34 00 00 00", true},
        {"80 26 01 00 00", true},
        {"80 A6 00 00 02", true},
        // Challenges, PINs checked and the security state.
        {"00 84 00 00 08", true},
        {"00 20 00 00 00", true},
        {"04 20 00 00 10", true},
        {"80 18 00 01 10", true},
        {"80 C2 00 00 00", true},
        {"00 82 00 00 10", true},
        {"80 82 00 00 10", true},
        // Operations with keys, ciphers and hashes.
        {"80 CA 02 00 80", true},
        {"00 CB 00 00 20", true},
        {"80 C6 00 00 80", true},
        {"8C C6 00 00 80", true},
        {"80 E6 00 00 40", true},
        {"80 EA 00 00 40", true},
        {"80 E8 00 00 40", true},
        {"00 C7 00 00 40", true},
        {"00 C8 00 00 40", true},
        {"00 C9 00 00 40", true},
        {"80 A2 00 00 10", true},
        {"80 BC 00 00 10", true},
        {"80 C0 00 00 20", true},
        {"80 A0 01 00 11", true},
        // Files, key records, PINs, the label and the file system written.
        {"00 D6 00 00 10", false},
        {"04 D6 00 00 10", false},
        {"80 E0 02 00 0B", false},
        {"80 E0 01 00 0E", false},
        {"80 EE 00 02 02 2F 31", false},
        {"80 CE 01 00 04", false},
        {"80 D4 00 00 15", false},
        {"84 12 01 02 20", false},
        {"84 5E 00 00 10", false},
        {"84 16 00 01 20", false},
        {"84 24 00 00 10", false},
        {"84 1A 00 01 20", false},
        {"80 30 00 00 08", false},
        {"80 0E 00 00 00", false},
        {"80 99 00 00 00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(CExchangeMemo::KeepsFiles(Hex(c.command).data()), c.keepsFiles);
    }
}

TEST(ExchangeMemo, TheCurrentDFComesFromTheCardsAnswersOnly) {
    CExchangeMemo memo;
    std::uint16_t dfId = 0;
    EXPECT_FALSE(memo.CurrentDF(&dfId));
    // A public key file is kept only with the DF it lies in.
    memo.KeepPublicKeyFile(0x2F31, kKeyFile.data(), static_cast<std::uint32_t>(kKeyFile.size()));
    std::vector<std::uint8_t> file;
    EXPECT_FALSE(memo.PublicKeyFile(0x2F31, &file));

    Note(memo, "80 A6 00 00 02", QXR_OK, Hex("4F 02"));
    ASSERT_TRUE(memo.CurrentDF(&dfId));
    EXPECT_EQ(dfId, kApp);
    memo.KeepPublicKeyFile(0x2F31, kKeyFile.data(), static_cast<std::uint32_t>(kKeyFile.size()));

    // The MF selected: another DF, whose files are not the application's.
    Note(memo, "00 A4 00 00 02 3F 00", QXR_OK, Hex("6F 04 83 02 3F 00"));
    ASSERT_TRUE(memo.CurrentDF(&dfId));
    EXPECT_EQ(dfId, 0x3F00);
    EXPECT_FALSE(memo.PublicKeyFile(0x2F31, &file));
    Note(memo, "00 A4 00 00 02 4F 02", QXR_OK, kAppFci);
    ASSERT_TRUE(memo.PublicKeyFile(0x2F31, &file));
    EXPECT_EQ(file, kKeyFile);

    memo.Forget();
    EXPECT_FALSE(memo.CurrentDF(&dfId));
    EXPECT_FALSE(memo.PublicKeyFile(0x2F31, &file));
}

// A hold of the key that sends command, as a device object holds it; the count after it.
std::uint64_t HoldSending(CCardFacts& facts, const std::string& command, bool keepsCurrentDF,
                          bool keepsFiles) {
    const std::vector<std::uint8_t> apdu = Hex(command);
    facts.Take(false);
    facts.NoteSending(apdu.data(), keepsCurrentDF, keepsFiles);
    facts.LetGo();
    return facts.Count();
}

// The counters of two device objects on one path are one count: each sees the other's hold
// that may have changed the card, and its own last one while nobody else has changed it; a
// hold that only signs or reads leaves the count and the facts as they were.
TEST(CardFacts, StandsWhereTheLastExchangeLeftItUntilAnotherObjectSends) {
    const char* inherited = std::getenv("QXK_NAME_PREFIX");
    ScopedVariable prefix("QXK_NAME_PREFIX", std::string(inherited ? inherited : "") + "exc" +
                                                 std::to_string(::getpid()) + "_");
    const std::string path = "/dev/hidraw7";
    const std::string select = "00 A4 00 00 02 3F 00";
    {
        CCardFacts unopened;
        EXPECT_EQ(HoldSending(unopened, select, false, true), 0u);
        EXPECT_FALSE(unopened.StandsAt(0));

        CCardFacts mine;
        CCardFacts other;
        ASSERT_TRUE(mine.Open(path));
        ASSERT_TRUE(other.Open(path));
        CCardFacts elsewhere;
        ASSERT_TRUE(elsewhere.Open("/dev/hidraw6"));

        const std::uint64_t last = HoldSending(mine, select, false, true);
        EXPECT_NE(last, 0u);
        EXPECT_TRUE(mine.StandsAt(last));
        EXPECT_TRUE(other.StandsAt(last));
        HoldSending(elsewhere, select, false, true);
        EXPECT_TRUE(mine.StandsAt(last));
        EXPECT_EQ(HoldSending(other, "80 CA 02 00 80", true, true), last) << "a signature";
        EXPECT_EQ(HoldSending(other, "00 B0 00 00 F0", true, true), last) << "a read";
        EXPECT_TRUE(mine.StandsAt(last));
        const std::uint64_t others = HoldSending(other, "00 D6 00 00 10", true, false);
        EXPECT_FALSE(mine.StandsAt(last));
        EXPECT_TRUE(mine.StandsAt(others));
        EXPECT_FALSE(mine.StandsAt(0));
    }
    CCardFacts::Remove(path);
    CCardFacts::Remove("/dev/hidraw6");
}

// How another process's hold of the key ended.
enum class HoldEnd { KilledAtWork, DoneWithTheKey, LivesOn };

// Another process, forked from this one once this one's hold left its mark in the facts,
// holds them and sends a challenge, which moves nothing: killed in the middle of it, it
// leaves the next holder forgetting the current DF and the login, which the card may no
// longer hold; having let go, it leaves them standing as long as it lives, or once it said
// it was done with the key.
TEST(CardFacts, OnlyAHolderThatMayHaveEndedAtWorkLeavesNoCurrentDFNorLogin) {
    ScopedVariable prefix("QXK_NAME_PREFIX", "exk" + std::to_string(::getpid()) + "_");
    const std::string path = "/dev/hidraw7";
    const std::vector<std::uint8_t> select = Hex("00 A4 00 00 02 4F 02");
    const std::vector<std::uint8_t> verify = Hex("80 18 00 01 10");
    const std::vector<std::uint8_t> challenge = Hex("00 84 00 00 08");
    const struct {
        const char* name;
        HoldEnd end;
        bool bStands;
    } cases[] = {
        {"killed at work", HoldEnd::KilledAtWork, false},
        {"done with the key", HoldEnd::DoneWithTheKey, true},
        {"living on", HoldEnd::LivesOn, true},
    };
    for (const auto& row : cases) {
        {
            CCardFacts mine;
            ASSERT_TRUE(mine.Open(path)) << row.name;
            mine.Take(false);
            mine.NoteSending(select.data(), false, true);
            mine.NoteAnswer(select.data(), static_cast<std::uint32_t>(select.size()), QXR_OK,
                            kAppFci.data(), static_cast<std::uint32_t>(kAppFci.size()), kApp);
            mine.NoteSending(verify.data(), true, true);
            mine.NoteAnswer(verify.data(), static_cast<std::uint32_t>(verify.size()), QXR_OK,
                            nullptr, 0, kApp);
            mine.LetGo();

            SignalPipe letGo;
            ChildProcess other([&] {
                CCardFacts facts;
                if (!facts.Open(path)) return 1;
                facts.Take(false);
                facts.NoteSending(challenge.data(), true, true);
                if (row.end == HoldEnd::KilledAtWork) ::raise(SIGKILL);
                facts.LetGo();
                if (row.end == HoldEnd::DoneWithTheKey) {
                    facts.Take(false);
                    facts.LeaveUnmarked();
                    facts.LetGo();
                    return 0;
                }
                letGo.Signal();
                ::pause();
                return 0;
            });
            if (row.end == HoldEnd::LivesOn)
                ASSERT_TRUE(letGo.WaitForSignal()) << row.name;
            else
                ASSERT_EQ(other.Wait(), row.end == HoldEnd::KilledAtWork ? 128 + SIGKILL : 0)
                    << row.name;

            mine.Take(false);
            std::uint16_t dfId = 0;
            EXPECT_EQ(mine.CurrentDF(&dfId), row.bStands) << row.name;
            EXPECT_EQ(mine.UserLoggedIn(), row.bStands) << row.name;
            mine.LetGo();
        }
        CCardFacts::Remove(path);
    }
}

// Memory left by a build of another layout is not taken for a count.
TEST(CardFacts, AnotherLayoutLeavesTheCounterOutOfUse) {
    const char* inherited = std::getenv("QXK_NAME_PREFIX");
    ScopedVariable prefix("QXK_NAME_PREFIX", std::string(inherited ? inherited : "") + "exl" +
                                                 std::to_string(::getpid()) + "_");
    const std::string path = "/dev/hidraw5";
    {
        // Held by a process of that build, so that it is not started afresh.
        auto otherBuild = [](void* view) {
            auto* layout = static_cast<std::uint32_t*>(view);
            layout[0] = kCardFactsLayoutVersion + 1;
            layout[1] = sizeof(CardFactsLayout);
        };
        std::unique_ptr<CNamedSharedMemory> foreign;
        ASSERT_EQ(CNamedSharedMemory::OpenAttached(CardFactsName(path), sizeof(CardFactsLayout),
                                                   otherBuild, &foreign),
                  QXR_OK);
        CCardFacts counter;
        EXPECT_FALSE(counter.Open(path));
        EXPECT_EQ(HoldSending(counter, "00 A4 00 00 02 3F 00", false, true), 0u);
    }
    CCardFacts::Remove(path);
}
