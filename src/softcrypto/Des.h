// DES and triple DES (FIPS 46-3, SP 800-67): encryption E(K1) D(K2) E(K3), decryption
// D(K3) E(K2) D(K1). Key parity bits are ignored. The round keys are wiped with the object.
#pragma once

#include <cstddef>
#include <cstdint>

class CDesCipher {
public:
    static constexpr std::size_t kBlockSize = 8;

    CDesCipher() = default;
    ~CDesCipher();
    CDesCipher(const CDesCipher&) = delete;
    CDesCipher& operator=(const CDesCipher&) = delete;

    void SetSingleKey(const std::uint8_t key[8]);
    // K1, K2, K3 in 24 bytes.
    void SetTripleKey(const std::uint8_t key[24]);

    void EncryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void DecryptEcb(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void EncryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;
    void DecryptCbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                    std::uint8_t* iv) const;

private:
    void _EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
    void _DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

    // Per key, 16 rounds of two words each: the 6-bit groups of the odd S-boxes, then
    // those of the even S-boxes, laid out as the round function reads them.
    std::uint32_t m_roundKeys[3][32] = {};
    bool m_bTriple = false;
};
