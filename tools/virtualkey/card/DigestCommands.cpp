// 80 C0: hashing on the card. P1 names the hash: 40 SM3, 00 SHA-1, 10 SHA-256.
//   80 C0 P1 00 00              starts a digest
//   80 C0 P1 01 Lc data         hashes more data
//   80 C0 P1 02 Lc [data]       hashes the last data and answers the digest
// A P1 other than the started digest's, or no digest started, answers 69 85.
#include <openssl/evp.h>

#include "virtualkey/card/CardCommands.h"

namespace {

const EVP_MD* DigestOf(std::uint8_t p1) {
    switch (p1) {
        case 0x40:
            return EVP_sm3();
        case 0x00:
            return EVP_sha1();
        case 0x10:
            return EVP_sha256();
        default:
            return nullptr;
    }
}

CardAnswer Digest(CardContext& context, const CCommandApdu& command) {
    const EVP_MD* md = DigestOf(command.P1());
    if (!md || command.P2() > 2) return CardAnswer::Status(kSwWrongP1P2);
    DigestState& digest = context.session.crypto.digest;
    const auto data = command.Data();
    if (command.P2() == 0) {
        if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
        digest.context.reset(EVP_MD_CTX_new());
        digest.algorithm = command.P1();
        if (!digest.context || !EVP_DigestInit_ex(digest.context.get(), md, nullptr)) {
            digest.context.reset();
            return CardAnswer::Status(kSwMemoryFailure);
        }
        return CardAnswer::Status(kSwOk);
    }
    if (!digest.context || digest.algorithm != command.P1())
        return CardAnswer::Status(kSwConditionsNotSatisfied);
    if (!EVP_DigestUpdate(digest.context.get(), data.data(), data.size()))
        return CardAnswer::Status(kSwMemoryFailure);
    if (command.P2() == 1) return CardAnswer::Status(kSwOk);
    std::vector<std::uint8_t> value(static_cast<std::size_t>(EVP_MD_get_size(md)));
    const bool ok = EVP_DigestFinal_ex(digest.context.get(), value.data(), nullptr) == 1;
    digest.context.reset();
    if (!ok) return CardAnswer::Status(kSwMemoryFailure);
    return CardAnswer::Data(std::move(value));
}

}  // namespace

void AddDigestCommands(CCommandTable& table) { table.Add(0x80, 0xC0, Digest); }
