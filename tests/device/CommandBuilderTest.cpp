/*
 * Checks the exact bytes that the builder for each card operating system generation writes into a
 * caller's buffer, and how each generation reads file-information and free-room replies.
 * GetCommandBuilderForCOS picks the builder from the version number. Each table case calls one
 * builder method through a Build function, compares the bytes and the reported time mode, then
 * repeats the call with one byte less room. Other tests cover which versions map to which builder,
 * what create-file refuses, and the reply widths and lengths each generation accepts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Hex.h"
#include "device/CommandBuilder.h"

namespace {

// The first value lies in the 0x0100 to 0x01FF range that GenerationFollowsTheCOSVersion maps to
// the first builder; the second lies above it and selects the other builder.
constexpr std::uint16_t kFirstGeneration = 0x0150;
constexpr std::uint16_t kSecondGeneration = 0x0301;

using Build = std::function<QXR(ICommandBuilder*, std::uint8_t*, std::uint32_t*, std::uint32_t*)>;

// Fills the class, the size and the six byte fields in order, so a case can name only the first
// two access bytes and leave the rest zero.
FileCreateParams Params(std::int32_t fileClass, std::uint32_t size, std::uint8_t a, std::uint8_t b,
                        std::uint8_t c = 0, std::uint8_t d = 0, std::uint8_t f = 0,
                        std::uint8_t g = 0) {
    FileCreateParams params;
    params.fileClass = fileClass;
    params.size = size;
    params.accessByte1 = a;
    params.accessByte2 = b;
    params.byte3 = c;
    params.byte4 = d;
    params.byte6 = f;
    params.byte7 = g;
    return params;
}

// Only this kind of Build passes timeMode on to the builder, so only create-file cases expect a
// non-zero mode.
Build CreateFile(std::uint16_t fileId, FileCreateParams params) {
    return [=](ICommandBuilder* builder, std::uint8_t* buffer, std::uint32_t* length,
               std::uint32_t* timeMode) {
        return builder->QXCreateFile(buffer, length, timeMode, fileId, params);
    };
}

// The expected string holds the whole command as hex. It is empty where a generation sends
// nothing.
struct BuilderCase {
    std::string name;
    std::uint16_t cosVersion;
    Build build;
    std::string expected;
    std::uint32_t timeMode = 0;  // only create-file commands report one
};

std::vector<BuilderCase> Cases() {
    // Shared tail of both CreateMF commands, joined into the hex strings by concatenation.
    const std::string mfName = "31 50 41 59 2E 53 59 53 2E 44 44 46 30 31";
    auto mf = [](std::uint8_t a, std::uint8_t b, std::uint8_t c) -> Build {
        return [=](ICommandBuilder* builder, std::uint8_t* buffer, std::uint32_t* length,
                   std::uint32_t*) { return builder->CreateMF(buffer, length, a, b, c); };
    };
    // The time-mode pointer is ignored here and in the other two adapters, so these cases keep
    // timeMode at 0.
    auto simple = [](QXR (ICommandBuilder::*op)(std::uint8_t*, std::uint32_t*)) -> Build {
        return [=](ICommandBuilder* builder, std::uint8_t* buffer, std::uint32_t* length,
                   std::uint32_t*) { return (builder->*op)(buffer, length); };
    };
    auto withId = [](QXR (ICommandBuilder::*op)(std::uint8_t*, std::uint32_t*, std::uint16_t),
                     std::uint16_t id) -> Build {
        return [=](ICommandBuilder* builder, std::uint8_t* buffer, std::uint32_t* length,
                   std::uint32_t*) { return (builder->*op)(buffer, length, id); };
    };
    // Shared by both generations' private-key cases; 33 shows up as 21 and size 1024 as 04 00.
    const auto privateKey = Params(FILE_CLASS_PRIVATE_KEY, 1024, 0xEF, 0xF2, 33, 0xF0, 0xF2, 0xF2);
    // The fifth byte of each command matches the count of bytes after it: the first-generation MF
    // command carries 24 (0x18), the second 22 (0x16). Sizes and ids are big-endian, so 768
    // becomes 03 00 and id 0x000A becomes 00 0A. An id of 0 gives a delete with no data bytes, and
    // the first generation has no total-room command.
    return {
        {"V1CreateMF", kFirstGeneration, mf(0x01, 0xF1, 0xF1),
         "80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00" + mfName + "00"},
        {"V2CreateMF", kSecondGeneration, mf(0x01, 0xF1, 0xF1),
         "80 E0 00 00 16 3F 00 F1 F1 01 00 00 00" + mfName},
        {"V1CreateDF", kFirstGeneration,
         CreateFile(0x4F02, Params(FILE_CLASS_DF, 0x1000, 0xF0, 0xF0)),
         "80 E0 01 00 0E 4F 02 10 00 F0 F0 00 01 FF 4D 56 54 4F 52", kTimeModeCreateDF},
        {"V2CreateDF", kSecondGeneration,
         CreateFile(0x4F02, Params(FILE_CLASS_DF, 0x1000, 0xF0, 0xF0)),
         "80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 4D 56 54 4F 52", kTimeModeCreateDF},
        {"V1CreateMFAsFile", kFirstGeneration,
         CreateFile(0x3F00, Params(FILE_CLASS_MF, 0x2000, 0x01, 0xF1, 0xF1)),
         "80 E0 00 00 17 3F 00 20 00 01 F1 F1 FF FF" + mfName, kTimeModeCreateDF},
        {"V2CreateMFAsFile", kSecondGeneration,
         CreateFile(0x3F00, Params(FILE_CLASS_MF, 0x2000, 0x01, 0xF1, 0xF1)),
         "80 E0 00 00 16 3F 00 01 F1 F1 FF FF 00" + mfName, kTimeModeCreateDF},
        {"V1CreateBinary", kFirstGeneration,
         CreateFile(0x000A, Params(FILE_CLASS_BINARY, 768, 0xF0, 0x33, 0x02, 0x00)),
         "80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00 FF 00", kTimeModeCreateEF},
        {"V2CreateBinary", kSecondGeneration,
         CreateFile(0x000A, Params(FILE_CLASS_BINARY, 768, 0xF0, 0x33, 0x02, 0x00)),
         "80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00 00 00", kTimeModeCreateEF},
        {"V1CreateKeyFile", kFirstGeneration,
         CreateFile(0x0000, Params(FILE_CLASS_KEY, 768, 0x0F, 0x54)),
         "80 E0 02 00 0B 1E 00 00 03 00 0F 54 00 00 FF 00", kTimeModeCreateEF},
        {"V2CreateTypedEF", kSecondGeneration,
         CreateFile(0x1234, Params(FILE_CLASS_EF_03, 16, 0xF0, 0xF0)),
         "80 E0 02 00 0B 03 12 34 00 10 F0 F0 00 00 00 00", kTimeModeCreateEF},
        {"V1CreatePrivateKey", kFirstGeneration, CreateFile(0x2F17, privateKey),
         "80 E0 02 00 0E 04 2F 17 04 00 EF F2 21 F0 FF 00 F2 00 F2", kTimeModeCreateEF},
        {"V2CreatePrivateKey", kSecondGeneration, CreateFile(0x2F17, privateKey),
         "80 E0 02 00 0E 04 2F 17 04 00 EF F2 21 F0 00 00 F2 00 F2", kTimeModeCreateEF},
        {"V1DeleteEF", kFirstGeneration, withId(&ICommandBuilder::DeleteEF, 0x2F31),
         "80 EE 00 01 02 2F 31"},
        {"V2DeleteEF", kSecondGeneration, withId(&ICommandBuilder::DeleteEF, 0x2F31),
         "80 EE 00 02 02 2F 31"},
        {"V2DeleteFileZero", kSecondGeneration, withId(&ICommandBuilder::DeleteEF, 0),
         "80 EE 00 01 00"},
        {"V1DeleteDF", kFirstGeneration, withId(&ICommandBuilder::DeleteDF, 0x4F02),
         "80 EE 00 00 02 4F 02"},
        {"V1DeleteDFZero", kFirstGeneration, withId(&ICommandBuilder::DeleteDF, 0),
         "80 EE 00 00 00"},
        {"V2DeleteDF", kSecondGeneration, withId(&ICommandBuilder::DeleteDF, 0x4F02),
         "80 EE 00 02 02 4F 02"},
        {"V1EraseDF", kFirstGeneration, simple(&ICommandBuilder::EraseDF), "80 EE 00 00 00"},
        {"V2EraseDF", kSecondGeneration, simple(&ICommandBuilder::EraseDF), "80 EE 00 00 00"},
        {"V1Select", kFirstGeneration, withId(&ICommandBuilder::SelectFile, 0x3F00),
         "00 A4 00 00 02 3F 00"},
        {"V2Select", kSecondGeneration, withId(&ICommandBuilder::SelectFile, 0xEF02),
         "00 A4 00 00 02 EF 02"},
        {"V1FreeRoom", kFirstGeneration, simple(&ICommandBuilder::GetAvailableRoom),
         "80 26 00 00 02"},
        {"V2FreeRoom", kSecondGeneration, simple(&ICommandBuilder::GetAvailableRoom),
         "80 26 01 00 00"},
        {"V1TotalRoomHasNoCommand", kFirstGeneration, simple(&ICommandBuilder::GetTotalRoom), ""},
        {"V2TotalRoom", kSecondGeneration, simple(&ICommandBuilder::GetTotalRoom),
         "80 26 00 00 00"},
    };
}

class CommandBuilderBytes : public testing::TestWithParam<BuilderCase> {};

// Length goes in as the room in the 64-byte buffer and comes back as the number of bytes written.
TEST_P(CommandBuilderBytes, BuildsTheExactCommand) {
    const BuilderCase& c = GetParam();
    std::uint8_t buffer[64];
    std::uint32_t length = sizeof(buffer);
    std::uint32_t timeMode = 0;
    ASSERT_EQ(c.build(GetCommandBuilderForCOS(c.cosVersion), buffer, &length, &timeMode), QXR_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + length), Hex(c.expected));
    EXPECT_EQ(timeMode, c.timeMode);

    // One byte less room than the command needs is refused.
    if (length == 0) return;
    // An empty command leaves nothing shorter to try. Otherwise the builder must refuse length - 1
    // with QXR_INVALID_PARAM, which shows it checks the room before writing.
    std::uint32_t shortLength = length - 1;
    EXPECT_EQ(c.build(GetCommandBuilderForCOS(c.cosVersion), buffer, &shortLength, &timeMode),
              QXR_INVALID_PARAM);
}

INSTANTIATE_TEST_SUITE_P(Templates, CommandBuilderBytes, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Versions 0x0100 to 0x01FF get the first builder. Versions on either side, 0x0000 and 0x0301
// here, get the second. The same pointer comes back on each call for a generation.
TEST(CommandBuilder, GenerationFollowsTheCOSVersion) {
    ICommandBuilder* first = GetCommandBuilderForCOS(0x0100);
    ICommandBuilder* second = GetCommandBuilderForCOS(0x0200);
    EXPECT_NE(first, second);
    EXPECT_EQ(GetCommandBuilderForCOS(0x01FF), first);
    EXPECT_EQ(GetCommandBuilderForCOS(0x0000), second);
    EXPECT_EQ(GetCommandBuilderForCOS(0x0301), second);
}

TEST(CommandBuilder, CreateFileRefusesWhatItCannotSend) {
    for (std::uint16_t cos : {kFirstGeneration, kSecondGeneration}) {
        ICommandBuilder* builder = GetCommandBuilderForCOS(cos);
        std::uint8_t buffer[64];
        std::uint32_t length = sizeof(buffer);
        std::uint32_t timeMode = 0;
        // Class 8 is refused with QXR_INVALID_HANDLE, yet the time mode is still set to the
        // create-EF value.
        EXPECT_EQ(builder->QXCreateFile(buffer, &length, &timeMode, 1, Params(8, 16, 0, 0)),
                  QXR_INVALID_HANDLE);
        EXPECT_EQ(timeMode, kTimeModeCreateEF);
        // A size of 0x10000 needs more than 16 bits and is refused.
        EXPECT_EQ(builder->QXCreateFile(buffer, &length, &timeMode, 1,
                                        Params(FILE_CLASS_BINARY, 0x10000, 0, 0)),
                  QXR_INVALID_PARAM);
        EXPECT_EQ(builder->CreateMF(nullptr, &length, 1, 2, 3), QXR_INVALID_PARAM);
    }
}

TEST(CommandBuilder, FileInformationWidthsDifferByGeneration) {
    // The same ten bytes are read two ways. The first generation takes 16-bit fields, so 00 10
    // gives 0x10 and 00 08 gives 8. The second takes 24-bit fields, so 00 10 00 gives 0x001000 and
    // 08 00 00 gives 0x080000, and its last four bytes are the access bytes.
    const auto reply = Hex("00 10 00 08 00 00 F0 F0 00 00");
    FileInfo first;
    ASSERT_EQ(GetCommandBuilderForCOS(kFirstGeneration)
                  ->ParseFileInfo(reply.data(), reply.size(), &first),
              QXR_OK);
    EXPECT_EQ(first.firstNumber, 0x10u);
    EXPECT_EQ(first.fileSize, 8u);
    EXPECT_EQ(first.thirdNumber, 0u);

    FileInfo second;
    ASSERT_EQ(GetCommandBuilderForCOS(kSecondGeneration)
                  ->ParseFileInfo(reply.data(), reply.size(), &second),
              QXR_OK);
    EXPECT_EQ(second.fileSize, 0x001000u);
    EXPECT_EQ(second.firstNumber, 0x001000u);
    EXPECT_EQ(second.thirdNumber, 0x080000u);
    EXPECT_EQ(std::vector<std::uint8_t>(second.access, second.access + 4), Hex("F0 F0 00 00"));

    // Nine bytes are too few for the second generation's layout.
    FileInfo shortReply;
    EXPECT_EQ(
        GetCommandBuilderForCOS(kSecondGeneration)->ParseFileInfo(reply.data(), 9, &shortReply),
        QXR_INVALID_DATA);
}

TEST(CommandBuilder, RoomReplies) {
    ICommandBuilder* second = GetCommandBuilderForCOS(kSecondGeneration);
    // The second generation reads two to four bytes big-endian, so 00 01 00 00 gives 65536. One or
    // five bytes are refused, and room is left at 0.
    const struct {
        std::string reply;
        QXR status;
        std::uint32_t room;
    } cases[] = {
        {"00 01 00 00", QXR_OK, 65536},          {"12 34", QXR_OK, 0x1234},
        {"01 02 03", QXR_OK, 0x010203},          {"01", QXR_INVALID_DATA, 0},
        {"01 02 03 04 05", QXR_INVALID_DATA, 0},
    };
    for (const auto& c : cases) {
        const auto reply = Hex(c.reply);
        std::uint32_t room = 0;
        EXPECT_EQ(second->ParseRoom(reply.data(), reply.size(), &room), c.status) << c.reply;
        EXPECT_EQ(room, c.room) << c.reply;
    }
    // With no reply at all, the first generation reports 0x10000.
    std::uint32_t room = 0;
    EXPECT_EQ(GetCommandBuilderForCOS(kFirstGeneration)->ParseRoom(nullptr, 0, &room), QXR_OK);
    EXPECT_EQ(room, 0x10000u);
}

}  // namespace
