#include "virtualkey/doors/HidKeyDevice.h"

#include <algorithm>
#include <cerrno>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CardBytes.h"

namespace {

constexpr std::uint8_t kCommandFrameTag = 'C';
constexpr std::uint8_t kAnswerFrameTag = 'R';
constexpr std::size_t kFrameHeader = 3;  // tag and 2-byte length

const HidFeatureReport* FindReport(std::uint8_t id) {
    for (const auto& report : kHidKeyFeatureReports)
        if (report.id == id) return &report;
    return nullptr;
}

// A vendor-defined application collection with one 8-bit feature array per report.
std::vector<std::uint8_t> BuildReportDescriptor() {
    std::vector<std::uint8_t> descriptor = {
        0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        // logical minimum 0
        0x26, 0xFF, 0x00,  // logical maximum 255
        0x75, 0x08,        // report size 8
    };
    for (const auto& report : kHidKeyFeatureReports) {
        const auto low = static_cast<std::uint8_t>(report.count);
        const auto high = static_cast<std::uint8_t>(report.count >> 8);
        const std::uint8_t items[] = {
            0x85, report.id,        // report id
            0x09, report.id,        // usage
            0x96, low,       high,  // report count (2 bytes)
            0xB1, 0x02,             // feature (data, variable, absolute)
        };
        descriptor.insert(descriptor.end(), std::begin(items), std::end(items));
    }
    descriptor.push_back(0xC0);  // end collection
    return descriptor;
}

std::uint16_t LargestReportCount() {
    std::uint16_t largest = 0;
    for (const auto& report : kHidKeyFeatureReports) largest = std::max(largest, report.count);
    return largest;
}

}  // namespace

CHidKeyDevice::CHidKeyDevice(CVirtualCard& card, HidKeyIdentity identity)
    : m_card(card), m_identity(std::move(identity)), m_descriptor(BuildReportDescriptor()) {}

int CHidKeyDevice::SetFeature(std::span<const std::uint8_t> report) {
    if (report.empty()) return -EINVAL;
    const HidFeatureReport* layout = FindReport(report[0]);
    if (!layout || report.size() - 1 > layout->count) return -EPIPE;
    const auto frame = report.subspan(1);
    if (frame.size() < kFrameHeader || frame[0] != kCommandFrameTag) return -EPIPE;
    const std::size_t apduLength = ReadBigEndian16(frame, 1);
    if (apduLength > frame.size() - kFrameHeader) return -EPIPE;

    const auto answer = _Execute(frame.subspan(kFrameHeader, apduLength));
    m_answerFrame = {kAnswerFrameTag};
    AppendBigEndian(m_answerFrame, static_cast<std::uint32_t>(answer.size()), 2);
    m_answerFrame.insert(m_answerFrame.end(), answer.begin(), answer.end());
    return static_cast<int>(report.size());
}

int CHidKeyDevice::GetFeature(std::span<std::uint8_t> report) const {
    if (report.empty()) return -EINVAL;
    const HidFeatureReport* layout = FindReport(report[0]);
    if (!layout) return -EPIPE;
    // A shorter request gets the first bytes of the report, as a USB control read would.
    const std::size_t length = std::min<std::size_t>(report.size(), layout->count + 1u);
    std::fill(report.begin() + 1, report.begin() + length, 0);
    const std::size_t copied = std::min(m_answerFrame.size(), length - 1);
    std::copy_n(m_answerFrame.begin(), copied, report.begin() + 1);
    return static_cast<int>(length);
}

// An answer that no report can carry is refused the way the card refuses a wrong Le.
std::vector<std::uint8_t> CHidKeyDevice::_Execute(std::span<const std::uint8_t> apdu) {
    auto answer = m_card.Transmit(apdu.data(), apdu.size());
    if (answer.size() + kFrameHeader > LargestReportCount())
        answer = CardAnswer::Status(kSwWrongLength).Bytes();
    return answer;
}
