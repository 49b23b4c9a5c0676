// One command APDU as the card receives it, in any of the forms the host sends:
//   CLA INS P1 P2                      no P3 at all
//   CLA INS P1 P2 P3                   P3 is Le (00: up to 256), or Lc 0 closing a chain
//   CLA INS P1 P2 Lc data [Le]         short Lc
//   CLA INS P1 P2 00 Lh Ll data        extended Lc, no Le
// A short command may wrap its body: the data then begin with the same CLA INS P1 P2,
// a 00 and a 2-byte length of the rest (the body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class CCommandApdu {
public:
    // nullopt when the bytes are too short or P3 disagrees with the length (answer 67 00).
    static std::optional<CCommandApdu> Parse(const std::uint8_t* bytes, std::size_t length);

    std::uint8_t Cla() const { return m_bytes[0]; }
    std::uint8_t Ins() const { return m_bytes[1]; }
    std::uint8_t P1() const { return m_bytes[2]; }
    std::uint8_t P2() const { return m_bytes[3]; }
    std::uint16_t P1P2() const { return static_cast<std::uint16_t>(P1() << 8 | P2()); }

    // The whole command as received.
    std::span<const std::uint8_t> Bytes() const { return m_bytes; }
    std::span<const std::uint8_t> Data() const {
        return std::span<const std::uint8_t>(m_bytes).subspan(m_nDataOffset, m_nDataLength);
    }
    bool HasData() const { return m_nDataLength != 0; }
    bool IsExtended() const { return m_nDataOffset == 7; }

    // Answer bytes the host expects: 0 when the command carries no Le, 256 for Le 00.
    std::size_t Ne() const { return m_nNe; }

    // The body of the wrapped form, or nullopt when the data are not wrapped.
    std::optional<std::span<const std::uint8_t>> WrappedBody() const;

private:
    CCommandApdu() = default;

    std::vector<std::uint8_t> m_bytes;
    std::size_t m_nDataOffset = 4;
    std::size_t m_nDataLength = 0;
    std::size_t m_nNe = 0;
};
