/*
 * Calls getrandom in a loop until the whole buffer is filled, since one call may return fewer
 * bytes than asked for.
 */
#include "softcrypto/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>

QXR FillSystemRandom(std::uint8_t* buffer, std::size_t length) {
    while (length) {
        const ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            // A call interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return QXR_FAILED;
        }
        buffer += got;
        length -= static_cast<std::size_t>(got);
    }
    return QXR_OK;
}
