// What the device-change monitor watches: each source is polled by the monitor's loop and
// turns what it saw into arrival and removal notices, which the debounce then handles. A
// notice only says that something may have changed; the listener finds out what.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum DeviceChangeEvent : std::uint32_t {
    DBT_DEVICEARRIVAL = 0x8000,
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
};

class IDeviceEventSource {
public:
    virtual ~IDeviceEventSource() = default;
    virtual int Fd() const = 0;
    virtual short Events() const { return POLLIN; }
    // Called when Fd() is ready: appends a notice per change seen.
    virtual void Collect(std::vector<std::uint32_t>* notices) = 0;
};

// hidraw nodes made in or removed from the folder, and those whose permissions or owner
// change. Null when the folder cannot be watched.
std::unique_ptr<IDeviceEventSource> WatchHidFolder(const std::string& folder);
// Closes the instances that stopped watches left for the next one: at detach, once no
// monitor of the library runs.
void CloseParkedHidFolderWatches();

// Mounts and unmounts in this process's mount table: removable drives. Null when the table
// cannot be read.
std::unique_ptr<IDeviceEventSource> WatchMountTable();

// Smart-card readers and cards coming and going, as the PC/SC service sees them; while no
// service answers, the watch keeps asking for one.
std::unique_ptr<IDeviceEventSource> WatchSmartCardReaders();
