/*
 * Checks the MAC that closes a secured command. Both forms compute a MAC over their covered bytes
 * with the given key and compare it with the last kCardMacLength bytes of the command data. The IV
 * is the last challenge, zero-padded to 16 bytes and cut to the cipher's block size.
 */
#include "virtualkey/SecureMessaging.h"

#include <algorithm>

namespace {

bool MacMatches(CardCipher cipher, std::span<const std::uint8_t> key,
                const CardChallenge& challenge, std::span<const std::uint8_t> covered,
                std::span<const std::uint8_t> mac) {
    const auto block = ChallengeBlock(challenge);
    const auto expected = MacOf(cipher, key, IvOf(cipher, block), covered);
    // A MAC that cannot be computed never matches.
    return expected && SameSecret(*expected, mac);
}

}  // namespace

std::array<std::uint8_t, 16> ChallengeBlock(const CardChallenge& challenge) {
    std::array<std::uint8_t, 16> block{};
    std::copy(challenge.begin(), challenge.end(), block.begin());
    return block;
}

std::span<const std::uint8_t> IvOf(CardCipher cipher, const std::array<std::uint8_t, 16>& block) {
    // An 8-byte block cipher takes the first 8 bytes of the padded block. A 16-byte one also takes
    // the zero bytes that follow a shorter challenge.
    return std::span<const std::uint8_t>(block).first(BlockSizeOf(cipher));
}

std::span<const std::uint8_t> CommandMac(const CCommandApdu& command) {
    return command.Data().last(kCardMacLength);
}

bool LegacyMacMatches(const CCommandApdu& command, CardCipher cipher,
                      std::span<const std::uint8_t> key, const CardChallenge& challenge) {
    const auto data = command.Data();
    if (data.size() < kCardMacLength) return false;
    // The legacy form covers the header, then a length byte that counts the data without the MAC,
    // then that data.
    SecretBytes covered{command.Cla(), command.Ins(), command.P1(), command.P2(),
                        static_cast<std::uint8_t>(data.size() - kCardMacLength)};
    covered.insert(covered.end(), data.begin(), data.end() - kCardMacLength);
    return MacMatches(cipher, key, challenge, covered, CommandMac(command));
}

bool WrappedMacMatches(const CCommandApdu& command, CardCipher cipher,
                       std::span<const std::uint8_t> key, const CardChallenge& challenge) {
    const auto data = command.Data();
    if (data.size() < kCardMacLength) return false;
    // The wrapped form covers only the data before the MAC, without the header.
    return MacMatches(cipher, key, challenge, data.first(data.size() - kCardMacLength),
                      CommandMac(command));
}
