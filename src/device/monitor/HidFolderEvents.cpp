#include "device/monitor/HidFolderEvents.h"

#include <sys/inotify.h>

#include <cstring>
#include <string_view>

#include "device/monitor/DeviceEventSource.h"

namespace {

constexpr std::string_view kHidNodePrefix = "hidraw";

void NoteEvent(const inotify_event& event, std::string_view name,
               std::vector<std::uint32_t>* notices) {
    if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: anything may have come or gone.
        notices->push_back(DBT_DEVICEARRIVAL);
        notices->push_back(DBT_DEVICEREMOVECOMPLETE);
        return;
    }
    if (!name.starts_with(kHidNodePrefix)) return;
    // A node is made before its permissions are set: one that could not be opened at
    // its creation may be usable once they change.
    if (event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) notices->push_back(DBT_DEVICEARRIVAL);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) notices->push_back(DBT_DEVICEREMOVECOMPLETE);
}

}  // namespace

void NoteHidFolderEvents(const char* events, std::size_t length, int wd,
                         std::vector<std::uint32_t>* notices) {
    for (std::size_t at = 0; length - at >= sizeof(inotify_event);) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof(event));
        at += sizeof(event);
        if (event.len > length - at) return;
        // A parked instance may still deliver what its former watch saw.
        if (event.wd == wd || (event.mask & IN_Q_OVERFLOW))
            NoteEvent(event, std::string_view(events + at, event.len), notices);
        at += event.len;
    }
}
