#include "virtualkey/card/CardCrypto.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

constexpr std::size_t kCardKeyLength = 16;

const EVP_CIPHER* EcbCipher(CardCipher cipher) {
    return cipher == CardCipher::TripleDes ? EVP_des_ede_ecb() : EVP_sm4_ecb();
}

const EVP_CIPHER* CbcCipher(CardCipher cipher) {
    return cipher == CardCipher::TripleDes ? EVP_des_ede_cbc() : EVP_sm4_cbc();
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<SecretBytes> Run(const EVP_CIPHER* algorithm, bool bEncrypt,
                               std::span<const std::uint8_t> key, const std::uint8_t* iv,
                               std::span<const std::uint8_t> data, std::size_t blockSize) {
    if (key.size() != kCardKeyLength || data.size() % blockSize != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    SecretBytes out(data.size() + blockSize);
    int written = 0;
    int finalWritten = 0;
    const bool ok = context &&
                    EVP_CipherInit_ex(context.get(), algorithm, nullptr, key.data(), iv,
                                      bEncrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                    EVP_CipherUpdate(context.get(), out.data(), &written, data.data(),
                                     static_cast<int>(data.size())) == 1 &&
                    EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) == 1;
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

}  // namespace

std::size_t BlockSizeOf(CardCipher cipher) { return cipher == CardCipher::TripleDes ? 8 : 16; }

std::optional<SecretBytes> EcbEncrypt(CardCipher cipher, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> data) {
    return Run(EcbCipher(cipher), true, key, nullptr, data, BlockSizeOf(cipher));
}

std::optional<SecretBytes> EcbDecrypt(CardCipher cipher, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> data) {
    return Run(EcbCipher(cipher), false, key, nullptr, data, BlockSizeOf(cipher));
}

std::optional<CardMac> MacOf(CardCipher cipher, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data) {
    const std::size_t block = BlockSizeOf(cipher);
    if (iv.size() != block) return std::nullopt;
    SecretBytes padded(data.begin(), data.end());
    padded.push_back(0x80);
    padded.resize((padded.size() + block - 1) / block * block, 0x00);
    const auto chained = Run(CbcCipher(cipher), true, key, iv.data(), padded, block);
    if (!chained) return std::nullopt;
    CardMac mac;
    std::copy_n(chained->end() - static_cast<std::ptrdiff_t>(block), mac.size(), mac.begin());
    return mac;
}

bool SameSecret(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

SecretBytes PinKeyOf(std::span<const std::uint8_t> pin) {
    SecretBytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(pin.data(), pin.size(), digest.data(), &length, EVP_sha1(), nullptr);
    digest.resize(kPinKeyLength);
    return digest;
}
