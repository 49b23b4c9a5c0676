// The SSL 3.0 derivations of the master secret and the key block, and the MD5 of the export
// keys and IVs, computed with fresh hash objects of the token's device.
#pragma once

#include <cstdint>
#include <span>

#include "platform/StatusCode.h"

class IDevice;

using Ssl3Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kSsl3MasterSecretLength = 48;
inline constexpr std::uint32_t kSsl3Md5Length = 16;
// The labels run from "A" to 26 times "Z": no more than 26 MD5 outputs.
inline constexpr std::uint32_t kSsl3MaxExpansionLength = 26 * kSsl3Md5Length;

// MD5(secret + SHA-1("A" + secret + first + second)) + MD5(secret + SHA-1("BB" + ...)) + ...
// until length bytes are written: the master secret from the pre-master secret with the
// client random first, the key block from the master secret with the server random first.
// A length over kSsl3MaxExpansionLength is QXR_INVALID_PARAM.
QXR Ssl3Expand(IDevice* device, Ssl3Bytes secret, Ssl3Bytes first, Ssl3Bytes second,
               std::uint8_t* out, std::uint32_t length);
// MD5 of the three parts one after the other, kSsl3Md5Length bytes.
QXR Ssl3Md5(IDevice* device, Ssl3Bytes a, Ssl3Bytes b, Ssl3Bytes c, std::uint8_t* out);
