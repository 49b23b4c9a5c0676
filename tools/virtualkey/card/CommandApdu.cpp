/*
 * Splits a received command into header, data and expected answer length by comparing P3 with the
 * byte count. It also finds the body of the wrapped form inside short data.
 */
#include "virtualkey/card/CommandApdu.h"

namespace {

constexpr std::size_t kHeaderLength = 4;
constexpr std::size_t kExtendedHeaderLength = 7;

std::size_t LeValue(std::uint8_t le) { return le == 0 ? 256 : le; }

}  // namespace

std::optional<CCommandApdu> CCommandApdu::Parse(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes || length < kHeaderLength) return std::nullopt;
    CCommandApdu apdu;
    apdu.m_bytes.assign(bytes, bytes + length);
    if (length == kHeaderLength) return apdu;
    const std::uint8_t p3 = bytes[4];
    const std::size_t rest = length - kHeaderLength - 1;
    apdu.m_nDataOffset = kHeaderLength + 1;
    if (rest == 0) {
        apdu.m_nNe = LeValue(p3);
    } else if (p3 != 0 && rest == p3) {
        apdu.m_nDataLength = p3;
    } else if (p3 != 0 && rest == std::size_t{p3} + 1) {
        apdu.m_nDataLength = p3;
        apdu.m_nNe = LeValue(bytes[length - 1]);
    } else if (p3 == 0 && length > kExtendedHeaderLength &&
               (std::size_t{bytes[5]} << 8 | bytes[6]) == length - kExtendedHeaderLength) {
        apdu.m_nDataOffset = kExtendedHeaderLength;
        apdu.m_nDataLength = length - kExtendedHeaderLength;
    } else {
        return std::nullopt;
    }
    return apdu;
}

std::optional<std::span<const std::uint8_t>> CCommandApdu::WrappedBody() const {
    const auto data = Data();
    if (IsExtended() || data.size() < kExtendedHeaderLength) return std::nullopt;
    for (std::size_t i = 0; i < kHeaderLength; ++i)
        if (data[i] != m_bytes[i]) return std::nullopt;
    if (data[4] != 0) return std::nullopt;
    const std::size_t bodyLength = std::size_t{data[5]} << 8 | data[6];
    if (bodyLength != data.size() - kExtendedHeaderLength) return std::nullopt;
    return data.subspan(kExtendedHeaderLength);
}
