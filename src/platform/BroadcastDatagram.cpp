/*
 * Turns a channel message into the byte layout described in the header, and turns such bytes back
 * into a message. Both directions run the same WellFormed check, so the decoder accepts only what
 * the encoder would produce. Every integer goes through the little-endian helpers one byte at a
 * time, so the layout does not depend on the host's byte order.
 */
#include "platform/BroadcastDatagram.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'X', 'B', 'C'};
constexpr std::uint8_t kVersion = 1;

// Writes the low width bytes of value, least significant first. For example, 0x0102 with width 2
// gives out[0] = 0x02 and out[1] = 0x01. Any higher bytes are dropped.
void PutLittleEndian(std::uint64_t value, std::size_t width, std::uint8_t* out) {
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads from the last byte down, shifting each one in. For bytes 02 01, i = 1 gives 0x01, then i =
// 0 gives 0x0102.
std::uint64_t GetLittleEndian(const std::uint8_t* in, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | in[i];
    return value;
}

// A kind outside the enumeration, as a decoded byte may be, matches no case and is refused by the
// final return.
bool WellFormed(ChannelMessageKind kind, const std::uint8_t* name, std::size_t nameLength,
                std::size_t dataLength) {
    switch (kind) {
        case ChannelMessageKind::Broadcast:
            return nameLength >= 1 && nameLength <= CBroadcastChannel::kMaxNameLength &&
                   std::find(name, name + nameLength, 0) == name + nameLength && dataLength == 0;
        case ChannelMessageKind::CopyData:
            return nameLength == 0 && dataLength <= CBroadcastChannel::kMaxCopyDataSize;
    }
    return false;
}

}  // namespace

QXR EncodeChannelDatagram(const ChannelMessage& message, std::vector<std::uint8_t>* datagram) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(message.name.data());
    if (!WellFormed(message.kind, name, message.name.size(), message.data.size()))
        return QXR_INVALID_PARAM;
    // The header is zero-filled before its fields are written. A broadcast named "abc" ends up 28
    // + 3 + 0 = 31 bytes long.
    datagram->assign(kDatagramHeaderSize, 0);
    std::uint8_t* header = datagram->data();
    std::memcpy(header, kMagic, sizeof kMagic);
    header[4] = kVersion;
    header[5] = static_cast<std::uint8_t>(message.kind);
    PutLittleEndian(message.name.size(), 2, header + 6);
    PutLittleEndian(message.wParam, 8, header + 8);
    PutLittleEndian(static_cast<std::uint64_t>(message.lParam), 8, header + 16);
    PutLittleEndian(message.data.size(), 4, header + 24);
    datagram->insert(datagram->end(), name, name + message.name.size());
    datagram->insert(datagram->end(), message.data.begin(), message.data.end());
    return QXR_OK;
}

QXR DecodeChannelDatagram(const std::uint8_t* bytes, std::size_t size, ChannelMessage* message) {
    if (size < kDatagramHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        bytes[4] != kVersion)
        return QXR_INVALID_DATA;
    // The byte is cast without a check here because WellFormed below rejects unknown kinds.
    const auto kind = static_cast<ChannelMessageKind>(bytes[5]);
    const std::size_t nameLength = GetLittleEndian(bytes + 6, 2);
    const std::size_t dataLength = GetLittleEndian(bytes + 24, 4);
    // Both lengths are bounded by their field widths, so the sum cannot overflow.
    if (size != kDatagramHeaderSize + nameLength + dataLength) return QXR_INVALID_DATA;
    const std::uint8_t* name = bytes + kDatagramHeaderSize;
    // The name is checked in place, before anything is written, so message is left untouched on
    // failure.
    if (!WellFormed(kind, name, nameLength, dataLength)) return QXR_INVALID_DATA;
    message->kind = kind;
    message->name.assign(reinterpret_cast<const char*>(name), nameLength);
    message->wParam = GetLittleEndian(bytes + 8, 8);
    message->lParam = static_cast<std::int64_t>(GetLittleEndian(bytes + 16, 8));
    message->data.assign(name + nameLength, name + nameLength + dataLength);
    return QXR_OK;
}
