// AES-128/192/256 (FIPS 197), on AES-NI when the processor has it (chosen when the key is
// set), else on lookup tables. The round keys are wiped with the object.
#pragma once

#include <cstddef>
#include <cstdint>

class CAesCipher {
public:
    static constexpr std::size_t kBlockSize = 16;

    CAesCipher() = default;
    ~CAesCipher();
    CAesCipher(const CAesCipher&) = delete;
    CAesCipher& operator=(const CAesCipher&) = delete;

    // keyLength is 16, 24 or 32.
    void SetKey(const std::uint8_t* key, std::size_t keyLength);

    void EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;
    void DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;

private:
    void _EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
    void _DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

    // Portable: big-endian words, the decryption keys in the equivalent inverse cipher's
    // form. AES-NI: the round keys' bytes in memory order, as the instructions load them.
    alignas(16) std::uint32_t m_encryptKeys[60] = {};
    alignas(16) std::uint32_t m_decryptKeys[60] = {};
    int m_nRounds = 0;
    bool m_bHardware = false;
};
