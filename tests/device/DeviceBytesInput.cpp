/*
 * Sends arbitrary bytes to one of nine readers of what a key sends, chosen by the first byte
 * modulo kReaderCount. The four local readers feed the bytes to a device-side parser and check its
 * results against limits no input may break: report table sizes, which report is chosen for a
 * length, and reply lengths against the frame, the block and the caller's room. An input that
 * doesn't have a reader's shape is accepted with true; only a broken limit gives false. The
 * exchange and reply readers come from their own headers. No reader keeps state between calls.
 */
#include "device/DeviceBytesInput.h"

#include <algorithm>
#include <array>
#include <vector>

#include "device/CommandBuilders.h"
#include "device/DeviceRepliesInput.h"
#include "device/TransportExchangeInput.h"
#include "device/transports/HidReportTable.h"
#include "device/transports/SdCommBlock.h"
#include "device/transports/TransportFrame.h"

namespace {

// The order of the enumerators fixes which first byte selects which reader, and kReaderCount (9)
// is the modulus. For example, 0x0B % 9 = 2 selects kSdAnswer. Inserting a reader before
// kReaderCount remaps existing seeds.
enum Reader : std::uint8_t {
    kHidDescriptor,
    kResponseFrame,
    kSdAnswer,
    kFileInfo,
    kHidExchange,
    kCcidExchange,
    kUdkExchange,
    kDeviceReplies,
    kSdExchange,
    kReaderCount
};

// A table that fails to parse must keep no entries. A parsed table must stay within the count
// limits, name a largest entry it holds, and never choose, for a probe of 1, 64 or kMaxFrameLength
// bytes, a report smaller than the probe. Choosing none is allowed.
bool ReadHidDescriptor(const std::uint8_t* data, std::size_t size) {
    CHidReportTable table;
    if (!table.Parse(data, size)) return table.Entries().empty();
    const auto& entries = table.Entries();
    if (entries.size() > kMaxHidFeatureReports) return false;
    for (const HidReportEntry& entry : entries)
        if (entry.count > kMaxHidReportCount) return false;
    // The largest entry is one of the table's, or none: a report of the id 0 never becomes
    // the largest entry.
    const HidReportEntry& largest = table.Largest();
    // A largest entry with number 0 stands for no entry at all, and must then have count 0. Any
    // other must match a listed entry in both number and count.
    const bool largestListed =
        largest.number == 0 ? largest.count == 0
                            : std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
                                  return e.number == largest.number && e.count == largest.count;
                              });
    for (std::uint32_t length : {1u, 64u, kMaxFrameLength}) {
        const HidReportEntry* chosen = table.ChooseFor(length);
        if (chosen && chosen->count < length) return false;
    }
    return largestListed;
}

// The input is capped at kMaxFrameLength. An input shorter than a header is accepted untouched.
// The length the header declares must never exceed what was handed in. Frames HoldsResponseFrame
// rejects are not decoded. The rest are decoded into rooms of 0, 16 and the maximum. A too-small
// answer must leave `length` at the room offered. Any other answer must fit the room and leave the
// header plus two more bytes inside the frame.
bool ReadResponseFrame(const std::uint8_t* data, std::size_t size) {
    const auto available = static_cast<std::uint32_t>(std::min<std::size_t>(size, kMaxFrameLength));
    if (available < kFrameHeaderLength) return true;
    const std::uint32_t whole = ResponseFrameLength(data, available);
    if (whole > available) return false;
    if (!HoldsResponseFrame(data, available)) return true;
    std::array<std::uint8_t, kMaxFrameLength> reply{};
    for (std::uint32_t capacity : {0u, 16u, kMaxFrameLength}) {
        std::uint32_t length = capacity;
        const QXR status =
            DecodeResponseFrame(data, whole, size > 3 && data[3] == 0, reply.data(), &length);
        if (status == QXR_BUFFER_TOO_SMALL) {
            if (length != capacity) return false;
        } else if (length > capacity || length + kFrameHeaderLength + 2 > whole) {
            return false;
        }
    }
    return true;
}

// What the SD exchange hands on of an answer block the key no longer works on.
bool ReadSdAnswer(const std::uint8_t* data, std::size_t size) {
    // Zero-initialised so that a short input reads as a block padded with zeros, and an input
    // longer than a block is cut to kSdBlockSize.
    std::array<std::uint8_t, kSdBlockSize> block{};
    std::copy_n(data, std::min(size, block.size()), block.begin());
    // Run over every block for its effect alone; its result is not looked at.
    ReadSdCommOffset(block.data());
    if (!HoldsSdAnswerSignature(block.data()) || IsSdKeyBusy(block.data())) return true;
    std::array<std::uint8_t, kSdMaxAnswerDataLength> reply{};
    // As with response frames: a failing status must leave `length` at the room offered, and any
    // other must yield data that fits the room and lies, with its header and two more bytes,
    // within the block.
    for (std::uint32_t capacity : {0u, 16u, kSdMaxAnswerDataLength}) {
        std::uint32_t length = capacity;
        const QXR status = DecodeSdAnswer(block.data(), reply.data(), &length);
        if (status == QXR_RECV_FAILED || status == QXR_BUFFER_TOO_SMALL) {
            if (length != capacity) return false;
        } else if (length > capacity || kSdAnswerHeaderLength + length + 2 > block.size()) {
            return false;
        }
    }
    return true;
}

// Runs both command-builder generations' file information and room parsers over the same input,
// capped at 0xFFFF bytes. Their statuses and outputs are ignored and the function always returns
// true, so only a fault inside a parser shows up here.
bool ReadFileInfo(const std::uint8_t* data, std::size_t size) {
    CCommandBuilderV1 first;
    CCommandBuilderV2 second;
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFF));
    for (ICommandBuilder* builder :
         {static_cast<ICommandBuilder*>(&first), static_cast<ICommandBuilder*>(&second)}) {
        FileInfo info;
        builder->ParseFileInfo(data, length, &info);
        std::uint32_t room = 0;
        builder->ParseRoom(data, length, &room);
    }
    return true;
}

}  // namespace

// An empty input is accepted, since there is no selector byte. The selector byte is dropped from
// what the reader gets. For example, 0x12 = 18, and 18 % 9 = 0 picks the HID descriptor reader.
bool ReadDeviceBytesInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % kReaderCount) {
        case kHidDescriptor:
            return ReadHidDescriptor(input, length);
        case kResponseFrame:
            return ReadResponseFrame(input, length);
        case kSdAnswer:
            return ReadSdAnswer(input, length);
        case kFileInfo:
            return ReadFileInfo(input, length);
        case kHidExchange:
            return ReadHidExchangeInput(input, length);
        case kCcidExchange:
            return ReadCcidExchangeInput(input, length);
        case kUdkExchange:
            return ReadUdkExchangeInput(input, length);
        case kDeviceReplies:
            return ReadDeviceRepliesInput(input, length);
        // The modulo keeps the selector below kReaderCount, so only kSdExchange (8) lands here.
        default:
            return ReadSdExchangeInput(input, length);
    }
}
