/*
 * Makes certificates with OpenSSL for the tests, either for the RSA public key in a card's key
 * blob or self-signed, and reports each one's DER with its encoded subject, issuer, serial and
 * subject key identifier. PublicKeyOf turns the blob into an OpenSSL key, MakeTestCert signs, and
 * Describe reads the fields back through Der.
 */
#include "token/ObjectCertificates.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "softcrypto/StdKeyTlv.h"
#include "support/TestCertificates.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TestKey PublicKeyOf(const Bytes& blob) {
    std::vector<StdKeyTlvItem> items;
    // Items 0 and 1 are taken as modulus and exponent by position alone; a blob that does not
    // parse, or has fewer than two items, gives null.
    if (!ParseStdKeyTlv(blob.data(), blob.size(), items) || items.size() < 2) return nullptr;
    BIGNUM* n = BN_bin2bn(items[0].value, items[0].length, nullptr);
    BIGNUM* e = BN_bin2bn(items[1].value, items[1].length, nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* made = nullptr;
    // A failed import leaves made null, and every OpenSSL object built above is still freed before
    // returning.
    if (EVP_PKEY_fromdata_init(context) <= 0 ||
        EVP_PKEY_fromdata(context, &made, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        made = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    return made ? TestKey(made, EVP_PKEY_free) : nullptr;
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes Der(const T* value) {
    // Called first with no output only to learn the length, then again to write into a buffer of
    // exactly that size.
    const int length = Encode(value, nullptr);
    Bytes der(length > 0 ? static_cast<std::size_t>(length) : 0);
    unsigned char* cursor = der.data();
    Encode(value, &cursor);
    return der;
}

IssuedCertificate Describe(const TestCert& cert) {
    X509* x509 = cert.x509.get();
    // Null when the certificate has no subject key identifier, which leaves keyId empty.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509);
    return {cert.der, Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(x509)),
            Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(x509)),
            Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get_serialNumber(x509)),
            id ? Bytes(id->data, id->data + id->length) : Bytes{}};
}

}  // namespace

IssuedCertificate IssueForKeyBlob(const Bytes& blob, const std::string& commonName,
                                  const std::string& comment) {
    TestKey key = PublicKeyOf(blob);
    if (!key) return {};
    // Static, so the authority is made on the first call and signs every later certificate, which
    // all share its issuer name.
    static const TestCert authority = MakeTestCert({{{"CN", "Object Tests Authority"}}, true});
    TestCertRequest request{{{"CN", commonName}, {"O", "Object Tests"}}};
    // Every certificate issued here carries this same serial.
    request.serial = {0x00, 0x9A, 0x31, 0x07};
    request.comment = comment;
    return Describe(MakeTestCert(request, &authority, key));
}

IssuedCertificate IssueRoot(const std::string& commonName) {
    return Describe(MakeTestCert({{{"CN", commonName}}, true}));
}
