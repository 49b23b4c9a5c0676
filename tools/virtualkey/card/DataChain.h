// Data that a command family collects over chained commands. P2 names the step: 00 the
// first piece, 01 a further one, 02 the last (possibly empty), after which the data are
// complete and the chain is closed. A family whose chain is opened by another command
// (a key load) starts it empty and takes only further and last pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CardCrypto.h"

enum class ChainStep : std::uint8_t { First = 0x00, Next = 0x01, Last = 0x02 };

inline std::optional<ChainStep> ChainStepOf(std::uint8_t p2) {
    if (p2 > static_cast<std::uint8_t>(ChainStep::Last)) return std::nullopt;
    return static_cast<ChainStep>(p2);
}

class CDataChain {
public:
    // Data of one chain never exceed this: the largest is an RSA-2048 private key with its
    // public items (914 bytes).
    static constexpr std::size_t kRoom = 1024;

    void Start() {
        m_data.clear();
        m_bOpen = true;
    }
    void Close() {
        m_data.clear();
        m_bOpen = false;
    }

    // Takes one piece: 90 00 with *complete set after the last one, 69 85 for a further or
    // last piece without an open chain, 67 00 when the data outgrow the room (the chain
    // is then closed).
    std::uint16_t Take(ChainStep step, std::span<const std::uint8_t> piece, bool* complete) {
        *complete = false;
        if (step == ChainStep::First) Start();
        if (!m_bOpen) return kSwConditionsNotSatisfied;
        if (piece.size() > kRoom - m_data.size()) {
            Close();
            return kSwWrongLength;
        }
        m_data.insert(m_data.end(), piece.begin(), piece.end());
        if (step == ChainStep::Last) {
            m_bOpen = false;
            *complete = true;
        }
        return kSwOk;
    }

    // The collected data; complete after the last piece.
    const SecretBytes& Data() const { return m_data; }

private:
    SecretBytes m_data;
    bool m_bOpen = false;
};
