/*
 * Builds a fixed-length mutex name from a prefix and a device path by upper-casing their
 * concatenation and hashing it with SM3.
 */
#include "device/DeviceMutexName.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/ByteHelpers.h"
#include "softcrypto/SoftHash.h"

std::string DeviceMutexName(std::string_view prefix, std::string_view path) {
    std::string text(prefix);
    text += path;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    ISoftHash* engine = nullptr;
    CreateISoftHash(STD_ALG_SM3, &engine);
    SoftHashPtr sm3(engine);
    std::uint8_t digest[32];
    sm3->Update(reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<std::uint32_t>(text.size()));
    sm3->Final(digest);
    // Two digits for each digest byte plus a terminator: 65 chars for the 32-byte SM3 digest.
    char hex[sizeof(digest) * 2 + 1];
    return BytesToHexString(digest, sizeof(digest), hex);
}
