// The certificates of a container's key pairs: files of a 2-byte big-endian length and the
// DER, written and read through the large-file cache. A replacement writes the new one beside
// the old and makes it current last: stopped at any point, the pair exports the old
// certificate or the new one.
#include "device/Device.h"
#include "platform/Broadcast.h"
#include "platform/Certificate.h"
#include "skf/container/SKeyContainer.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Room the certificate file keeps beyond its length prefix and the DER.
constexpr std::uint32_t kCertFileSlack = 18;
constexpr std::uint32_t kMaxCertLength = 0xFFFF;

std::uint32_t PairOf(bool bSign) { return bSign ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE; }

// The key's serial number and the application's DF for the large-file cache.
QXR CacheKeyOf(const CSKeyApplication& application, AppFileCacheKey* key) {
    const QXR usrv = application.GetFileCacheKey(key);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFileInApp-GetDeviceSerialNumberAndLength failed. usrv = 0x%08x",
                usrv);
    }
    return usrv;
}

}  // namespace

void CSKeyContainer::_ForgetCertificate(std::uint32_t pair) {
    m_containerInfo.certificate[pair] = 0;
    const bool bOtherCertificate =
        m_containerInfo.certificate[1 - pair] == 1 || m_containerInfo.rootCertificate == 1;
    m_containerInfo.status = bOtherCertificate ? CONTAINER_CERTIFIED : CONTAINER_IN_USE;
}

QXR CSKeyContainer::ImportCert(bool bSign, const std::uint8_t* der, std::uint32_t length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ImportCert", &usrv);
    // Only one whole certificate, and only one whose names the PKCS#11 side can keep, so
    // that both see what the key holds; checked before anything on the key changes.
    if (!der || length == 0 || length > kMaxCertLength || !HasKeepableFields(der, length)) {
        SKF_LOG(LOG_ERR, "The certificate is invalid. Its length is %u.", length);
        return usrv = QXR_INVALID_PARAM;
    }
    AppFileCacheKey key;
    usrv = CacheKeyOf(*m_pSKeyApplication, &key);
    if (usrv != QXR_OK) return usrv;
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    const std::uint32_t pair = PairOf(bSign);
    const std::uint16_t certId = GetCertID(bSign);
    IDevice* card = m_pSKDevice->GetIDevice();

    // A replacement that fails leaves the old certificate or the new one whole, and the
    // record goes on claiming it; a first certificate that fails leaves no file.
    const bool bReplacing = m_containerInfo.certificate[pair] == 1;
    usrv = ReplaceCertificateFile(card, key.serial, key.length, key.appId, certId, der, length,
                                  kCertFileSlack, CERT_CLASS_USER);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "WriteFile failed! usrv = 0x%08x, FileID : 0x%4x", usrv, certId);
    } else {
        m_containerInfo.certificate[pair] = 1;
        m_containerInfo.status = CONTAINER_CERTIFIED;
        usrv = _UpdateContainerInfo();
        if (usrv != QXR_OK) SKF_LOG(LOG_ERR, "UpdateContainerInfo failed! usrv = 0x%08x", usrv);
    }
    if (usrv != QXR_OK) {
        if (!bReplacing) {
            CLargeFileInAppShareMemory::GetInstance()->DeleteFile(card, key.serial, key.length,
                                                                  key.appId, certId);
            _ForgetCertificate(pair);
        }
        return usrv;
    }
    m_pSKeyApplication->SetObjectChangeEvent();
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_CONTAINERS_CHANGED, 0);
    CBroadcastChannel::Post(QXMSGTOOL_NOTIFY_MESSAGE, MSGTOOL_OBJECTS_CHANGED, 0);
    return usrv;
}

QXR CSKeyContainer::ExportCert(bool bSign, std::uint8_t* out, std::uint32_t* length) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ExportCert", &usrv);
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    SKF_LOG(LOG_INF, "ExportCert-bSignFlag:%d", bSign ? 1 : 0);
    SKF_LOG(LOG_INF, "The container name is : %s", _Name().c_str());
    if (m_containerInfo.certificate[PairOf(bSign)] != 1) {
        *length = 0;
        return usrv = QXR_CERT_NOT_EXISTS;
    }
    AppFileCacheKey key;
    usrv = CacheKeyOf(*m_pSKeyApplication, &key);
    if (usrv != QXR_OK) return usrv;
    const std::uint16_t certId = GetCertID(bSign);
    usrv = ReadCertificateFile(m_pSKDevice->GetIDevice(), key.serial, key.length, key.appId, certId,
                               out, length);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "ReadFile failed! usrv = 0x%08x, FileID : 0x%4x", usrv, certId);
        // A file gone or never completed (its writer stopped part way) holds no certificate.
        if (usrv == QXR_SW_FILE_NOT_FOUND || usrv == QXR_CERT_INVALID) usrv = QXR_CERT_NOT_EXISTS;
        return usrv;
    }
    SKF_LOG(LOG_INF, "ExportCert-dwCertLen:%d", *length);
    return usrv;
}
