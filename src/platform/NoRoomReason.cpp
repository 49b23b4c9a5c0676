/*
 * Gives the /dev/shm-is-full note for the first QXR_NO_MEMORY only; exchange is reached only for
 * that status.
 */
#include "platform/NoRoomReason.h"

#include <atomic>

const char* NoRoomReason(QXR status) {
    static std::atomic<bool> s_bTold{false};
    if (status != QXR_NO_MEMORY || s_bTold.exchange(true)) return "";
    return " (/dev/shm is full: there is no room for the shared objects)";
}
