/*
 * Implements the fixed-capacity big integers. Each value keeps a count of significant limbs,
 * trimmed so the top counted limb is nonzero, and limbs above the count stay zero. SetLimbs is the
 * common exit of most operations: it wipes limbs beyond the new count and trims. Division
 * normalises the divisor, runs the long division in DivideNormalised and shifts the remainder
 * back.
 */
#include "softcrypto/BigNum.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "softcrypto/SecureWipe.h"
#include "softcrypto/UInt128.h"

namespace {

// The quotient of the normalised long division, one limb per step (Knuth, Algorithm D).
// u holds uLimbs + 1 limbs (the top one spare), v has vLimbs >= 2 limbs with its top bit
// set; on return u holds the remainder.
void DivideNormalised(std::uint64_t* q, std::uint64_t* u, std::size_t uLimbs,
                      const std::uint64_t* v, std::size_t vLimbs) {
    const std::uint64_t vTop = v[vLimbs - 1];
    const std::uint64_t vNext = v[vLimbs - 2];
    // Produces one quotient limb per pass, from the top down, with j running from uLimbs - vLimbs
    // down to 0.
    for (std::size_t j = uLimbs - vLimbs + 1; j-- > 0;) {
        const u128 head = (u128{u[j + vLimbs]} << 64) | u[j + vLimbs - 1];
        u128 qHat = head / vTop;
        u128 rHat = head % vTop;
        // qHat, estimated from the top two limbs, can be too large, and the test against the next
        // divisor limb lowers it. Once rHat reaches 2^64 the test can no longer hold, so the loop
        // stops.
        while ((qHat >> 64) || qHat * vNext > ((rHat << 64) | u[j + vLimbs - 2])) {
            --qHat;
            rHat += vTop;
            if (rHat >> 64) break;
        }
        const auto qDigit = static_cast<std::uint64_t>(qHat);

        std::uint64_t carry = 0;
        std::uint64_t borrow = 0;
        // Subtracts qDigit times v from u at offset j. A wrapped u128 difference has its top bit
        // set, and that bit becomes a borrow of 1.
        for (std::size_t i = 0; i < vLimbs; ++i) {
            const u128 product = u128{qDigit} * v[i] + carry;
            carry = static_cast<std::uint64_t>(product >> 64);
            const u128 difference = u128{u[i + j]} - static_cast<std::uint64_t>(product) - borrow;
            u[i + j] = static_cast<std::uint64_t>(difference);
            borrow = static_cast<std::uint64_t>(difference >> 127);
        }
        const u128 difference = u128{u[j + vLimbs]} - carry - borrow;
        u[j + vLimbs] = static_cast<std::uint64_t>(difference);

        q[j] = qDigit;
        if (difference >> 127) {  // qDigit was one too large: add v back
            --q[j];
            std::uint64_t addCarry = 0;
            for (std::size_t i = 0; i < vLimbs; ++i) {
                const u128 sum = u128{u[i + j]} + v[i] + addCarry;
                u[i + j] = static_cast<std::uint64_t>(sum);
                addCarry = static_cast<std::uint64_t>(sum >> 64);
            }
            u[j + vLimbs] += addCarry;
        }
    }
}

}  // namespace

// Zero gets no limbs, which keeps the rule that a counted top limb is nonzero.
CBigNum::CBigNum(std::uint64_t value) {
    m_limbs[0] = value;
    m_nLimbs = value ? 1 : 0;
}

CBigNum::CBigNum(const CBigNum& other) { *this = other; }

CBigNum& CBigNum::operator=(const CBigNum& other) {
    if (this != &other) SetLimbs(other.m_limbs.data(), other.m_nLimbs);
    return *this;
}

CBigNum::~CBigNum() { SecureWipe(m_limbs.data(), sizeof(m_limbs)); }

bool CBigNum::ReadBytes(const std::uint8_t* data, std::size_t length) {
    while (length && *data == 0) {
        ++data;
        --length;
    }
    // Only the used limbs need wiping, because the limbs above the count are already zero, so the
    // loop below can OR bytes in. An oversized input leaves the value zero.
    SecureWipe(m_limbs.data(), m_nLimbs * sizeof(std::uint64_t));
    m_nLimbs = 0;
    if (length > kMaxLimbs * 8) return false;
    for (std::size_t i = 0; i < length; ++i)
        m_limbs[i / 8] |= std::uint64_t{data[length - 1 - i]} << (8 * (i % 8));
    m_nLimbs = (length + 7) / 8;
    return true;
}

bool CBigNum::WriteBytes(std::uint8_t* out, std::size_t length) const {
    // ByteLength counts no leading zero bytes, so a value whose significant bytes fit is accepted.
    // Limbs above the count read as zero through Limb.
    if (ByteLength() > length) return false;
    for (std::size_t i = 0; i < length; ++i)
        out[length - 1 - i] = static_cast<std::uint8_t>(Limb(i / 8) >> (8 * (i % 8)));
    return true;
}

void CBigNum::SetLimbs(const std::uint64_t* limbs, std::size_t count) {
    assert(count <= kMaxLimbs);
    if (limbs != m_limbs.data()) std::copy_n(limbs, count, m_limbs.begin());
    if (count < m_nLimbs) SecureWipe(m_limbs.data() + count, (m_nLimbs - count) * 8);
    m_nLimbs = count;
    _Trim();
}

std::size_t CBigNum::BitLength() const {
    if (!m_nLimbs) return 0;
    // Two limbs whose top limb equals 1 give 128 - 63 = 65 bits.
    return 64 * m_nLimbs - static_cast<std::size_t>(std::countl_zero(m_limbs[m_nLimbs - 1]));
}

bool CBigNum::Bit(std::size_t index) const { return (Limb(index / 64) >> (index % 64)) & 1; }

void CBigNum::AddWord(std::uint64_t value) {
    // The carry ripples upward and raises the count when it reaches a new limb. Adding 1 to a
    // single all-ones limb leaves limb 0 at zero and limb 1 at one, with two limbs counted.
    for (std::size_t i = 0; value; ++i) {
        assert(i < kMaxLimbs);
        const u128 sum = u128{m_limbs[i]} + value;
        m_limbs[i] = static_cast<std::uint64_t>(sum);
        value = static_cast<std::uint64_t>(sum >> 64);
        m_nLimbs = std::max(m_nLimbs, i + 1);
    }
}

void CBigNum::SubtractWord(std::uint64_t value) {
    // The borrow stops at the count, and the precondition keeps it from running past the top.
    // _Trim then drops top limbs that became zero.
    for (std::size_t i = 0; value && i < m_nLimbs; ++i) {
        const std::uint64_t before = m_limbs[i];
        m_limbs[i] = before - value;
        value = before < value ? 1 : 0;
    }
    _Trim();
}

void CBigNum::ShiftRight(std::size_t bits) {
    const std::size_t limbShift = bits / 64;
    const unsigned bitShift = bits % 64;
    // Shifting by at least the whole width leaves zero. A shift of 70 bits moves the limbs down by
    // one and the bits by six.
    if (limbShift >= m_nLimbs) {
        SetLimbs(m_limbs.data(), 0);
        return;
    }
    const std::size_t count = m_nLimbs - limbShift;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t limb = m_limbs[i + limbShift] >> bitShift;
        if (bitShift && i + limbShift + 1 < m_nLimbs)
            limb |= m_limbs[i + limbShift + 1] << (64 - bitShift);
        m_limbs[i] = limb;
    }
    SetLimbs(m_limbs.data(), count);
}

std::uint64_t CBigNum::ModWord(std::uint64_t divisor) const {
    u128 remainder = 0;
    // The remainder stays below divisor, so shifting it up 64 bits and adding a limb fits in 128
    // bits.
    for (std::size_t i = m_nLimbs; i-- > 0;) remainder = ((remainder << 64) | m_limbs[i]) % divisor;
    return static_cast<std::uint64_t>(remainder);
}

int CBigNum::Compare(const CBigNum& a, const CBigNum& b) {
    if (a.m_nLimbs != b.m_nLimbs) return a.m_nLimbs < b.m_nLimbs ? -1 : 1;
    for (std::size_t i = a.m_nLimbs; i-- > 0;)
        if (a.m_limbs[i] != b.m_limbs[i]) return a.m_limbs[i] < b.m_limbs[i] ? -1 : 1;
    return 0;
}

void CBigNum::Add(CBigNum& result, const CBigNum& a, const CBigNum& b) {
    const std::size_t count = std::max(a.m_nLimbs, b.m_nLimbs);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const u128 sum = u128{a.Limb(i)} + b.Limb(i) + carry;
        result.m_limbs[i] = static_cast<std::uint64_t>(sum);
        carry = static_cast<std::uint64_t>(sum >> 64);
    }
    std::size_t used = count;
    if (carry) {
        assert(count < kMaxLimbs);
        result.m_limbs[used++] = carry;
    }
    result.SetLimbs(result.m_limbs.data(), used);
}

void CBigNum::Subtract(CBigNum& result, const CBigNum& a, const CBigNum& b) {
    assert(Compare(a, b) >= 0);
    const std::size_t count = a.m_nLimbs;
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const u128 difference = u128{a.m_limbs[i]} - b.Limb(i) - borrow;
        result.m_limbs[i] = static_cast<std::uint64_t>(difference);
        // The sign bit of the wrapped u128 difference is the borrow, and a >= b keeps the last
        // borrow zero.
        borrow = static_cast<std::uint64_t>(difference >> 127);
    }
    result.SetLimbs(result.m_limbs.data(), count);
}

void CBigNum::Multiply(CBigNum& result, const CBigNum& a, const CBigNum& b) {
    // Accumulating into a local product lets result be a or b without an operand being overwritten
    // mid-loop.
    CBigNum product;
    if (a.IsZero() || b.IsZero()) {
        result = product;
        return;
    }
    assert(a.m_nLimbs + b.m_nLimbs <= kMaxLimbs);
    for (std::size_t i = 0; i < a.m_nLimbs; ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.m_nLimbs; ++j) {
            const u128 t = u128{a.m_limbs[i]} * b.m_limbs[j] + product.m_limbs[i + j] + carry;
            product.m_limbs[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        product.m_limbs[i + b.m_nLimbs] = carry;
    }
    product.SetLimbs(product.m_limbs.data(), a.m_nLimbs + b.m_nLimbs);
    result = product;
}

bool CBigNum::Divide(CBigNum* quotient, CBigNum* remainder, const CBigNum& a, const CBigNum& b) {
    if (b.IsZero()) return false;
    if (Compare(a, b) < 0) {
        if (remainder) *remainder = a;
        if (quotient) *quotient = CBigNum();
        return true;
    }
    CBigNum q;
    CBigNum r;
    // A one-limb divisor is divided limb by limb from the top, with the running remainder carried
    // in the 128-bit rest.
    if (b.m_nLimbs == 1) {
        u128 rest = 0;
        for (std::size_t i = a.m_nLimbs; i-- > 0;) {
            rest = (rest << 64) | a.m_limbs[i];
            q.m_limbs[i] = static_cast<std::uint64_t>(rest / b.m_limbs[0]);
            rest %= b.m_limbs[0];
        }
        q.SetLimbs(q.m_limbs.data(), a.m_nLimbs);
        r = CBigNum(static_cast<std::uint64_t>(rest));
    } else {
        // Shift both so that the divisor's top bit is set; u gets one spare limb on top.
        const unsigned shift = static_cast<unsigned>(std::countl_zero(b.m_limbs[b.m_nLimbs - 1]));
        std::array<std::uint64_t, kMaxLimbs> v{};
        std::array<std::uint64_t, kMaxLimbs + 1> u{};
        for (std::size_t i = 0; i < b.m_nLimbs; ++i)
            v[i] = b.m_limbs[i] << shift | (shift && i ? b.m_limbs[i - 1] >> (64 - shift) : 0);
        for (std::size_t i = 0; i <= a.m_nLimbs; ++i)
            u[i] = (i < a.m_nLimbs ? a.m_limbs[i] << shift : 0) |
                   (shift && i ? a.m_limbs[i - 1] >> (64 - shift) : 0);
        DivideNormalised(q.m_limbs.data(), u.data(), a.m_nLimbs, v.data(), b.m_nLimbs);
        // An n-limb dividend over an m-limb divisor yields at most n - m + 1 quotient limbs.
        q.SetLimbs(q.m_limbs.data(), a.m_nLimbs - b.m_nLimbs + 1);
        for (std::size_t i = 0; i < b.m_nLimbs; ++i)
            r.m_limbs[i] = u[i] >> shift | (shift ? u[i + 1] << (64 - shift) : 0);
        r.SetLimbs(r.m_limbs.data(), b.m_nLimbs);
        SecureWipe(u.data(), sizeof(u));
        SecureWipe(v.data(), sizeof(v));
    }
    if (quotient) *quotient = q;
    if (remainder) *remainder = r;
    return true;
}

void CBigNum::_Trim() {
    while (m_nLimbs && m_limbs[m_nLimbs - 1] == 0) --m_nLimbs;
}
