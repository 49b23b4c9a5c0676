// What CMonitorDev runs on outside tests.
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "device/Device.h"
#include "platform/NeverDestroyed.h"
#include "platform/TickCount.h"
#include "token/manager/MonitorDev.h"

namespace {

class CSystemMonitorDevTime final : public IMonitorDevTime {
public:
    std::uint32_t TickCount() override { return GetTickCount(); }
    std::int64_t Seconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void Sleep(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

class CSystemDevChangeMonitor final : public IDevChangeMonitor {
public:
    QXR Init(CDevChangeMonHelper::IMonListener* listener, const char* windowName) override {
        return m_helper.Init(listener, windowName);
    }
    QXR Stop() override { return m_helper.Stop(); }
    QXR SetDeviceLowIntegrity(const char* path) override {
        return m_helper.SetDeviceLowIntegrity(path);
    }

private:
    CDevChangeMonHelper m_helper;
};

}  // namespace

IMonitorDevTime* SystemMonitorDevTime() {
    static CNeverDestroyed<CSystemMonitorDevTime> s_time;
    return &s_time.Get();
}

std::unique_ptr<IDevChangeMonitor> MakeSystemDevChangeMonitor() {
    return std::make_unique<CSystemDevChangeMonitor>();
}

QXR EnumerateHidKeys(std::vector<std::string>* paths) {
    char names[QX_MAX_DEV_SUM][kMaxDevicePath];
    std::uint32_t count = 0;
    const QXR status = IDevice::EnumDevice(DEVICE_TYPE_HID, names, &count, false);
    if (status != QXR_OK) return status;
    paths->clear();
    for (std::uint32_t i = 0; i < count && i < QX_MAX_DEV_SUM; ++i)
        paths->emplace_back(names[i], ::strnlen(names[i], kMaxDevicePath));
    return QXR_OK;
}
