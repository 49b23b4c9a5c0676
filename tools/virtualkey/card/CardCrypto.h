// The card's cryptography, all of it OpenSSL's: the two ciphers of PINs and secure
// messaging in ECB mode, their MAC, and PIN keys.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Two-key triple DES (8-byte blocks) for the legacy PIN forms and secure messaging; SM4
// (16-byte blocks) for the newest COS's PIN forms and device authentication.
enum class CardCipher { TripleDes, Sm4 };

// Memory that held keys or PINs is wiped when it is given back.
template <typename T>
struct CCleansingAllocator : std::allocator<T> {
    CCleansingAllocator() = default;
    template <typename U>
    CCleansingAllocator(const CCleansingAllocator<U>&) {}
    void deallocate(T* data, std::size_t count) {
        OPENSSL_cleanse(data, count * sizeof(T));
        std::allocator<T>::deallocate(data, count);
    }
};
using SecretBytes = std::vector<std::uint8_t, CCleansingAllocator<std::uint8_t>>;

inline constexpr std::size_t kCardMacLength = 4;
inline constexpr std::size_t kPinKeyLength = 16;
using CardMac = std::array<std::uint8_t, kCardMacLength>;

std::size_t BlockSizeOf(CardCipher cipher);

// ECB over whole blocks under a 16-byte key; nullopt for another key or data length.
std::optional<SecretBytes> EcbEncrypt(CardCipher cipher, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> data);
std::optional<SecretBytes> EcbDecrypt(CardCipher cipher, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> data);

// data followed by 80 and zeros up to whole blocks, CBC-enciphered from iv (one block); the
// first 4 bytes of the last block.
std::optional<CardMac> MacOf(CardCipher cipher, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data);

// Compares in constant time; spans of different lengths differ.
bool SameSecret(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

// The first 16 bytes of the SHA-1 digest of a PIN text.
SecretBytes PinKeyOf(std::span<const std::uint8_t> pin);
