/*
 * Builds DER certificates with the shared test helpers: user certificates issued by one authority
 * made once per process, and self-signed roots grown to an exact byte length. Roots are sized by
 * padding a comment field and measuring the result.
 */
#include "token/ContainerTestCertificates.h"

#include "support/TestCertificates.h"

std::vector<std::uint8_t> UserCertificateOf(EVP_PKEY* key, const std::string& commonName) {
    // Static, so every user certificate in a run shares this issuer and its key.
    static const TestCert authority = MakeTestCert(
        {{{"CN", "Container Test CA"}}, true, "keyCertSign"}, nullptr, MakeTestKey(true));
    TestKey subjectKey;
    // The extra reference belongs to the TestKey and is freed by it, so the caller's key keeps its
    // own.
    if (key && EVP_PKEY_up_ref(key) == 1) subjectKey = TestKey(key, EVP_PKEY_free);
    return MakeTestCert({{{"CN", commonName}, {"O", "Container Tests"}}}, &authority, subjectKey)
        .der;
}

std::vector<std::uint8_t> RootCertificateOfSize(std::size_t size) {
    const TestKey key = MakeTestKey(true);
    TestCertRequest request{{{"CN", "Root"}}, true, "keyCertSign"};
    std::size_t comment = 100;
    for (int attempt = 0; attempt < 8; ++attempt) {
        request.comment = std::string(comment, 'c');
        std::vector<std::uint8_t> der = MakeTestCert(request, nullptr, key).der;
        if (der.size() == size) return der;
        // Grows or shrinks the padding by the miss: asked for 1000, a first result of 950 bytes
        // sends the next try 150 comment bytes; eight misses give an empty answer.
        comment = comment + size - der.size();
    }
    return {};
}
