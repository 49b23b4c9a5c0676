/*
 * Checks the data-object file format through a builder and two parsers. BuildDataObjectFile lays a
 * DataObjectContent out as a three-byte header (a 0x01 byte and a big-endian items length)
 * followed by tagged items. ParseDataObjectFile and ParseDataObjectItems read that layout back.
 * ReadDataObjectInput is then fed random bytes. Size limits are enforced on both the writing and
 * the reading side, and a refused call must leave its output as it was.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "token/DataObjectInput.h"
#include "token/objects/DataObjectFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw characters of the string, with no terminator, as labels are stored.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sets only label and value, so every other field keeps its default.
DataObjectContent Content(const std::string& label, const Bytes& value) {
    DataObjectContent content;
    content.label = Text(label);
    content.value = value;
    return content;
}

}  // namespace

TEST(DataObjectFile, TheWriterLaysOutEveryItemInTheCardsOrder) {
    DataObjectContent content = Content("L", {1, 2, 3});
    content.bPrivate = 1;
    content.bModifiable = 0;
    Bytes file;
    ASSERT_EQ(BuildDataObjectFile(content, &file), QXR_OK);
    // Header 0x01 with items length 0x0018 = 24. Each item is a tag, a two-byte length and its
    // data: label 0x01 'L', application 0x02 empty, private 0x05 byte 1, modifiable 0x06 byte 0,
    // object id 0x03 empty, value 0x04 bytes 1 2 3. That is 4+3+4+4+3+6 = 24 item bytes, or 27 in
    // all.
    const Bytes expected = {0x01, 0x00, 0x18, 0x01, 0x00, 0x01, 0x4C, 0x02, 0x00,
                            0x00, 0x05, 0x00, 0x01, 0x01, 0x06, 0x00, 0x01, 0x00,
                            0x03, 0x00, 0x00, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(file, expected);

    DataObjectContent read;
    ASSERT_EQ(ParseDataObjectFile(file.data(), file.size(), &read), QXR_OK);
    EXPECT_EQ(read.label, content.label);
    EXPECT_EQ(read.value, content.value);
    // Empty fields are still written as zero-length items, and they read back empty.
    EXPECT_TRUE(read.application.empty() && read.objectId.empty());
    EXPECT_EQ(read.bPrivate, 1);
    EXPECT_EQ(read.bModifiable, 0);
}

TEST(DataObjectFile, TheWriterRefusesWhatNoFileCanHold) {
    struct Case {
        const char* name;
        std::size_t label, application, objectId, value;
        QXR expected;
    };
    // Fixed overhead is 23 = 3 header bytes + six item headers of 3 + 2 flag bytes. The largest
    // content is 32767 application + 32722 value + 23 = 65512, so one more byte is refused.
    const Case cases[] = {
        {"largest label", 260, 0, 0, 0, QXR_OK},
        {"label over its field", 261, 0, 0, 0, QXR_DATA_LEN_RANGE},
        {"largest value", 0, 0, 0, 32767, QXR_OK},
        {"value over 32767", 0, 0, 0, 32768, QXR_DATA_LEN_RANGE},
        {"largest content", 0, 32767, 0, 65512 - 23 - 32767, QXR_OK},
        {"content over 65512", 0, 32767, 0, 65512 - 23 - 32767 + 1, QXR_DATA_LEN_RANGE},
    };
    for (const Case& c : cases) {
        DataObjectContent content;
        content.label.assign(c.label, 'L');
        content.application.assign(c.application, 'A');
        content.objectId.assign(c.objectId, 'O');
        content.value.assign(c.value, 'V');
        // The 0xEE byte shows that a success replaces the output rather than appending to it (the
        // exact size check), and that a failure leaves it alone.
        Bytes file = {0xEE};
        EXPECT_EQ(BuildDataObjectFile(content, &file), c.expected) << c.name;
        if (c.expected == QXR_OK)
            EXPECT_EQ(file.size(), 23 + c.label + c.application + c.objectId + c.value) << c.name;
        else
            EXPECT_EQ(file, Bytes{0xEE}) << c.name << ": the output is left alone";
    }
}

TEST(DataObjectFile, TheReaderTakesItemsInAnyOrderAndSkipsUnknownTags) {
    const Bytes items = {0x04, 0x00, 0x02, 0xAA, 0xBB,  // value
                         0x7F, 0x00, 0x01, 0x99,        // unknown
                         0x06, 0x00, 0x00,              // empty: modifiable stays true
                         0x01, 0x00, 0x01, 'X',         // label
                         0x05, 0x00, 0x01, 0x02};       // private: any non-zero byte
    DataObjectContent read;
    ASSERT_EQ(ParseDataObjectItems(items.data(), items.size(), &read), QXR_OK);
    EXPECT_EQ(read.value, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(read.label, Text("X"));
    EXPECT_EQ(read.bPrivate, 1);
    EXPECT_EQ(read.bModifiable, 1);
}

TEST(DataObjectFile, TheReaderRefusesItemsOverrunningTheContent) {
    struct Case {
        const char* name;
        Bytes file;
    };
    // Header length 0x0108 = 264 = a 3-byte label item header (length 0x0105 = 261) + 261 label
    // bytes. The framing is consistent, so only the label limit can refuse it.
    Bytes longLabel = {0x01, 0x01, 0x08, 0x01, 0x01, 0x05};
    longLabel.resize(longLabel.size() + 261, 'L');
    // In "item past the items' length" the file does hold both value bytes, but the header grants
    // only 4 item bytes; the reader bounds items by the header, not by the file size.
    const Case cases[] = {
        {"header only partly there", {0x01, 0x00}},
        {"header claims more than the file", {0x01, 0x00, 0x05, 0x04, 0x00, 0x01}},
        {"item past the items' length", {0x01, 0x00, 0x04, 0x04, 0x00, 0x02, 0xAA, 0xBB}},
        {"item header cut", {0x01, 0x00, 0x02, 0x04, 0x00}},
        {"item of 64 KiB", {0x01, 0x00, 0x04, 0x04, 0xFF, 0xFF, 0x00}},
        {"label over its field", longLabel},
    };
    for (const Case& c : cases) {
        // Pre-filled so that any partial fill from a refused file would show.
        DataObjectContent read = Content("kept", {7});
        EXPECT_EQ(ParseDataObjectFile(c.file.data(), c.file.size(), &read), QXR_INVALID_DATA)
            << c.name;
        EXPECT_EQ(read.label, Text("kept")) << c.name << ": nothing taken from a bad file";
    }
}

TEST(DataObjectFile, TheReaderHoldsOnArbitraryBytes) {
    // A fixed seed keeps every round reproducible.
    std::mt19937 random(25);
    for (int round = 0; round < 4000; ++round) {
        Bytes data(random() % 300);
        // Roughly one byte in eight is forced to 1, the header and label tag used above.
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random() % 8 ? random() : 1);
        // Odd rounds make the header's length match the remaining size, so parsing gets past the
        // header check into the items. The first byte is left random.
        if (data.size() > 3 && round % 2) {
            data[1] = 0;
            data[2] = static_cast<std::uint8_t>(data.size() - 3);
        }
        ASSERT_TRUE(ReadDataObjectInput(data.data(), data.size())) << "round " << round;
    }
    // A null buffer of zero length must be accepted too.
    EXPECT_TRUE(ReadDataObjectInput(nullptr, 0));
}
