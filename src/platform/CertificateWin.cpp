/*
 * Builds CCertificateWin objects and passes each ICertificate call on to the cache and
 * registration helpers, along with the object's DER copy and class.
 */
#include "platform/CertificateWin.h"

#include <new>

#include "platform/CertCache.h"
#include "platform/CertRegistration.h"

QXR ICertificate::CreateICertificate(std::uint32_t certClass, const std::uint8_t* der,
                                     std::uint32_t length, ICertificate** certificate) {
    // The out pointer is cleared before the other checks, so every later failure leaves it null.
    if (!certificate) return QXR_INVALID_PARAM;
    *certificate = nullptr;
    if (!der || length == 0) return QXR_INVALID_PARAM;
    if (certClass != CERT_CLASS_USER && certClass != CERT_CLASS_AUTHORITY) return QXR_INVALID_PARAM;
    // Copying the DER in the constructor may throw, which becomes QXR_NO_MEMORY.
    try {
        *certificate = new CCertificateWin(certClass, der, length);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    return QXR_OK;
}

CCertificateWin::CCertificateWin(std::uint32_t certClass, const std::uint8_t* der,
                                 std::uint32_t length)
    : m_der(der, der + length), m_dwCertClass(certClass) {}

QXR CCertificateWin::AddToCache(const char* serialNumber) {
    return AddCertToCache(serialNumber, m_der, m_dwCertClass);
}

QXR CCertificateWin::ReservedQuery(std::uint32_t* value) {
    // Answers QXR_NOT_IMPLEMENTED only for a valid call; a null value pointer is a parameter
    // error.
    return value && !m_der.empty() ? QXR_NOT_IMPLEMENTED : QXR_INVALID_PARAM;
}

// The object must not be used after this call.
void CCertificateWin::Release() { delete this; }

QXR CCertificateWin::ReservedZero() { return QXR_OK; }

std::uint32_t CCertificateWin::IsRegistered() {
    // The helper's Windows error value is handed back reinterpreted as unsigned.
    return static_cast<std::uint32_t>(FindRegisteredCertificate(m_der, m_dwCertClass));
}

// A certificate the stores do not hold is a failure to remove it, as any other.
QXR CCertificateWin::UnRegister() {
    const QXR status = UnRegisterCertificate(m_der, m_dwCertClass);
    return status == QXR_CERT_NOT_EXISTS ? QXR_FAILED : status;
}

QXR CCertificateWin::Register(const char* providerName, const char* containerName,
                              std::uint32_t keySpec) {
    return RegisterCertificate(m_der, m_dwCertClass, providerName, containerName, keySpec);
}
