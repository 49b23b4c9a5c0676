// What a CMonitorDev runs on in tests: time that moves only when the test moves it, pauses
// that are recorded instead of slept, and a device-change monitor without a thread, whose
// calls the test makes itself; and a listener that records what it is told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "token/manager/MonitorDev.h"

class CFakeMonitorDevTime : public IMonitorDevTime {
public:
    std::uint32_t TickCount() override { return m_dwTick.load(); }
    std::int64_t Seconds() override { return m_nSeconds.load(); }
    void Sleep(std::uint32_t ms) override {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(ms);
    }

    void SetSeconds(std::int64_t seconds) { m_nSeconds = seconds; }
    std::vector<std::uint32_t> Sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    std::atomic<std::uint32_t> m_dwTick{1000};
    std::atomic<std::int64_t> m_nSeconds{1'700'000'000};
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_sleeps;
};

class CFakeDevChangeMonitor : public IDevChangeMonitor {
public:
    QXR Init(CDevChangeMonHelper::IMonListener* listener, const char*) override {
        m_pListener = listener;
        ++m_nInits;
        return QXR_OK;
    }
    QXR Stop() override {
        if (m_stop) m_stop();
        m_pListener = nullptr;
        ++m_nStops;
        return QXR_OK;
    }
    QXR SetDeviceLowIntegrity(const char*) override { return QXR_OK; }

    // What Stop does first: a test that runs the listener on a thread of its own joins it
    // here, as the real monitor joins its thread.
    void OnStop(std::function<void()> stop) { m_stop = std::move(stop); }

    CDevChangeMonHelper::IMonListener* Listener() const { return m_pListener; }
    int Inits() const { return m_nInits; }
    int Stops() const { return m_nStops; }

private:
    CDevChangeMonHelper::IMonListener* m_pListener = nullptr;
    std::function<void()> m_stop;
    int m_nInits = 0;
    int m_nStops = 0;
};

// Waits until condition holds, for another thread to get somewhere; false after a bound
// far beyond any normal run, so that a broken case fails instead of hanging.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// What a listener was told.
struct DevChange {
    std::string path;
    std::string serial;
    std::uint32_t slotId;
    int removed;

    bool operator==(const DevChange&) const = default;
};

inline void PrintTo(const DevChange& change, std::ostream* out) {
    *out << (change.removed ? "-" : "+") << change.path << " " << change.serial << " slot "
         << change.slotId;
}

class CRecordingListener : public IDevChangeListener {
public:
    void NotifyDevChangeEvent(char* name, std::uint32_t, const std::uint8_t* serial,
                              std::uint32_t serialLength, std::uint32_t slotId,
                              int removed) override {
        const DevChange change{name, std::string(serial, serial + serialLength), slotId, removed};
        if (m_onChange) m_onChange(change);
        std::lock_guard lock(m_mutex);
        m_changes.push_back(change);
    }

    // Runs inside each call, on the caller's thread.
    void OnChange(std::function<void(const DevChange&)> onChange) {
        m_onChange = std::move(onChange);
    }
    std::vector<DevChange> Changes() {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }

private:
    std::function<void(const DevChange&)> m_onChange;
    std::mutex m_mutex;
    std::vector<DevChange> m_changes;
};
