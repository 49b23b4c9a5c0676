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

// The counters of two device objects on one path are one count: each sees the other's
// exchange, and its own last one while nobody else has sent.
TEST(CardFacts, StandsWhereTheLastExchangeLeftItUntilAnotherObjectSends) {
    const char* inherited = std::getenv("QXK_NAME_PREFIX");
    ScopedVariable prefix("QXK_NAME_PREFIX", std::string(inherited ? inherited : "") + "exc" +
                                                 std::to_string(::getpid()) + "_");
    const std::string path = "/dev/hidraw7";
    {
        CCardFacts unopened;
        EXPECT_EQ(unopened.Advance(), 0u);
        EXPECT_FALSE(unopened.StandsAt(0));

        CCardFacts mine;
        CCardFacts other;
        ASSERT_TRUE(mine.Open(path));
        ASSERT_TRUE(other.Open(path));
        CCardFacts elsewhere;
        ASSERT_TRUE(elsewhere.Open("/dev/hidraw6"));

        const std::uint64_t last = mine.Advance();
        EXPECT_NE(last, 0u);
        EXPECT_TRUE(mine.StandsAt(last));
        EXPECT_TRUE(other.StandsAt(last));
        elsewhere.Advance();
        EXPECT_TRUE(mine.StandsAt(last));
        const std::uint64_t others = other.Advance();
        EXPECT_FALSE(mine.StandsAt(last));
        EXPECT_TRUE(mine.StandsAt(others));
        EXPECT_FALSE(mine.StandsAt(0));
    }
    CCardFacts::Remove(path);
    CCardFacts::Remove("/dev/hidraw6");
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
        EXPECT_EQ(counter.Advance(), 0u);
    }
    CCardFacts::Remove(path);
}
