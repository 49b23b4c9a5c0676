// The virtual key's HID front end: a FUSE file system whose one file, hidraw0, answers
// the hidraw ioctls as the key's HID device.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "virtualkey/doors/HidKeyDevice.h"

inline constexpr const char* kHidrawNodeName = "hidraw0";

// Mounts the file system on folder and serves it on this thread, one request at a time,
// until the mount goes or SIGINT, SIGTERM or SIGHUP arrives; then unmounts. Prints
// "serving FOLDER/hidraw0" on stdout once the node can be opened. Answers 0, or 1 when
// the file system could not be mounted (the reason on stderr). mode: the node's permission
// bits, and seatUser a user its access list names, as a udev rule gives them to a real
// key's node.
int ServeHidraw(CHidKeyDevice& device, const std::string& folder, mode_t mode,
                std::optional<uid_t> seatUser);
