// The GM/T 0016 key and signature blobs of OpenSSL's keys, and OpenSSL's keys of the blobs
// the library hands out: numbers big-endian, right-aligned in their fields.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>

#include "device/AsymmetricOracle.h"
#include "skf/SKF.h"

namespace gmblob {

using asym::Bytes;

// Width in bytes of each SM2 coordinate, private scalar and signature value; the blob fields are
// wider and hold the value in their last 32 bytes.
inline constexpr std::size_t kSM2Value = 32;

// Zeroes the whole field, then copies the value into its last bytes, so an exponent 01 00 01
// leaves the field all zeros except its final three bytes. A value longer than the field fails the
// assertion, which returns before the field is touched.
template <std::size_t N>
void PutRight(BYTE (&field)[N], const Bytes& value) {
    ASSERT_LE(value.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field + N - value.size(), value.data(), value.size());
}

// The last length bytes of the field.
template <std::size_t N>
Bytes TakeRight(const BYTE (&field)[N], std::size_t length) {
    // Callers must keep length no greater than N, since the copy starts length bytes before the
    // field's end.
    return Bytes(field + N - length, field + N);
}

inline Bytes RandomBytes(std::size_t length) {
    Bytes bytes(length);
    // A failing RAND_bytes ends in asym::Check with "random" instead of handing back unfilled
    // bytes.
    asym::Check(RAND_bytes(bytes.data(), static_cast<int>(length)) == 1, "random");
    return bytes;
}

inline Bytes Sha256(const Bytes& data) {
    // The output is fixed at 32 bytes, SHA-256's digest size, so the length EVP_Digest writes back
    // is never needed to trim it.
    Bytes digest(32);
    unsigned int length = 0;
    asym::Check(
        EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1,
        "SHA-256");
    return digest;
}

// The DER DigestInfo of a SHA-256 digest (RFC 8017, 9.2).
inline Bytes Sha256DigestInfo(const Bytes& digest) {
    // The fixed prefix comes first and the digest last, giving the input RsaSign signs unchanged
    // when md is null.
    return asym::Cat({{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                       0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
                      digest});
}

// ---- RSA ----

// value + delta, or value mod (modulus - 1), in the value's width.
inline Bytes BigNumOf(const Bytes& value, int delta, const Bytes* modulus = nullptr) {
    asym::BigNum number(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
    if (modulus) {
        asym::BigNum divisor(
            BN_bin2bn(modulus->data(), static_cast<int>(modulus->size()), nullptr));
        // The divisor is modulus minus one, so passing a prime q yields value mod (q - 1).
        BN_sub_word(divisor.get(), 1);
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
        BN_mod(number.get(), number.get(), divisor.get(), context.get());
    }
    // The delta is added after any reduction, so delta 0 with a modulus is a plain reduction.
    BN_add_word(number.get(), static_cast<BN_ULONG>(delta));
    Bytes out(value.size());
    // The output keeps the input's width, zero-padded on the left: d of 128 bytes reduced mod (q -
    // 1) has at most 64 significant bytes yet comes back as 128 bytes, leading zeros that
    // DerInteger later strips.
    BN_bn2binpad(number.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

inline RSAPUBLICKEYBLOB RsaPublicBlob(const asym::RsaParts& parts) {
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    // BitLen is n's byte length times 8, so a 256-byte modulus gives 2048.
    blob.BitLen = static_cast<ULONG>(parts.n.size() * 8);
    PutRight(blob.Modulus, parts.n);
    PutRight(blob.PublicExponent, parts.e);
    return blob;
}

inline RSAPRIVATEKEYBLOB RsaPrivateBlob(const asym::RsaParts& parts) {
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(parts.n.size() * 8);
    PutRight(blob.Modulus, parts.n);
    PutRight(blob.PublicExponent, parts.e);
    // Every RSA value goes right-aligned into its own zeroed field.
    PutRight(blob.PrivateExponent, parts.d);
    PutRight(blob.Prime1, parts.p);
    PutRight(blob.Prime2, parts.q);
    PutRight(blob.Prime1Exponent, parts.dP);
    PutRight(blob.Prime2Exponent, parts.dQ);
    PutRight(blob.Coefficient, parts.qInv);
    return blob;
}

inline asym::PKey RsaPublicKeyOf(const RSAPUBLICKEYBLOB& blob) {
    // Takes BitLen / 8 bytes from the modulus's end, 128 for a 1024-bit blob, and the exponent's
    // last 4 bytes with any leading zeros.
    return asym::RsaPublicKey(TakeRight(blob.Modulus, blob.BitLen / 8),
                              TakeRight(blob.PublicExponent, 4));
}

// OpenSSL's PKCS#1 v1.5 signature; md null signs the data as they stand.
inline Bytes RsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
    asym::PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The buffer starts at the key's maximum signature size; EVP_PKEY_sign writes the real length
    // back, and the resize trims to it.
    Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t length = signature.size();
    // The && chain stops at the first failing step, and with md null no digest is set, so the data
    // go into the padding as given.
    asym::Check(
        EVP_PKEY_sign_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
            (!md || EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1) &&
            EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) == 1,
        "RSA sign");
    signature.resize(length);
    return signature;
}

// ---- SM2 ----

// X || Y of the blob.
inline Bytes Sm2PointOf(const ECCPUBLICKEYBLOB& blob) {
    // The result is 64 bytes, each half the last 32 bytes of its coordinate field.
    return asym::Cat(
        {TakeRight(blob.XCoordinate, kSM2Value), TakeRight(blob.YCoordinate, kSM2Value)});
}

inline ECCPUBLICKEYBLOB Sm2PublicBlob(const Bytes& point) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    // The point must be 64 bytes: the first 32 become X and the rest Y.
    PutRight(blob.XCoordinate, Bytes(point.begin(), point.begin() + kSM2Value));
    PutRight(blob.YCoordinate, Bytes(point.begin() + kSM2Value, point.end()));
    return blob;
}

inline ECCPRIVATEKEYBLOB Sm2PrivateBlob(EVP_PKEY* key) {
    ECCPRIVATEKEYBLOB blob{};
    blob.BitLen = 256;
    PutRight(blob.PrivateKey, asym::Sm2PrivateScalar(key));
    return blob;
}

// r || s of the blob.
inline Bytes RawSignatureOf(const ECCSIGNATUREBLOB& blob) {
    // The result is 64 bytes, r's last 32 then s's last 32.
    return asym::Cat({TakeRight(blob.r, kSM2Value), TakeRight(blob.s, kSM2Value)});
}

inline ECCSIGNATUREBLOB SignatureBlob(const Bytes& rs) {
    ECCSIGNATUREBLOB blob{};
    // rs must be 64 bytes, split at 32 into r and s.
    PutRight(blob.r, Bytes(rs.begin(), rs.begin() + kSM2Value));
    PutRight(blob.s, Bytes(rs.begin() + kSM2Value, rs.end()));
    return blob;
}

// The 32 bytes in front of each value of the signature are zero.
inline bool ValuesRightAligned(const ECCSIGNATUREBLOB& blob) {
    // Only the bytes ahead of each value's last 32 are compared, in both r and s; the values
    // themselves are not examined.
    const Bytes zeros(sizeof blob.r - kSM2Value, 0);
    return Bytes(blob.r, blob.r + zeros.size()) == zeros &&
           Bytes(blob.s, blob.s + zeros.size()) == zeros;
}

}  // namespace gmblob
