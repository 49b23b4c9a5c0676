// AES on AES-NI; callers check CPU_FEATURE_AESNI first. Round keys are 16-byte aligned,
// rounds + 1 of them, in the byte order the instructions load.
#pragma once

#include <cstddef>
#include <cstdint>

// The decryption keys of the equivalent inverse cipher, from the encryption keys.
void AesNiDecryptionKeys(const std::uint8_t* encryptKeys, int rounds, std::uint8_t* decryptKeys);

void AesNiEncryptEcb(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks);
void AesNiDecryptEcb(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks);
void AesNiEncryptCbc(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks, std::uint8_t* iv);
void AesNiDecryptCbc(const std::uint8_t* keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t blocks, std::uint8_t* iv);
