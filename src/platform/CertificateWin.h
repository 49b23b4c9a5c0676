// The certificate object behind ICertificate: a copy of the DER and its class.
#pragma once

#include <vector>

#include "platform/Certificate.h"

// Being final, the class lets Release's delete this destroy exactly this type.
class CCertificateWin final : public ICertificate {
public:
    CCertificateWin(std::uint32_t certClass, const std::uint8_t* der, std::uint32_t length);

    QXR AddToCache(const char* serialNumber) override;
    QXR ReservedQuery(std::uint32_t* value) override;
    void Release() override;
    QXR ReservedZero() override;
    std::uint32_t IsRegistered() override;
    QXR UnRegister() override;
    QXR Register(const char* providerName, const char* containerName,
                 std::uint32_t keySpec) override;
    QXR GetProperty(std::uint32_t property, void* buffer, std::uint32_t* length,
                    bool text) override;

private:
    // The object's own copy of the DER, fixed after construction; every call decodes this copy or
    // passes it on.
    std::vector<std::uint8_t> m_der;
    // CERT_CLASS_USER or CERT_CLASS_AUTHORITY, as CreateICertificate checks; the constructor
    // itself does not check it.
    std::uint32_t m_dwCertClass;
};
