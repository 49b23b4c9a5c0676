// Registering and removing the certificates of one key.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "monitor/KeyDevManager.h"
#include "platform/CertCache.h"
#include "platform/Certificate.h"
#include "platform/Log.h"
#include "platform/ReadFailureLogLevel.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::uint32_t kExportBufferSize = 2048;
constexpr std::uint32_t kMaxContainers = 10;
constexpr std::uint32_t kCSPContainerNameSize = 114;

// A cache slot keeps a certificate without the bytes its DER SEQUENCE leaves after it.
bool IsSameCertificate(const std::vector<std::uint8_t>& exported,
                       const std::vector<std::uint8_t>& cached) {
    // The cached bytes must equal the exported certificate cut at its DER SEQUENCE length. For
    // example, an export of 1200 bytes whose SEQUENCE spans 1180 matches a cached entry of those
    // 1180 bytes.
    const std::size_t length = DerSequenceLength(exported);
    return length == cached.size() && std::equal(cached.begin(), cached.end(), exported.begin());
}

void UpperCaseCopy(char* out, const char* text) {
    std::size_t i = 0;
    // At most kDevPathSize - 1 characters are copied, so longer text is cut and always terminated.
    for (; text[i] && i < CKeyDevManager::kDevPathSize - 1; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

}  // namespace

QXR CKeyDevManager::RegisterCertificatesInDevice(const char* devPath) {
    static constexpr const char* kName = "CKeyDevManager::RegisterCertificatesInDevice";
    // Only these two checks give errors. Every later outcome returns QXR_OK and is reported only
    // in the log.
    if (!devPath) return QXR_INVALID_PARAM;
    if (!m_pTokenMgr) return QXR_INVALID_HANDLE;
    QXLOG_DBG("Enter %s. pszDevPath=%s", kName, devPath);
    {
        CScopedLock<CNSMutex> slotsLock(&m_slotsLock, kLockTimeoutMs);
        CScopedLock<ITokenMgr> tokenLock(m_pTokenMgr, kLockTimeoutMs);
        IToken* token = nullptr;
        QXR status = m_pTokenMgr->GetToken(devPath, TOKEN_KEY_DEVICE_NAME, &token);
        if (status != QXR_OK) {
            QXLOG_ERR("RegisterCertificatesInDevice#GetToken failed. rv = 0x%08x", status);
        } else {
            char serial[kDevPathSize];
            status = _ReadSerial(token, serial);
            if (status != QXR_OK) {
                QXLOG_ERR("RegisterCertificatesInDevice#GetSN failed. rv = 0x%08x", status);
            } else if ((status = _DoRegisterCertificatesInDevice(devPath, serial, token)) !=
                       QXR_OK) {
                // The log level depends on the status, through ReadFailureLogLevel.
                QXLOG(ReadFailureLogLevel(status),
                      "RegisterCertificatesInDevice#DoRegisterCertificatesInDevice failed. rv = "
                      "0x%08x",
                      status);
            }
            m_pTokenMgr->ReleaseToken(token);
        }
    }
    QXLOG_DBG("Exit %s.", kName);
    return QXR_OK;
}

QXR CKeyDevManager::UnregisterCertificatesInDevice(const char* devPath) {
    static constexpr const char* kName = "CKeyDevManager::UnregisterCertificatesInDevice";
    QXLOG_DBG("Enter %s. pszDevPath=%s", kName, devPath ? devPath : "");
    QXR status = QXR_INVALID_HANDLE;
    if (!devPath) {
        status = QXR_INVALID_PARAM;
    } else if (m_pTokenMgr) {
        CScopedLock<CNSMutex> slotsLock(&m_slotsLock, kLockTimeoutMs);
        CScopedLock<ITokenMgr> tokenLock(m_pTokenMgr, kLockTimeoutMs);
        char upperPath[kDevPathSize];
        UpperCaseCopy(upperPath, devPath);
        // An empty path is not searched for, since "" would match a free record.
        const std::uint32_t index = upperPath[0] ? _FindDevSlot(upperPath) : kDevSlotCount;
        if (index < kDevSlotCount) {
            // The key's registrations are found through its recorded serial. The record is freed
            // even when their removal failed.
            status = UnRegisterAndClearCertCache(m_devSlots[index].serial);
            if (status != QXR_OK)
                QXLOG_ERR("HandleDevRemoveMsg#UnRegisterAndClearCertCache failed. rv = 0x%08x",
                          status);
            _ClearDevSlot(index);
        }
    }
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    return QXR_OK;
}

QXR CKeyDevManager::_DoRegisterCertificatesInDevice(const char* devPath, const char* serial,
                                                    IToken* token) {
    char upperPath[kDevPathSize];
    UpperCaseCopy(upperPath, devPath);
    // A key registered again keeps its record, so that its removal leaves none behind.
    std::uint32_t index = _FindDevSlot(upperPath);
    // Otherwise the first free record is used; with all kDevSlotCount in use, the key is not
    // registered.
    if (index == kDevSlotCount) index = _FindDevSlot("");
    if (index == kDevSlotCount) {
        QXLOG_ERR("DoRegisterCertificatesInDevice#No empty slot for device.");
        return QXR_FAILED;
    }
    // Cleared before filling, so nothing from the record's earlier contents remains.
    _ClearDevSlot(index);
    std::strcpy(m_devSlots[index].devPath, upperPath);
    // snprintf cuts the listed path to fit and always terminates it.
    std::snprintf(m_devSlots[index].listedPath, kDevPathSize, "%s", devPath);
    UpperCaseCopy(m_devSlots[index].serial, serial);
    // Taken before the listing, so that a change during the scan makes the next look scan again.
    m_devSlots[index].fileChanges = _FileChanges(token);

    char names[kMaxContainers][kContainerNameSize] = {};
    std::uint32_t count = kMaxContainers;
    // count is in-out and enters as the capacity of names.
    QXR status = token->EnumContainer(names, &count, kContainerMaskAll);
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status),
              "DoRegisterCertificatesInDevice#EnumContainer failed. rv = 0x%08x", status);
        // Returning here leaves the record filled and its count taken, so the key still counts as
        // registered, and nothing cached is removed.
        return status;
    }
    std::uint32_t slotId = 0;
    IDevice* device = token->GetIDevice();
    status = device ? device->GetSlotID(&slotId) : QXR_INVALID_HANDLE;
    if (status != QXR_OK) {
        QXLOG_ERR("DoRegisterCertificatesInDevice#GetSlotID failed. rv = 0x%08x", status);
        return status;
    }
    HeldCertificates held;
    // Also bounded by kMaxContainers, in case count comes back larger.
    for (std::uint32_t i = 0; i < count && i < kMaxContainers; ++i) {
        char name[kContainerNameSize + 1];
        ContainerNameToText(names[i], name);
        // status ends as the last container's result. Failures in earlier containers show only
        // through held.complete.
        status = _RegisterContainer(token, name, slotId, m_devSlots[index].serial, &held);
    }
    // Cached certificates missing from the key are removed only when every container was read
    // whole.
    if (held.complete) _RemoveCertificatesNotHeld(m_devSlots[index].serial, held);
    return status;
}

QXR CKeyDevManager::_RegisterContainer(IToken* token, const char* name, std::uint32_t slotId,
                                       const char* serial, HeldCertificates* held) {
    QXLOG_INF("Reg Cert In Container:%s", name);
    IContainer* container = nullptr;
    QXR status = token->OpenContainer(name, 0, &container);
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status),
              "DoRegisterCertificatesInDevice#OpenContainer %s failed.rv = 0x%08x", name, status);
        // An unopened container makes the scan incomplete, so nothing cached for the key is
        // removed.
        held->complete = false;
        return status;
    }
    ContainerInfoRecord record{};
    status = container->GetInfo(&record);
    if (status != QXR_OK) {
        QXLOG(ReadFailureLogLevel(status),
              "DoRegisterCertificatesInDevice#GetInfo %s failed.rv = 0x%08x", name, status);
        held->complete = false;
    } else if (record.type == CONTAINER_TYPE_CA && record.rootCertificate == 1) {
        status = _DoExportAndRegisterCert(container, name, serial, CERT_CLASS_AUTHORITY,
                                          CERT_SPEC_SIGNATURE, held);
        if (status != QXR_OK)
            QXLOG(ReadFailureLogLevel(status),
                  "DoExportAndRegisterSpecialCertInContainer %s failed.rv = 0x%08x", name, status);
    } else {
        char cspName[kCSPContainerNameSize];
        // Other containers use a CSP name built from the slot id and the container name. Both the
        // exchange and the signature certificate are tried, and their failures are only logged.
        FormatCSPContainerName(cspName, sizeof(cspName), slotId, name);
        QXR exchange = _DoExportAndRegisterCert(container, cspName, serial, CERT_CLASS_USER,
                                                CERT_SPEC_EXCHANGE, held);
        if (exchange != QXR_OK)
            QXLOG_WRN(
                "DoExportAndRegisterCertInContainerAndRegister Exchange Cert failed. rv = 0x%08x",
                exchange);
        QXR signature = _DoExportAndRegisterCert(container, cspName, serial, CERT_CLASS_USER,
                                                 CERT_SPEC_SIGNATURE, held);
        if (signature != QXR_OK)
            QXLOG_WRN("DoExportAndRegisterCertInContainerAndRegister Sign Cert failed. rv = 0x%08x",
                      signature);
        status = QXR_OK;
    }
    // Closed on every path once it has been opened.
    token->CloseContainer(container);
    return status;
}

QXR CKeyDevManager::_DoExportAndRegisterCert(IContainer* container, const char* containerName,
                                             const char* serial, std::uint32_t certClass,
                                             std::uint32_t certSpec, HeldCertificates* held) {
    std::vector<std::uint8_t> der(kExportBufferSize);
    std::uint32_t length = kExportBufferSize;
    QXR status = container->ExportCert(certClass, certSpec, der.data(), &length);
    // A missing certificate is not an error and leaves the scan complete.
    if (status == QXR_CERT_NOT_EXISTS) return QXR_OK;
    if (status != QXR_OK) {
        QXLOG_WRN("DoRegisterCertificatesInDevice#ExportCert Cert[%08x] failed. rv = 0x%08x",
                  certSpec, status);
        held->complete = false;
        return status;
    }
    // Trimmed to the exported length before being recorded and parsed.
    der.resize(length);
    // Recorded as held before parsing and registration, so a certificate still on the key is never
    // removed as gone, even when its registration fails.
    held->records.push_back({der, certClass});
    ICertificate* raw = nullptr;
    status = ICertificate::CreateICertificate(certClass, der.data(), length, &raw);
    if (status != QXR_OK) {
        QXLOG_ERR(
            "DoRegisterCertificatesInDevice#CreateICertificate failed[dwCertSpec:%08x]. rv "
            "= 0x%08x",
            certSpec, status);
        return status;
    }
    const ReleasePtr<ICertificate> certificate(raw);
    const QXR registered = certificate->Register(kCSPProviderName, containerName, certSpec);
    if (registered != QXR_OK)
        QXLOG_ERR("DoRegisterCertificatesInDevice#Register Cert[%08x] Failed. rv = 0x%08x",
                  certSpec, registered);
    // An invalid certificate is not cached. Any other registration failure is still cached and
    // then returned.
    if (registered == QXR_CERT_INVALID) return registered;
    status = certificate->AddToCache(serial);
    if (status != QXR_OK) {
        QXLOG_ERR("DoRegisterCertificatesInDevice#Add Cert[%08x] to Cache Failed. rv = 0x%08x",
                  certSpec, status);
        // Removal of the key finds its registrations through the cache file only.
        certificate->UnRegister();
        return status;
    }
    // Returns the registration status, which may be an error even though the certificate was
    // cached.
    return registered;
}

void CKeyDevManager::_RemoveCertificatesNotHeld(const char* serial, const HeldCertificates& held) {
    std::vector<CertCacheRecord> cached;
    // Without a readable cache file nothing is removed.
    if (ReadCachedCerts(serial, &cached) != QXR_OK) return;
    for (const CertCacheRecord& record : cached) {
        const bool stillHeld =
            std::any_of(held.records.begin(), held.records.end(), [&](const CertCacheRecord& kept) {
                // A cached record counts as held only when both its class and its bytes match a
                // held certificate.
                return kept.certClass == record.certClass &&
                       IsSameCertificate(kept.der, record.der);
            });
        if (stillHeld) continue;
        // Each cached certificate the key no longer holds is removed by serial, bytes and class. A
        // failure is logged, and the loop goes on.
        const QXR status = UnRegisterGoneCert(serial, record.der, record.certClass);
        if (status != QXR_OK)
            QXLOG_ERR("DoRegisterCertificatesInDevice#UnRegisterGoneCert failed. rv = 0x%08x",
                      status);
    }
}
