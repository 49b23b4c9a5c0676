/*
 * Tests CBigNum, a fixed-capacity number of 64-bit limbs, against OpenSSL's BIGNUM as oracle: byte
 * import and export, add, multiply, compare, subtract, divide, word operations and right shifts.
 * Each operand is loaded into both from the same big-endian bytes, and each result is compared as
 * the byte string OursBytes and Theirs produce.
 */
#include <gtest/gtest.h>

#include <string>

#include "softcrypto/BigNum.h"
#include "softcrypto/OpenSslOracle.h"

namespace {

// Loads big-endian bytes, failing the test if they do not fit.
CBigNum Ours(const Bytes& bytes) {
    CBigNum value;
    EXPECT_TRUE(value.ReadBytes(bytes.data(), bytes.size()));
    return value;
}

// Exports at exactly ByteLength bytes, so no leading zeros are written.
Bytes OursBytes(const CBigNum& value) {
    Bytes bytes(value.ByteLength());
    EXPECT_TRUE(value.WriteBytes(bytes.data(), bytes.size()));
    return bytes;
}

Bytes Theirs(const BIGNUM* bn) { return BytesFromBn(bn); }

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// Random values of the given length (never zero) and ones that stress carries and borrows:
// all bits set, a lone top bit, a lone low bit under a top bit.
std::vector<Bytes> Operands(std::size_t length) {
    Bytes random1 = RandomBytes(length);
    Bytes random2 = RandomBytes(length);
    // Setting the low bit of the top byte keeps each random value nonzero with all of its bytes
    // significant, so Divide never gets a zero divisor.
    random1[0] |= 0x01;
    random2[0] |= 0x01;
    Bytes allOnes(length, 0xFF);
    Bytes topBit(length, 0x00);
    topBit[0] = 0x80;
    Bytes ends = topBit;
    // For length 1 this overwrites the top bit, so ends is just 0x01.
    ends.back() = 0x01;
    return {random1, random2, allOnes, topBit, ends};
}

}  // namespace

TEST(BigNum, ReadsAndWritesBigEndianRightAligned) {
    const Bytes withZeros = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    CBigNum value = Ours(withZeros);
    // The two leading zero bytes are dropped: 9 significant bytes put the low 8 in limb 0 and 0x01
    // in limb 1.
    EXPECT_EQ(value.ByteLength(), 9u);
    EXPECT_EQ(value.LimbCount(), 2u);
    EXPECT_EQ(value.Limb(0), 0x0203040506070809u);

    Bytes wide(12, 0xEE);
    ASSERT_TRUE(value.WriteBytes(wide.data(), wide.size()));
    EXPECT_EQ(wide, (Bytes{0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));

    Bytes narrow(8, 0xEE);
    // Eight bytes cannot hold nine significant ones; the write fails and leaves the buffer
    // untouched.
    EXPECT_FALSE(value.WriteBytes(narrow.data(), narrow.size()));
    EXPECT_EQ(narrow, Bytes(8, 0xEE));

    // Leading zeros do not count against the room; significant bytes do.
    Bytes longButSmall(CBigNum::kMaxLimbs * 8 + 40, 0x00);
    longButSmall.back() = 7;
    EXPECT_TRUE(value.ReadBytes(longButSmall.data(), longButSmall.size()));
    EXPECT_EQ(value.Limb(0), 7u);
    Bytes tooLarge(CBigNum::kMaxLimbs * 8 + 1, 0x01);
    // Once the significant bytes exceed kMaxLimbs limbs the read fails and resets the value to
    // zero, discarding the earlier 7.
    EXPECT_FALSE(value.ReadBytes(tooLarge.data(), tooLarge.size()));
    EXPECT_TRUE(value.IsZero());
}

TEST(BigNum, ArithmeticMatchesOpenSsl) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BnPtr r(BN_new());
    BnPtr rest(BN_new());
    // Lengths straddle limb boundaries (8 and 9, 128 and 129) and reach 256 bytes, each paired
    // with five operand shapes.
    for (std::size_t aLength : {1, 8, 9, 64, 128, 129, 256}) {
        for (std::size_t bLength : {1, 7, 8, 16, 100, 128, 256}) {
            for (const Bytes& aBytes : Operands(aLength)) {
                for (const Bytes& bBytes : Operands(bLength)) {
                    SCOPED_TRACE(std::to_string(aLength) + " by " + std::to_string(bLength));
                    const CBigNum a = Ours(aBytes);
                    const CBigNum b = Ours(bBytes);
                    const BnPtr bnA = BnFromBytes(aBytes);
                    const BnPtr bnB = BnFromBytes(bBytes);
                    CBigNum result;

                    CBigNum::Add(result, a, b);
                    BN_add(r.get(), bnA.get(), bnB.get());
                    EXPECT_EQ(OursBytes(result), Theirs(r.get()));

                    CBigNum::Multiply(result, a, b);
                    BN_mul(r.get(), bnA.get(), bnB.get(), ctx.get());
                    EXPECT_EQ(OursBytes(result), Theirs(r.get()));

                    // Compare must give the same -1, 0 or 1 as BN_cmp.
                    EXPECT_EQ(CBigNum::Compare(a, b), BN_cmp(bnA.get(), bnB.get()));
                    // Subtraction is only checked when a is not below b.
                    if (CBigNum::Compare(a, b) >= 0) {
                        CBigNum::Subtract(result, a, b);
                        BN_sub(r.get(), bnA.get(), bnB.get());
                        EXPECT_EQ(OursBytes(result), Theirs(r.get()));
                    }

                    CBigNum quotient;
                    CBigNum remainder;
                    ASSERT_TRUE(CBigNum::Divide(&quotient, &remainder, a, b));
                    BN_div(r.get(), rest.get(), bnA.get(), bnB.get(), ctx.get());
                    EXPECT_EQ(OursBytes(quotient), Theirs(r.get()));
                    EXPECT_EQ(OursBytes(remainder), Theirs(rest.get()));
                }
            }
        }
    }
}

TEST(BigNum, DivisionThatOverestimatesAQuotientLimb) {
    // Base 2^64 digits (b/2 - 1, b/2, 0, 0) over (b/2, 0, 1): the first estimated quotient
    // digit is one too large and the divisor must be added back.
    Bytes a(32, 0x00);
    Bytes b(24, 0x00);
    for (int i = 0; i < 8; ++i) a[i] = 0xFF;
    // After the loop, 0x7F makes the top limb b/2 - 1, and byte 8 starts the second limb at b/2.
    a[0] = 0x7F;
    a[8] = 0x80;
    b[0] = 0x80;
    // The divisor's top limb is b/2 and its lowest byte 1, leaving its middle limb 0.
    b[23] = 0x01;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BnPtr q(BN_new());
    BnPtr r(BN_new());
    BN_div(q.get(), r.get(), BnFromBytes(a).get(), BnFromBytes(b).get(), ctx.get());
    CBigNum quotient;
    CBigNum remainder;
    ASSERT_TRUE(CBigNum::Divide(&quotient, &remainder, Ours(a), Ours(b)));
    EXPECT_EQ(OursBytes(quotient), Theirs(q.get()));
    EXPECT_EQ(OursBytes(remainder), Theirs(r.get()));
}

TEST(BigNum, DivisionByZeroIsRefused) {
    CBigNum quotient(5);
    CBigNum remainder(6);
    // CBigNum() is zero; the refused division leaves both outputs at their old 5 and 6.
    EXPECT_FALSE(CBigNum::Divide(&quotient, &remainder, CBigNum(7), CBigNum()));
    EXPECT_EQ(quotient.Limb(0), 5u);
    EXPECT_EQ(remainder.Limb(0), 6u);
}

TEST(BigNum, WordOperationsAndShiftsMatchOpenSsl) {
    for (std::size_t length : {1, 8, 9, 128, 256}) {
        for (const Bytes& bytes : Operands(length)) {
            SCOPED_TRACE(length);
            const CBigNum value = Ours(bytes);
            const BnPtr bn = BnFromBytes(bytes);
            // Divisors include a small value and one near 2^64.
            for (std::uint64_t divisor : {3ull, 65537ull, 0xFFFFFFFFFFFFFFC5ull})
                EXPECT_EQ(value.ModWord(divisor), BN_mod_word(bn.get(), divisor));

            BnPtr expected(BN_new());
            // A 4000-bit shift exceeds every operand here (at most 2048 bits), so the result is
            // zero.
            for (std::size_t shift : {0u, 1u, 63u, 64u, 65u, 200u, 4000u}) {
                CBigNum shifted = value;
                shifted.ShiftRight(shift);
                BN_rshift(expected.get(), bn.get(), static_cast<int>(shift));
                EXPECT_EQ(OursBytes(shifted), Theirs(expected.get())) << shift;
            }

            CBigNum sum = value;
            // Adding the largest word carries out of the low limb whenever that limb is nonzero;
            // SubtractWord must then undo it exactly.
            sum.AddWord(0xFFFFFFFFFFFFFFFFull);
            BN_copy(expected.get(), bn.get());
            BN_add_word(expected.get(), 0xFFFFFFFFFFFFFFFFull);
            EXPECT_EQ(OursBytes(sum), Theirs(expected.get()));
            sum.SubtractWord(0xFFFFFFFFFFFFFFFFull);
            EXPECT_EQ(CBigNum::Compare(sum, value), 0);
        }
    }
}
