// The objects of the benchmark's tokens, made through the module itself.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "P11Module.h"

namespace {

using Bytes = std::vector<unsigned char>;

// OpenUserSession finds the signing key by this label, and PrepareObjects gives it to the RSA-2048
// pair, so both must agree.
constexpr const char kPrivateKeyLabel[] = "bench-rsa2048";
constexpr CK_ULONG kDataObjects = 5;

// A self-signed certificate and its subject, DER-encoded.
bool MakeCertificate(Bytes* certificate, Bytes* subject) {
    // A fresh key made in the process, not on the token, so the certificate belongs to none of the
    // token's pairs. Issuer equals subject, making it self-signed for one year from now.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    if (!key || !x509) return false;
    // Versions count from zero, so 2 is X.509 v3.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key.get());
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) return false;
    // Called with null, the encoders only return the length, sizing the buffers before the real
    // encoding.
    const int length = i2d_X509(x509.get(), nullptr);
    const int nameLength = i2d_X509_NAME(name, nullptr);
    if (length <= 0 || nameLength <= 0) return false;
    certificate->resize(static_cast<std::size_t>(length));
    subject->resize(static_cast<std::size_t>(nameLength));
    // Each i2d call advances out past what it wrote, so out is pointed again at the subject buffer
    // before the second encoding.
    unsigned char* out = certificate->data();
    i2d_X509(x509.get(), &out);
    out = subject->data();
    i2d_X509_NAME(name, &out);
    return true;
}

// Generates a token pair by the module's own mechanism; null handle pointers are sent to local
// handles so callers may ignore them. CKA_MODULUS_BITS takes the address of bits, so it must stay
// a CK_ULONG.
CK_RV GeneratePair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ULONG bits,
                   const std::string& label, CK_OBJECT_HANDLE* publicKey = nullptr,
                   CK_OBJECT_HANDLE* privateKey = nullptr) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    // 65537 as big-endian bytes.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    // A copy, because CKA_LABEL needs a pointer that is not const.
    std::string text = label;
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},          {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_LABEL, text.data(), text.size()},
    };
    // CKA_PRIVATE hides the private key until the user has logged in.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_LABEL, text.data(), text.size()},
    };
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    return f->C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate),
                                privateTemplate, std::size(privateTemplate),
                                publicKey ? publicKey : &publicHandle,
                                privateKey ? privateKey : &privateHandle);
}

// The object handle lets MakeAndRemoveCertifiedPair destroy the certificate again; PrepareObjects
// uses the default label.
CK_RV CreateCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                        const char* labelText = "bench-certificate",
                        CK_OBJECT_HANDLE* object = nullptr) {
    Bytes certificate, subject;
    // Any OpenSSL failure is reported as CKR_GENERAL_ERROR.
    if (!MakeCertificate(&certificate, &subject)) return CKR_GENERAL_ERROR;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string label = labelText;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_VALUE, certificate.data(), certificate.size()},
    };
    CK_OBJECT_HANDLE handle = 0;
    return f->C_CreateObject(session, attributes, std::size(attributes), object ? object : &handle);
}

// Index 3 gives the label "bench-data-3" and a value of 32 bytes each 0x03.
CK_RV CreateData(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ULONG index) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "bench-data-" + std::to_string(index);
    std::string application = "bench";
    Bytes value(32, static_cast<unsigned char>(index));
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_APPLICATION, application.data(), application.size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    return f->C_CreateObject(session, attributes, std::size(attributes), &object);
}

// An empty template matches every object the session can see. At most 64 are fetched, enough since
// the result is only tested for zero; a search that cannot start also answers zero.
CK_ULONG CountObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return 0;
    f->C_FindObjects(session, objects, std::size(objects), &count);
    f->C_FindObjectsFinal(session);
    return count;
}

}  // namespace

// CKR_USER_ALREADY_LOGGED_IN is accepted because PKCS#11 keeps the login per application, so a
// later session is already logged in. The key is found by class and label.
CK_RV CP11Module::OpenUserSession(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* privateKey) const {
    CK_FUNCTION_LIST* f = m_pFunctions;
    CK_RV rv =
        f->C_OpenSession(m_slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
    if (rv != CKR_OK) return rv;
    std::string pin = m_strUserPin;
    rv = f->C_Login(*session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::string label = kPrivateKeyLabel;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, label.data(), label.size()}};
    CK_ULONG count = 0;
    *privateKey = 0;
    rv = f->C_FindObjectsInit(*session, wanted, std::size(wanted));
    // With room for one handle, count ends as 0 or 1.
    if (rv == CKR_OK) rv = f->C_FindObjects(*session, privateKey, 1, &count);
    f->C_FindObjectsFinal(*session);
    // A search that worked but found nothing becomes CKR_OBJECT_HANDLE_INVALID; a failed search
    // returns its own code.
    return rv == CKR_OK && count != 1 ? CKR_OBJECT_HANDLE_INVALID : rv;
}

// Handles start at zero and only calls that succeed fill them, so the loop destroys exactly what
// was made, even after a failure. The first error wins: a failed certificate is returned after the
// pair is still destroyed, and a failed destroy is only reported when all before it succeeded.
CK_RV CP11Module::MakeAndRemoveCertifiedPair(CK_SESSION_HANDLE session,
                                             const std::string& label) const {
    CK_FUNCTION_LIST* f = m_pFunctions;
    CK_OBJECT_HANDLE made[3] = {};
    CK_RV rv = GeneratePair(f, session, 2048, label, &made[0], &made[1]);
    const std::string certificateLabel = label + "-certificate";
    // Label "enrol-7" gives the certificate "enrol-7-certificate".
    if (rv == CKR_OK) rv = CreateCertificate(f, session, certificateLabel.c_str(), &made[2]);
    for (CK_OBJECT_HANDLE object : made) {
        if (!object) continue;
        const CK_RV removed = f->C_DestroyObject(session, object);
        if (rv == CKR_OK) rv = removed;
    }
    return rv;
}

// Runs with its own C_Initialize and C_Finalize. A token that already shows any object after login
// is left as it is, so a second run does not add duplicates.
bool CP11Module::PrepareObjects(std::string* fault) {
    CK_FUNCTION_LIST* f = m_pFunctions;
    if (f->C_Initialize(nullptr) != CKR_OK) {
        *fault = "C_Initialize failed";
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    CK_RV rv =
        f->C_OpenSession(m_slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    std::string pin = m_strUserPin;
    if (rv == CKR_OK)
        rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    // This step also names a failed C_OpenSession, which comes before the login.
    const char* step = "logging in";
    if (rv == CKR_OK && CountObjects(f, session) == 0) {
        step = "generating the RSA-2048 pair";
        rv = GeneratePair(f, session, 2048, kPrivateKeyLabel);
        if (rv == CKR_OK) {
            step = "generating the RSA-1024 pair";
            rv = GeneratePair(f, session, 1024, "bench-rsa1024");
        }
        if (rv == CKR_OK) {
            step = "creating the certificate";
            rv = CreateCertificate(f, session);
        }
        // The step is set before each call so that a failure names the call that answered it; the
        // loop stops at the first failure.
        for (CK_ULONG i = 0; rv == CKR_OK && i < kDataObjects; ++i) {
            step = "creating a data object";
            rv = CreateData(f, session, i);
        }
    }
    // Finalizing closes the session and logs out, so the benchmarks start from a fresh
    // initialisation.
    f->C_Finalize(nullptr);
    if (rv != CKR_OK) {
        char text[96];
        // CK_RV is an unsigned long, hence %lx; 96 bytes hold the longest step name and its code.
        std::snprintf(text, sizeof text, "%s answered 0x%lx", step, rv);
        *fault = text;
    }
    return rv == CKR_OK;
}
