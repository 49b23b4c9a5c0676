// What the certificate tests share: certificate objects released at scope end and a look
// into the user's stores.
#pragma once

#include <memory>
#include <vector>

#include "platform/CertStore.h"
#include "platform/Certificate.h"

// Deleter for CertificatePtr: objects from CreateICertificate are given back through Release
// rather than delete.
struct CertificateReleaser {
    void operator()(ICertificate* certificate) const { certificate->Release(); }
};
using CertificatePtr = std::unique_ptr<ICertificate, CertificateReleaser>;

// Any status from CreateICertificate other than QXR_OK yields an empty pointer, so callers can
// check the result with ASSERT_TRUE.
inline CertificatePtr MakeCertificate(std::uint32_t certClass,
                                      const std::vector<std::uint8_t>& der) {
    ICertificate* certificate = nullptr;
    if (ICertificate::CreateICertificate(
            certClass, der.data(), static_cast<std::uint32_t>(der.size()), &certificate) != QXR_OK)
        return nullptr;
    return CertificatePtr(certificate);
}

// A store that fails to open gives an empty list; the status of Enum is not checked.
inline std::vector<CertStoreEntry> StoreEntries(const char* name) {
    CCertStore store;
    std::vector<CertStoreEntry> entries;
    if (CCertStore::Open(name, &store) == ERROR_SUCCESS) store.Enum(&entries);
    return entries;
}

// The DER of each entry in the store's listing order, with the provider info dropped.
inline std::vector<std::vector<std::uint8_t>> StoreCertificates(const char* name) {
    std::vector<std::vector<std::uint8_t>> certificates;
    for (auto& entry : StoreEntries(name)) certificates.push_back(std::move(entry.der));
    return certificates;
}
