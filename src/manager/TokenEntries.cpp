/*
 * Formats what the tree shows of a token or certificate: trimmed token names, certificate display
 * names and serial numbers.
 */
#include "manager/TokenEntries.h"

#include <algorithm>

#include "platform/ByteHelpers.h"
#include "platform/CertX509.h"

namespace {

constexpr std::size_t kSerialLength = 16;

bool IsShownAsText(std::uint8_t c) {
    // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' ||
           (c >= '\t' && c <= '\r');
}

}  // namespace

std::string DisplayName(const TokenEntry& token) {
    // A name that is empty or all blanks gives npos, and so an empty name.
    const std::size_t end = token.name.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : token.name.substr(0, end + 1);
}

void GetCertificateNames(CertEntry* certificate, const std::uint8_t* der, std::size_t length) {
    X509CertInfo info;
    if (DecodeX509Certificate(der, length, &info) != QXR_OK) {
        certificate->subject.clear();
        certificate->issuer.clear();
        return;
    }
    certificate->subject = info.subjectDisplayName;
    certificate->issuer = info.issuerDisplayName;
}

std::string FormatSerialNumber(const std::uint8_t* serial) {
    if (std::all_of(serial, serial + kSerialLength, IsShownAsText))
        return std::string(reinterpret_cast<const char*>(serial), kSerialLength);
    char text[2 * kSerialLength + 1];
    // text has room for the 32 digits and a NUL, which the return reads up to.
    BytesToHexString(serial, kSerialLength, text);
    return text;
}
