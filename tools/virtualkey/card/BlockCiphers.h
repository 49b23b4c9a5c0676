// The card's block ciphers by algorithm byte and the modes it runs them in. SM1 and SSF33
// have no public definition: Camellia-128 and ARIA-128 stand in for them. Byte 04 is
// AES-128; single DES runs as triple DES with three equal keys.
//   00 DES (8)   01 3DES, K1 K2 K1 (16)   02 3DES (24)   03 SSF33 (16)   04 AES-128 (16)
//   05 SM1 (16)  06 SM4 (16)
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "virtualkey/card/CardCrypto.h"

inline constexpr std::uint8_t kCardAlgorithmSm4 = 0x06;

// Key length of an algorithm byte, 0 for a byte the card does not know.
std::size_t CardCipherKeyLength(std::uint8_t algorithm);

class CCardBlockCipher {
public:
    // nullopt for an unknown algorithm or a key of another length.
    static std::optional<CCardBlockCipher> Make(std::uint8_t algorithm,
                                                std::span<const std::uint8_t> key);

    std::size_t BlockSize() const { return m_nBlockSize; }
    // ECB over whole blocks; false when the length is not a multiple of the block.
    bool Encrypt(std::span<const std::uint8_t> input, std::uint8_t* output) const;
    bool Decrypt(std::span<const std::uint8_t> input, std::uint8_t* output) const;

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    using Context = std::shared_ptr<EVP_CIPHER_CTX>;

    CCardBlockCipher() = default;
    bool _Run(const Context& context, std::span<const std::uint8_t> input,
              std::uint8_t* output) const;

    std::size_t m_nBlockSize = 0;
    Context m_encrypt;
    Context m_decrypt;
};

enum class CipherMode { ECB, CBC, OFB };

// One running operation: direction, mode and the chaining value carried from one call to
// the next (the last ciphertext block for CBC, the register for OFB).
struct CipherOperation {
    bool bEncrypt = true;
    CipherMode mode = CipherMode::ECB;
    SecretBytes chain;

    // The output of the next piece; nullopt when it is not whole blocks or the chaining
    // value is not one block.
    std::optional<SecretBytes> Run(const CCardBlockCipher& cipher,
                                   std::span<const std::uint8_t> input);
};
