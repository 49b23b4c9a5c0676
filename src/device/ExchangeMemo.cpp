#include "device/ExchangeMemo.h"

#include <algorithm>
#include <new>

namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kInsReadBinary = 0xB0;
constexpr std::uint8_t kInsCurrentDF = 0xA6;
constexpr std::uint8_t kFCITag = 0x6F;
// A memo keeps this many public key files: the pairs of the containers one list holds.
constexpr std::size_t kMaxKeyFiles = 40;

// What an instruction leaves as it was, whatever the key answers.
struct Keeps {
    bool currentDF;
    bool files;
};

// The instructions (CLA, INS) that write no file and leave the current DF: reading files,
// records and information, the current DF and answers left over; challenges, PIN checks and
// the security state; the operations with keys and the card's ciphers and hashes (a session
// key lives in the card's memory, not in a file).
constexpr std::uint16_t kKeepEverything[] = {
    0x00B0, 0x04B0, 0x00C0, 0x8032, 0x80B4, 0x8034, 0x8026, 0x80A6,          // reads
    0x0084, 0x0020, 0x0420, 0x8018, 0x80C2, 0x0082, 0x8082,                  // security
    0x80CA, 0x00CB, 0x80C6, 0x8CC6, 0x80E6, 0x80EA, 0x80E8, 0x00C7, 0x00C8,  // keys
    0x00C9, 0x80A2, 0x80BC, 0x80C0, 0x80A0};
// Those that write files or key records of the current DF and stay there: updates, a key
// pair generated into files, key records written, PINs changed or unblocked.
constexpr std::uint16_t kWriteInCurrentDF[] = {0x00D6, 0x04D6, 0x80CE, 0x80D4, 0x8412,
                                               0x845E, 0x8416, 0x8424, 0x841A};

template <std::size_t N>
bool Lists(const std::uint16_t (&instructions)[N], std::uint16_t instruction) {
    return std::find(instructions, instructions + N, instruction) != instructions + N;
}

// A selection keeps every file, and its answer tells what it made current. Anything else
// (the label, the MF or a DF made, a deletion, the file system erased, an instruction not
// listed) may have changed every file and the current DF.
Keeps KeepsOf(std::uint8_t cla, std::uint8_t ins) {
    const auto instruction = static_cast<std::uint16_t>(cla << 8 | ins);
    if (Lists(kKeepEverything, instruction)) return {true, true};
    if (Lists(kWriteInCurrentDF, instruction)) return {true, false};
    return {false, cla == 0x00 && ins == kInsSelect};
}

// An EF created (P1 02) keeps the current DF; the MF or a DF created may become current.
Keeps KeepsOf(const std::uint8_t* apdu) {
    if (apdu[0] == 0x80 && apdu[1] == 0xE0 && apdu[2] == 0x02) return {true, false};
    return KeepsOf(apdu[0], apdu[1]);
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

bool CExchangeMemo::Note(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                         const std::uint8_t* reply, std::uint32_t replyLength) {
    const std::uint8_t cla = apdu[0];
    const std::uint8_t ins = apdu[1];
    std::lock_guard lock(m_lock);
    if (cla != 0x00 || ins != kInsReadBinary || status != QXR_OK) m_selectedEF.reset();
    if (cla == 0x00 && ins == kInsSelect) return _NoteSelect(apdu, length, status, reply, replyLength);
    if (cla == 0x80 && ins == kInsCurrentDF) {
        if (status != QXR_OK || !reply || replyLength < 2) return false;
        m_currentDF = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
        return true;
    }
    if (DeletesBesideCurrentDF(apdu, length, m_currentDF)) {
        m_label.reset();
        m_keyFiles.clear();
    } else if (const Keeps keeps = KeepsOf(apdu); !keeps.currentDF) {
        m_currentDF.reset();
        m_label.reset();
        m_keyFiles.clear();
    } else if (!keeps.files) {
        m_keyFiles.clear();
    }
    return false;
}

// A selection by file id answers the FCI of a DF and nothing for an EF; whatever else it
// does, the memo no longer knows the current DF, nor the selected EF.
bool CExchangeMemo::_NoteSelect(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                                const std::uint8_t* reply, std::uint32_t replyLength) {
    const bool byFileId = length == 7 && apdu[2] == 0 && apdu[3] == 0 && apdu[4] == 2;
    if (!byFileId || status != QXR_OK) {
        m_currentDF.reset();
        return false;
    }
    const auto fileId = static_cast<std::uint16_t>(apdu[5] << 8 | apdu[6]);
    if (reply && replyLength > 2 && reply[0] == kFCITag) {
        m_currentDF = fileId;
        return true;
    }
    m_selectedEF = fileId;
    return false;
}

void CExchangeMemo::Forget() {
    std::lock_guard lock(m_lock);
    m_currentDF.reset();
    m_selectedEF.reset();
    m_label.reset();
    m_keyFiles.clear();
}

void CExchangeMemo::ForgetInChild() {
    new (&m_currentDF) std::optional<std::uint16_t>();
    new (&m_selectedEF) std::optional<std::uint16_t>();
    new (&m_label) std::optional<std::string>();
    new (&m_keyFiles) std::vector<KeyFile>();
}

bool CExchangeMemo::KeepsCurrentDF(const std::uint8_t* apdu, std::uint32_t length) const {
    std::lock_guard lock(m_lock);
    return KeepsOf(apdu).currentDF || DeletesBesideCurrentDF(apdu, length, m_currentDF);
}

std::optional<std::uint16_t> CExchangeMemo::CurrentDF() const {
    std::lock_guard lock(m_lock);
    return m_currentDF;
}

bool CExchangeMemo::KeepsFiles(const std::uint8_t* apdu) { return KeepsOf(apdu).files; }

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
