/*
 * Turns a certificate store entry into the bytes of its file and back. SerialiseCertStoreEntry
 * writes the magic, the version and one length-prefixed element per property through PutNumber and
 * PutBytes. ParseCertStoreEntry walks the same layout with CReader, whose every read is
 * bounds-checked, so a short or corrupt file yields nullopt instead of a partial entry. The
 * key-provider element is itself a small record that ParseKeyProvInfo reads only after the outer
 * element has been cut out.
 */
#include "platform/CertStoreEntry.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kMagic[] = {'Q', 'X', 'C', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kKeyProvInfoId = 2;
constexpr std::uint32_t kCertificateId = 32;

// Writes the low byte first, so 0x01020304 becomes 04 03 02 01.
void PutNumber(std::vector<std::uint8_t>* out, std::uint32_t number) {
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<std::uint8_t>(number >> shift));
}

void PutBytes(std::vector<std::uint8_t>* out, std::span<const std::uint8_t> bytes) {
    // The 32-bit length in front is what lets CReader::Bytes cut the field back out.
    PutNumber(out, static_cast<std::uint32_t>(bytes.size()));
    out->insert(out->end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> BytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads from the front of a byte span; every read is checked against what is left.
class CReader {
public:
    explicit CReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    bool Number(std::uint32_t* number) {
        if (m_bytes.size() < 4) return false;
        *number = 0;
        // Undoes PutNumber: it starts from the fourth byte, and each step shifts left and ors in
        // the next lower byte, so 04 03 02 01 gives 0x01020304.
        for (int i = 3; i >= 0; --i) *number = (*number << 8) | m_bytes[i];
        m_bytes = m_bytes.subspan(4);
        return true;
    }
    bool Bytes(std::span<const std::uint8_t>* bytes) {
        std::uint32_t length = 0;
        // A length larger than what is left fails here, so a corrupt length never reads past the
        // span.
        if (!Number(&length) || m_bytes.size() < length) return false;
        *bytes = m_bytes.first(length);
        m_bytes = m_bytes.subspan(length);
        return true;
    }
    bool Text(std::string* text) {
        std::span<const std::uint8_t> bytes;
        if (!Bytes(&bytes)) return false;
        text->assign(bytes.begin(), bytes.end());
        return true;
    }
    bool Magic() {
        if (m_bytes.size() < sizeof kMagic || !std::equal(kMagic, kMagic + 4, m_bytes.begin()))
            return false;
        m_bytes = m_bytes.subspan(sizeof kMagic);
        return true;
    }
    bool AtEnd() const { return m_bytes.empty(); }

private:
    std::span<const std::uint8_t> m_bytes;
};

std::optional<CertKeyProvInfo> ParseKeyProvInfo(std::span<const std::uint8_t> bytes) {
    CReader reader(bytes);
    CertKeyProvInfo info;
    // The fields are read in the order SerialiseCertStoreEntry writes them, and bytes left over
    // after the provider name make the element invalid.
    if (!reader.Number(&info.providerType) || !reader.Number(&info.flags) ||
        !reader.Number(&info.keySpec) || !reader.Text(&info.containerName) ||
        !reader.Text(&info.providerName) || !reader.AtEnd())
        return std::nullopt;
    return info;
}

}  // namespace

std::vector<std::uint8_t> SerialiseCertStoreEntry(const CertStoreEntry& entry) {
    // The certificate element is always written first; a 3-byte DER without key-provider
    // information gives 4+4+4+4+3 = 19 bytes.
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    PutNumber(&out, kVersion);
    PutNumber(&out, kCertificateId);
    PutBytes(&out, entry.der);
    if (entry.keyProvInfo) {
        const CertKeyProvInfo& info = *entry.keyProvInfo;
        std::vector<std::uint8_t> element;
        PutNumber(&element, info.providerType);
        PutNumber(&element, info.flags);
        PutNumber(&element, info.keySpec);
        PutBytes(&element, BytesOf(info.containerName));
        PutBytes(&element, BytesOf(info.providerName));
        PutNumber(&out, kKeyProvInfoId);
        // The provider fields are wrapped as one length-prefixed element, so a reader that does
        // not know id 2 can skip it whole.
        PutBytes(&out, element);
    }
    return out;
}

std::optional<CertStoreEntry> ParseCertStoreEntry(std::span<const std::uint8_t> bytes) {
    CReader reader(bytes);
    std::uint32_t version = 0;
    if (!reader.Magic() || !reader.Number(&version) || version != kVersion) return std::nullopt;
    CertStoreEntry entry;
    bool haveCertificate = false;
    while (!reader.AtEnd()) {
        std::uint32_t id = 0;
        std::span<const std::uint8_t> element;
        if (!reader.Number(&id) || !reader.Bytes(&element)) return std::nullopt;
        if (id == kCertificateId) {
            // A second certificate element, or an empty one, makes the file invalid rather than
            // replacing the first.
            if (haveCertificate || element.empty()) return std::nullopt;
            entry.der.assign(element.begin(), element.end());
            haveCertificate = true;
        } else if (id == kKeyProvInfoId) {
            if (entry.keyProvInfo) return std::nullopt;
            entry.keyProvInfo = ParseKeyProvInfo(element);
            if (!entry.keyProvInfo) return std::nullopt;
        }
    }
    // A file holding only key-provider information is not an entry.
    if (!haveCertificate) return std::nullopt;
    return entry;
}
