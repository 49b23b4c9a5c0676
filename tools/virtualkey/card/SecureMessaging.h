// What the card checks in a MAC'd command. A legacy command's MAC covers its header with
// the length it had before the MAC was added, and its data up to the MAC. A command of the
// newest COS wraps its body; the MAC covers the wrapped data from the inner header on.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "virtualkey/card/CardCrypto.h"
#include "virtualkey/card/CardSession.h"
#include "virtualkey/card/CommandApdu.h"

// The MAC's IV for a cipher: the challenge itself for triple DES, followed by eight zero
// bytes for SM4.
std::array<std::uint8_t, 16> ChallengeBlock(const CardChallenge& challenge);
std::span<const std::uint8_t> IvOf(CardCipher cipher, const std::array<std::uint8_t, 16>& block);

// The last 4 data bytes; the caller has checked that they are there.
std::span<const std::uint8_t> CommandMac(const CCommandApdu& command);

// Whether the command's MAC is right under key and the challenge.
bool LegacyMacMatches(const CCommandApdu& command, CardCipher cipher,
                      std::span<const std::uint8_t> key, const CardChallenge& challenge);
bool WrappedMacMatches(const CCommandApdu& command, CardCipher cipher,
                       std::span<const std::uint8_t> key, const CardChallenge& challenge);

// The data of a deciphered block `len data [80 00..]` whole 8-byte blocks long, as secure
// messaging and the session-key import carry them; nullopt for a block of another form.
std::optional<std::span<const std::uint8_t>> DataOfPaddedBlock(std::span<const std::uint8_t> block);
