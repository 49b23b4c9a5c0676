// Making a device object: the transport by device type, opening with the device mutex,
// and initialisation from the COS version and compile date, read from the key or taken
// from another open of it.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/CardDevice.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/DeviceTransports.h"
#include "device/KnownIdentity.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

// COS builds from this month on dropped the legacy PIN gates. Year and month are tested
// apart, as deployed keys expect: a build of 2022-03 counts as legacy.
constexpr std::uint32_t kModernCOSYear = 2021;
constexpr std::uint32_t kModernCOSMonth = 6;
constexpr std::uint16_t kLastOldCOSVersion = 0x0204;

std::uint32_t FromBCD(std::uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

}  // namespace

QXR IDevice::__CreateIDevice(const char* path, std::uint32_t deviceType, std::uint32_t slotId,
                             IDevice** device) {
    if (!device) return QXR_INVALID_PARAM;
    *device = nullptr;
    std::unique_ptr<CDevice> made;
    QXR status = MakeTransportDevice(deviceType, &made);
    if (status != QXR_OK) return status;
    return CDevice::OpenAndInit(std::move(made), path, slotId, device);
}

QXR CDevice::OpenAndInit(std::unique_ptr<CDevice> device, const char* path, std::uint32_t slotId,
                         IDevice** out) {
    if (!device || !out) return QXR_INVALID_PARAM;
    *out = nullptr;
    QXR status = device->Open(path, slotId);
    if (status != QXR_OK) {
        QXLOG_ERR("Open %s failed. rv = 0x%08x", path ? path : "(null)", status);
        return status;
    }
    status = device->Init();
    if (status != QXR_OK) {
        QXLOG(status == QXR_FACTS_OUT_OF_REACH ? LOG_WRN : LOG_ERR, "Init %s failed. rv = 0x%08x",
              path, status);
        return status;
    }
    *out = device.release();
    return QXR_OK;
}

QXR CDevice::Open(const char* path, std::uint32_t slotId) {
    if (!path || path[0] == '\0' || std::strlen(path) >= kMaxDevicePath) {
        return QXR_INVALID_PARAM;
    }
    if (slotId > QX_MAX_DEV_SUM) {
        QXLOG_ERR("SlotID > QX_MAX_DEV_SUM(%d)", QX_MAX_DEV_SUM);
        return QXR_INVALID_PARAM;
    }
    // Without the PIN cache no login could be restored; without the mutex every command
    // would go out past the other holders of the key, and without the card facts unseen by
    // those that trust them.
    if (EnsurePINCache() == QXR_NO_MEMORY) return QXR_NO_MEMORY;
    if (const QXR made = _CreateDeviceMutex(path, &m_pMutex)) {
        QXLOG_ERR("_CreateDeviceMutex failed.");
        return made == QXR_NO_MEMORY ? made : QXR_FAILED;
    }
    // Facts that every process of the user refuses alike (another made them for other users)
    // leave each asking the key every time; those that cannot be had for another reason fail
    // every hold until they can be.
    QXR facts = QXR_OK;
    if (!m_cardFacts.Open(path, &facts) && facts == QXR_NO_MEMORY) {
        m_pMutex.reset();
        return QXR_NO_MEMORY;
    }

    // Opening the transport sends the key no command, so it does not wait for a process
    // that holds the key.
    const NodeIdentity nodeBefore = NodeIdentityOf(path);
    const QXR status = __Open(path);
    if (status != QXR_OK) {
        m_cardFacts.Close();
        m_pMutex.reset();
        return status;
    }
    const NodeIdentity nodeAfter = NodeIdentityOf(path);
    m_openedNode = nodeBefore == nodeAfter ? nodeAfter : NodeIdentity{};
    m_devName = path;
    m_holderMark.Join(path);
    m_keyTurn.Join(path);
    m_dwSlotId = slotId;
    return QXR_OK;
}

// What another open of the key read is taken, by this user's processes or, through the
// card facts, by any process of the key; an identity from the facts may be what another
// user wrote, until the key confirms it. Otherwise the identity commands are sent
// under one hold of the key, and none is sent when another process holds it past the
// open's wait.
QXR CDevice::Init() {
    KnownIdentity known;
    const bool ownRecord = _SharesIdentity() && RecallIdentity(m_devName, m_openedNode, &known);
    if (ownRecord || (_SharesIdentity() && m_cardFacts.RecallIdentity(&known))) {
        std::copy_n(known.versionBytes, m_versionBytes.size(), m_versionBytes.begin());
        m_bVersionBytesKnown = true;
        m_wCOSVersion = static_cast<std::uint16_t>(m_versionBytes[0] << 8 | m_versionBytes[1]);
        std::copy_n(known.compileDate, m_compileDate.size(), m_compileDate.begin());
        m_bCompileDateKnown = true;
        m_serialRecord = std::move(known.serialRecord);
        m_bIdentityTaken = !ownRecord;
        _ApplyCOSIdentity();
        return QXR_OK;
    }
    const CScopedLock<IDevice> held = _HoldExchanges();
    // Facts that cannot be had for want of room fail the open as every shared object does;
    // for another reason they refuse the key until they can be had.
    if (m_bHoldRefusedByFacts) {
        QXLOG_WRN("Init: the card facts of %s cannot be had: the key is not opened.",
                  m_devName.c_str());
        return held.Status() == QXR_NO_MEMORY ? QXR_NO_MEMORY : QXR_FACTS_OUT_OF_REACH;
    }
    if (held.Status() == QXR_FAILED) {
        QXLOG_ERR("Init: %s is held by another process.", m_devName.c_str());
        return QXR_FAILED;
    }
    std::uint16_t version = 0;
    const QXR versionStatus = GetCOSVersion(&version);
    if (versionStatus != QXR_OK) QXLOG_WRN("\tGetCOSVersion Failed. rv = 0x%08x", versionStatus);
    const QXR status = _ReadCOSCompileDate();
    if (status != QXR_OK) QXLOG_WRN("\t_GetCOSCompileDate Failed. rv = 0x%08x", status);
    _ApplyCOSIdentity();
    return status;
}

// The builder and flags from the COS version (0 while unknown) and compile date.
void CDevice::_ApplyCOSIdentity() {
    m_pCommandBuilder = GetCommandBuilderForCOS(m_wCOSVersion);
    const std::uint32_t year = FromBCD(m_compileDate[0]) * 100 + FromBCD(m_compileDate[1]);
    const std::uint32_t month = FromBCD(m_compileDate[2]);
    m_bLegacy = !m_bCompileDateKnown || year < kModernCOSYear || month < kModernCOSMonth;
    m_bNewCOS = m_wCOSVersion > kLastOldCOSVersion;
}

QXR CDevice::_ReadCOSCompileDate() {
    static constexpr std::uint8_t kGetCompileDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
    std::array<std::uint8_t, 32> reply{};
    std::uint32_t replyLength = reply.size();
    QXR status = SendAPDU(kGetCompileDate, sizeof(kGetCompileDate), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    if (replyLength < m_compileDate.size()) return QXR_INVALID_DATA;
    std::copy_n(reply.begin(), m_compileDate.size(), m_compileDate.begin());
    m_bCompileDateKnown = true;
    return QXR_OK;
}

// The keys whose coming and going the device monitors watch.
bool CDevice::_SharesIdentity() { return GetDevType() == DEVICE_TYPE_HID; }

// Once the serial-number record was read: what another open of the key may take.
void CDevice::_KeepIdentity() {
    if (m_wCOSVersion == 0 || !m_bVersionBytesKnown || !m_bCompileDateKnown || !_SharesIdentity())
        return;
    KnownIdentity known;
    std::copy_n(m_versionBytes.begin(), m_versionBytes.size(), known.versionBytes);
    std::copy_n(m_compileDate.begin(), m_compileDate.size(), known.compileDate);
    known.serialRecord = m_serialRecord;
    KeepIdentity(m_devName, m_openedNode, known);
    m_cardFacts.KeepIdentity(known);
}

// The facts start afresh once no process holds them, so an identity taken from this user's
// record may be missing there: the first hold of the key that knows it puts it back, for the
// processes of the other users of the key.
void CDevice::_OfferIdentity() {
    if (m_serialRecord.empty()) return;
    KnownIdentity inFacts;
    if (!m_cardFacts.RecallIdentity(&inFacts)) _KeepIdentity();
    m_bIdentityOffered = true;
}

QXR CDevice::_CreateDeviceMutex(const char* path, std::unique_ptr<CNamedMutex>* mutex) {
    mutex->reset();
    QXR status = CNamedMutex::Create(DeviceMutexName(path), mutex);
    if (status != QXR_OK) {
        QXLOG_ERR("CDevice::_CreateDeviceMutex QX_Ukey_Mutex_%s failed. LastError:0x%08x", path,
                  status);
        mutex->reset();
    }
    return status;
}
