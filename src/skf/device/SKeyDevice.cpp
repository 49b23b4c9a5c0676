/*
 * Keeps a device object's connection, its serial number and the key's named SKF mutex, whose holds
 * are counted per thread. CreateSKFDeviceMutex must run before LockDev, which waits on the mutex
 * and counts the calling thread's hold on this handle under m_holdsLock. UnlockDev releases the
 * mutex once and takes one hold off whichever handle of the same serial number and path counted
 * it. ReleaseThreadLocks gives back every hold the calling thread still has, and a forked child
 * starts with no holds.
 */
#include "skf/device/SKeyDevice.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "device/DeviceInterface.h"
#include "device/DeviceMutexName.h"
#include "skf/frame/KeyObjectManager.h"
#include "skf/frame/SKFLog.h"

namespace {

constexpr char kSKFMutexPrefix[] = "QX_Ukey_SKFMutex_";

}  // namespace

CSKeyDevice::CSKeyDevice() : CSKeyObject(SKOBJECT_DEVICE) {}

// exchange leaves null behind as it takes the pointer out, so the IDevice is released only once.
CSKeyDevice::~CSKeyDevice() {
    if (IDevice* device = m_pIDevice.exchange(nullptr)) device->Release();
}

bool CSKeyDevice::CreateSKFDeviceMutex(const char* path, QXR* failure) {
    // Any earlier mutex is dropped first; a null path then returns false without setting *failure.
    m_pSKFMutex.reset();
    if (!path) return false;
    const QXR status = CNamedMutex::Create(DeviceMutexName(kSKFMutexPrefix, path), &m_pSKFMutex,
                                           MutexOrder::InTurn);
    if (status == QXR_OK) return true;
    if (failure) *failure = status;
    // The logged name is the prefix and the path upper-cased, not the name passed to Create.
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
    // Both must hold: after SetRemoved the IDevice is still there, but the object no longer counts
    // as connected.
    return m_nConnectState.load() >= kConnected && m_pIDevice.load() != nullptr;
}

QXR CSKeyDevice::GetDeviceSerialNumberAndLength(char* serial, std::uint32_t* length) const {
    if (m_strSerialNumber.empty()) {
        SKF_LOG(LOG_ERR, "SerialNumber is wrong!");
        return QXR_DEVICE_REMOVED;
    }
    if (m_strSerialNumber.size() > *length) {
        SKF_LOG(LOG_ERR, "Buffer is too small!");
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(serial, m_strSerialNumber.data(), m_strSerialNumber.size());
    // A terminator is written only when the room exceeds the text: a 16-character serial with
    // *length 16 is copied without one, and with 17 it gets one.
    if (m_strSerialNumber.size() < *length) serial[m_strSerialNumber.size()] = '\0';
    *length = static_cast<std::uint32_t>(m_strSerialNumber.size());
    return QXR_OK;
}

// The end of the wait the caller chose is its answer, not a fault.
QXR CSKeyDevice::LockDev(std::uint32_t timeoutMs) {
    // An object without a mutex counts as a failed wait, which is reported below as
    // QXR_INVALID_HANDLE.
    const WaitResult wait = m_pSKFMutex ? m_pSKFMutex->Wait(timeoutMs) : WaitResult::Failed;
    if (wait == WaitResult::Timeout) {
        SKF_LOG(LOG_INF, "Dev %s : LockDevSKF  not had within %u ms.", m_strDevName.c_str(),
                timeoutMs);
        return QXR_FAILED;
    }
    // A mutex abandoned by a process that died holding it is held now: the lock is taken.
    if (wait != WaitResult::Acquired && wait != WaitResult::Abandoned) {
        const QXR usrv = m_pSKFMutex ? QXR_FAILED : QXR_INVALID_HANDLE;
        SKF_LOG(LOG_ERR, "Dev %s : LockDevSKF  failed. usrv = 0x%08x", m_strDevName.c_str(), usrv);
        return usrv;
    }
    std::lock_guard holds(m_holdsLock);
    // Nested calls count up: two LockDev calls on one thread leave a count of 2, which needs two
    // UnlockDev calls.
    ++m_mapLockDevHolds[std::this_thread::get_id()];
    return QXR_OK;
}

// The key's mutex belongs to the thread that took it, whichever handle of the key it took
// it through, so any connected handle of the key gives it back; the hold is taken off the
// handle it was made through, which would give it back at its disconnection.
QXR CSKeyDevice::UnlockDev() {
    if (!m_pSKFMutex) return QXR_INVALID_HANDLE;
    CSKeyRef<CSKeyDevice> holder;
    // Only a handle with the same serial number and device path that counted this thread's hold
    // can give the hold back.
    if (_HoldsForThisThread()) {
        holder = CSKeyRef<CSKeyDevice>(this);
    } else {
        std::vector<CSKeyRef<CSKeyDevice>> siblings;
        CKeyObjectManager::GetInstance()->GetDeviceObjectsBySN(
            m_strSerialNumber.c_str(), static_cast<std::uint32_t>(m_strSerialNumber.size()),
            &siblings);
        for (CSKeyRef<CSKeyDevice>& sibling : siblings) {
            if (sibling->m_strDevName == m_strDevName && sibling->_HoldsForThisThread()) {
                holder = std::move(sibling);
                break;
            }
        }
    }
    // The mutex is released through this handle's m_pSKFMutex; when no holder is found, nothing is
    // released.
    if (!holder || m_pSKFMutex->Release() != QXR_OK) return QXR_FAILED;
    std::lock_guard holds(holder->m_holdsLock);
    const auto held = holder->m_mapLockDevHolds.find(std::this_thread::get_id());
    // A count of 2 goes to 1 and the entry stays; 1 goes to 0 and the entry is erased, so
    // _HoldsForThisThread turns false.
    if (--held->second == 0) holder->m_mapLockDevHolds.erase(held);
    return QXR_OK;
}

bool CSKeyDevice::_HoldsForThisThread() {
    std::lock_guard holds(m_holdsLock);
    return m_mapLockDevHolds.contains(std::this_thread::get_id());
}

void CSKeyDevice::_ForgetHoldsInChild(void* device) {
    using Holds = std::map<std::thread::id, std::uint32_t>;
    // An empty map is built in place without destroying the old one, so the child neither reads
    // nor frees what the parent's threads left in it.
    new (&static_cast<CSKeyDevice*>(device)->m_mapLockDevHolds) Holds();
}

void CSKeyDevice::ReleaseThreadLocks() {
    std::lock_guard holds(m_holdsLock);
    const auto held = m_mapLockDevHolds.find(std::this_thread::get_id());
    if (held == m_mapLockDevHolds.end()) return;
    // One Release per counted hold: a thread that locked three times gives the mutex back three
    // times.
    for (std::uint32_t i = 0; i < held->second; ++i) m_pSKFMutex->Release();
    m_mapLockDevHolds.erase(held);
}
