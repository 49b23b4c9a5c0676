/*
 * Decodes a certificate, picks the stores of its class, and adds it to, removes it from, or looks
 * it up in those CCertStore folders. Any class other than CERT_CLASS_USER is handled as an
 * authority: it goes to ROOT when IsSelfSigned holds and to CA otherwise. Registration stops at
 * the first store that fails, while unregistration visits every store and folds the outcomes into
 * one status. The dwCertType field of the log lines carries the key spec on registration and the
 * certificate class on removal.
 */
#include "platform/CertRegistration.h"

#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "platform/Log.h"

namespace {

struct StoreOfClass {
    const char* name;
    const char* logSuffix;  // what the log lines add after the operation's name
};

// The stores of the certificate's class, the first one first.
std::vector<StoreOfClass> StoresOfClass(std::uint32_t certClass, const X509CertInfo& info) {
    // MY comes first, and FindRegisteredCertificate looks only in that first store.
    if (certClass == CERT_CLASS_USER) return {{"MY", ""}, {"TARNEQ", "-TARNEQ"}};
    return {{IsSelfSigned(info) ? "ROOT" : "CA", ""}};
}

unsigned LogCode(long error) { return static_cast<unsigned>(error); }

// Opens every store of the class; the first that fails is logged.
QXR OpenStores(const std::vector<StoreOfClass>& names, std::uint32_t logSpec,
               std::vector<CCertStore>* stores) {
    // The vector is sized to the names first, so stores[i] pairs with names[i] in the callers' log
    // lines.
    stores->assign(names.size(), CCertStore());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (long error = CCertStore::Open(names[i].name, &(*stores)[i]); error != ERROR_SUCCESS) {
            QXLOG_ERR("CertOpenStore%s Failed.-dwCertType:0x%08x. LastError:0x%08x",
                      names[i].logSuffix, logSpec, LogCode(error));
            return QXR_FAILED;
        }
    }
    return QXR_OK;
}

std::uint32_t StoredKeySpec(std::uint32_t keySpec, const X509CertInfo& info) {
    constexpr std::uint8_t kSigningUsage = 0x80 | 0x40;  // digital signature, non-repudiation
    if (keySpec == CERT_SPEC_EXCHANGE) return AT_KEYEXCHANGE;
    if (keySpec == CERT_SPEC_SIGNATURE) return AT_SIGNATURE;
    // Without an explicit spec the key usage decides. 0xC0 or 0x80 gives AT_SIGNATURE, while 0x20
    // gives 0xC0 & 0x20 = 0 and so AT_KEYEXCHANGE.
    return info.keyUsage & kSigningUsage ? AT_SIGNATURE : AT_KEYEXCHANGE;
}

// The certificate itself when the store holds it, else the first of the same public key.
long FindToRemove(const CCertStore& store, const X509CertInfo& info, CertThumbprint* found) {
    // With a null entry pointer, Find only tests presence by thumbprint.
    if (store.Find(info.thumbprint, nullptr) == ERROR_SUCCESS) {
        *found = info.thumbprint;
        return ERROR_SUCCESS;
    }
    return store.FindByPublicKey(info.publicKey, found);
}

}  // namespace

bool IsSelfSigned(const X509CertInfo& info) {
    // A subject with no attributes is the empty name, which would otherwise match an empty issuer.
    return info.subjectAttributes > 0 && info.subjectName == info.issuerName;
}

QXR RegisterCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass,
                        const char* providerName, const char* containerName,
                        std::uint32_t keySpec) {
    if (der.empty() || !providerName || !containerName) return QXR_INVALID_PARAM;
    X509CertInfo info;
    if (DecodeX509Certificate(der.data(), der.size(), &info) != QXR_OK) {
        QXLOG_ERR("CertCreateCertificateContext Failed.-dwCertType:0x%08x. LastError:0x%08x",
                  keySpec, LogCode(CRYPT_E_ASN1_BADTAG));
        return QXR_CERT_INVALID;
    }
    const auto names = StoresOfClass(certClass, info);
    std::vector<CCertStore> stores;
    if (QXR status = OpenStores(names, keySpec, &stores); status != QXR_OK) return status;
    // Every store receives the same entry, which ties the certificate to the container and
    // provider.
    const CertStoreEntry entry{der, CertKeyProvInfo{containerName, providerName, PROV_RSA_FULL, 0,
                                                    StoredKeySpec(keySpec, info)}};
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (long error = stores[i].Add(entry); error != ERROR_SUCCESS) {
            QXLOG_ERR(
                "CertAddCertificateContextToStore%s Failed.-dwCertType:0x%08x. "
                "LastError:0x%08x",
                names[i].logSuffix, keySpec, LogCode(error));
            return QXR_FAILED;
        }
    }
    return QXR_OK;
}

QXR UnRegisterCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass) {
    if (der.empty()) return QXR_INVALID_PARAM;
    X509CertInfo info;
    if (DecodeX509Certificate(der.data(), der.size(), &info) != QXR_OK) {
        QXLOG_ERR("CertCreateCertificateContext Failed.-dwCertType:0x%08x, LastError:0x%08x",
                  certClass, LogCode(CRYPT_E_ASN1_BADTAG));
        return QXR_FAILED;
    }
    const auto names = StoresOfClass(certClass, info);
    std::vector<CCertStore> stores;
    if (QXR status = OpenStores(names, certClass, &stores); status != QXR_OK) return status;
    QXR result = QXR_OK;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        CertThumbprint found{};
        if (long error = FindToRemove(stores[i], info, &found); error == CRYPT_E_NOT_FOUND) {
            QXLOG_INF("CertFindCertificateInStore%s Failed.-dwCertType:0x%08x, LastError:0x%08x",
                      names[i].logSuffix, certClass, LogCode(error));
            // Not finding the certificate downgrades only an OK result. A QXR_FAILED from another
            // store is kept, and the loop still visits every store.
            if (result == QXR_OK) result = QXR_CERT_NOT_EXISTS;
        } else if (error != ERROR_SUCCESS) {
            QXLOG_ERR("CertFindCertificateInStore%s Failed.-dwCertType:0x%08x, LastError:0x%08x",
                      names[i].logSuffix, certClass, LogCode(error));
            result = QXR_FAILED;
        } else if (long error = stores[i].Delete(found); error != ERROR_SUCCESS) {
            QXLOG_ERR(
                "CertDeleteCertificateFromStore%s Failed.-dwCertType:0x%08x, "
                "LastError:0x%08x",
                names[i].logSuffix, certClass, LogCode(error));
            result = QXR_FAILED;
        }
    }
    return result;
}

long FindRegisteredCertificate(const std::vector<std::uint8_t>& der, std::uint32_t certClass) {
    if (der.empty()) return ERROR_INVALID_PARAMETER;
    X509CertInfo info;
    if (DecodeX509Certificate(der.data(), der.size(), &info) != QXR_OK) return CRYPT_E_ASN1_BADTAG;
    CCertStore store;
    if (long error = CCertStore::Open(StoresOfClass(certClass, info).front().name, &store);
        error != ERROR_SUCCESS)
        return error;
    CertThumbprint found{};
    // The match is by public key, not thumbprint, so another certificate of the same key also
    // answers ERROR_SUCCESS.
    return store.FindByPublicKey(info.publicKey, &found);
}
