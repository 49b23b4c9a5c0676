// What one device object knows of its key from its own exchanges: the current DF, the
// selected EF, the label and the public key files it read. Each command it sends is noted:
// one that may change a remembered item makes the memo forget it, so the memo only holds
// what the key still has as long as no other process has talked to the key in between (see
// CCardFacts; the device forgets everything when another has).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InProcessLock.h"
#include "platform/StatusCode.h"

class CExchangeMemo {
public:
    // After each exchange of this object: the command, its status and the reply's data.
    // Whether the answer told the current DF (a DF selected, or the key asked for it).
    bool Note(const std::uint8_t* apdu, std::uint32_t length, QXR status, const std::uint8_t* reply,
              std::uint32_t replyLength);
    void Forget();
    // In a forked child, without the lock: a thread of the parent's may have been noting an
    // exchange, so the memo starts empty over what it left.
    void ForgetInChild();
    // Whether the command leaves the current DF the memo knows, or every file, as it was,
    // whatever the key answers.
    bool KeepsCurrentDF(const std::uint8_t* apdu, std::uint32_t length) const;
    static bool KeepsFiles(const std::uint8_t* apdu);

    bool CurrentDF(std::uint16_t* dfId) const;
    std::optional<std::uint16_t> CurrentDF() const;
    void KeepCurrentDF(std::optional<std::uint16_t> dfId);
    // The EF the last selection by file id made current, while only plain reads followed.
    bool SelectedEF(std::uint16_t* fileId) const;
    void ForgetSelectedEF();
    bool Label(std::string* label) const;
    void KeepLabel(const std::string& label);
    // A public key file of the current DF, as read whole.
    bool PublicKeyFile(std::uint16_t fileId, std::vector<std::uint8_t>* content) const;
    void KeepPublicKeyFile(std::uint16_t fileId, const std::uint8_t* content, std::uint32_t length);

private:
    struct KeyFile {
        std::uint16_t dfId;
        std::uint16_t fileId;
        std::vector<std::uint8_t> content;
    };

    bool _NoteSelect(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                     const std::uint8_t* reply, std::uint32_t replyLength);

    mutable CInProcessMutex m_lock;
    std::optional<std::uint16_t> m_currentDF;
    std::optional<std::uint16_t> m_selectedEF;
    std::optional<std::string> m_label;
    std::vector<KeyFile> m_keyFiles;
};
