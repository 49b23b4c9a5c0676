// Random bytes from the card (GET CHALLENGE); the PIN and secure-messaging commands take
// their challenge here.
#include <array>
#include <cstring>

#include "device/CardDevice.h"

namespace {

constexpr std::uint32_t kMaxChallengeLength = 255;
constexpr std::uint32_t kSMChallengeLength = 8;

}  // namespace

// A short answer would leave part of the output unwritten: only exactly the bytes asked
// for count.
QXR CDevice::GetChallenge(std::uint8_t* out, std::uint32_t count) {
    if (!out || count == 0 || count > kMaxChallengeLength) return QXR_INVALID_PARAM;
    const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, static_cast<std::uint8_t>(count)};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    // GET CHALLENGE keeps the card's state: a hold for it alone takes no card facts.
    QXR status = _SendInHold(command, sizeof(command), reply.data(), &replyLength, 1, false);
    if (status != QXR_OK) return status;
    if (replyLength != count) return QXR_INVALID_DATA;
    std::memcpy(out, reply.data(), count);
    return QXR_OK;
}

QXR CDevice::_GetCommandChallenge(CommandChallenge* challenge) {
    challenge->fill(0);
    return GetChallenge(challenge->data(), kSMChallengeLength);
}
