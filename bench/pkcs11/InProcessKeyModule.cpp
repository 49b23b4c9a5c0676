// Built into a copy of the PKCS#11 module for the benchmark, never installed: its one key is
// a virtual key in the host's process, read from the state file QXK_INPROCESS_KEY names
// (virtualkey create --pkcs11) and kept in memory for the module's lifetime, so that what
// the host puts on the token outlives C_Finalize; QXK_INPROCESS_KEY_TRACE may name a file
// that records the commands it receives. The key is opened with the HID transport over a
// port onto the key's HID side: a command takes the path of one sent to a key served as a
// hidraw node, but for the kernel and the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InProcessHidKey.h"
#include "device/transports/DevHID.h"
#include "token/manager/MonitorDev.h"
#include "token/token/TokenDevice.h"

namespace {

constexpr const char kStateFileVariable[] = "QXK_INPROCESS_KEY";
constexpr const char kTraceFileVariable[] = "QXK_INPROCESS_KEY_TRACE";
constexpr const char kKeyPath[] = "inprocess-hidkey0";

// The key neither comes nor goes while the module is loaded.
class CQuietDevChangeMonitor final : public IDevChangeMonitor {
public:
    QXR Init(CDevChangeMonHelper::IMonListener*, const char*) override { return QXR_OK; }
    QXR Stop() override { return QXR_OK; }
    QXR SetDeviceLowIntegrity(const char*) override { return QXR_OK; }
};

// Lists the key, and opens it for the token layer, in place of the HID keys of the system.
class CInProcessKeyDoor {
public:
    CInProcessKeyDoor() {
        SetTokenDeviceOpener([this](const char* path, std::uint32_t slotId, std::uint32_t,
                                    IDevice** device) { return _Open(path, slotId, device); });
        SetMonitorDevOverride(&m_monitor);
    }
    ~CInProcessKeyDoor() {
        SetMonitorDevOverride(nullptr);
        SetTokenDeviceOpener(nullptr);
    }
    CInProcessKeyDoor(const CInProcessKeyDoor&) = delete;
    CInProcessKeyDoor& operator=(const CInProcessKeyDoor&) = delete;

private:
    // Read at the first call; null, once said why, when there is none.
    std::shared_ptr<CInProcessHidKey> _Key() {
        std::lock_guard lock(m_keyLock);
        if (m_bKeyRead) return m_pKey;
        m_bKeyRead = true;
        const char* stateFile = std::getenv(kStateFileVariable);
        const char* traceFile = std::getenv(kTraceFileVariable);
        std::string fault = std::string(kStateFileVariable) + " is not set";
        if (stateFile)
            m_pKey = CInProcessHidKey::Load(stateFile, traceFile ? traceFile : "", &fault);
        if (!m_pKey) std::fprintf(stderr, "in-process key: %s\n", fault.c_str());
        return m_pKey;
    }

    QXR _Enumerate(std::vector<std::string>* paths) {
        paths->clear();
        if (_Key()) paths->push_back(kKeyPath);
        return QXR_OK;
    }

    QXR _Open(const char* path, std::uint32_t slotId, IDevice** device) {
        std::shared_ptr<CInProcessHidKey> key = std::strcmp(path, kKeyPath) == 0 ? _Key() : nullptr;
        if (!key) return QXR_DEVICE_REMOVED;
        auto transport = std::make_unique<CDevHID>(std::make_unique<CInProcessHidPort>(key),
                                                   std::make_shared<CHidSleeper>());
        return CDevice::OpenAndInit(std::move(transport), path, slotId, device);
    }

    std::mutex m_keyLock;
    bool m_bKeyRead = false;
    std::shared_ptr<CInProcessHidKey> m_pKey;
    CQuietDevChangeMonitor m_changeMonitor;
    CMonitorDev m_monitor{{[this](std::vector<std::string>* paths) { return _Enumerate(paths); },
                           nullptr, &m_changeMonitor}};
};

// Runs before the library's own load (constructors without a priority come later); made
// before the library's exit handler is registered, the door outlives the detach.
__attribute__((constructor(101))) void InstallInProcessKey() { static CInProcessKeyDoor s_door; }

}  // namespace
