#include "device/ExchangeMemo.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsCurrentDF = 0xA6;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
constexpr std::uint8_t kFCITag = 0x6F;
// A memo keeps this many public key files: the pairs of the containers one list holds.
constexpr std::size_t kMaxKeyFiles = 40;

// Commands that change neither a file, the label nor the current DF: reading files and
// records, file and room information, the current DF, challenges, PIN checks, the security
// state's reset and the private-key operation.
bool OnlyReads(std::uint8_t cla, std::uint8_t ins) {
    switch (cla) {
        case 0x00:
            return ins == 0xB0 || ins == 0xC0 || ins == 0x84 || ins == 0x20;
        case 0x04:
            return ins == 0xB0 || ins == 0x20;
        case 0x80:
            return ins == 0x32 || ins == 0x34 || ins == 0x26 || ins == 0x18 || ins == 0xCA ||
                   ins == 0xB4 || ins == 0xC2;
        default:
            return false;
    }
}

bool IsUpdateBinary(std::uint8_t cla, std::uint8_t ins) {
    return (cla == 0x00 || cla == 0x04) && ins == kInsUpdateBinary;
}

// Commands that write in the current DF and stay there: an update, the creation of an EF
// (P1 02; an MF or a DF may become current) and the generation of a key pair into files of
// the DF.
bool WritesInCurrentDF(const std::uint8_t* apdu) {
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    return IsUpdateBinary(cla, ins) || (cla == 0x80 && ins == 0xE0 && apdu[2] == 0x02) ||
           (cla == 0x80 && ins == 0xCE);
}

// A deletion leaves the current DF current unless it deletes that DF: the erase of its
// files, the EF 0000, or a file named by an id that is not the DF's.
bool DeletesBesideCurrentDF(const std::uint8_t* apdu, std::uint32_t length,
                            std::optional<std::uint16_t> currentDF) {
    if (apdu[0] != 0x80 || apdu[1] != 0xEE) return false;
    if (length == 5 && apdu[4] == 0) return true;
    return length == 7 && apdu[4] == 2 && currentDF &&
           static_cast<std::uint16_t>(apdu[5] << 8 | apdu[6]) != *currentDF;
}

}  // namespace

void CExchangeMemo::Note(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                         const std::uint8_t* reply, std::uint32_t replyLength) {
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    std::lock_guard lock(m_lock);
    if (cla != 0x00 || ins != kInsReadBinary || status != QXR_OK) m_selectedEF.reset();
    if (cla == 0x00 && ins == kInsSelect) {
        _NoteSelect(apdu, length, status, reply, replyLength);
    } else if (cla == 0x80 && ins == kInsCurrentDF) {
        if (status == QXR_OK && reply && replyLength >= 2)
            m_currentDF = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
    } else if (WritesInCurrentDF(apdu)) {
        m_keyFiles.clear();
    } else if (DeletesBesideCurrentDF(apdu, length, m_currentDF)) {
        m_label.reset();
        m_keyFiles.clear();
    } else if (!OnlyReads(cla, ins)) {
        m_currentDF.reset();
        m_label.reset();
        m_keyFiles.clear();
    }
}

// A selection by file id answers the FCI of a DF and nothing for an EF; whatever else it
// does, the memo no longer knows the current DF, nor the selected EF.
void CExchangeMemo::_NoteSelect(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                                const std::uint8_t* reply, std::uint32_t replyLength) {
    const bool byFileId = length == 7 && apdu[2] == 0 && apdu[3] == 0 && apdu[4] == 2;
    if (!byFileId || status != QXR_OK) {
        m_currentDF.reset();
        return;
    }
    const auto fileId = static_cast<std::uint16_t>(apdu[5] << 8 | apdu[6]);
    if (reply && replyLength > 2 && reply[0] == kFCITag) {
        m_currentDF = fileId;
    } else {
        m_selectedEF = fileId;
    }
}

void CExchangeMemo::Forget() {
    std::lock_guard lock(m_lock);
    m_currentDF.reset();
    m_selectedEF.reset();
    m_label.reset();
    m_keyFiles.clear();
}

bool CExchangeMemo::KeepsCurrentDF(const std::uint8_t* apdu, std::uint32_t length) const {
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    std::lock_guard lock(m_lock);
    return OnlyReads(cla, ins) || WritesInCurrentDF(apdu) ||
           DeletesBesideCurrentDF(apdu, length, m_currentDF) ||
           (cla == 0x80 && ins == kInsCurrentDF);
}

std::optional<std::uint16_t> CExchangeMemo::CurrentDF() const {
    std::lock_guard lock(m_lock);
    return m_currentDF;
}

bool CExchangeMemo::KeepsFiles(const std::uint8_t* apdu) {
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    return OnlyReads(cla, ins) || (cla == 0x00 && ins == kInsSelect) ||
           (cla == 0x80 && ins == kInsCurrentDF);
}

void CExchangeMemo::KeepCurrentDF(std::optional<std::uint16_t> dfId) {
    std::lock_guard lock(m_lock);
    m_currentDF = dfId;
}

bool CExchangeMemo::CurrentDF(std::uint16_t* dfId) const {
    std::lock_guard lock(m_lock);
    if (!m_currentDF) return false;
    *dfId = *m_currentDF;
    return true;
}

bool CExchangeMemo::SelectedEF(std::uint16_t* fileId) const {
    std::lock_guard lock(m_lock);
    if (!m_selectedEF) return false;
    *fileId = *m_selectedEF;
    return true;
}

void CExchangeMemo::ForgetSelectedEF() {
    std::lock_guard lock(m_lock);
    m_selectedEF.reset();
}

bool CExchangeMemo::Label(std::string* label) const {
    std::lock_guard lock(m_lock);
    if (!m_label) return false;
    *label = *m_label;
    return true;
}

void CExchangeMemo::KeepLabel(const std::string& label) {
    std::lock_guard lock(m_lock);
    m_label = label;
}

bool CExchangeMemo::PublicKeyFile(std::uint16_t fileId, std::vector<std::uint8_t>* content) const {
    std::lock_guard lock(m_lock);
    if (!m_currentDF) return false;
    const auto found = std::find_if(m_keyFiles.begin(), m_keyFiles.end(), [&](const KeyFile& file) {
        return file.dfId == *m_currentDF && file.fileId == fileId;
    });
    if (found == m_keyFiles.end()) return false;
    *content = found->content;
    return true;
}

void CExchangeMemo::KeepPublicKeyFile(std::uint16_t fileId, const std::uint8_t* content,
                                      std::uint32_t length) {
    std::lock_guard lock(m_lock);
    if (!m_currentDF) return;
    std::erase_if(m_keyFiles, [&](const KeyFile& file) {
        return file.dfId == *m_currentDF && file.fileId == fileId;
    });
    if (m_keyFiles.size() >= kMaxKeyFiles) m_keyFiles.erase(m_keyFiles.begin());
    m_keyFiles.push_back({*m_currentDF, fileId, {content, content + length}});
}
