// X.509 certificates made with OpenSSL for tests: self-signed roots, authorities signed by
// them and end-entity certificates, with the names, key usages and extensions a test asks for.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TestKey = std::shared_ptr<EVP_PKEY>;

inline TestKey MakeTestKey(bool rsa = false) {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return TestKey(key, EVP_PKEY_free);
}

struct TestCertRequest {
    // Attributes of the subject name in order, e.g. {{"CN", "Alice"}, {"O", "Org"}}; none
    // makes an empty name.
    std::vector<std::pair<std::string, std::string>> subject{};
    bool authority = false;
    std::string keyUsage{};  // OpenSSL's extension text, e.g. "digitalSignature"; "" for none
    bool subjectKeyId = true;
    std::vector<std::uint8_t> serial = {0x01};  // big-endian magnitude
    std::time_t notBefore = 1577836800;         // 2020-01-01 00:00:00 UTC
    std::time_t notAfter = 1893456000;          // 2030-01-01 00:00:00 UTC
    std::string comment{};                      // a comment extension to make it large
};

struct TestCert {
    std::vector<std::uint8_t> der;
    TestKey key;
    std::shared_ptr<X509> x509;
};

namespace test_certificates_detail {

inline void Check(bool good, const char* what) {
    if (!good) throw std::runtime_error(what);
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension && X509_add_ext(cert, extension, -1), "extension");
    X509_EXTENSION_free(extension);
}

}  // namespace test_certificates_detail

// Signed by issuer, or self-signed without one. The key is made fresh unless given.
inline TestCert MakeTestCert(const TestCertRequest& request, const TestCert* issuer = nullptr,
                             TestKey key = nullptr) {
    using namespace test_certificates_detail;
    if (!key) key = MakeTestKey();
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    Check(cert && X509_set_version(cert.get(), 2), "version");
    BIGNUM* serial =
        BN_bin2bn(request.serial.data(), static_cast<int>(request.serial.size()), nullptr);
    Check(serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())), "serial");
    BN_free(serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [type, value] : request.subject) {
        // Set as UTF8String directly, which skips OpenSSL's size limits of names.
        Check(X509_NAME_add_entry_by_txt(name, type.c_str(), V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              "name");
    }
    X509* signer = issuer ? issuer->x509.get() : cert.get();
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), request.notBefore) &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), request.notAfter),
          "validity");
    Check(X509_set_pubkey(cert.get(), key.get()), "public key");
    if (request.authority)
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    if (!request.keyUsage.empty())
        AddExtension(cert.get(), signer, NID_key_usage, "critical," + request.keyUsage);
    if (request.subjectKeyId) AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!request.comment.empty())
        AddExtension(cert.get(), signer, NID_netscape_comment, request.comment);
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : key.get();
    Check(X509_sign(cert.get(), signingKey, EVP_sha256()) > 0, "sign");
    int length = i2d_X509(cert.get(), nullptr);
    Check(length > 0, "encode");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(cert.get(), &cursor);
    return {std::move(der), std::move(key), std::move(cert)};
}
