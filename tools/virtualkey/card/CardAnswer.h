// A card's answer to one command: data and the status word, and the status words it uses.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

inline constexpr std::uint16_t kSwOk = 0x9000;
inline constexpr std::uint16_t kSwMemoryFailure = 0x6581;
inline constexpr std::uint16_t kSwWrongLength = 0x6700;
inline constexpr std::uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kSwPinBlocked = 0x6983;
inline constexpr std::uint16_t kSwBadAuthenticationData = 0x6984;
inline constexpr std::uint16_t kSwConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kSwBadSecureMessaging = 0x6988;
inline constexpr std::uint16_t kSwIncorrectData = 0x6A80;
inline constexpr std::uint16_t kSwFileNotFound = 0x6A82;
inline constexpr std::uint16_t kSwRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kSwNoRoom = 0x6A84;
inline constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kSwReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kSwFileExists = 0x6A89;
inline constexpr std::uint16_t kSwOffsetOutside = 0x6B00;
inline constexpr std::uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kSwApplicationLocked = 0x9303;

// T=0 procedure words: SW2 bytes are waiting for GET RESPONSE / resend with Le = SW2.
inline constexpr std::uint8_t kSw1BytesAvailable = 0x61;
inline constexpr std::uint8_t kSw1WrongLe = 0x6C;

struct CardAnswer {
    std::vector<std::uint8_t> data;
    std::uint16_t sw = kSwOk;

    static CardAnswer Status(std::uint16_t sw) { return {{}, sw}; }
    static CardAnswer Data(std::vector<std::uint8_t> data) { return {std::move(data), kSwOk}; }

    // data followed by SW1 SW2, as the card sends it.
    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> bytes(data);
        bytes.push_back(static_cast<std::uint8_t>(sw >> 8));
        bytes.push_back(static_cast<std::uint8_t>(sw));
        return bytes;
    }
};
