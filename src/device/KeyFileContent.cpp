/*
 * Checks a public key file's layout against its size byte, then rewrites its two items with 2-byte
 * lengths.
 */
#include "device/KeyFileContent.h"

#include <cstring>
#include <initializer_list>

std::uint32_t KeyFileContentLength(std::uint8_t sizeByte) {
    switch (sizeByte) {
        case 0x00:
            return 264;  // RSA-2048
        case 0x20:
            return 68;  // SM2
        case 0x80:
            return 136;  // RSA-1024
        default:
            return 0;
    }
}

QXR ConvertKeyFile(const std::uint8_t* file, std::uint32_t fileLength, std::uint8_t* out,
                   std::uint32_t* outLength) {
    const std::uint32_t contentLength = fileLength >= 2 ? KeyFileContentLength(file[1]) : 0;
    if (contentLength == 0 || fileLength < contentLength) return QXR_KEY_INVALID;
    const bool rsa = file[0] == 'n';
    const std::uint32_t first = ItemLength(file[1]);
    const std::uint32_t second = 2 + first;
    if (file[0] != (file[1] == 0x20 ? 'x' : 'n')) return QXR_KEY_INVALID;
    // Example for size byte 0x80: first is 128, second is 130, and file[131] must be 4, since 2 +
    // 128 + 2 + 4 = 136; for 0x00 the sum is 2 + 256 + 2 + 4 = 264.
    if (file[second] != (rsa ? 'e' : 'y') || 2 + first + 2 + file[second + 1] != contentLength)
        return QXR_KEY_INVALID;
    if (*outLength < contentLength + 2) {
        *outLength = contentLength + 2;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::uint32_t written = 0;
    for (std::uint32_t at : {0u, second}) {
        // The first item's length goes through ItemLength, so 0 gives 256, while the second's is
        // its raw byte, as checked above; for 0x80 the output is 3 + 128 + 3 + 4 = 138 bytes, the
        // content length + 2.
        const std::uint32_t length = at ? file[at + 1] : first;
        out[written++] = file[at];
        out[written++] = static_cast<std::uint8_t>(length >> 8);
        out[written++] = static_cast<std::uint8_t>(length);
        std::memcpy(out + written, file + at + 2, length);
        written += length;
    }
    *outLength = written;
    return QXR_OK;
}
