/*
 * Answers ICertificate::GetProperty. The stored DER is decoded afresh on each call, PropertyValue
 * turns the one requested X509CertInfo field into the bytes the caller receives, and GetProperty
 * copies them out within the caller's capacity. Names come either encoded or as cut,
 * NUL-terminated common names; times come as Windows file-time ticks, and numbers in host byte
 * order.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/CertX509.h"
#include "platform/CertificateWin.h"
#include "platform/Log.h"

namespace {

constexpr std::size_t kMaxEncodedName = 256;
constexpr std::size_t kMaxSubjectText = 260;  // terminator included
constexpr std::size_t kMaxIssuerText = 512;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::size_t kMaxShortLength = 0x7F;

template <typename T>
std::vector<std::uint8_t> BytesOfNumber(T number) {
    // Copies the number's bytes in host byte order, so a uint32 version of 2 is 02 00 00 00 on a
    // little-endian host.
    std::vector<std::uint8_t> bytes(sizeof number);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

// NUL-terminated, cut to limit bytes with the terminator.
std::vector<std::uint8_t> NameText(const std::string& name, std::size_t limit) {
    // A 300-byte common name with limit 260 keeps 259 bytes, and the NUL makes 260.
    std::vector<std::uint8_t> text(name.begin(), name.begin() + std::min(name.size(), limit - 1));
    text.push_back(0);
    return text;
}

// Hundreds of nanoseconds since 1601-01-01 UTC.
QXR FileTime(std::int64_t seconds, std::vector<std::uint8_t>* value) {
    constexpr std::int64_t kMaxSeconds = INT64_MAX / kFileTimeTicksPerSecond;
    // Bounds the sum so it is never negative and times ten million cannot overflow int64;
    // 1970-01-01 itself, seconds 0, gives 116444736000000000.
    if (seconds < -kSecondsFrom1601To1970 || seconds > kMaxSeconds - kSecondsFrom1601To1970)
        return QXR_INVALID_DATA;
    auto ticks =
        static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * kFileTimeTicksPerSecond);
    *value = BytesOfNumber(ticks);
    return QXR_OK;
}

QXR PropertyValue(const X509CertInfo& info, std::uint32_t property, bool text,
                  std::vector<std::uint8_t>* value) {
    switch (property) {
        case CERT_PROP_SUBJECT:
            // With text, the common name is cut to fit; without it, encoded names longer than
            // kMaxEncodedName are refused rather than cut.
            if (text) {
                *value = NameText(info.subjectCommonName, kMaxSubjectText);
            } else if (info.subjectName.size() > kMaxEncodedName) {
                QXLOG_ERR("SubjectName is too long. cbData:%d",
                          static_cast<int>(info.subjectName.size()));
                return QXR_INVALID_DATA;
            } else {
                *value = info.subjectName;
            }
            return QXR_OK;
        case CERT_PROP_ISSUER:
            if (text) {
                *value = NameText(info.issuerCommonName, kMaxIssuerText);
            } else if (info.issuerName.size() > kMaxEncodedName) {
                QXLOG_ERR("IssuerName is too long. cbData:%d",
                          static_cast<int>(info.issuerName.size()));
                return QXR_INVALID_DATA;
            } else {
                *value = info.issuerName;
            }
            return QXR_OK;
        case CERT_PROP_VERSION:
            *value = BytesOfNumber(info.version);
            return QXR_OK;
        // Byte 1 is the DER length byte, which is above 0x7F in the long form used for a content
        // of 128 bytes or more.
        case CERT_PROP_SERIAL_NUMBER:
            // The answer has a single length byte.
            if (info.serialNumber.size() < 2 || info.serialNumber[1] > kMaxShortLength)
                return QXR_INVALID_DATA;
            *value = info.serialNumber;
            return QXR_OK;
        case CERT_PROP_SIGNATURE_ALGORITHM:
            *value = info.signatureParameters;
            return QXR_OK;
        case CERT_PROP_NOT_BEFORE:
            return FileTime(info.notBefore, value);
        case CERT_PROP_NOT_AFTER:
            return FileTime(info.notAfter, value);
        case CERT_PROP_PUBLIC_KEY:
            *value = info.publicKey;
            return QXR_OK;
        case CERT_PROP_KEY_USAGE:
            *value = {info.keyUsage};
            return QXR_OK;
        case CERT_PROP_SUBJECT_KEY_ID:
            // Absent identifiers and those over 255 bytes, which one length byte cannot state, are
            // refused; a 20-byte identifier answers 21 bytes starting with 0x14.
            if (!info.subjectKeyId || info.subjectKeyId->size() > UINT8_MAX)
                return QXR_INVALID_DATA;
            *value = {static_cast<std::uint8_t>(info.subjectKeyId->size())};
            value->insert(value->end(), info.subjectKeyId->begin(), info.subjectKeyId->end());
            return QXR_OK;
        default:
            return QXR_INVALID_PARAM;
    }
}

}  // namespace

QXR CCertificateWin::GetProperty(std::uint32_t property, void* buffer, std::uint32_t* length,
                                 bool text) {
    // buffer must be non-null even when the caller only asks for the size.
    if (property < CERT_PROP_SUBJECT || property > CERT_PROP_SUBJECT_KEY_ID || !buffer || !length)
        return QXR_INVALID_PARAM;
    X509CertInfo info;
    if (DecodeX509Certificate(m_der.data(), m_der.size(), &info) != QXR_OK) return QXR_INVALID_DATA;
    std::vector<std::uint8_t> value;
    if (QXR status = PropertyValue(info, property, text, &value); status != QXR_OK) return status;
    // *length receives the needed size on either outcome, so a caller with a short buffer can
    // retry with exactly that many bytes.
    const bool fits = value.size() <= *length;
    *length = static_cast<std::uint32_t>(value.size());
    if (!fits) return QXR_BUFFER_TOO_SMALL;
    // An empty value, such as absent signature parameters, copies nothing and answers a length of
    // 0.
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    return QXR_OK;
}
