// SM4 (GB/T 32907). The round keys are wiped with the object.
#pragma once

#include <cstddef>
#include <cstdint>

// Holds only the 32-word SM4 key schedule; the destructor wipes it, and copying is deleted so the
// schedule cannot be duplicated by copy.
class CSm4Cipher {
public:
    static constexpr std::size_t kBlockSize = 16;

    CSm4Cipher() = default;
    ~CSm4Cipher();
    CSm4Cipher(const CSm4Cipher&) = delete;
    CSm4Cipher& operator=(const CSm4Cipher&) = delete;

    // Reads exactly 16 key bytes and derives all 32 round keys from them.
    void SetKey(const std::uint8_t key[16]);

    void EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    // The IV is one 16-byte block, passed non-const so the chain state can be handed back to the
    // caller.
    void EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;
    void DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;

private:
    // Zero until SetKey fills it.
    std::uint32_t m_roundKeys[32] = {};
};
