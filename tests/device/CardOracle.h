// What the card should receive, computed with OpenSSL: the test's independent view of the
// ciphers, the MAC and the PIN keys of PIN and secure-messaging commands.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<std::uint8_t>;

enum class Cipher { TripleDes, Sm4 };

inline std::size_t BlockOf(Cipher cipher) { return cipher == Cipher::TripleDes ? 8 : 16; }

inline Bytes Run(const EVP_CIPHER* algorithm, const Bytes& key, const Bytes& iv,
                 const Bytes& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 32);
    int written = 0;
    int last = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), algorithm, nullptr, key.data(),
                           iv.empty() ? nullptr : iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &written, data.data(),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1)
        throw std::runtime_error("OpenSSL cipher failed");
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// ECB with a 16-byte key: two-key triple DES or SM4.
inline Bytes Ecb(Cipher cipher, const Bytes& key, const Bytes& data) {
    return Run(cipher == Cipher::TripleDes ? EVP_des_ede_ecb() : EVP_sm4_ecb(), key, {}, data);
}

// data, 80, zeros to whole blocks; CBC from the challenge (zero-extended to a block); the
// first 4 bytes of the last block.
inline Bytes Mac(Cipher cipher, const Bytes& key, const Bytes& challenge, const Bytes& data) {
    const std::size_t block = BlockOf(cipher);
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % block) padded.push_back(0x00);
    Bytes iv = challenge;
    iv.resize(block, 0x00);
    const Bytes chained =
        Run(cipher == Cipher::TripleDes ? EVP_des_ede_cbc() : EVP_sm4_cbc(), key, iv, padded);
    return Bytes(chained.end() - static_cast<std::ptrdiff_t>(block),
                 chained.end() - static_cast<std::ptrdiff_t>(block) + 4);
}

inline Bytes Sha1(const std::string& text) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr);
    digest.resize(length);
    return digest;
}

inline Bytes PinKey(const std::string& pin) {
    Bytes digest = Sha1(pin);
    digest.resize(16);
    return digest;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace oracle
