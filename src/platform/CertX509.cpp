/*
 * Reads X.509 certificates with OpenSSL for the certificate store and the certificate properties.
 * DecodeX509Certificate parses the DER with d2i_X509 and lets Decode fill an X509CertInfo field by
 * field through small helpers, each reading one name, extension, time or algorithm. It then hashes
 * exactly the bytes the certificate took to get its SHA-1 thumbprint. PrintX509Certificate prints
 * the same parse into a memory BIO. OpenSSL objects are held in unique_ptrs with their matching
 * free function, and both entry points clear OpenSSL's error queue before returning.
 */
#include "platform/CertX509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>

namespace {

// Makes an OpenSSL free function usable as a unique_ptr deleter, so every early return releases
// the object.
template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSslFree<ASN1_BIT_STRING_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslFree<ASN1_OCTET_STRING_free>>;
using TypePtr = std::unique_ptr<ASN1_TYPE, OpenSslFree<ASN1_TYPE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;

// Runs an i2d_ encoder twice: once for the length, once into the buffer.
template <typename T, typename Encoder>
bool Encode(const T* object, Encoder encoder, std::vector<std::uint8_t>* out) {
    // With a null output the encoder only reports the length; the second call writes and advances
    // cursor, and any other count means failure.
    int length = encoder(object, nullptr);
    if (length < 0) return false;
    out->resize(static_cast<std::size_t>(length));
    unsigned char* cursor = out->data();
    return encoder(object, &cursor) == length;
}

std::vector<std::uint8_t> BytesOf(const ASN1_STRING* text) {
    const unsigned char* data = ASN1_STRING_get0_data(text);
    return {data, data + ASN1_STRING_length(text)};
}

// The first entry of that kind as UTF-8, empty when there is none; false when it cannot be
// converted.
bool FirstEntry(const X509_NAME* name, int nid, std::string* text) {
    text->clear();
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    // An absent entry is not an error: the text stays empty and the caller's fallback goes on.
    if (index < 0) return true;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the entry uses into a buffer that OpenSSL allocates and that
    // is freed right after the copy.
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return false;
    text->assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

// The first e-mail address among the alternative names of extension nid, empty when none.
void AltNameEmail(const X509* certificate, int nid, std::string* text) {
    text->clear();
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, nid, nullptr, nullptr)));
    // X509_get_ext_d2i gives null when the extension is absent, so the loop does not run and the
    // text stays empty.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* item = sk_GENERAL_NAME_value(names.get(), i);
        if (item->type != GEN_EMAIL) continue;
        const std::vector<std::uint8_t> address = BytesOf(item->d.rfc822Name);
        text->assign(address.begin(), address.end());
        return;
    }
}

bool DisplayName(const X509* certificate, const X509_NAME* name, int altNameNid,
                 std::string* text) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        if (!FirstEntry(name, nid, text)) return false;
        // FirstEntry clears the text each time, so a kind that is absent or empty moves on to the
        // next; a subject with only an organisation gets that organisation.
        if (!text->empty()) return true;
    }
    AltNameEmail(certificate, altNameNid, text);
    return true;
}

bool SecondsOf(const ASN1_TIME* time, std::int64_t* seconds) {
    std::tm parts{};
    // timegm reads the broken-down time as UTC, matching ASN1_TIME_to_tm; mktime would apply the
    // local zone.
    if (!ASN1_TIME_to_tm(time, &parts)) return false;
    *seconds = ::timegm(&parts);
    return true;
}

bool SignatureParameters(const X509* certificate, std::vector<std::uint8_t>* out) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    out->clear();
    // No parameters at all gives an empty value; an explicit ASN.1 NULL, as RSA signature
    // algorithms carry, is encoded and gives 05 00.
    if (type == V_ASN1_UNDEF) return true;
    TypePtr parameters(ASN1_TYPE_new());
    if (!parameters || !ASN1_TYPE_set1(parameters.get(), type, value)) return false;
    return Encode(parameters.get(), i2d_ASN1_TYPE, out);
}

std::uint8_t KeyUsageFirstByte(const X509* certificate) {
    BitStringPtr usage(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr)));
    if (!usage || ASN1_STRING_length(usage.get()) < 1) return 0;
    return ASN1_STRING_get0_data(usage.get())[0];
}

std::optional<std::vector<std::uint8_t>> SubjectKeyId(const X509* certificate) {
    OctetStringPtr identifier(static_cast<ASN1_OCTET_STRING*>(
        X509_get_ext_d2i(certificate, NID_subject_key_identifier, nullptr, nullptr)));
    // An absent extension and an undecodable one both give nullopt here.
    if (!identifier) return std::nullopt;
    return BytesOf(identifier.get());
}

bool Thumbprint(const std::uint8_t* der, std::size_t length, CertThumbprint* thumbprint) {
    unsigned size = 0;
    return EVP_Digest(der, length, thumbprint->data(), &size, EVP_sha1(), nullptr) &&
           size == thumbprint->size();
}

bool Decode(const X509* certificate, X509CertInfo* info) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(certificate);
    long version = X509_get_version(certificate);
    // X509_get_version is zero-based, so only versions 1 to 3 pass.
    if (!subject || !issuer || !publicKey || version < 0 || version > 2) return false;
    info->version = static_cast<std::uint32_t>(version);
    info->subjectAttributes = static_cast<std::size_t>(X509_NAME_entry_count(subject));
    info->publicKey = BytesOf(publicKey);
    info->keyUsage = KeyUsageFirstByte(certificate);
    info->subjectKeyId = SubjectKeyId(certificate);
    // The steps run in order and stop at the first failure; info may then be half filled, which
    // DecodeX509Certificate never passes on.
    return Encode(subject, i2d_X509_NAME, &info->subjectName) &&
           Encode(issuer, i2d_X509_NAME, &info->issuerName) &&
           FirstEntry(subject, NID_commonName, &info->subjectCommonName) &&
           FirstEntry(issuer, NID_commonName, &info->issuerCommonName) &&
           DisplayName(certificate, subject, NID_subject_alt_name, &info->subjectDisplayName) &&
           DisplayName(certificate, issuer, NID_issuer_alt_name, &info->issuerDisplayName) &&
           Encode(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER, &info->serialNumber) &&
           SignatureParameters(certificate, &info->signatureParameters) &&
           SecondsOf(X509_get0_notBefore(certificate), &info->notBefore) &&
           SecondsOf(X509_get0_notAfter(certificate), &info->notAfter);
}

}  // namespace

QXR DecodeX509Certificate(const std::uint8_t* der, std::size_t length, X509CertInfo* info) {
    // d2i_X509 takes a long length, hence the LONG_MAX bound.
    if (!der || !info || length == 0 || length > LONG_MAX) return QXR_INVALID_PARAM;
    const unsigned char* cursor = der;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    X509CertInfo decoded;
    bool good = certificate && Decode(certificate.get(), &decoded);
    if (good) {
        // d2i_X509 moved cursor past the certificate, so trailing bytes after it are neither
        // counted nor hashed.
        decoded.encodedLength = static_cast<std::size_t>(cursor - der);
        good = Thumbprint(der, decoded.encodedLength, &decoded.thumbprint);
    }
    // Clears what the parse left in OpenSSL's per-thread error queue, on success and on failure,
    // so it does not surface in a later, unrelated call.
    ERR_clear_error();
    if (!good) return QXR_INVALID_DATA;
    *info = std::move(decoded);
    return QXR_OK;
}

QXR PrintX509Certificate(const std::uint8_t* der, std::size_t length, std::string* text) {
    if (!der || !text || length == 0 || length > LONG_MAX) return QXR_INVALID_PARAM;
    const unsigned char* cursor = der;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    BioPtr out(BIO_new(BIO_s_mem()));
    // Dropping ASN1_STRFLGS_ESC_MSB keeps bytes above 0x7F unescaped, so names print as UTF-8.
    constexpr unsigned long kNameFlags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
    const bool good =
        certificate && out && X509_print_ex(out.get(), certificate.get(), kNameFlags, 0) == 1;
    ERR_clear_error();
    if (!good) return QXR_INVALID_DATA;
    char* printed = nullptr;
    const long size = BIO_get_mem_data(out.get(), &printed);
    // The memory BIO's data is not NUL-terminated, so the length it reports bounds the copy.
    text->assign(printed, static_cast<std::size_t>(size));
    return QXR_OK;
}
