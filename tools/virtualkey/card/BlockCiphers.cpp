/*
 * Maps each algorithm byte to an OpenSSL ECB cipher and key length, and builds the CBC and OFB
 * modes on top of that ECB core. Make keeps one encrypting and one decrypting context, both
 * without IV or padding, so each Encrypt or Decrypt call is plain block-by-block ECB.
 * CipherOperation::Run does the chaining itself, one block at a time. It carries the chain value
 * in the operation, so a long input can arrive over several calls.
 */
#include "virtualkey/card/BlockCiphers.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint8_t kCardAlgorithmDes = 0x00;

struct CipherSpec {
    std::uint8_t algorithm;
    const EVP_CIPHER* (*ecb)();
    std::size_t keyLength;
};

// SpecOf searches this in order. An algorithm byte that is not listed has no cipher and a key
// length of 0.
constexpr std::array<CipherSpec, 7> kCiphers{{
    {kCardAlgorithmDes, EVP_des_ede3_ecb, 8},
    {0x01, EVP_des_ede_ecb, 16},
    {0x02, EVP_des_ede3_ecb, 24},
    {0x03, EVP_aria_128_ecb, 16},
    {0x04, EVP_aes_128_ecb, 16},
    {0x05, EVP_camellia_128_ecb, 16},
    {kCardAlgorithmSm4, EVP_sm4_ecb, 16},
}};

const CipherSpec* SpecOf(std::uint8_t algorithm) {
    for (const auto& cipher : kCiphers)
        if (cipher.algorithm == algorithm) return &cipher;
    return nullptr;
}

void Xor(std::uint8_t* target, const std::uint8_t* with, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) target[i] ^= with[i];
}

}  // namespace

std::size_t CardCipherKeyLength(std::uint8_t algorithm) {
    const CipherSpec* spec = SpecOf(algorithm);
    return spec ? spec->keyLength : 0;
}

std::optional<CCardBlockCipher> CCardBlockCipher::Make(std::uint8_t algorithm,
                                                       std::span<const std::uint8_t> key) {
    const CipherSpec* spec = SpecOf(algorithm);
    if (!spec || key.size() != spec->keyLength) return std::nullopt;
    SecretBytes keyBytes;
    // An 8-byte DES key K is laid down three times as K K K, 24 bytes, and three-key triple DES
    // with equal keys encrypts as single DES. Every other algorithm takes the key as given.
    for (int copies = algorithm == kCardAlgorithmDes ? 3 : 1; copies > 0; --copies)
        keyBytes.insert(keyBytes.end(), key.begin(), key.end());
    CCardBlockCipher cipher;
    cipher.m_nBlockSize = static_cast<std::size_t>(EVP_CIPHER_get_block_size(spec->ecb()));
    // Encrypt 1 fills m_encrypt, then 0 fills m_decrypt; if either context fails to set up, no
    // cipher is made.
    for (int encrypt : {1, 0}) {
        Context context(EVP_CIPHER_CTX_new(), ContextFree{});
        if (!context ||
            !EVP_CipherInit_ex(context.get(), spec->ecb(), nullptr, keyBytes.data(), nullptr,
                               encrypt) ||
            !EVP_CIPHER_CTX_set_padding(context.get(), 0))
            return std::nullopt;
        (encrypt ? cipher.m_encrypt : cipher.m_decrypt) = std::move(context);
    }
    return cipher;
}

bool CCardBlockCipher::Encrypt(std::span<const std::uint8_t> input, std::uint8_t* output) const {
    return _Run(m_encrypt, input, output);
}

bool CCardBlockCipher::Decrypt(std::span<const std::uint8_t> input, std::uint8_t* output) const {
    return _Run(m_decrypt, input, output);
}

bool CCardBlockCipher::_Run(const Context& context, std::span<const std::uint8_t> input,
                            std::uint8_t* output) const {
    // A wrong length or a missing context fails; empty input succeeds without reaching OpenSSL.
    if (!context || input.size() % m_nBlockSize != 0) return false;
    if (input.empty()) return true;
    int written = 0;
    // With padding off and whole blocks, a good update writes exactly the input's length; anything
    // else is a failure.
    return EVP_CipherUpdate(context.get(), output, &written, input.data(),
                            static_cast<int>(input.size())) == 1 &&
           static_cast<std::size_t>(written) == input.size();
}

std::optional<SecretBytes> CipherOperation::Run(const CCardBlockCipher& cipher,
                                                std::span<const std::uint8_t> input) {
    const std::size_t block = cipher.BlockSize();
    if (input.size() % block != 0) return std::nullopt;
    SecretBytes output(input.size());
    if (mode == CipherMode::ECB) {
        const bool ok =
            bEncrypt ? cipher.Encrypt(input, output.data()) : cipher.Decrypt(input, output.data());
        if (!ok) return std::nullopt;
        return output;
    }
    // ECB needs no chain; the other modes require a chain exactly one block long.
    if (chain.size() != block) return std::nullopt;
    for (std::size_t offset = 0; offset < input.size(); offset += block) {
        const std::uint8_t* in = input.data() + offset;
        std::uint8_t* out = output.data() + offset;
        // OFB encrypts the chain in place to get the next keystream block and XORs that into the
        // input, so encryption and decryption are the same step.
        if (mode == CipherMode::OFB) {
            if (!cipher.Encrypt(chain, chain.data())) return std::nullopt;
            std::copy_n(in, block, out);
            Xor(out, chain.data(), block);
        } else if (bEncrypt) {
            std::copy_n(in, block, out);
            Xor(out, chain.data(), block);
            if (!cipher.Encrypt({out, block}, out)) return std::nullopt;
            std::copy_n(out, block, chain.data());
        } else {
            // CBC decryption decrypts, XORs with the chain and keeps the input ciphertext as the
            // next chain. A 32-byte input with 16-byte blocks therefore leaves the chain at its
            // last 16 input bytes, ready for the next call.
            if (!cipher.Decrypt({in, block}, out)) return std::nullopt;
            Xor(out, chain.data(), block);
            std::copy_n(in, block, chain.data());
        }
    }
    return output;
}
