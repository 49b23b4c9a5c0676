// What the key at a device path answered to the identity commands (COS version, compile
// date, serial-number record), shared by the user's processes so that one open reads them
// and the other opens of the key take them. A record holds only for the node it was kept
// at, which a key plugged in again makes anew, and while some process watches the keys come
// and go: every watching process forgets all records at every device change it is told of.
// A process takes a record only while it watches itself; otherwise it asks the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/NodeIdentity.h"

struct KnownIdentity {
    std::uint8_t versionBytes[4];
    std::uint8_t compileDate[4];
    std::vector<std::uint8_t> serialRecord;
};

// False when no record of the path is held, or this process does not watch the keys.
bool RecallIdentity(const std::string& path, KnownIdentity* identity);
// Likewise, for the node the caller found at the path.
bool RecallIdentity(const std::string& path, const NodeIdentity& node, KnownIdentity* identity);
// Keeps what the key at the path answered, while this process watches the keys.
void KeepIdentity(const std::string& path, const KnownIdentity& identity);

// Around a device monitor's life in this process.
void BeginWatchingKeys();
void EndWatchingKeys();
// At every device change a monitor is told of.
void ForgetIdentities();

// Device layer detach.
void ReleaseKnownIdentities();
