// What the kernel reports of a watched folder: a run of inotify events, each a fixed
// header and the name of the entry it concerns, padded by NULs to len bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends a notice per hidraw node that the events of the watch wd say came or went, and
// both notices when events were lost. The events are read within the length bytes at
// events, whatever their alignment; a last event cut short is ignored.
void NoteHidFolderEvents(const char* events, std::size_t length, int wd,
                         std::vector<std::uint32_t>* notices);
