// The virtual key's card: takes command APDUs and answers them as a key of the chosen
// COS generation would, holding the card's state in memory and, when it has one, in a
// state file saved after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/StatusCode.h"
#include "virtualkey/card/CardSession.h"
#include "virtualkey/card/CardState.h"
#include "virtualkey/card/T0Procedure.h"

class CVirtualCard {
public:
    // A blank key (no MF) of the profile, in memory only.
    explicit CVirtualCard(CardProfile profile, CardProtocol protocol = CardProtocol::T1);
    explicit CVirtualCard(CardState state);
    CVirtualCard(const CVirtualCard&) = delete;
    CVirtualCard& operator=(const CVirtualCard&) = delete;

    // The key kept in stateFile, saving every change there; null with *status set
    // (and *fault for a file that is not a state file) when it cannot be read.
    static std::unique_ptr<CVirtualCard> Open(const std::filesystem::path& stateFile, QXR* status,
                                              std::string* fault = nullptr);
    // Writes the key into stateFile and saves every later change there.
    QXR SaveTo(const std::filesystem::path& stateFile);

    // One exchange: the answer is data + SW1 SW2. "00 00 00 00 00" answers the ATR + 90 00.
    // A change the state file cannot take is undone and answered 65 81.
    std::vector<std::uint8_t> Transmit(const std::uint8_t* apdu, std::size_t length);
    std::vector<std::uint8_t> Atr() const;
    // Power cycle: the MF becomes current, the security state and T=0 leftovers go.
    void Reset();

    // Called with every command the card receives, before it runs (the ATR request is no
    // command); the card's lock is held.
    using CommandTrace = std::function<void(const std::uint8_t* apdu, std::size_t length)>;
    void SetCommandTrace(CommandTrace trace);

    // For tests and the program's front ends; not to be used while another thread transmits.
    const CardState& State() const { return m_state; }
    CardSession& Session() { return m_session; }

private:
    std::vector<std::uint8_t> _Execute(const std::uint8_t* apdu, std::size_t length);
    // Saves a changed state; on failure returns to the state file's content.
    bool _Persist();

    mutable std::mutex m_mutex;
    CardState m_state;
    CardSession m_session;
    CT0Procedure m_t0;
    std::filesystem::path m_stateFile;  // empty: in memory only
    CommandTrace m_trace;
};
