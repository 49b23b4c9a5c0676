// Non-negative integers of up to 4096 bits for the RSA arithmetic: 64-bit limbs, least
// significant first. Every value wipes its limbs when it goes away, so a temporary that
// held a secret leaves nothing behind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class CBigNum {
public:
    // Room for the product of two 2048-bit numbers.
    static constexpr std::size_t kMaxLimbs = 64;

    CBigNum() = default;
    explicit CBigNum(std::uint64_t value);
    CBigNum(const CBigNum& other);
    CBigNum& operator=(const CBigNum& other);
    ~CBigNum();

    // Reads a big-endian byte string of any length; false when the value needs more than
    // kMaxLimbs limbs (the number is then zero).
    bool ReadBytes(const std::uint8_t* data, std::size_t length);
    // Writes the value big-endian into exactly length bytes, zeros in front; false, with
    // nothing written, when the value needs more bytes.
    bool WriteBytes(std::uint8_t* out, std::size_t length) const;
    // Takes count limbs, least significant first (count <= kMaxLimbs).
    void SetLimbs(const std::uint64_t* limbs, std::size_t count);

    // Significant limbs: the top one is nonzero; zero has none.
    std::size_t LimbCount() const { return m_nLimbs; }
    std::uint64_t Limb(std::size_t index) const { return index < m_nLimbs ? m_limbs[index] : 0; }
    const std::uint64_t* Limbs() const { return m_limbs.data(); }
    std::size_t BitLength() const;
    std::size_t ByteLength() const { return (BitLength() + 7) / 8; }
    bool Bit(std::size_t index) const;
    bool IsZero() const { return m_nLimbs == 0; }
    bool IsOdd() const { return m_nLimbs && (m_limbs[0] & 1); }

    void AddWord(std::uint64_t value);
    // Requires the value not to be smaller than value.
    void SubtractWord(std::uint64_t value);
    void ShiftRight(std::size_t bits);
    // The remainder of the division by a nonzero word.
    std::uint64_t ModWord(std::uint64_t divisor) const;

    // Negative, zero or positive as a is below, equal to or above b.
    static int Compare(const CBigNum& a, const CBigNum& b);
    // result = a + b; the sum must fit. result may be a or b.
    static void Add(CBigNum& result, const CBigNum& a, const CBigNum& b);
    // result = a - b for a >= b. result may be a or b.
    static void Subtract(CBigNum& result, const CBigNum& a, const CBigNum& b);
    // result = a * b; the product must fit. result may be a or b.
    static void Multiply(CBigNum& result, const CBigNum& a, const CBigNum& b);
    // a = quotient * b + remainder; either out may be null and either may be a or b.
    // False, with nothing written, when b is zero.
    static bool Divide(CBigNum* quotient, CBigNum* remainder, const CBigNum& a, const CBigNum& b);

private:
    void _Trim();

    std::array<std::uint64_t, kMaxLimbs> m_limbs{};
    std::size_t m_nLimbs = 0;
};
