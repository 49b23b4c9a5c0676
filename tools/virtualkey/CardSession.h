// What the card forgets at power-off: the current DF and EF, the last challenge, the
// security state and the keys and operations of the cryptographic commands.
#pragma once

#include <array>
#include <cstdint>

#include "virtualkey/CardCryptoSession.h"

class CCardFile;

struct CardSecurity {
    bool userVerified = false;
    bool soVerified = false;
    bool deviceAuthenticated = false;

    void Reset() { *this = CardSecurity{}; }
};

struct CardSession {
    CCardFile* currentDf = nullptr;  // null only while the card has no MF
    CCardFile* selectedEf = nullptr;
    std::array<std::uint8_t, 8> challenge{};  // the last GET CHALLENGE, zero-padded
    CardSecurity security;
    CardCryptoSession crypto;
};
