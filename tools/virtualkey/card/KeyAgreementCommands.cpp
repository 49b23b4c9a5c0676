// SM2 key agreement (GM/T 0003.3 as GM/T 0016 carries it). Identifier A is the
// initiator's, B the responder's; the card's own static pair comes from the key files
// priFid and pubFid of the current DF and needs the user PIN.
//   00 C7 00 00 00                      initiator: a temporary pair; answers its point and
//                                       a 32-byte value that names it for 00 C9
//   00 C8 00 00 Lc  PA RA pubFid priFid klen lenA IDA lenB IDB
//                                       responder: answers its temporary point, klen, key
//   00 C9 00 00 Lc  PB RB value pubFid priFid klen lenA IDA lenB IDB
//                                       initiator: answers klen, key
#include <openssl/rand.h>

#include <algorithm>

#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardKeyAccess.h"

namespace {

struct AgreementRequest {
    std::span<const std::uint8_t> peerStatic;
    std::span<const std::uint8_t> peerTemporary;
    std::span<const std::uint8_t> value;  // 00 C9 only
    std::uint16_t publicFile = 0;
    std::uint16_t privateFile = 0;
    std::size_t keyLength = 0;
    std::span<const std::uint8_t> idA;
    std::span<const std::uint8_t> idB;
};

// Reads the body; false when the fields do not fill it exactly.
bool ParseRequest(std::span<const std::uint8_t> data, bool bWithValue, AgreementRequest* out) {
    const std::size_t fixed = 2 * kSm2PointLength + (bWithValue ? 32 : 0) + 2 + 2 + 1;
    if (data.size() < fixed + 1) return false;
    std::size_t offset = 0;
    auto take = [&](std::size_t length) {
        const auto part = data.subspan(offset, length);
        offset += length;
        return part;
    };
    out->peerStatic = take(kSm2PointLength);
    out->peerTemporary = take(kSm2PointLength);
    if (bWithValue) out->value = take(32);
    out->publicFile = ReadBigEndian16(data, offset);
    out->privateFile = ReadBigEndian16(data, offset + 2);
    out->keyLength = data[offset + 4];
    offset += 5;
    for (auto* id : {&out->idA, &out->idB}) {
        if (offset >= data.size()) return false;
        const std::size_t length = data[offset++];
        if (length > data.size() - offset) return false;
        *id = take(length);
    }
    return offset == data.size() && out->keyLength != 0;
}

// The card's own static pair from its two key files.
std::uint16_t OwnStaticKey(const CardContext& context, const AgreementRequest& request,
                           Sm2Key* key) {
    CardKey privateKey;
    CardKey publicKey;
    if (ReadPrivateKeyFile(context, request.privateFile, &privateKey) != kSwOk ||
        ReadPublicKeyFile(context, request.publicFile, &publicKey) != kSwOk ||
        !std::holds_alternative<Sm2Key>(privateKey) || !std::holds_alternative<Sm2Key>(publicKey))
        return kSwConditionsNotSatisfied;
    if (const auto sw = CheckKeyUse(context, FileKeyOrigin(context)); sw != kSwOk) return sw;
    key->d = std::get<Sm2Key>(privateKey).d;
    key->x = std::get<Sm2Key>(publicKey).x;
    key->y = std::get<Sm2Key>(publicKey).y;
    return kSwOk;
}

CardAnswer AnswerKey(const SecretBytes& key, std::vector<std::uint8_t> answer = {}) {
    answer.push_back(static_cast<std::uint8_t>(key.size()));
    answer.insert(answer.end(), key.begin(), key.end());
    return CardAnswer::Data(std::move(answer));
}

CardAnswer MakeAgreementData(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
    AgreementEntry entry;
    auto key = GenerateSm2Key();
    if (!key || RAND_bytes(entry.value.data(), static_cast<int>(entry.value.size())) != 1)
        return CardAnswer::Status(kSwMemoryFailure);
    entry.temporaryKey = std::move(*key);
    const Sm2Point point = PointOf(entry.temporaryKey);
    std::vector<std::uint8_t> answer(point.begin(), point.end());
    answer.insert(answer.end(), entry.value.begin(), entry.value.end());
    auto& agreements = context.session.crypto.agreements;
    if (agreements.size() == kMaxAgreements) agreements.pop_front();
    agreements.push_back(std::move(entry));
    return CardAnswer::Data(std::move(answer));
}

CardAnswer RespondToAgreement(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    AgreementRequest request;
    if (!ParseRequest(command.Data(), false, &request)) return CardAnswer::Status(kSwWrongLength);
    Sm2Key own;
    if (const auto sw = OwnStaticKey(context, request, &own); sw != kSwOk)
        return CardAnswer::Status(sw);
    const auto peerStatic = Sm2KeyFromPoint(request.peerStatic);
    const auto peerTemporary = Sm2KeyFromPoint(request.peerTemporary);
    const auto temporary = GenerateSm2Key();
    if (!peerStatic || !peerTemporary || !temporary) return CardAnswer::Status(kSwIncorrectData);
    const auto key = Sm2AgreeKey({own, *temporary}, {*peerStatic, *peerTemporary}, false,
                                 request.idA, request.idB, request.keyLength);
    if (!key) return CardAnswer::Status(kSwIncorrectData);
    const Sm2Point point = PointOf(*temporary);
    return AnswerKey(*key, {point.begin(), point.end()});
}

CardAnswer CompleteAgreement(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    AgreementRequest request;
    if (!ParseRequest(command.Data(), true, &request)) return CardAnswer::Status(kSwWrongLength);
    auto& agreements = context.session.crypto.agreements;
    const auto found = std::find_if(agreements.begin(), agreements.end(), [&](const auto& entry) {
        return std::equal(entry.value.begin(), entry.value.end(), request.value.begin());
    });
    if (found == agreements.end()) return CardAnswer::Status(kSwIncorrectData);
    Sm2Key own;
    if (const auto sw = OwnStaticKey(context, request, &own); sw != kSwOk)
        return CardAnswer::Status(sw);
    const Sm2Key temporary = std::move(found->temporaryKey);
    agreements.erase(found);
    const auto peerStatic = Sm2KeyFromPoint(request.peerStatic);
    const auto peerTemporary = Sm2KeyFromPoint(request.peerTemporary);
    if (!peerStatic || !peerTemporary) return CardAnswer::Status(kSwIncorrectData);
    const auto key = Sm2AgreeKey({own, temporary}, {*peerStatic, *peerTemporary}, true, request.idA,
                                 request.idB, request.keyLength);
    if (!key) return CardAnswer::Status(kSwIncorrectData);
    return AnswerKey(*key);
}

}  // namespace

void AddKeyAgreementCommands(CCommandTable& table) {
    table.Add(0x00, 0xC7, MakeAgreementData);
    table.Add(0x00, 0xC8, RespondToAgreement);
    table.Add(0x00, 0xC9, CompleteAgreement);
}
