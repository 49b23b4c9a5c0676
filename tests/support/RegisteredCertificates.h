// Where the user's programs find the certificates of the user's keys: the stores, and the
// certificate cache files that list what was registered for each key.
#pragma once

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/CertCacheSlot.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"

inline std::vector<std::vector<std::uint8_t>> StoreCertificates(const char* name) {
    CCertStore store;
    std::vector<CertStoreEntry> entries;
    if (CCertStore::Open(name, &store) == ERROR_SUCCESS) store.Enum(&entries);
    std::vector<std::vector<std::uint8_t>> certificates;
    for (CertStoreEntry& entry : entries) certificates.push_back(std::move(entry.der));
    return certificates;
}

// The certificate of every slot that holds one, in the cache files of every key.
inline std::vector<std::vector<std::uint8_t>> CachedCertificates() {
    std::vector<std::vector<std::uint8_t>> cached;
    std::filesystem::path folder;
    if (GetCertCacheFolder(&folder) != QXR_OK) return cached;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().extension() != ".certc") continue;
        std::ifstream file(item.path(), std::ios::binary);
        for (CertCacheSlot slot{};
             file.read(reinterpret_cast<char*>(slot.data()), slot.size()); slot = {}) {
            if (auto record = DecodeCertCacheSlot(slot, kCertClassNotKept))
                cached.push_back(std::move(record->der));
        }
    }
    return cached;
}
