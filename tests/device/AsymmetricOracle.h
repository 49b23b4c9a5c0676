// RSA and SM2 as OpenSSL does them: the tests' independent view of what the card's key
// operations yield, and the key forms the device layer and the card exchange.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace asym {

using Bytes = std::vector<std::uint8_t>;

// Lets a std::unique_ptr free an OpenSSL object with the free function given as the template
// argument. Each alias below pairs one OpenSSL type with its own free function, so every early
// return or thrown Check releases what was made.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Every OpenSSL failure in these helpers becomes a std::runtime_error named after the failed step,
// so a test stops at the exact operation rather than carrying on with an unchecked return code.
inline void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Joins the parts in the order given; an empty list yields an empty vector.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Reads a named big-number parameter of the key and writes it big-endian, left-padded with zeros
// to exactly length bytes. It throws if the parameter is absent or if the value needs more than
// length bytes, since BN_bn2binpad then fails. The BIGNUM handed back by OpenSSL belongs to the
// caller, hence the BigNum wrapper.
inline Bytes BigNumBytes(EVP_PKEY* key, const char* name, std::size_t length) {
    BIGNUM* raw = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &raw) == 1, name);
    BigNum value(raw);
    Bytes bytes(length);
    Check(BN_bn2binpad(value.get(), bytes.data(), static_cast<int>(length)) ==
              static_cast<int>(length),
          name);
    return bytes;
}

// Builds a key of the named type from the builder's parameters; selection says which parts are
// imported (only public parts in this file). The parameter array and context are freed on return
// whether or not the import worked, and any failed step throws "fromdata".
inline PKey FromParams(const char* type, OSSL_PARAM_BLD* builder, int selection) {
    std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(builder));
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* made = nullptr;
    Check(params && context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
              EVP_PKEY_fromdata(context.get(), &made, selection, params.get()) == 1,
          "fromdata");
    return PKey(made);
}

// ---- RSA ----

struct RsaParts {
    // Fixed-width big-endian values as PartsOf fills them: n and d at the modulus length, e at
    // four bytes, the two factors and the three CRT values at half the modulus length.
    Bytes n, e, d, p, q, dP, dQ, qInv;
};

// Makes a fresh random key on each call, so every test run exercises different values.
inline PKey NewRsa(std::size_t bits) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
    Check(key != nullptr, "RSA keygen");
    return key;
}

// The width comes from the modulus. A 2048-bit key gives 256, so n and d take 256 bytes, e takes 4
// (65537 becomes 00 01 00 01), and p, q, dP, dQ and qInv take 128 each. A value wider than its
// slot makes BigNumBytes throw.
inline RsaParts PartsOf(EVP_PKEY* key) {
    const std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    return {BigNumBytes(key, OSSL_PKEY_PARAM_RSA_N, length),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_E, 4),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_D, length),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1, length / 2),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2, length / 2),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, length / 2),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, length / 2),
            BigNumBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, length / 2)};
}

// BN_bin2bn ignores leading zero bytes, so the zero-padded forms from PartsOf can be passed back
// unchanged to rebuild a public-only key.
inline PKey RsaPublicKey(const Bytes& n, const Bytes& e) {
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
    BigNum bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BigNum be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    Check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) == 1,
          "RSA params");
    return FromParams("RSA", builder.get(), EVP_PKEY_PUBLIC_KEY);
}

// One tag byte, one length byte, then the value. For example, tag 'e' with the 4-byte exponent
// gives 'e' 04 followed by the four bytes.
inline Bytes Item1(std::uint8_t tag, const Bytes& value) {
    Bytes item{tag, static_cast<std::uint8_t>(value.size())};
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

// The length is two bytes, big-endian. A 256-byte modulus under tag 'n' gives 'n' 01 00 followed
// by the modulus.
inline Bytes Item2(std::uint8_t tag, const Bytes& value) {
    Bytes item{tag, static_cast<std::uint8_t>(value.size() >> 8),
               static_cast<std::uint8_t>(value.size())};
    item.insert(item.end(), value.begin(), value.end());
    return item;
}

// The private key file as the middleware writes it, with the public items.
inline Bytes RsaPrivateKeyFile(const RsaParts& parts, bool withPublic = true) {
    // The private items come first, in the order p, q, dP, dQ, qInv; n and e are appended after
    // them only when withPublic is set.
    Bytes file = Cat({Item1('p', parts.p), Item1('q', parts.q), Item1('P', parts.dP),
                      Item1('Q', parts.dQ), Item1('I', parts.qInv)});
    if (withPublic) file = Cat({file, Item1('n', parts.n), Item1('e', parts.e)});
    return file;
}

// The public items on their own, in the same one-byte-length form used by the private file.
inline Bytes RsaPublicKeyFile(const RsaParts& parts) {
    return Cat({Item1('n', parts.n), Item1('e', parts.e)});
}

// The same two items as RsaPublicKeyFile, but with two-byte lengths.
inline Bytes RsaStdTlv(const RsaParts& parts) {
    return Cat({Item2('n', parts.n), Item2('e', parts.e)});
}

// The block's raw RSA: with the private key (no padding), or the public.
inline Bytes RsaRaw(EVP_PKEY* key, const Bytes& block, bool usePrivate) {
    // With no padding, the block must be as long as the modulus and, read as a number, smaller
    // than n. The private direction uses decrypt and the public direction uses encrypt, so
    // applying one to the other's output gives the block back.
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t length = out.size();
    if (usePrivate) {
        Check(EVP_PKEY_decrypt_init(context.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_decrypt(context.get(), out.data(), &length, block.data(),
                                   block.size()) == 1,
              "RSA raw private");
    } else {
        Check(EVP_PKEY_encrypt_init(context.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(context.get(), out.data(), &length, block.data(),
                                   block.size()) == 1,
              "RSA raw public");
    }
    // OpenSSL writes the real output length back into length; the buffer is cut to it.
    out.resize(length);
    return out;
}

// PKCS#1 v1.5 signature check of a digest; md null takes the digest as it stands.
inline bool RsaVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest,
                        const Bytes& signature) {
    // Returns false rather than throwing on any failure, including a context that could not be
    // made. With md set, OpenSSL expects a digest of that algorithm's size and checks it inside a
    // DigestInfo. With md null, the bytes given are compared directly with the padded block's
    // contents.
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
           (!md || EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1) &&
           EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

// Encrypts with the public key or decrypts with the private key, both using PKCS#1 v1.5 padding.
// Ciphertext fills the modulus length; decrypted output is cut to the recovered message's own
// length.
inline Bytes RsaPkcs1(EVP_PKEY* key, const Bytes& data, bool encrypt) {
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t length = out.size();
    const bool ok = encrypt
                        ? EVP_PKEY_encrypt_init(context.get()) == 1 &&
                              EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                              EVP_PKEY_encrypt(context.get(), out.data(), &length, data.data(),
                                               data.size()) == 1
                        : EVP_PKEY_decrypt_init(context.get()) == 1 &&
                              EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                              EVP_PKEY_decrypt(context.get(), out.data(), &length, data.data(),
                                               data.size()) == 1;
    Check(ok, "RSA PKCS#1");
    out.resize(length);
    return out;
}

// ---- SM2 ----

inline const char* kDefaultSm2Id = "1234567812345678";

// A fresh SM2 key pair on the SM2 curve on each call.
inline PKey NewSm2() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Check(key != nullptr, "SM2 keygen");
    return key;
}

// The private scalar as 32 big-endian bytes.
inline Bytes Sm2PrivateScalar(EVP_PKEY* key) {
    return BigNumBytes(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
}

// X || Y
inline Bytes Sm2Point(EVP_PKEY* key) {
    // The uncompressed point is 0x04 followed by X and Y of 32 bytes each, 65 bytes in all.
    // Anything else throws, and the prefix is dropped from the result.
    std::uint8_t encoded[65];
    std::size_t length = 0;
    Check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                          &length) == 1 &&
              length == 65,
          "SM2 point");
    return Bytes(encoded + 1, encoded + 65);
}

// The reverse of Sm2Point: puts the 0x04 prefix back in front of the 64-byte X || Y and imports it
// as a public-only SM2 key.
inline PKey Sm2PublicKey(const Bytes& point) {
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), point.begin(), point.end());
    Check(
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                             encoded.size()) == 1,
        "SM2 params");
    return FromParams("SM2", builder.get(), EVP_PKEY_PUBLIC_KEY);
}

// Expects the 64-byte X || Y. Each half becomes a 34-byte item, giving 68 bytes in all.
inline Bytes Sm2KeyForm(const Bytes& point) {
    return Cat({Item1('x', Bytes(point.begin(), point.begin() + 32)),
                Item1('y', Bytes(point.begin() + 32, point.end()))});
}

// SM3 always yields 32 bytes, so the buffer is sized once and the length written back is not
// needed.
inline Bytes Sm3(const Bytes& data) {
    Bytes digest(32);
    unsigned int length = 0;
    Check(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sm3(), nullptr) == 1,
          "SM3");
    return digest;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y)
inline Bytes Sm2Z(const Bytes& point, const std::string& id) {
    // The curve coefficients a and b and the generator's coordinates come from OpenSSL's SM2 group
    // rather than from constants typed in here.
    std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(NID_sm2));
    BigNum a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    Check(EC_GROUP_get_curve(group.get(), nullptr, a.get(), b.get(), nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()),
                                              x.get(), y.get(), nullptr) == 1,
          "SM2 curve");
    // Every SM2 field element fits in 256 bits, so each is left-padded to exactly 32 bytes.
    auto bytes = [](const BIGNUM* value) {
        Bytes out(32);
        BN_bn2binpad(value, out.data(), 32);
        return out;
    };
    // ENTL is the id's length in bits, as two big-endian bytes. The 16-byte default id gives 128,
    // written as 00 80.
    const std::size_t bits = 8 * id.size();
    Bytes input{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    input.insert(input.end(), id.begin(), id.end());
    // point is the 64-byte X || Y from Sm2Point, so the hash input is 2 + id length + 6 × 32
    // bytes.
    return Sm3(Cat({input, bytes(a.get()), bytes(b.get()), bytes(x.get()), bytes(y.get()), point}));
}

// e = SM3(Z || M): what the card signs for a message.
inline Bytes Sm2MessageHash(const Bytes& point, const Bytes& message,
                            const std::string& id = kDefaultSm2Id) {
    // The card is given e directly, so tests compare its signatures against this digest of Z
    // followed by the message.
    return Sm3(Cat({Sm2Z(point, id), message}));
}

// Parses the DER SEQUENCE of r and s into 64 bytes: r then s, each padded to 32. DER that cannot
// be parsed throws.
inline Bytes RawSignature(const Bytes& der) {
    const std::uint8_t* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    Check(sig != nullptr, "signature DER");
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    return raw;
}

// raw must hold at least 64 bytes. ECDSA_SIG_set0 takes ownership of both BIGNUMs, so they are
// freed with sig. i2d allocates the DER buffer, which is copied out and then freed with
// OPENSSL_free.
inline Bytes DerSignature(const Bytes& raw) {
    std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), 32, nullptr),
                   BN_bin2bn(raw.data() + 32, 32, nullptr));
    std::uint8_t* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// OpenSSL's SM2 signature of a message with the user id: Z and the hash are OpenSSL's own.
inline bool Sm2MessageVerifies(EVP_PKEY* key, const Bytes& message, const Bytes& rawSignature,
                               const std::string& id = kDefaultSm2Id) {
    // keyContext belongs to the digest context and is freed with it. Setting the id makes OpenSSL
    // compute Z itself, giving a check that is independent of Sm2Z.
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    const Bytes der = DerSignature(rawSignature);
    return EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sm3(), nullptr, key) == 1 &&
           EVP_PKEY_CTX_set1_id(keyContext, id.data(), id.size()) == 1 &&
           EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(),
                            message.size()) == 1;
}

inline Bytes Sm2SignMessage(EVP_PKEY* key, const Bytes& message,
                            const std::string& id = kDefaultSm2Id) {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    // A DER signature of two 32-byte integers takes at most 72 bytes, so 80 is enough; the buffer
    // is then cut to the length OpenSSL reports.
    Bytes der(80);
    std::size_t length = der.size();
    Check(
        EVP_DigestSignInit(context.get(), &keyContext, EVP_sm3(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set1_id(keyContext, id.data(), id.size()) == 1 &&
            EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) == 1,
        "SM2 sign");
    der.resize(length);
    return RawSignature(der);
}

// item must hold an INTEGER; its value is padded to 32 bytes to serve as a coordinate.
inline Bytes IntegerBytes(const ASN1_TYPE* item) {
    BigNum value(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
    Bytes out(32);
    BN_bn2binpad(value.get(), out.data(), 32);
    return out;
}

// OpenSSL's SM2 ciphertext (DER: x, y, C3, C2) as the raw C1 || C3 || C2.
inline Bytes Sm2Encrypt(EVP_PKEY* key, const Bytes& message) {
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The extra 200 bytes cover the DER headers, the two coordinates and the 32-byte C3 on top of
    // the message.
    Bytes der(message.size() + 200);
    std::size_t length = der.size();
    Check(EVP_PKEY_encrypt_init(context.get()) == 1 &&
              EVP_PKEY_encrypt(context.get(), der.data(), &length, message.data(),
                               message.size()) == 1,
          "SM2 encrypt");
    const std::uint8_t* cursor = der.data();
    std::unique_ptr<STACK_OF(ASN1_TYPE), void (*)(STACK_OF(ASN1_TYPE)*)> items(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(length)),
        [](STACK_OF(ASN1_TYPE) * stack) { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); });
    // OpenSSL's ciphertext must be a sequence of exactly four items (x, y, C3, C2), or the call
    // throws.
    Check(items && sk_ASN1_TYPE_num(items.get()) == 4, "SM2 ciphertext DER");
    auto octets = [&](int index) {
        const ASN1_OCTET_STRING* string =
            sk_ASN1_TYPE_value(items.get(), index)->value.octet_string;
        return Bytes(string->data, string->data + string->length);
    };
    // The result is 96 + message length bytes: 32 for x, 32 for y, 32 for C3, then C2.
    return Cat({IntegerBytes(sk_ASN1_TYPE_value(items.get(), 0)),
                IntegerBytes(sk_ASN1_TYPE_value(items.get(), 1)), octets(2), octets(3)});
}

// Deciphers the raw C1 || C2 || C3 with OpenSSL.
inline Bytes Sm2Decrypt(EVP_PKEY* key, const Bytes& c1c2c3) {
    // The input must hold at least 96 bytes. A 100-byte input, for example, gives a C2 of 4 bytes,
    // taken from offset 64, with C3 in the last 32 bytes.
    const std::size_t c2Length = c1c2c3.size() - 96;
    auto integer = [](const std::uint8_t* bytes) {
        BigNum value(BN_bin2bn(bytes, 32, nullptr));
        ASN1_TYPE* type = ASN1_TYPE_new();
        ASN1_TYPE_set(type, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(value.get(), nullptr));
        return type;
    };
    auto octets = [](const std::uint8_t* bytes, std::size_t length) {
        ASN1_OCTET_STRING* string = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(string, bytes, static_cast<int>(length));
        ASN1_TYPE* type = ASN1_TYPE_new();
        ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, string);
        return type;
    };
    std::unique_ptr<STACK_OF(ASN1_TYPE), void (*)(STACK_OF(ASN1_TYPE)*)> items(
        sk_ASN1_TYPE_new_null(),
        [](STACK_OF(ASN1_TYPE) * stack) { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); });
    sk_ASN1_TYPE_push(items.get(), integer(c1c2c3.data()));
    sk_ASN1_TYPE_push(items.get(), integer(c1c2c3.data() + 32));
    // OpenSSL's DER order is x, y, C3, C2, so the trailing 32 bytes (C3) are pushed before the C2
    // bytes.
    sk_ASN1_TYPE_push(items.get(), octets(c1c2c3.data() + 64 + c2Length, 32));
    sk_ASN1_TYPE_push(items.get(), octets(c1c2c3.data() + 64, c2Length));
    std::uint8_t* der = nullptr;
    const int derLength = i2d_ASN1_SEQUENCE_ANY(items.get(), &der);
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The plaintext is as long as C2; the 16 extra bytes only give OpenSSL room, and the buffer is
    // cut to the length it reports.
    Bytes out(c2Length + 16);
    std::size_t length = out.size();
    const bool ok = derLength > 0 && EVP_PKEY_decrypt_init(context.get()) == 1 &&
                    EVP_PKEY_decrypt(context.get(), out.data(), &length, der,
                                     static_cast<std::size_t>(derLength)) == 1;
    // The DER buffer is freed before Check, so nothing leaks when the decryption fails and Check
    // throws.
    OPENSSL_free(der);
    Check(ok, "SM2 decrypt");
    out.resize(length);
    return out;
}

}  // namespace asym
