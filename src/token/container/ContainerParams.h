// The numbers of the provider model that a container answers to its callers: the provider
// parameters, the key parameter of a pair's certificate, the certificate classes of
// IContainer::ExportCert, and the Windows values of the provider-parameter answers.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "platform/WinError.h"

// Provider parameters (PP_*). PP_CLIENT_HWND is a number of SetProvParam only.
inline constexpr std::uint32_t PP_CLIENT_HWND = 1;
inline constexpr std::uint32_t PP_ENUMALGS = 1;
inline constexpr std::uint32_t PP_ENUMCONTAINERS = 2;
inline constexpr std::uint32_t PP_IMPTYPE = 3;
inline constexpr std::uint32_t PP_NAME = 4;
inline constexpr std::uint32_t PP_VERSION = 5;
inline constexpr std::uint32_t PP_CONTAINER = 6;
inline constexpr std::uint32_t PP_PROVTYPE = 16;
inline constexpr std::uint32_t PP_KEYSTORAGE = 17;
inline constexpr std::uint32_t PP_ENUMALGS_EX = 22;
inline constexpr std::uint32_t PP_KEYSET_TYPE = 27;
inline constexpr std::uint32_t PP_KEYEXCHANGE_PIN = 32;
inline constexpr std::uint32_t PP_SIGNATURE_PIN = 33;
inline constexpr std::uint32_t PP_SIG_KEYSIZE_INC = 34;
inline constexpr std::uint32_t PP_KEYX_KEYSIZE_INC = 35;
inline constexpr std::uint32_t PP_UNIQUE_CONTAINER = 36;
inline constexpr std::uint32_t PP_USE_HARDWARE_RNG = 38;
inline constexpr std::uint32_t PP_KEYSPEC = 39;
// The 8-byte window handle stored with PP_CLIENT_HWND.
inline constexpr std::uint32_t PP_QX_CLIENT_HWND = 0xFF000001;

// GetProvParam flag: start an enumeration over.
inline constexpr std::uint32_t CRYPT_FIRST = 1;

// The values of PP_IMPTYPE, PP_VERSION and PP_PROVTYPE.
inline constexpr std::uint32_t CRYPT_IMPL_HARDWARE = 1;
inline constexpr std::uint32_t CRYPT_IMPL_REMOVABLE = 8;
inline constexpr std::uint32_t kProviderVersion = 0x200;
inline constexpr std::uint32_t kProviderType = 1;  // PROV_RSA_FULL

// The key parameter of SetKeyParam and GetKeyParam that writes or reads the certificate of
// the key's pair; the others go to the key.
inline constexpr std::uint32_t KP_CERTIFICATE = 26;

// Certificate classes of ExportCert: the certificate of a pair (chosen by
// CERT_SPEC_EXCHANGE or CERT_SPEC_SIGNATURE), or the container's root certificate.
inline constexpr std::uint32_t kExportPairCertificate = 1;
inline constexpr std::uint32_t kExportRootCertificate = 2;

// The provider-parameter answers beside the status codes.
inline constexpr QXR QXR_WIN_MORE_DATA = ERROR_MORE_DATA;
inline constexpr QXR QXR_WIN_NO_MORE_ITEMS = ERROR_NO_MORE_ITEMS;
inline constexpr QXR QXR_WIN_INVALID_PARAMETER = ERROR_INVALID_PARAMETER;
inline constexpr QXR NTE_BAD_TYPE = 0x8009000A;
