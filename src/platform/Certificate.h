// Certificates of a key made visible to the user's applications: registration in the
// current user's certificate stores with key-provider information that points at a container
// on the key, and the per-key certificate cache file that lists what was registered so that
// it can be removed when the key is gone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/StatusCode.h"

inline constexpr std::uint32_t CERT_CLASS_USER = 1;       // stores "MY" and "TARNEQ"
inline constexpr std::uint32_t CERT_CLASS_AUTHORITY = 2;  // "ROOT" when self-signed, else "CA"

// The key kinds (1 exchange, 2 signature) that Register takes; any other value lets the
// certificate's key usage decide.
inline constexpr std::uint32_t CERT_SPEC_EXCHANGE = 1;
inline constexpr std::uint32_t CERT_SPEC_SIGNATURE = 3;

enum CertProperty : std::uint32_t {
    CERT_PROP_SUBJECT = 1,
    CERT_PROP_ISSUER = 2,
    CERT_PROP_VERSION = 3,
    CERT_PROP_SERIAL_NUMBER = 4,
    CERT_PROP_SIGNATURE_ALGORITHM = 5,
    CERT_PROP_NOT_BEFORE = 6,
    CERT_PROP_NOT_AFTER = 7,
    CERT_PROP_PUBLIC_KEY = 8,
    CERT_PROP_KEY_USAGE = 9,
    CERT_PROP_SUBJECT_KEY_ID = 10,
};

class ICertificate {
public:
    virtual ~ICertificate() = default;

    // Appends the certificate to the cache file of the key with that serial number.
    virtual QXR AddToCache(const char* serialNumber) = 0;
    virtual QXR ReservedQuery(std::uint32_t* value) = 0;  // QXR_NOT_IMPLEMENTED
    virtual void Release() = 0;                           // destroys the object
    virtual QXR ReservedZero() = 0;                       // 0
    // 0 when a certificate of the same public key is in the first store of the class, else
    // the Windows error value.
    virtual std::uint32_t IsRegistered() = 0;
    // Removes the certificate, or else the first one of the same public key, from the stores
    // of its class.
    virtual QXR UnRegister() = 0;
    // Adds the certificate to the stores of its class with the key-provider information.
    virtual QXR Register(const char* providerName, const char* containerName,
                         std::uint32_t keySpec) = 0;
    // Reads one CertProperty into buffer; *length holds its capacity and receives the bytes
    // written, or the bytes needed with QXR_BUFFER_TOO_SMALL. The text flag asks for the
    // common name rather than the encoded name of the subject or the issuer.
    virtual QXR GetProperty(std::uint32_t property, void* buffer, std::uint32_t* length,
                            bool text) = 0;

    // A certificate of class CERT_CLASS_USER or CERT_CLASS_AUTHORITY over a copy of the DER.
    static QXR CreateICertificate(std::uint32_t certClass, const std::uint8_t* der,
                                  std::uint32_t length, ICertificate** certificate);
};

// The folder of the certificate cache files, created when missing.
QXR GetCertCacheFolder(std::filesystem::path* folder);

// Removes every certificate listed in the key's cache file from the stores and deletes the
// file. An authority certificate stays while another key's cache file lists it. A key without
// a cache file answers 0; a failed removal QXR_FAILED, after the rest is done.
QXR UnRegisterAndClearCertCache(const char* serialNumber);
// The same for one cache file named by its path.
QXR UnRegisterAndClearCertCacheByFileName(const std::filesystem::path& file);
