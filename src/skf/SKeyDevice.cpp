/*
 * Holds a connected key's device interface, path and serial number, and the named mutex that
 * serializes SKF access to that path. SetConnected takes over the caller's IDevice reference and
 * releases any it replaces, and the destructor releases the last one. IsConnected needs both the
 * connected state and a device pointer. The serial number is handed out only after SetConnected
 * stored a non-empty one.
 */
#include "skf/SKeyDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "device/DeviceInterface.h"
#include "device/DeviceMutexName.h"
#include "skf/SKFLog.h"

namespace {

constexpr char kSKFMutexPrefix[] = "QX_Ukey_SKFMutex_";

}  // namespace

CSKeyDevice::CSKeyDevice() : CSKeyObject(SKOBJECT_DEVICE) {}

CSKeyDevice::~CSKeyDevice() {
    if (IDevice* device = m_pIDevice.exchange(nullptr)) device->Release();
}

bool CSKeyDevice::CreateSKFDeviceMutex(const char* path) {
    // Dropped first, so a failed create or a null path leaves no mutex from an earlier path.
    m_pSKFMutex.reset();
    if (!path) return false;
    const QXR status = CNamedMutex::Create(DeviceMutexName(kSKFMutexPrefix, path), &m_pSKFMutex);
    if (status == QXR_OK) return true;
    std::string text = std::string(kSKFMutexPrefix) + path;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    SKF_LOG(LOG_ERR, "CSKeyDevice::CreateSKFDeviceMutex %s failed. LastError:0x%08x", text.c_str(),
            status);
    m_pSKFMutex.reset();
    return false;
}

void CSKeyDevice::SetConnected(IDevice* device, const char* path, const char* serial) {
    m_strDevName = path ? path : "";
    m_strSerialNumber = serial ? serial : "";
    if (IDevice* previous = m_pIDevice.exchange(device)) previous->Release();
    m_nConnectState = kConnected;
}

bool CSKeyDevice::IsConnected() const {
    return m_nConnectState.load() >= kConnected && m_pIDevice.load() != nullptr;
}

QXR CSKeyDevice::GetDeviceSerialNumberAndLength(char* serial, std::uint32_t* length) const {
    if (m_strSerialNumber.empty()) {
        SKF_LOG(LOG_ERR, "SerialNumber is wrong!");
        return QXR_DEVICE_REMOVED;
    }
    // The buffer needs room only for the characters. With serial "ABC" and *length 3, three bytes
    // are copied with no terminator; with *length 4, a terminator is added.
    if (m_strSerialNumber.size() > *length) {
        SKF_LOG(LOG_ERR, "Buffer is too small!");
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(serial, m_strSerialNumber.data(), m_strSerialNumber.size());
    if (m_strSerialNumber.size() < *length) serial[m_strSerialNumber.size()] = '\0';
    *length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    return QXR_OK;
}
