// The current user's certificate stores, a file-backed stand-in for the system stores: a
// store is a folder named by the store's name ("MY", "CA", "ROOT", ...; names match without
// regard to case), each certificate one file named by its SHA-1 hash that keeps the DER and
// the key-provider information. Entries are replaced atomically and the writers of a store
// are serialised across processes, so readers never see half an entry and writers lose none.
// Answers are Windows error values.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/CertStoreEntry.h"
#include "platform/CertX509.h"
#include "platform/WinError.h"

inline constexpr long CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr long CRYPT_E_ASN1_BADTAG = 0x8009310B;

class CCertStore {
public:
    // Opens the named store, creating it when absent.
    static long Open(std::string_view name, CCertStore* store);

    // Adds the certificate; one already there stays and receives the entry's key-provider
    // information. CRYPT_E_ASN1_BADTAG when the DER is no certificate.
    long Add(const CertStoreEntry& entry) const;
    // The entry of that certificate; a null entry only asks whether it is there.
    long Find(const CertThumbprint& thumbprint, CertStoreEntry* entry) const;
    // The first certificate, in the order of their hashes, with these public key bits.
    long FindByPublicKey(const std::vector<std::uint8_t>& publicKey,
                         CertThumbprint* thumbprint) const;
    long Delete(const CertThumbprint& thumbprint) const;
    // Every certificate in the order of their hashes; unreadable entries are left out.
    long Enum(std::vector<CertStoreEntry>* entries) const;

private:
    std::filesystem::path m_folder;
};
