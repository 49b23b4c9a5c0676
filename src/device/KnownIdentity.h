// What the key at a device path answered to the identity commands (COS version, compile
// date, serial-number record), shared by the user's processes so that one open reads them
// and the other opens of the key take them. A record holds only for the node it was kept
// at: a key plugged in again, or served anew, makes another node, at which the record is
// not taken, however late a monitor learns of the change. A process takes a record only
// while it watches the keys itself; otherwise it asks the key.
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

// False when no record of the path is held for the node, the node is unknown (all zero) or
// this process does not watch the keys.
bool RecallIdentity(const std::string& path, const NodeIdentity& node, KnownIdentity* identity);
// Keeps what the key at the node the path named answered, while this process watches the
// keys; nothing for an unknown node.
void KeepIdentity(const std::string& path, const NodeIdentity& node, const KnownIdentity& identity);

// Around a device monitor's life in this process.
void BeginWatchingKeys();
void EndWatchingKeys();

// Device layer detach.
void ReleaseKnownIdentities();
