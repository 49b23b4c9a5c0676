// The bytes of one channel message on the wire, little-endian:
//   0  "QXBC"           4  version (1)      5  kind
//   6  name length (2)  8  wParam (8)      16  lParam (8)      24  data length (4)
//  28  name, then data
// A broadcast has a name of 1 to 255 bytes without NUL and no data; copy-data has no name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Broadcast.h"
#include "platform/StatusCode.h"

inline constexpr std::size_t kDatagramHeaderSize = 28;
inline constexpr std::size_t kMaxDatagramSize =
    kDatagramHeaderSize + CBroadcastChannel::kMaxNameLength + CBroadcastChannel::kMaxCopyDataSize;

// QXR_INVALID_PARAM for a name or data that break the rules above (senderPid is not sent).
QXR EncodeChannelDatagram(const ChannelMessage& message, std::vector<std::uint8_t>* datagram);

// QXR_INVALID_DATA unless the bytes are exactly one well-formed message.
QXR DecodeChannelDatagram(const std::uint8_t* bytes, std::size_t size, ChannelMessage* message);
