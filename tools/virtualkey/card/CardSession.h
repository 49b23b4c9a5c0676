// What the card forgets at power-off: the current DF and EF, the last challenge, the
// security state and the keys and operations of the cryptographic commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "virtualkey/card/CardCryptoSession.h"

class CCardFile;

// The security states the files' access bytes are checked against (FileAccess.h).
inline constexpr std::uint8_t kSecurityStateDevice = 3;
inline constexpr std::uint8_t kSecurityStateUser = 4;
inline constexpr std::uint8_t kSecurityStateSo = 5;

struct CardSecurity {
    bool userVerified = false;
    bool soVerified = false;
    bool deviceAuthenticated = false;
    bool mfAuthenticated = false;  // the MF may be erased
    bool mfInCreation = false;     // a new MF: its files take any access (FileAccess.h)
    std::uint8_t state = 0;        // set by the last PIN verified (FileAccess.h)

    void Reset() { *this = CardSecurity{}; }
    // A device authentication opens the device's files while no PIN opened more.
    void AuthenticateDevice() {
        if (state < kSecurityStateDevice) state = kSecurityStateDevice;
    }

};

using CardChallenge = std::array<std::uint8_t, 8>;

struct CardSession {
    CCardFile* currentDf = nullptr;  // null only while the card has no MF
    CCardFile* selectedEf = nullptr;
    CardChallenge challenge{};      // the last GET CHALLENGE, zero-padded
    bool bChallengeUnused = false;  // no cryptogram or MAC was checked against it yet
    CardSecurity security;
    CardCryptoSession crypto;

    // The challenge for one check: each GET CHALLENGE serves one PIN or secure-messaging
    // command, right or wrong. nullopt when none is waiting.
    std::optional<CardChallenge> TakeChallenge() {
        if (!bChallengeUnused) return std::nullopt;
        bChallengeUnused = false;
        return challenge;
    }
};
