// SM2 verification, encryption and decryption.
//   80 E6 80 00 A4 'x' 20 X 'y' 20 Y hash sig     9000, or 6A 80 for a bad signature
//   80 EA 00 00 44 'x' 20 X 'y' 20 Y             encryption with an external key: C1
//   80 EA 00 00 02 fid                           ... with a public key file: C1
//   80 EA 00 00 03|04 fid data                   ... of 1 or 2 bytes at once: C1 C2 C3
//   80 EA 00 01 / 00 02                          the message; the last piece answers C2 C3,
//                                                or 6A 80 when the key stream came out zero
//   80 E8 00 00 62 fid X Y C3                    decryption with a private key file
//   80 E8 81 00 82 'd' 20 d X Y C3               ... with an external private key
//   80 E8 00 01 / 00 02                          C2; the last piece answers the message,
//                                                or 6A 80 when C3 does not match
#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardKeyAccess.h"
#include "virtualkey/card/CardSm2.h"

namespace {

constexpr std::size_t kSm2KeyFormLength = 2 + kSm2FieldLength + 2 + kSm2FieldLength;

CardAnswer Verify(CardContext&, const CCommandApdu& command) {
    if (command.P1P2() != 0x8000) return CardAnswer::Status(kSwWrongP1P2);
    const auto data = command.Data();
    if (data.size() != kSm2KeyFormLength + kSm3Length + kSm2SignatureLength)
        return CardAnswer::Status(kSwWrongLength);
    const auto key = ParseSm2PublicKey(data.first(kSm2KeyFormLength));
    const auto hash = data.subspan(kSm2KeyFormLength, kSm3Length);
    const auto signature = data.subspan(kSm2KeyFormLength + kSm3Length);
    return CardAnswer::Status(key && Sm2Verify(*key, hash, signature) ? kSwOk : kSwIncorrectData);
}

// The key of the first encryption command: the external form or a public key file.
std::uint16_t EncryptionKey(const CardContext& context, std::span<const std::uint8_t> data,
                            Sm2Key* key) {
    if (data.size() == kSm2KeyFormLength && data[0] == 'x') {
        auto parsed = ParseSm2PublicKey(data);
        if (!parsed) return kSwIncorrectData;
        *key = std::move(*parsed);
        return kSwOk;
    }
    if (data.size() < 2 || data.size() > 4) return kSwWrongLength;
    CardKey fileKey;
    const auto sw = ReadPublicKeyFile(context, ReadBigEndian16(data, 0), &fileKey);
    if (sw != kSwOk || !std::holds_alternative<Sm2Key>(fileKey)) return kSwConditionsNotSatisfied;
    *key = std::get<Sm2Key>(std::move(fileKey));
    return kSwOk;
}

constexpr int kSm2EncryptionAttempts = 8;

CardAnswer BeginEncryption(CardContext& context, const CCommandApdu& command) {
    auto& crypto = context.session.crypto;
    crypto.sm2Encryption.reset();
    crypto.sm2Plaintext.Close();
    const auto data = command.Data();
    Sm2Key key;
    if (const auto sw = EncryptionKey(context, data, &key); sw != kSwOk)
        return CardAnswer::Status(sw);
    if (data.size() != kSm2KeyFormLength && data.size() > 2) {
        // The whole message is here, so a key stream of zeros (likely for short messages)
        // draws a new k, as the standard asks; once C1 has gone out that is no longer
        // possible and the host retries instead.
        for (int attempt = 0; attempt < kSm2EncryptionAttempts; ++attempt) {
            auto start = Sm2BeginEncryption(key);
            if (!start) break;
            const auto rest = Sm2FinishEncryption(start->sharedPoint, data.subspan(2));
            if (!rest) continue;
            std::vector<std::uint8_t> answer(start->c1.begin(), start->c1.end());
            answer.insert(answer.end(), rest->begin(), rest->end());
            return CardAnswer::Data(std::move(answer));
        }
        return CardAnswer::Status(kSwIncorrectData);
    }
    auto start = Sm2BeginEncryption(key);
    if (!start) return CardAnswer::Status(kSwIncorrectData);
    std::vector<std::uint8_t> answer(start->c1.begin(), start->c1.end());
    crypto.sm2Encryption = std::move(start);
    crypto.sm2Plaintext.Start();
    return CardAnswer::Data(std::move(answer));
}

CardAnswer Encrypt(CardContext& context, const CCommandApdu& command) {
    if (command.P1() != 0) return CardAnswer::Status(kSwWrongP1P2);
    const auto step = ChainStepOf(command.P2());
    if (!step) return CardAnswer::Status(kSwWrongP1P2);
    if (step == ChainStep::First) return BeginEncryption(context, command);
    auto& crypto = context.session.crypto;
    bool bComplete = false;
    const auto sw = crypto.sm2Plaintext.Take(*step, command.Data(), &bComplete);
    if (sw != kSwOk || !bComplete) return CardAnswer::Status(sw);
    const auto start = std::move(crypto.sm2Encryption);
    crypto.sm2Encryption.reset();
    if (!start) return CardAnswer::Status(kSwConditionsNotSatisfied);
    auto cipher = Sm2FinishEncryption(start->sharedPoint, crypto.sm2Plaintext.Data());
    if (!cipher) return CardAnswer::Status(kSwIncorrectData);
    return CardAnswer::Data(std::move(*cipher));
}

// X Y C3 after the key: the part of the ciphertext the first command carries.
void TakeC1C3(std::span<const std::uint8_t> tail, Sm2DecryptionStart& start) {
    std::copy(tail.begin(), tail.begin() + kSm2PointLength, start.c1.begin());
    std::copy(tail.begin() + kSm2PointLength, tail.end(), start.c3.begin());
}

CardAnswer BeginDecryption(CardContext& context, const CCommandApdu& command) {
    constexpr std::size_t kC1C3Length = kSm2PointLength + kSm3Length;
    auto& crypto = context.session.crypto;
    crypto.sm2Decryption.reset();
    crypto.sm2Ciphertext.Close();
    const auto data = command.Data();
    Sm2DecryptionStart start;
    if (command.P1() == 0x81) {
        if (data.size() != 2 + kSm2FieldLength + kC1C3Length)
            return CardAnswer::Status(kSwWrongLength);
        auto key = ParseSm2PrivateKey(data.first(2 + kSm2FieldLength));
        if (!key) return CardAnswer::Status(kSwIncorrectData);
        start.key = std::move(*key);
    } else {
        if (data.size() != 2 + kC1C3Length) return CardAnswer::Status(kSwWrongLength);
        CardKey key;
        const auto sw = ReadPrivateKeyFile(context, ReadBigEndian16(data, 0), &key);
        if (sw != kSwOk || !std::holds_alternative<Sm2Key>(key))
            return CardAnswer::Status(kSwConditionsNotSatisfied);
        if (const auto use = CheckKeyUse(context, FileKeyOrigin(context)); use != kSwOk)
            return CardAnswer::Status(use);
        start.key = std::get<Sm2Key>(std::move(key));
        start.origin = FileKeyOrigin(context);
    }
    TakeC1C3(data.last(kC1C3Length), start);
    crypto.sm2Decryption = std::move(start);
    crypto.sm2Ciphertext.Start();
    return CardAnswer::Status(kSwOk);
}

CardAnswer Decrypt(CardContext& context, const CCommandApdu& command) {
    const auto step = ChainStepOf(command.P2());
    if (!step || (command.P1() != 0x00 && command.P1P2() != 0x8100))
        return CardAnswer::Status(kSwWrongP1P2);
    if (step == ChainStep::First) return BeginDecryption(context, command);
    if (command.P1() != 0) return CardAnswer::Status(kSwWrongP1P2);
    auto& crypto = context.session.crypto;
    bool bComplete = false;
    const auto sw = crypto.sm2Ciphertext.Take(*step, command.Data(), &bComplete);
    if (sw != kSwOk || !bComplete) return CardAnswer::Status(sw);
    const auto start = std::move(crypto.sm2Decryption);
    crypto.sm2Decryption.reset();
    if (!start) return CardAnswer::Status(kSwConditionsNotSatisfied);
    if (const auto use = CheckKeyUse(context, start->origin); use != kSwOk)
        return CardAnswer::Status(use);
    const auto message = Sm2Decrypt(start->key, start->c1, start->c3, crypto.sm2Ciphertext.Data());
    if (!message) return CardAnswer::Status(kSwIncorrectData);
    return CardAnswer::Data({message->begin(), message->end()});
}

}  // namespace

void AddSm2Commands(CCommandTable& table) {
    table.Add(0x80, 0xE6, Verify);
    table.Add(0x80, 0xEA, Encrypt);
    table.Add(0x80, 0xE8, Decrypt);
}
