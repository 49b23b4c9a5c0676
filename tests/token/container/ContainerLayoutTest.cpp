// The on-card container layout: file ids, key-file items, record fields and names.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "token/KeyFileInput.h"
#include "token/container/ContainerLayout.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i, wrapped to 8 bits. For seed 0x81 that gives 81 88 8F and so on, so a
// value that is shifted or cut short cannot match the golden bytes by chance.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Only containers 0 and 9 are checked. Between them the key-file ids move by 2 per container, with
// the exchange and signature files adjacent: 0x2F11 + 2 * 9 = 0x2F23. The root certificate id
// moves by 1: 0x2F71 + 9 = 0x2F7A.
TEST(ContainerLayout, FileIdsOfTheFirstAndTheLastContainer) {
    struct Files {
        std::uint32_t index;
        // These arrays are indexed by the pair constant itself. The loop below therefore needs
        // KEY_PAIR_EXCHANGE to be 0 and KEY_PAIR_SIGNATURE to be 1.
        std::uint16_t priv[2], pub[2], cert[2], root;
    };
    for (const Files& files :
         {Files{0, {0x2F11, 0x2F12}, {0x2F31, 0x2F32}, {0x2F51, 0x2F52}, 0x2F71},
          Files{9, {0x2F23, 0x2F24}, {0x2F43, 0x2F44}, {0x2F63, 0x2F64}, 0x2F7A}}) {
        SCOPED_TRACE(files.index);
        for (std::uint32_t pair : {KEY_PAIR_EXCHANGE, KEY_PAIR_SIGNATURE}) {
            EXPECT_EQ(PrivateKeyFileId(files.index, pair), files.priv[pair]);
            EXPECT_EQ(PublicKeyFileId(files.index, pair), files.pub[pair]);
            EXPECT_EQ(CertificateFileId(files.index, pair), files.cert[pair]);
        }
        EXPECT_EQ(RootCertificateFileId(files.index), files.root);
    }
    // Only the first and last config ids are pinned, not the ids in between.
    EXPECT_EQ(ConfigFileId(0), 0x5E01);
    EXPECT_EQ(ConfigFileId(kConfigEntryCount - 1), 0x5E14);
}

// Each item is the tag byte, one length byte and the value right-aligned in that length. The
// length byte 0x00 stands for 256, as the Rsa2048 golden bytes show.
struct PublicKeyCase {
    const char* name;
    std::uint8_t firstTag, secondTag;
    std::uint32_t firstLength, secondLength;  // field lengths
    Bytes first, second;                      // the numbers as given
    Bytes golden;
};

const Bytes kModulus1024 = Pattern(128, 0x81);
const Bytes kModulus2048 = Pattern(256, 0xC3);
const Bytes kExponent = {0x01, 0x00, 0x01};
const Bytes kX = Pattern(32, 0x10), kY = Pattern(32, 0x20);

// The three-byte exponent is written into a four-byte field, so it gains one leading zero: 65 04
// 00 01 00 01. Rsa1024 totals 2 + 128 + 6 = 136 bytes.
const PublicKeyCase kPublicKeys[] = {
    {"Rsa1024", 'n', 'e', 128, 4, kModulus1024, kExponent,
     Concat({{0x6E, 0x80}, kModulus1024, {0x65, 0x04, 0x00, 0x01, 0x00, 0x01}})},
    {"Rsa2048", 'n', 'e', 256, 4, kModulus2048, kExponent,
     Concat({{0x6E, 0x00}, kModulus2048, {0x65, 0x04, 0x00, 0x01, 0x00, 0x01}})},
    {"Sm2", 'x', 'y', 32, 32, kX, kY, Concat({{0x78, 0x20}, kX, {0x79, 0x20}, kY})},
};

class PublicKeyFiles : public testing::TestWithParam<PublicKeyCase> {};

TEST_P(PublicKeyFiles, WrittenAndReadAgainstGoldenBytes) {
    const PublicKeyCase& key = GetParam();
    // The 0xEE fill shows any byte written past the items. 600 bytes is more than the largest case
    // needs, which is Rsa2048 at 264 bytes.
    Bytes file(600, 0xEE);
    std::uint32_t offset = 0;
    // The writer advances offset by the item it wrote, so the second call appends directly after
    // the first.
    ASSERT_EQ(WriteKeyFileItem(file.data(), file.size(), &offset, key.firstTag, key.first.data(),
                               key.first.size(), key.firstLength),
              QXR_OK);
    ASSERT_EQ(WriteKeyFileItem(file.data(), file.size(), &offset, key.secondTag, key.second.data(),
                               key.second.size(), key.secondLength),
              QXR_OK);
    ASSERT_EQ(offset, key.golden.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + offset), key.golden);
    EXPECT_EQ(file[offset], 0xEE) << "nothing written past the items";

    // A card file is longer than its items and zero-filled.
    Bytes card = key.golden;
    // The reader must stop after two items by their own lengths, even though zero bytes follow up
    // to the end of the buffer.
    card.resize(1024, 0x00);
    offset = 0;
    KeyFileItem first, second;
    ASSERT_EQ(ReadKeyFileItem(card.data(), card.size(), &offset, &first), QXR_OK);
    ASSERT_EQ(ReadKeyFileItem(card.data(), card.size(), &offset, &second), QXR_OK);
    EXPECT_EQ(offset, key.golden.size());
    EXPECT_EQ(first.tag, key.firstTag);
    // The value is compared against the bytes as stored in the file, including padding, not
    // against the number as it was given.
    EXPECT_EQ(Bytes(first.value, first.value + first.length),
              Bytes(key.golden.begin() + 2, key.golden.begin() + 2 + key.firstLength));
    EXPECT_EQ(second.tag, key.secondTag);
    // The length read back is the field length (4), not the three bytes of the exponent that was
    // written.
    EXPECT_EQ(second.length, key.secondLength);
    // The item's value points into the card buffer itself and ends exactly where the golden bytes
    // end.
    EXPECT_EQ(second.value + second.length, card.data() + key.golden.size());
}

// Each instance is named after its case, for example
// Keys/PublicKeyFiles.WrittenAndReadAgainstGoldenBytes/Rsa1024.
INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyFiles, testing::ValuesIn(kPublicKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFileItems, TruncatedAndOverlongItemsAreRefused) {
    // A length byte of 0x00 followed by 256 bytes is a complete 258-byte item.
    const Bytes full = Concat({{0x6E, 0x00}, Pattern(256, 1)});
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t offset;
    };
    // ShortValue claims 0x80 = 128 bytes but carries 127. LengthBeyondTheRest starts at offset 6
    // on 78 20, which claims 32 bytes when only one follows.
    const Case cases[] = {
        {"Empty", {}, 0},
        {"TagOnly", {0x6E}, 0},
        {"ShortValue", Concat({{0x6E, 0x80}, Pattern(127, 1)}), 0},
        {"Length256WithOneByteMissing", Bytes(full.begin(), full.end() - 1), 0},
        {"LengthBeyondTheRest", {0x65, 0x04, 0x00, 0x01, 0x00, 0x01, 0x78, 0x20, 0x01}, 6},
        {"OffsetAtTheEnd", {0x65, 0x01, 0x03}, 3},
        {"OffsetPastTheEnd", {0x65, 0x01, 0x03}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t offset = c.offset;
        KeyFileItem item;
        EXPECT_EQ(ReadKeyFileItem(c.file.data(), c.file.size(), &offset, &item), QXR_INVALID_DATA);
        // A refused read must leave offset where it was, so a caller can report the position that
        // failed.
        EXPECT_EQ(offset, c.offset);
    }
    std::uint32_t offset = 0;
    KeyFileItem item;
    ASSERT_EQ(ReadKeyFileItem(full.data(), full.size(), &offset, &item), QXR_OK);
    EXPECT_EQ(item.length, 256u);
    EXPECT_EQ(offset, full.size());
}

// Random buffers from 0 to 1100 bytes long, including empty ones, must never make ReadKeyFileInput
// return false. The fixed seed and the printed round make a failure repeatable.
TEST(KeyFileItems, ReadersHoldOnArbitraryBytes) {
    std::mt19937 random(20260116);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 1100);
    Bytes data;
    for (int round = 0; round < 20000; ++round) {
        data.resize(length(random));
        for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(byte(random));
        ASSERT_TRUE(ReadKeyFileInput(data.data(), data.size())) << "round " << round;
    }
    EXPECT_TRUE(ReadKeyFileInput(nullptr, 0));
}

// Leading zero bytes beyond the field are dropped: five bytes 00 00 01 00 01 in a four-byte field
// become 00 01 00 01.
TEST(KeyFileItems, NumbersAreRightAlignedInTheirLength) {
    std::uint8_t file[8];
    std::memset(file, 0xEE, sizeof file);
    std::uint32_t offset = 0;
    const Bytes padded = {0x00, 0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(WriteKeyFileItem(file, sizeof file, &offset, 'e', padded.data(), padded.size(), 4),
              QXR_OK);
    EXPECT_EQ(Bytes(file, file + offset), (Bytes{0x65, 0x04, 0x00, 0x01, 0x00, 0x01}));

    // A non-zero leading byte cannot be dropped, so a five-byte number is refused for a four-byte
    // field.
    const Bytes tooLarge = {0x01, 0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(
        WriteKeyFileItem(file, sizeof file, &offset, 'e', tooLarge.data(), tooLarge.size(), 4),
        QXR_INVALID_PARAM);
    // Field lengths of 0 and 257 are both refused. A single length byte, with 0 standing for 256,
    // can carry neither.
    EXPECT_EQ(WriteKeyFileItem(file, sizeof file, &offset, 'e', padded.data(), 1, 0),
              QXR_INVALID_PARAM);
    const Bytes big(257, 0x01);
    EXPECT_EQ(WriteKeyFileItem(file, sizeof file, &offset, 'n', big.data(), 1, 257),
              QXR_INVALID_PARAM);
    // The first item used 6 of the 8 bytes. A tag, a length and one value byte need 3, and 6 + 3 =
    // 9 is more than 8.
    EXPECT_EQ(WriteKeyFileItem(file, sizeof file, &offset, 'd', padded.data(), 1, 1),
              QXR_BUFFER_TOO_SMALL)
        << "6 of 8 bytes used: a 3-byte item does not fit";
    // None of the refused writes moved offset or touched the byte at offset 6.
    EXPECT_EQ(offset, 6u);
    EXPECT_EQ(file[6], 0xEE);
}

TEST(ContainerRecord, FieldsWhereEveryDeliverableFindsThem) {
    // The record is copied out with memcpy, so its odd size of 265 bytes can only hold if the
    // structure has no padding.
    ContainerInfoRecord record{};
    record.status = CONTAINER_CERTIFIED;
    record.type = CONTAINER_TYPE_SM2;
    record.algorithm[KEY_PAIR_SIGNATURE] = 0xA4;
    record.presence[KEY_PAIR_SIGNATURE] = KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE;
    record.rootCertificate = 1;
    SetKeyBlockIdLength(&record.keyBlocks[KEY_PAIR_SIGNATURE], 0x01020314);
    record.keyBlocks[KEY_PAIR_SIGNATURE].verify = 1;
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);

    EXPECT_EQ(bytes.size(), 265u);
    // Offsets 64 and 65 both read 2, set from status and type. The 64 bytes before them hold the
    // name.
    EXPECT_EQ(bytes[64], 2);
    EXPECT_EQ(bytes[65], 2);
    EXPECT_EQ(bytes[67], 0xA4);
    EXPECT_EQ(bytes[71], 0x11);
    EXPECT_EQ(bytes[74], 1);
    // The signature key block starts at offset 170. Its 32-bit id/length field sits 64 bytes into
    // the block and is stored little-endian: 0x01020314 becomes 14 03 02 01.
    EXPECT_EQ(Bytes(bytes.begin() + 170 + 64, bytes.begin() + 170 + 68),
              (Bytes{0x14, 0x03, 0x02, 0x01}));
    EXPECT_EQ(bytes[264], 1);
    EXPECT_EQ(KeyBlockIdLength(record.keyBlocks[KEY_PAIR_SIGNATURE]), 0x01020314u);
    // The info file holds ten 265-byte records, one for each container index 0 to 9: 10 * 265 =
    // 2650.
    EXPECT_EQ(kContainerInfoFileSize, 2650u);
}

TEST(ContainerRecord, NamesAsText) {
    ContainerInfoRecord record{};
    // The extra byte leaves room for a terminator after a name that fills all 64 bytes.
    char text[kContainerNameSize + 1];

    std::memset(record.name, 'C', sizeof record.name);
    // Filling the buffer with 'x' makes a missing terminator visible in the string comparison.
    std::memset(text, 'x', sizeof text);
    // A name with no zero byte is taken for its whole field, and a terminator is added after it.
    EXPECT_EQ(ContainerNameToText(record.name, text), 64u);
    EXPECT_EQ(std::string(text), std::string(64, 'C'));

    // The name ends at its first zero byte, so "def" is not copied.
    std::memcpy(record.name, "abc\0def", 7);
    EXPECT_EQ(ContainerNameToText(record.name, text), 3u);
    EXPECT_STREQ(text, "abc");
}

TEST(ConfigDirectoryEntry, FreeEntriesAndSizes) {
    ConfigFileEntry entry;
    // An entry whose bytes are all 0x00 or all 0xFF counts as free.
    std::memset(&entry, 0x00, sizeof entry);
    EXPECT_FALSE(IsConfigEntryInUse(entry));
    std::memset(&entry, 0xFF, sizeof entry);
    EXPECT_FALSE(IsConfigEntryInUse(entry));
    // A single byte that differs from the free fill is enough to mark the entry in use.
    entry.reserved[7] = 0xFE;
    EXPECT_TRUE(IsConfigEntryInUse(entry));

    // The size field is four bytes, least significant first: 34 12 00 00 reads as 0x1234.
    const std::uint8_t size[4] = {0x34, 0x12, 0x00, 0x00};
    std::memcpy(entry.size, size, sizeof size);
    EXPECT_EQ(ConfigFileSize(entry), 0x1234u);
}

}  // namespace
