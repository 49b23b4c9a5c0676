/*
 * Tests the codec that turns a ChannelMessage into one datagram and back. A datagram is a fixed
 * header, then the name bytes, then the data bytes; a broadcast carries a name and no data, a
 * copy-data message carries data and no name. The helpers build either kind and encode it. The
 * tests pin the byte layout and round-trip edge values. They also check that the encoder refuses
 * rule-breaking messages with QXR_INVALID_PARAM and the decoder refuses malformed datagrams with
 * QXR_INVALID_DATA.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/BroadcastDatagram.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Leaves kind at its default, which the expected layout encodes as kind byte 1.
ChannelMessage Broadcast(std::string name, std::uint64_t wParam, std::int64_t lParam) {
    ChannelMessage message;
    message.name = std::move(name);
    message.wParam = wParam;
    message.lParam = lParam;
    return message;
}

// dwData travels in wParam; this kind encodes as kind byte 2.
ChannelMessage CopyData(std::uint64_t dwData, Bytes data) {
    ChannelMessage message;
    message.kind = ChannelMessageKind::CopyData;
    message.wParam = dwData;
    message.data = std::move(data);
    return message;
}

// Uses EXPECT rather than ASSERT because the function returns a value; a failed encode is recorded
// and whatever the datagram holds is returned.
Bytes Encoded(const ChannelMessage& message) {
    Bytes datagram;
    EXPECT_EQ(EncodeChannelDatagram(message, &datagram), QXR_OK);
    return datagram;
}

QXR Decode(const Bytes& datagram, ChannelMessage* message) {
    return DecodeChannelDatagram(datagram.data(), datagram.size(), message);
}

}  // namespace

TEST(BroadcastDatagramTest, WireLayoutIsFixed) {
    // The header is 28 bytes: magic, version 1, kind, a 16-bit little-endian name length,
    // little-endian 64-bit wParam and lParam (-2 in two's complement), and a 32-bit data length;
    // the name follows with no terminator.
    const Bytes expected = {
        'Q',  'X',  'B',  'C',  1,    1,    3,    0,     // magic, version, kind, name length
        0x03, 0,    0,    0,    0,    0,    0,    0,     // wParam 3
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // lParam -2
        0,    0,    0,    0,                             // no data
        'a',  'b',  'c'};
    EXPECT_EQ(Encoded(Broadcast("abc", 3, -2)), expected);

    // With no name the data starts at offset 28, and the little-endian wParam puts 0x08 at byte 8
    // and 0x01 at byte 15.
    const Bytes copyData = Encoded(CopyData(0x0102030405060708, {0xAA, 0xBB}));
    ASSERT_EQ(copyData.size(), kDatagramHeaderSize + 2);
    EXPECT_EQ(copyData[5], 2);
    EXPECT_EQ(copyData[8], 0x08);
    EXPECT_EQ(copyData[15], 0x01);
    EXPECT_EQ(copyData[24], 2);
    EXPECT_EQ(copyData[28], 0xAA);
}

TEST(BroadcastDatagramTest, MessagesSurviveTheRoundTrip) {
    const ChannelMessage messages[] = {
        Broadcast(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0),
        Broadcast(std::string(CBroadcastChannel::kMaxNameLength, 'n'), UINT64_MAX, INT64_MIN),
        CopyData(0, {}),
        CopyData(7, Bytes(CBroadcastChannel::kMaxCopyDataSize, 0x5A)),
    };
    for (const ChannelMessage& sent : messages) {
        ChannelMessage received;
        // Pre-filled data checks that decoding replaces the field rather than appending to it, so
        // the empty copy-data must come back empty.
        received.data = {1, 2, 3};  // left over from an earlier message
        ASSERT_EQ(Decode(Encoded(sent), &received), QXR_OK);
        EXPECT_EQ(received.kind, sent.kind);
        EXPECT_EQ(received.name, sent.name);
        EXPECT_EQ(received.wParam, sent.wParam);
        EXPECT_EQ(received.lParam, sent.lParam);
        EXPECT_EQ(received.data, sent.data);
    }
}

TEST(BroadcastDatagramTest, MessagesBreakingTheRulesAreNotEncoded) {
    ChannelMessage broadcastWithData = Broadcast("name", 1, 0);
    broadcastWithData.data = {1};
    ChannelMessage namedCopyData = CopyData(0, {1});
    namedCopyData.name = "name";
    ChannelMessage unknownKind = Broadcast("name", 1, 0);
    unknownKind.kind = static_cast<ChannelMessageKind>(9);
    // Refused: an empty name, a name one over kMaxNameLength or holding a NUL, a broadcast with
    // data, a copy-data with a name, data one byte over kMaxCopyDataSize, and kind 9.
    const ChannelMessage refused[] = {
        Broadcast("", 1, 0),
        Broadcast(std::string(CBroadcastChannel::kMaxNameLength + 1, 'n'), 1, 0),
        Broadcast(std::string("na\0me", 5), 1, 0),
        broadcastWithData,
        namedCopyData,
        CopyData(0, Bytes(CBroadcastChannel::kMaxCopyDataSize + 1, 0)),
        unknownKind,
    };
    for (const ChannelMessage& message : refused) {
        Bytes datagram;
        EXPECT_EQ(EncodeChannelDatagram(message, &datagram), QXR_INVALID_PARAM)
            << static_cast<int>(message.kind) << " '" << message.name << "'";
    }
}

TEST(BroadcastDatagramTest, MalformedDatagramsAreRefused) {
    const Bytes valid = Encoded(Broadcast("name", 1, 0));
    const Bytes validCopyData = Encoded(CopyData(0, {1, 2, 3}));
    // at() throws on an offset past the end instead of writing beyond the buffer.
    auto with = [](Bytes bytes, std::size_t offset, std::uint8_t value) {
        bytes.at(offset) = value;
        return bytes;
    };
    Bytes nameTooLong =
        Encoded(Broadcast(std::string(CBroadcastChannel::kMaxNameLength, 'n'), 1, 0));
    // Bytes 6 and 7 declare a 256-byte name and one more name byte is appended, so the declared
    // length is backed by bytes and only the length limit is broken.
    nameTooLong[6] = 0x00;
    nameTooLong[7] = 0x01;  // 256
    nameTooLong.push_back('n');
    Bytes copyDataTooLong = Encoded(CopyData(0, Bytes(CBroadcastChannel::kMaxCopyDataSize, 0)));
    // The data length goes one past the limit and one byte is appended to match it, so again only
    // the limit is broken.
    copyDataTooLong[24] += 1;
    copyDataTooLong.push_back(0);
    Bytes hugeDataLength = valid;
    std::memset(hugeDataLength.data() + 24, 0xFF, 4);

    // In the two rule cases the name and data lengths are rewritten to still add up to the bytes
    // present: 3 + 1 after the broadcast header, and 1 + 2 after the copy-data header. That way
    // only the broadcast and copy-data rules are broken. Kinds 0 and 3 lie outside the known kinds
    // 1 and 2.
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"header cut short", Bytes(valid.begin(), valid.begin() + kDatagramHeaderSize - 1)},
        {"name cut short", Bytes(valid.begin(), valid.end() - 1)},
        {"byte beyond the end",
         [&] {
             Bytes b = valid;
             b.push_back('x');
             return b;
         }()},
        {"magic", with(valid, 0, 'q')},
        {"version", with(valid, 4, 2)},
        {"kind 0", with(valid, 5, 0)},
        {"kind 3", with(valid, 5, 3)},
        {"name length beyond the end", with(valid, 6, 5)},
        {"broadcast without a name",
         with(Bytes(valid.begin(), valid.begin() + kDatagramHeaderSize), 6, 0)},
        {"NUL in the name", with(valid, kDatagramHeaderSize + 1, 0)},
        {"broadcast with data", with(with(valid, 6, 3), 24, 1)},
        {"copy-data with a name", with(with(validCopyData, 6, 1), 24, 2)},
        {"name of 256 bytes", nameTooLong},
        {"copy-data beyond the limit", copyDataTooLong},
        {"data length 0xFFFFFFFF", hugeDataLength},
    };
    for (const auto& test : cases) {
        ChannelMessage message;
        EXPECT_EQ(Decode(test.datagram, &message), QXR_INVALID_DATA) << test.what;
    }
}
