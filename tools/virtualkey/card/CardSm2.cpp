/*
 * SM2 and SM3 on OpenSSL. Each public function builds its own CSm2Curve (the SM2 group plus a
 * BN_CTX) and moves between fixed-width big-endian bytes and BIGNUMs. Signing and verification go
 * through EVP keys built from the key's bytes. Encryption, decryption and key agreement do the
 * point arithmetic directly and derive key streams with the SM3 KDF. Encryption is split in two:
 * the shared point returned by Sm2BeginEncryption must be passed to Sm2FinishEncryption.
 */
#include "virtualkey/card/CardSm2.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

#include "virtualkey/card/CardBigNum.h"

namespace {

// Binds an OpenSSL free function as a deleter, so each alias below frees its object with the
// matching call.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using EcGroup = std::unique_ptr<EC_GROUP, OpenSslFree<EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, OpenSslFree<EC_POINT_clear_free>>;
using PKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;

// The curve with a context for its arithmetic.
class CSm2Curve {
public:
    // Either allocation may fail; every caller checks Valid before using the curve.
    CSm2Curve() : m_group(EC_GROUP_new_by_curve_name(NID_sm2)), m_context(BN_CTX_new()) {}
    bool Valid() const { return m_group && m_context; }
    const EC_GROUP* Group() const { return m_group.get(); }
    BN_CTX* Context() const { return m_context.get(); }
    // Borrowed from the group and freed with it.
    const BIGNUM* Order() const { return EC_GROUP_get0_order(m_group.get()); }

    EcPoint NewPoint() const { return EcPoint(EC_POINT_new(Group())); }

    // nullopt-like null for coordinates that are not a point of the curve.
    EcPoint Point(std::span<const std::uint8_t> xy) const {
        // Accepts only X || Y at exactly twice the field length.
        if (xy.size() != kSm2PointLength) return nullptr;
        EcPoint point = NewPoint();
        BigNum x = BigNumFrom(xy.first(kSm2FieldLength));
        BigNum y = BigNumFrom(xy.subspan(kSm2FieldLength));
        // Any failed conversion, or coordinates off the curve, gives null.
        if (!point || !x || !y ||
            !EC_POINT_set_affine_coordinates(Group(), point.get(), x.get(), y.get(), Context()) ||
            EC_POINT_is_on_curve(Group(), point.get(), Context()) != 1)
            return nullptr;
        return point;
    }

    // Generic so the same code fills a vector or SecretBytes. xy is zero-filled to the point
    // length first, and the point at infinity is refused because it has no affine coordinates.
    template <typename Bytes>
    bool Coordinates(const EC_POINT* point, Bytes& xy) const {
        BigNum x = NewBigNum();
        BigNum y = NewBigNum();
        xy.assign(kSm2PointLength, 0);
        return x && y && !EC_POINT_is_at_infinity(Group(), point) &&
               EC_POINT_get_affine_coordinates(Group(), point, x.get(), y.get(), Context()) &&
               BigNumTo(x.get(), std::span(xy).first(kSm2FieldLength)) &&
               BigNumTo(y.get(), std::span(xy).subspan(kSm2FieldLength));
    }

    // scalar * G when base is null, else scalar * base.
    EcPoint Multiply(const BIGNUM* scalar, const EC_POINT* base = nullptr) const {
        // A failed multiplication returns null and drops the new point.
        EcPoint result = NewPoint();
        const bool ok =
            base ? EC_POINT_mul(Group(), result.get(), nullptr, base, scalar, Context())
                 : EC_POINT_mul(Group(), result.get(), scalar, nullptr, nullptr, Context());
        return ok ? std::move(result) : nullptr;
    }

private:
    EcGroup m_group;
    BigNumContext m_context;
};

// Hashes the parts in order as one message into a digest of kSm3Length bytes; any EVP failure
// gives false.
bool Sm3(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* digest) {
    MdContext context(EVP_MD_CTX_new());
    if (!context || !EVP_DigestInit_ex(context.get(), EVP_sm3(), nullptr)) return false;
    for (auto part : parts)
        if (!EVP_DigestUpdate(context.get(), part.data(), part.size())) return false;
    return EVP_DigestFinal_ex(context.get(), digest, nullptr) == 1;
}

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... big-endian in 4 bytes, cut to klen.
std::optional<SecretBytes> Kdf(std::span<const std::uint8_t> z, std::size_t length) {
    SecretBytes stream;
    std::uint8_t block[kSm3Length];
    // For a length of 40, counter 1 adds 32 bytes and counter 2 adds the remaining 8. A length of
    // 0 never enters the loop and returns an empty stream.
    for (std::uint32_t counter = 1; stream.size() < length; ++counter) {
        const std::uint8_t ct[4] = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        if (!Sm3({z, ct}, block)) return std::nullopt;
        stream.insert(stream.end(), block, block + std::min(sizeof block, length - stream.size()));
    }
    // Wipes the last digest block from the stack.
    OPENSSL_cleanse(block, sizeof block);
    return stream;
}

// A scalar in [1, n - 2].
BigNum RandomScalar(const CSm2Curve& curve) {
    // Draws below n - 2 and draws again on zero, so the scalar is never 0.
    BigNum limit(BN_dup(curve.Order()));
    BigNum scalar = NewBigNum();
    if (!limit || !scalar || !BN_sub_word(limit.get(), 2)) return nullptr;
    do {
        if (!BN_priv_rand_range(scalar.get(), limit.get())) return nullptr;
    } while (BN_is_zero(scalar.get()));
    return scalar;
}

// The EVP key of a pair, for OpenSSL's own signing and verification.
PKey EvpKey(const Sm2Key& key) {
    // Uncompressed encoding: the 0x04 prefix, then X || Y.
    std::uint8_t encoded[1 + kSm2PointLength] = {0x04};
    // All zeros when the key has no complete point.
    const Sm2Point point = PointOf(key);
    std::copy(point.begin(), point.end(), encoded + 1);
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The private scalar is pushed only when the key has one, which also selects a key pair over a
    // public key.
    BigNum d = key.HasPrivate() ? BigNumFrom(key.d) : nullptr;
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                          sizeof encoded) ||
        (d && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return PKey(made);
}

bool HasPoint(const Sm2Key& key) {
    // Both coordinates must be exactly one field length; otherwise PointOf returns zeros.
    return key.x.size() == kSm2FieldLength && key.y.size() == kSm2FieldLength;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y).
std::optional<std::array<std::uint8_t, kSm3Length>> UserHash(const CSm2Curve& curve,
                                                             std::span<const std::uint8_t> id,
                                                             const Sm2Key& key) {
    // ENTL holds the ID's length in bits in two bytes, so the ID must be under 0x2000 bytes; a
    // 16-byte ID gives 128 bits, ENTL 00 80.
    if (id.size() >= 0x2000 || !HasPoint(key)) return std::nullopt;
    BigNum a = NewBigNum();
    BigNum b = NewBigNum();
    // a and b are written at field width, one after the other.
    std::vector<std::uint8_t> ab(2 * kSm2FieldLength);
    std::vector<std::uint8_t> g;
    if (!a || !b ||
        !EC_GROUP_get_curve(curve.Group(), nullptr, a.get(), b.get(), curve.Context()) ||
        !BigNumTo(a.get(), std::span(ab).first(kSm2FieldLength)) ||
        !BigNumTo(b.get(), std::span(ab).subspan(kSm2FieldLength)) ||
        !curve.Coordinates(EC_GROUP_get0_generator(curve.Group()), g))
        return std::nullopt;
    const auto bits = static_cast<std::uint16_t>(8 * id.size());
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8),
                                  static_cast<std::uint8_t>(bits)};
    std::array<std::uint8_t, kSm3Length> z;
    if (!Sm3({entl, id, ab, g, key.x, key.y}, z.data())) return std::nullopt;
    return z;
}

// x-bar = 2^w + (x mod 2^w), w = 127 for the 256-bit order.
BigNum ReducedX(std::span<const std::uint8_t> point) {
    constexpr int kW = 127;
    BigNum x = BigNumFrom(point.first(kSm2FieldLength));
    // Masking keeps the low 127 bits of x, and setting bit 127 adds 2^127. Only the first half of
    // the point, x, is read.
    if (!x || !BN_mask_bits(x.get(), kW) || !BN_set_bit(x.get(), kW)) return nullptr;
    return x;
}

}  // namespace

Sm2Point PointOf(const Sm2Key& key) {
    Sm2Point point{};
    if (HasPoint(key)) {
        std::copy(key.x.begin(), key.x.end(), point.begin());
        std::copy(key.y.begin(), key.y.end(), point.begin() + kSm2FieldLength);
    }
    return point;
}

bool CompleteSm2Key(Sm2Key& key) {
    CSm2Curve curve;
    BigNum d = BigNumFrom(key.d);
    // d must be exactly one field length and nonzero.
    if (!curve.Valid() || !d || key.d.size() != kSm2FieldLength || BN_is_zero(d.get()))
        return false;
    EcPoint point = curve.Multiply(d.get());
    std::vector<std::uint8_t> xy;
    if (!point || !curve.Coordinates(point.get(), xy)) return false;
    // Overwrites any x and y the key held.
    key.x.assign(xy.begin(), xy.begin() + kSm2FieldLength);
    key.y.assign(xy.begin() + kSm2FieldLength, xy.end());
    return true;
}

std::optional<Sm2Key> GenerateSm2Key() {
    CSm2Curve curve;
    if (!curve.Valid()) return std::nullopt;
    BigNum d = RandomScalar(curve);
    Sm2Key key;
    // d is pre-sized so the scalar is written at field width with leading zeros.
    key.d.assign(kSm2FieldLength, 0);
    if (!d || !BigNumTo(d.get(), key.d) || !CompleteSm2Key(key)) return std::nullopt;
    return key;
}

std::optional<Sm2Key> Sm2KeyFromPoint(std::span<const std::uint8_t> point) {
    CSm2Curve curve;
    if (!curve.Valid() || !curve.Point(point)) return std::nullopt;
    Sm2Key key;
    key.x.assign(point.begin(), point.begin() + kSm2FieldLength);
    key.y.assign(point.begin() + kSm2FieldLength, point.end());
    return key;
}

std::optional<std::array<std::uint8_t, kSm2SignatureLength>> Sm2Sign(
    const Sm2Key& key, std::span<const std::uint8_t> hash) {
    // Works on a copy whose point is recomputed from d, so the caller's key is untouched and its
    // stored x and y play no part.
    Sm2Key pair = key;
    if (hash.size() != kSm3Length || !CompleteSm2Key(pair)) return std::nullopt;
    PKey pkey = EvpKey(pair);
    PKeyContext context(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    std::uint8_t der[80];
    std::size_t derLength = sizeof der;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), der, &derLength, hash.data(), hash.size()) != 1)
        return std::nullopt;
    const std::uint8_t* cursor = der;
    // OpenSSL returns r and s DER-encoded; each is parsed out and written at field width into its
    // half of the signature.
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    std::array<std::uint8_t, kSm2SignatureLength> signature;
    if (!sig ||
        !BigNumTo(ECDSA_SIG_get0_r(sig.get()), std::span(signature).first(kSm2FieldLength)) ||
        !BigNumTo(ECDSA_SIG_get0_s(sig.get()), std::span(signature).subspan(kSm2FieldLength)))
        return std::nullopt;
    return signature;
}

bool Sm2Verify(const Sm2Key& key, std::span<const std::uint8_t> hash,
               std::span<const std::uint8_t> signature) {
    // The key's point must lie on the curve; a key without a point gives zeros and fails here.
    if (hash.size() != kSm3Length || signature.size() != kSm2SignatureLength ||
        !Sm2KeyFromPoint(PointOf(key)))
        return false;
    EcdsaSig sig(ECDSA_SIG_new());
    BigNum r = BigNumFrom(signature.first(kSm2FieldLength));
    BigNum s = BigNumFrom(signature.subspan(kSm2FieldLength));
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
    // On success ECDSA_SIG_set0 owns r and s, so the wrappers let go to avoid freeing them twice.
    r.release();  // owned by sig now
    s.release();
    std::uint8_t der[80];
    std::uint8_t* cursor = der;
    // Re-encoded to DER because EVP_PKEY_verify takes the DER form.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &cursor);
    // Keeps only the point, so EvpKey builds a public-only key.
    Sm2Key publicKey{key.x, key.y, {}};
    PKey pkey = EvpKey(publicKey);
    PKeyContext context(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    return derLength > 0 && context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(derLength), hash.data(),
                           hash.size()) == 1;
}

std::optional<Sm2EncryptionStart> Sm2BeginEncryption(const Sm2Key& publicKey) {
    CSm2Curve curve;
    if (!curve.Valid()) return std::nullopt;
    // The recipient's point is validated before k is used.
    EcPoint point = curve.Point(PointOf(publicKey));
    BigNum k = RandomScalar(curve);
    if (!point || !k) return std::nullopt;
    // C1 = kG, and the shared point k * P supplies x2 || y2 for the second step.
    EcPoint c1 = curve.Multiply(k.get());
    EcPoint shared = curve.Multiply(k.get(), point.get());
    Sm2EncryptionStart start;
    std::vector<std::uint8_t> c1Bytes;
    if (!c1 || !shared || !curve.Coordinates(c1.get(), c1Bytes) ||
        !curve.Coordinates(shared.get(), start.sharedPoint))
        return std::nullopt;
    // Coordinates sized c1Bytes to the point length, so the copy fills c1 exactly.
    std::copy(c1Bytes.begin(), c1Bytes.end(), start.c1.begin());
    return start;
}

std::optional<std::vector<std::uint8_t>> Sm2FinishEncryption(
    const SecretBytes& sharedPoint, std::span<const std::uint8_t> message) {
    if (sharedPoint.size() != kSm2PointLength) return std::nullopt;
    auto stream = Kdf(sharedPoint, message.size());
    // An empty message also ends here, because all_of over an empty stream is true.
    if (!stream || std::all_of(stream->begin(), stream->end(), [](auto b) { return b == 0; }))
        return std::nullopt;
    // C2 then C3: a 16-byte message gives 16 + 32 = 48 bytes.
    std::vector<std::uint8_t> cipher(message.size() + kSm3Length);
    for (std::size_t i = 0; i < message.size(); ++i) cipher[i] = message[i] ^ (*stream)[i];
    const auto shared = std::span<const std::uint8_t>(sharedPoint);
    if (!Sm3({shared.first(kSm2FieldLength), message, shared.subspan(kSm2FieldLength)},
             cipher.data() + message.size()))
        return std::nullopt;
    return cipher;
}

std::optional<SecretBytes> Sm2Decrypt(const Sm2Key& privateKey, std::span<const std::uint8_t> c1,
                                      std::span<const std::uint8_t> c3,
                                      std::span<const std::uint8_t> c2) {
    CSm2Curve curve;
    // C3 must be exactly 32 bytes, and the key must hold d.
    if (!curve.Valid() || c3.size() != kSm3Length || !privateKey.HasPrivate()) return std::nullopt;
    EcPoint point = curve.Point(c1);
    BigNum d = BigNumFrom(privateKey.d);
    if (!point || !d) return std::nullopt;
    // d * C1 = d * kG = k * P, the point the sender used, so the same key stream follows.
    EcPoint shared = curve.Multiply(d.get(), point.get());
    SecretBytes xy;
    if (!shared || !curve.Coordinates(shared.get(), xy)) return std::nullopt;
    auto stream = Kdf(xy, c2.size());
    // As in encryption, an all-zero stream is refused, which includes an empty C2.
    if (!stream || std::all_of(stream->begin(), stream->end(), [](auto b) { return b == 0; }))
        return std::nullopt;
    SecretBytes message(c2.size());
    for (std::size_t i = 0; i < c2.size(); ++i) message[i] = c2[i] ^ (*stream)[i];
    std::uint8_t u[kSm3Length];
    const auto sharedSpan = std::span<const std::uint8_t>(xy);
    // C3 is recomputed over the decrypted message and compared in constant time. On a mismatch no
    // plaintext is returned.
    if (!Sm3({sharedSpan.first(kSm2FieldLength), message, sharedSpan.subspan(kSm2FieldLength)},
             u) ||
        CRYPTO_memcmp(u, c3.data(), kSm3Length) != 0)
        return std::nullopt;
    return message;
}

// t = (d + x-bar(R) * r) mod n; V = t * (P' + x-bar(R') * R');
// K = KDF(xV || yV || ZA || ZB, klen).
std::optional<SecretBytes> Sm2AgreeKey(Sm2AgreementParty own, Sm2AgreementParty peer,
                                       bool ownIsInitiator, std::span<const std::uint8_t> idA,
                                       std::span<const std::uint8_t> idB, std::size_t keyLength) {
    CSm2Curve curve;
    if (!curve.Valid() || !own.staticKey.HasPrivate() || !own.temporaryKey.HasPrivate())
        return std::nullopt;
    const Sm2Point ownTemporary = PointOf(own.temporaryKey);
    const Sm2Point peerTemporary = PointOf(peer.temporaryKey);
    BigNum d = BigNumFrom(own.staticKey.d);
    BigNum r = BigNumFrom(own.temporaryKey.d);
    // x-bar of both temporary points, ours for t and the peer's for the sum below.
    BigNum ownX = ReducedX(ownTemporary);
    BigNum peerX = ReducedX(peerTemporary);
    BigNum t = NewBigNum();
    EcPoint peerStatic = curve.Point(PointOf(peer.staticKey));
    EcPoint peerR = curve.Point(peerTemporary);
    if (!d || !r || !ownX || !peerX || !t || !peerStatic || !peerR ||
        !BN_mod_mul(t.get(), ownX.get(), r.get(), curve.Order(), curve.Context()) ||
        !BN_mod_add(t.get(), t.get(), d.get(), curve.Order(), curve.Context()))
        return std::nullopt;
    // sum = x-bar(R') * R' + P'. Both peer points were checked to be on the curve.
    EcPoint sum = curve.Multiply(peerX.get(), peerR.get());
    if (!sum ||
        !EC_POINT_add(curve.Group(), sum.get(), sum.get(), peerStatic.get(), curve.Context()))
        return std::nullopt;
    // V = t * sum; at infinity Coordinates fails and no key is returned.
    EcPoint v = curve.Multiply(t.get(), sum.get());
    SecretBytes material;
    if (!v || !curve.Coordinates(v.get(), material)) return std::nullopt;
    // ZA always hashes the initiator's static key and ZB the responder's, so both sides feed the
    // KDF the same bytes.
    const Sm2Key& keyA = ownIsInitiator ? own.staticKey : peer.staticKey;
    const Sm2Key& keyB = ownIsInitiator ? peer.staticKey : own.staticKey;
    const auto zA = UserHash(curve, idA, keyA);
    const auto zB = UserHash(curve, idB, keyB);
    if (!zA || !zB) return std::nullopt;
    // The key material becomes xV || yV || ZA || ZB.
    material.insert(material.end(), zA->begin(), zA->end());
    material.insert(material.end(), zB->begin(), zB->end());
    // Derives exactly keyLength bytes.
    return Kdf(material, keyLength);
}
