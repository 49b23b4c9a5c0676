// The per-key certificate cache files: "QXEC2C7B2ED3-<serial number>.certc" in the cache
// folder, one slot per certificate registered for the key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/CertCacheSlot.h"
#include "platform/StatusCode.h"

// The key's cache file; QXR_INVALID_PARAM for a serial number that is empty, too long or
// holds a path separator.
QXR CertCacheFilePath(const char* serialNumber, std::filesystem::path* file);

// Lists the certificate unless the file lists it already: in the first slot that holds no
// certificate, else in a slot appended. A file that is not whole slots is deleted
// (QXR_FAILED); a full file or a certificate larger than a slot answers QXR_DATA_LEN_RANGE
// and leaves the file as it was.
QXR AddCertToCache(const char* serialNumber, const std::vector<std::uint8_t>& der,
                   std::uint32_t certClass);
// The certificates the key's cache file lists, each once; none for a key without a cache
// file.
QXR ReadCachedCerts(const char* serialNumber, std::vector<CertCacheRecord>* records);
// Frees every slot that lists the certificate with that class, for a certificate gone from
// the key; the file keeps its size. A key without a cache file answers 0.
QXR RemoveCertFromCache(const char* serialNumber, const std::vector<std::uint8_t>& der,
                        std::uint32_t certClass);
// A certificate gone from the key: it leaves the stores of its class, then the key's cache
// file, which keeps listing it while a store keeps it, so that the key's removal still finds
// it. An authority's certificate that another key's cache file lists stays registered.
QXR UnRegisterGoneCert(const char* serialNumber, const std::vector<std::uint8_t>& der,
                       std::uint32_t certClass);
