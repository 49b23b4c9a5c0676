// The device object itself: what it remembers of the key, its release and close.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/CardDevice.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

CDevice::~CDevice() = default;

void CDevice::Release() {
    _LeaveCardFactsUnmarked();
    delete this;
}

// Only where the key is free: a holder that has it now found the mark while this process
// lived, and nothing is worth a wait as the object goes.
void CDevice::_LeaveCardFactsUnmarked() {
    if (!m_pMutex || !__SharesEveryExchange() || !m_cardFacts.CarriesOwnMark()) return;
    const CScopedLock<IDevice> lock(this, 0);
    if (lock.Held()) m_cardFacts.LeaveUnmarked();
}

void CDevice::FreeBuffer(std::uint8_t** buffer) {
    if (!buffer) return;
    delete[] * buffer;
    *buffer = nullptr;
}

void CDevice::Close() {
    {
        CScopedLock<IDevice> lock(this, kDeviceCloseWaitMs);
        if (lock.Held()) {
            m_cardFacts.LeaveUnmarked();
            // The node's lock goes before the node: a child forked meanwhile shares the open
            // node, and a lock closed with it would stay held for as long as the child lives.
            _UnlockAcrossUsers();
        }
        __Close();
    }
    m_pMutex.reset();
    m_cardFacts.Close();
    m_memo.Forget();
    m_blockCommand.Free();
    m_blockReply.Free();
}

std::uint32_t CDevice::GetDevType() { return QXR_NOT_SUPPORTED; }

QXR CDevice::GetDevName(char* path) {
    if (!path) return QXR_INVALID_PARAM;
    const std::size_t length = std::min<std::size_t>(m_devName.size(), kMaxDevicePath - 1);
    std::memcpy(path, m_devName.data(), length);
    path[length] = '\0';
    return QXR_OK;
}

QXR CDevice::GetSlotID(std::uint32_t* slotId) {
    if (slotId) *slotId = m_dwSlotId;
    return QXR_OK;
}

QXR CDevice::GetCOSVersion(std::uint16_t* version) {
    QXR status = QXR_OK;
    if (m_wCOSVersion == 0) {
        const CScopedLock<IDevice> held = _HoldExchanges();
        static constexpr std::uint8_t kGetVersion[] = {0x80, 0x32, 0x00, 0x04, 0x00};
        std::array<std::uint8_t, 512> reply{};
        std::uint32_t replyLength = reply.size();
        // A key held by another process past the wait is not asked again.
        status = held.Status() == QXR_FAILED
                     ? QXR_FAILED
                     : SendAPDU(kGetVersion, sizeof(kGetVersion), reply.data(), &replyLength, 1);
        if (status == QXR_OK && replyLength < 2) status = QXR_INVALID_DATA;
        if (status == QXR_OK && replyLength >= m_versionBytes.size()) {
            std::copy_n(reply.begin(), m_versionBytes.size(), m_versionBytes.begin());
            m_bVersionBytesKnown = true;
        }
        const auto read =
            static_cast<std::uint16_t>(status == QXR_OK ? reply[0] << 8 | reply[1] : 0);
        if (status != QXR_OK || read == 0) {
            QXLOG_ERR("CDevice GetCOSVersion COSVersion = 0x%04x. rv = 0x%08x", read, status);
        } else {
            QXLOG_INF("CDevice GetCOSVersion COSVersion = 0x%04x.", read);
            m_wCOSVersion = read;
        }
    }
    if (version) *version = m_wCOSVersion;
    return status;
}

ICommandBuilder* CDevice::GetCommandBuilder() { return m_pCommandBuilder; }

std::uint32_t CDevice::GetMaxAPDUDataLen() { return 240; }

QXR CDevice::ReservedAfterUnlock() { return QXR_NOT_IMPLEMENTED; }
QXR CDevice::ReservedAfterGenAsymKeyPair() { return QXR_NOT_SUPPORTED; }
QXR CDevice::ReservedAfterDecrypt1() { return QXR_NOT_SUPPORTED; }
QXR CDevice::ReservedAfterDecrypt2() { return QXR_NOT_SUPPORTED; }
QXR CDevice::ReservedAfterDecrypt3() { return QXR_NOT_SUPPORTED; }
QXR CDevice::ReservedAfterExtECCDecrypt() { return QXR_OK; }
