#include "virtualkey/doors/UsbDiskKeyDevice.h"

#include <algorithm>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CardBytes.h"

namespace {

constexpr std::uint8_t kVendorCommand = 0xFA;
constexpr std::uint8_t kWriteFrame = 0x3A;
constexpr std::uint8_t kReadAnswer = 0x08;
constexpr std::uint8_t kCommandFrameTag = 'C';
constexpr std::uint8_t kAnswerFrameTag = 'R';
constexpr std::size_t kFrameHeader = 3;
constexpr std::uint16_t kSwNoDiagnosis = 0x6F00;

}  // namespace

bool CUsbDiskKeyDevice::Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data) {
    if (cdb.size() < 2 || cdb[0] != kVendorCommand) return false;
    if (cdb[1] == kWriteFrame) return _TakeFrame(data);
    if (cdb[1] != kReadAnswer || data.size() != kUsbDiskAnswerBlockSize || m_answerBlock.empty())
        return false;
    std::copy(m_answerBlock.begin(), m_answerBlock.end(), data.begin());
    return true;
}

bool CUsbDiskKeyDevice::_TakeFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameHeader || frame.size() > kUsbDiskAnswerBlockSize ||
        frame[0] != kCommandFrameTag || ReadBigEndian16(frame, 1) != frame.size() - kFrameHeader)
        return false;
    std::vector<std::uint8_t> answer =
        m_card.Transmit(frame.data() + kFrameHeader, frame.size() - kFrameHeader);
    if (answer.size() < 2 || answer.size() > kUsbDiskAnswerBlockSize - kFrameHeader)
        answer = CardAnswer::Status(kSwNoDiagnosis).Bytes();
    m_answerBlock = {kAnswerFrameTag};
    AppendBigEndian(m_answerBlock, static_cast<std::uint32_t>(answer.size()), 2);
    m_answerBlock.insert(m_answerBlock.end(), answer.begin(), answer.end());
    m_answerBlock.resize(kUsbDiskAnswerBlockSize, 0);
    return true;
}
