#include "virtualkey/card/SecureMessaging.h"

#include <algorithm>

namespace {

bool MacMatches(CardCipher cipher, std::span<const std::uint8_t> key,
                const CardChallenge& challenge, std::span<const std::uint8_t> covered,
                std::span<const std::uint8_t> mac) {
    const auto block = ChallengeBlock(challenge);
    const auto expected = MacOf(cipher, key, IvOf(cipher, block), covered);
    return expected && SameSecret(*expected, mac);
}

}  // namespace

std::array<std::uint8_t, 16> ChallengeBlock(const CardChallenge& challenge) {
    std::array<std::uint8_t, 16> block{};
    std::copy(challenge.begin(), challenge.end(), block.begin());
    return block;
}

std::span<const std::uint8_t> IvOf(CardCipher cipher, const std::array<std::uint8_t, 16>& block) {
    return std::span<const std::uint8_t>(block).first(BlockSizeOf(cipher));
}

std::span<const std::uint8_t> CommandMac(const CCommandApdu& command) {
    return command.Data().last(kCardMacLength);
}

bool LegacyMacMatches(const CCommandApdu& command, CardCipher cipher,
                      std::span<const std::uint8_t> key, const CardChallenge& challenge) {
    const auto data = command.Data();
    if (data.size() < kCardMacLength) return false;
    SecretBytes covered{command.Cla(), command.Ins(), command.P1(), command.P2(),
                        static_cast<std::uint8_t>(data.size() - kCardMacLength)};
    covered.insert(covered.end(), data.begin(), data.end() - kCardMacLength);
    return MacMatches(cipher, key, challenge, covered, CommandMac(command));
}

bool WrappedMacMatches(const CCommandApdu& command, CardCipher cipher,
                       std::span<const std::uint8_t> key, const CardChallenge& challenge) {
    const auto data = command.Data();
    if (data.size() < kCardMacLength) return false;
    return MacMatches(cipher, key, challenge, data.first(data.size() - kCardMacLength),
                      CommandMac(command));
}

std::optional<std::span<const std::uint8_t>> DataOfPaddedBlock(
    std::span<const std::uint8_t> block) {
    constexpr std::size_t kBlock = 8;
    if (block.empty()) return std::nullopt;
    const std::size_t length = block[0];
    const std::size_t used = 1 + length;
    if (used > block.size()) return std::nullopt;
    const std::size_t expected = used % kBlock ? (used / kBlock + 1) * kBlock : used;
    if (block.size() != expected) return std::nullopt;
    if (used < block.size()) {
        if (block[used] != 0x80) return std::nullopt;
        if (!std::all_of(block.begin() + static_cast<std::ptrdiff_t>(used) + 1, block.end(),
                         [](std::uint8_t byte) { return byte == 0; }))
            return std::nullopt;
    }
    return block.subspan(1, length);
}
