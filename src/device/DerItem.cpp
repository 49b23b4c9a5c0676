/*
 * Reads DER items from byte ranges by their own headers and builds the certificate and RSA key
 * checks on them. ReadDerItem decodes one tag and length and refuses anything that reaches past
 * the bytes. ReadDerItems walks a run of items laid back to back, and ReadCertificate with
 * ReadToBeSigned fits that run to the X.509 shape. Every item found points into the caller's
 * bytes, and the to-be-signed fields point into an item array the caller owns, so both must
 * outlive the results.
 */
#include "device/DerItem.h"

#include <iterator>

#include "platform/CertX509.h"

namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagVersion = 0xA0;
constexpr std::uint8_t kTagIssuerUniqueId = 0x81;
constexpr std::uint8_t kTagSubjectUniqueId = 0x82;
constexpr std::uint8_t kTagExtensions = 0xA3;
// Signature algorithm, issuer, validity, subject, subject public key.
constexpr int kTbsSequences = 5;
// Version, serial number, the five SEQUENCEs, three optional fields, and one more to tell
// that there are too many.
constexpr std::size_t kTbsItemRoom = 11;
using TbsItems = DerItem[kTbsItemRoom];
// Four length bytes give at most 0xFFFFFFFF, which fits any size_t of 32 bits or more.
constexpr std::size_t kMaxLengthBytes = 4;

// The items that fill the bytes exactly, one after another; false past max items.
bool ReadDerItems(const std::uint8_t* bytes, std::size_t length, DerItem* items, std::size_t max,
                  std::size_t* count) {
    *count = 0;
    // Each item's size moves the start forward, and an item that does not fit stops the walk with
    // false. A true answer therefore means the items cover the bytes exactly.
    while (length > 0) {
        if (*count == max || !ReadDerItem(bytes, length, &items[*count])) return false;
        bytes += items[*count].size;
        length -= items[*count].size;
        ++*count;
    }
    return true;
}

// The fields of a to-be-signed SEQUENCE, by place.
struct ToBeSigned {
    const DerItem* serial = nullptr;
    const DerItem* issuer = nullptr;
    const DerItem* subject = nullptr;
};

bool ReadToBeSigned(const DerItem& tbs, TbsItems& items, ToBeSigned* fields) {
    std::size_t count = 0;
    if (tbs.tag != kTagSequence ||
        !ReadDerItems(tbs.content, tbs.contentLength, items, std::size(items), &count))
        return false;
    // items[0] is read even for empty content; its default tag 0 then fails the count check below.
    std::size_t next = items[0].tag == kTagVersion ? 1 : 0;
    // At least the serial INTEGER and the five SEQUENCEs are needed: 6 items, or 7 with a version.
    if (count < next + 1 + kTbsSequences || items[next].tag != kTagInteger) return false;
    fields->serial = &items[next++];
    // Issuer and subject are taken by place. Without a version, the serial is 0, algorithm 1,
    // issuer 2, validity 3, subject 4 and key 5.
    fields->issuer = &items[next + 1];
    fields->subject = &items[next + 3];
    for (int i = 0; i < kTbsSequences; ++i)
        if (items[next++].tag != kTagSequence) return false;
    // The optional fields are accepted only in the order [1], [2], [3], each at most once.
    // Anything left over makes next differ from count.
    for (const std::uint8_t tag : {kTagIssuerUniqueId, kTagSubjectUniqueId, kTagExtensions})
        if (next < count && items[next].tag == tag) ++next;
    return next == count;
}

bool ReadCertificate(const std::uint8_t* der, std::size_t length, TbsItems& items,
                     ToBeSigned* fields) {
    DerItem certificate;
    DerItem parts[3];
    std::size_t count = 0;
    // certificate.size == length refuses trailing bytes. The three parts must be the to-be-signed
    // SEQUENCE, the algorithm SEQUENCE and a non-empty BIT STRING.
    return ReadDerItem(der, length, &certificate) && certificate.tag == kTagSequence &&
           certificate.size == length &&
           ReadDerItems(certificate.content, certificate.contentLength, parts, std::size(parts),
                        &count) &&
           count == 3 && ReadToBeSigned(parts[0], items, fields) && parts[1].tag == kTagSequence &&
           parts[2].tag == kTagBitString && parts[2].contentLength > 0;
}

}  // namespace

bool ReadDerItem(const std::uint8_t* bytes, std::size_t length, DerItem* item) {
    if (!bytes || !item || length < 2) return false;
    std::size_t header = 2;
    std::size_t content = bytes[1];
    // In the long form the low seven bits count the length bytes. For 30 82 01 0A the count is 2,
    // the content 0x010A (266) bytes, the header 4 and the size 270.
    if (content & 0x80) {
        const std::size_t count = content & 0x7F;
        // Count 0 is the indefinite form. length is at least 2 here, so length - 2 cannot wrap.
        if (count == 0 || count > kMaxLengthBytes || length - 2 < count) return false;
        content = 0;
        for (std::size_t i = 0; i < count; ++i) content = content << 8 | bytes[2 + i];
        header += count;
    }
    // Comparing against length - header keeps the sum header + content from ever being formed and
    // overflowing.
    if (content > length - header) return false;
    *item = {bytes[0], bytes + header, content, header + content};
    return true;
}

bool ReadRsaModulus(const std::uint8_t* key, std::size_t length, const std::uint8_t** modulus,
                    std::size_t* modulusLength) {
    DerItem sequence, integer;
    if (!ReadDerItem(key, length, &sequence) || sequence.tag != kTagSequence) return false;
    if (!ReadDerItem(sequence.content, sequence.contentLength, &integer) ||
        integer.tag != kTagInteger || integer.contentLength == 0)
        return false;
    // Only the first INTEGER, n, is read; e is not looked at.
    const std::uint8_t* bytes = integer.content;
    std::size_t count = integer.contentLength;
    // Leading zeros go, but one byte always stays, so 00 00 gives a one-byte modulus of 0. The
    // answer points into key's own bytes.
    while (count > 1 && bytes[0] == 0) {
        ++bytes;
        --count;
    }
    *modulus = bytes;
    *modulusLength = count;
    return true;
}

bool IsWholeCertificate(const std::uint8_t* der, std::size_t length) {
    TbsItems items;
    ToBeSigned fields;
    return ReadCertificate(der, length, items, &fields);
}

bool HasKeepableFields(const std::uint8_t* der, std::size_t length) {
    TbsItems items;
    ToBeSigned fields;
    X509CertInfo decoded;
    // The structure is checked first, and && stops at the first failure, so the decoder sees only
    // whole certificates. The sizes compared are whole items, header included.
    return ReadCertificate(der, length, items, &fields) &&
           fields.serial->size <= kMaxCertSerialLength &&
           fields.issuer->size <= kMaxCertIssuerLength &&
           fields.subject->size <= kMaxCertSubjectLength &&
           DecodeX509Certificate(der, length, &decoded) == QXR_OK;
}
