/*
 * Makes a random UUID: 16 bytes from getrandom, with the version and variant bits forced, written
 * as lower-case hex with hyphens into a fixed 37-character buffer.
 */
#include "platform/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace {

bool FillRandom(std::uint8_t* buffer, std::size_t length) {
    // getrandom can return fewer bytes than asked or be interrupted, so it is called again until
    // the buffer is full; EINTR retries and any other error fails.
    while (length) {
        const ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

QXR NewUuidText(char (&text)[kUuidTextSize]) {
    std::uint8_t bytes[16];
    if (!FillRandom(bytes, sizeof bytes)) return QXR_FAILED;
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits; at ends
        // at 36, so the terminator lands in the last of the 37 places.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kDigits[bytes[i] >> 4];
        text[at++] = kDigits[bytes[i] & 0x0F];
    }
    text[at] = '\0';
    return QXR_OK;
}
