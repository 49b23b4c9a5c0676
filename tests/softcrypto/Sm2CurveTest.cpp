// The SM2 public key of a private key against OpenSSL's point multiplication, and the key
// pairs that agree and those that do not.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/Sm2Curve.h"

namespace {

using GroupPtr = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// Used as the group order n: OrderPlus offsets from it, and the refusal tests expect n and
// everything above it to be rejected.
const Bytes kOrder = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

GroupPtr Sm2Group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free); }

// d G by OpenSSL, X || Y.
Bytes OpenSslPublicKey(const Bytes& d) {
    GroupPtr group = Sm2Group();
    PointPtr point(EC_POINT_new(group.get()), EC_POINT_free);
    BnPtr scalar = BnFromBytes(d);
    BnPtr x(BN_new()), y(BN_new());
    // The scalar multiplies the group's generator; any failure throws, so a case cannot pass
    // against an empty result.
    if (EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) != 1)
        throw std::runtime_error("SM2 point");
    // Both coordinates are padded to 32 bytes, so the concatenation is always 64 bytes, the layout
    // the code under test writes.
    Bytes xy = BytesFromBn(x.get(), 32);
    const Bytes yBytes = BytesFromBn(y.get(), 32);
    xy.insert(xy.end(), yBytes.begin(), yBytes.end());
    return xy;
}

// The order plus a small signed offset, as 32 bytes (the sum must fit).
Bytes OrderPlus(int offset) {
    BnPtr value = BnFromBytes(kOrder);
    if (offset >= 0)
        BN_add_word(value.get(), static_cast<BN_ULONG>(offset));
    else
        BN_sub_word(value.get(), static_cast<BN_ULONG>(-offset));
    return BytesFromBn(value.get(), 32);
}

Bytes Small(std::uint8_t value) {
    Bytes d(32, 0);
    d[31] = value;
    return d;
}

// A private key below 2^255, so below n.
Bytes RandomScalar() {
    Bytes d = RandomBytes(32);
    // Clearing the top bit keeps the value below 2^255, and setting the lowest bit keeps it from
    // being zero.
    d[0] &= 0x7F;
    d[31] |= 1;
    return d;
}

Bytes PublicKeyOf(const Bytes& d) {
    // The 0xA5 fill shows any bytes left unwritten; on failure an empty result makes the
    // comparison with OpenSSL fail.
    Bytes xy(64, 0xA5);
    if (!Sm2PublicKeyOf(d.data(), xy.data(), xy.data() + 32)) return {};
    return xy;
}

TEST(Sm2Curve, PublicKeysMatchOpenSsl) {
    // Scalars at both ends of the range, 2^255 with only its top bit set, (n − 1) / 2 and 16
    // random ones.
    std::vector<Bytes> scalars = {
        Small(1), Small(2), Small(3), OrderPlus(-1), OrderPlus(-2),
        FromHex("8000000000000000000000000000000000000000000000000000000000000000"),
        // (n - 1) / 2
        FromHex("7FFFFFFF7FFFFFFFFFFFFFFFFFFFFFFFB901EFB590E30295A9DDFA049CEAA091")};
    for (int i = 0; i < 16; ++i) scalars.push_back(RandomScalar());
    for (const Bytes& d : scalars) {
        SCOPED_TRACE(ToHex(d));
        EXPECT_EQ(PublicKeyOf(d), OpenSslPublicKey(d));
    }
}

TEST(Sm2Curve, ScalarsOutsideTheOrderHaveNoPublicKey) {
    // From zero up and from n up: each must be refused with the 64-byte output still all 0xA5.
    for (const Bytes& d : {Small(0), kOrder, OrderPlus(1), Bytes(32, 0xFF)}) {
        SCOPED_TRACE(ToHex(d));
        Bytes xy(64, 0xA5);
        EXPECT_FALSE(Sm2PublicKeyOf(d.data(), xy.data(), xy.data() + 32));
        EXPECT_EQ(xy, Bytes(64, 0xA5)) << "nothing written";
    }
}

TEST(Sm2Curve, OnlyThePrivateKeysOwnPointAgrees) {
    const Bytes d = RandomScalar();
    const Bytes own = OpenSslPublicKey(d);
    Bytes offCurve = own;
    // Flipping the lowest bit of y gives a point off the curve with the same x.
    offCurve[63] ^= 1;
    Bytes negated = own;  // (x, p - y): on the curve, the key of n - d
    {
        BnPtr p = BnFromBytes(
            FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"));
        BnPtr y = BnFromBytes(Bytes(own.begin() + 32, own.end()));
        // p − y negates the point; it is a valid public key, but of n − d.
        BN_sub(y.get(), p.get(), y.get());
        const Bytes minusY = BytesFromBn(y.get(), 32);
        std::copy(minusY.begin(), minusY.end(), negated.begin() + 32);
    }
    // Y followed by X: the same bytes in the wrong order.
    Bytes swapped(own.begin() + 32, own.end());
    swapped.insert(swapped.end(), own.begin(), own.begin() + 32);
    const Bytes one = Small(1);
    // The last two cases give scalars out of range with the point they equal modulo n, so only a
    // range check on the scalar can refuse them.
    struct {
        const char* name;
        Bytes d, point;
        bool agrees;
    } const cases[] = {
        {"the key's own point", d, own, true},
        {"another key's point", d, OpenSslPublicKey(RandomScalar()), false},
        {"a point off the curve", d, offCurve, false},
        {"the negated point", d, negated, false},
        {"x and y swapped", d, swapped, false},
        {"n + 1 with the point of 1", OrderPlus(1), OpenSslPublicKey(one), false},
        {"zero with the point of n - 1", Small(0), OpenSslPublicKey(OrderPlus(-1)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sm2KeyPairAgrees(c.d.data(), c.point.data(), c.point.data() + 32), c.agrees);
    }
}

}  // namespace
