// The certificate manager's view of the keys: one entry per token and one per certificate
// on it, shared by reference between the token manager's lists and maps and their callers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11Types.h"

// What identifies an entry to the tree: a number its manager never hands out again, so an
// identifier kept after its entry left never finds another entry.
using EntryId = std::uintptr_t;

struct CertEntry {
    EntryId id = 0;
    std::string subject;  // simple display names, UTF-8
    std::string issuer;
    std::vector<std::uint8_t> value;  // DER
};

struct TokenEntry {
    EntryId id = 0;
    // Set when a refresh found the slot empty or holding another token; the session is
    // closed then, and the entry leaves the manager's maps at the next refresh.
    bool removed = false;
    CK_SLOT_ID slotId = 0;
    bool initialized = false;
    // The label cut at its first NUL (blank padding kept), or "Token(" + text 107 + ")".
    std::string name;
    std::array<std::uint8_t, 17> serial{};  // serialNumber and a NUL
    CK_SESSION_HANDLE session = 0;          // 0 without a session
    CK_STATE state = 0;
    std::vector<std::shared_ptr<CertEntry>> certificates;  // in the order the key gave them
};

using TokenEntryPtr = std::shared_ptr<TokenEntry>;
using CertEntryPtr = std::shared_ptr<CertEntry>;

inline bool IsTokenLoggedIn(const TokenEntry& token) {
    return token.state == CKS_RW_USER_FUNCTIONS;
}

// The token's name as the user sees it: without the blanks that pad a label.
std::string DisplayName(const TokenEntry& token);

// The subject's and issuer's display names of the DER certificate; both empty when the bytes
// hold no certificate.
void GetCertificateNames(CertEntry* certificate, const std::uint8_t* der, std::size_t length);

// The 16 bytes as they are when each is an ASCII digit, letter or white space; otherwise 32
// upper-case hexadecimal digits.
std::string FormatSerialNumber(const std::uint8_t* serial);
