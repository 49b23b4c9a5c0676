// The folder of the current user's named objects. It follows from the effective user id
// alone, so that every process of the user finds the same objects, with or without a login
// session: "qxk40652.<uid>" in /dev/shm, made mode 0700. When another user holds that name,
// a folder no other user can make names in takes its place: /run/qxk40652 for root, else
// ".cache/qxk40652-objects-<boot id>" in the home the user database gives the user (named
// by the boot, since the home outlives the objects' processes).
#pragma once

#include <string>

#include "platform/StatusCode.h"

// The folder, made when absent. QXR_ACCESS_DENIED when neither place is the user's.
QXR UserObjectFolder(std::string* folder);

// Where the objects shared by the users of a device live: /dev/shm.
const char* SharedMemoryFolder();
