// GET CHALLENGE (00 84): random bytes, the last 8 of which the card keeps as the challenge
// that secure messaging and PIN commands are checked against (fewer: zero-padded).
#include <openssl/rand.h>

#include <algorithm>

#include "virtualkey/card/CardCommands.h"

namespace {

CardAnswer GetChallenge(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (command.HasData() || command.Ne() == 0) return CardAnswer::Status(kSwWrongLength);
    std::vector<std::uint8_t> random(command.Ne());
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return CardAnswer::Status(kSwMemoryFailure);
    auto& challenge = context.session.challenge;
    challenge.fill(0);
    const std::size_t kept = std::min(random.size(), challenge.size());
    std::copy(random.end() - static_cast<std::ptrdiff_t>(kept), random.end(), challenge.begin());
    context.session.bChallengeUnused = true;
    return CardAnswer::Data(std::move(random));
}

}  // namespace

void AddChallengeCommands(CCommandTable& table) { table.Add(0x00, 0x84, GetChallenge); }
