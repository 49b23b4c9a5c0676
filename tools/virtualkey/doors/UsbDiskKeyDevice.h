// The virtual key as a USB mass-storage device: two vendor SCSI commands carry the APDUs.
//   FA 3A ...  data out: a command frame ('C', 2-byte big-endian length, the APDU)
//   FA 08 ...  data in:  the 512-byte answer block ('R', 2-byte big-endian L, the answer's
//              data and status word)
// No front end serves it (no SCSI target can be made here): tests drive it in-process.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "virtualkey/card/VirtualCard.h"

inline constexpr std::size_t kUsbDiskAnswerBlockSize = 512;

class CUsbDiskKeyDevice {
public:
    explicit CUsbDiskKeyDevice(CVirtualCard& card) : m_card(card) {}

    // Runs one command with its data (out for FA 3A, in for FA 08). False when the device
    // ends it with sense data: an unknown command, a frame it cannot read, a data length
    // that does not fit the command, or an answer asked for before any command.
    bool Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data);

private:
    bool _TakeFrame(std::span<const std::uint8_t> frame);

    CVirtualCard& m_card;
    std::vector<std::uint8_t> m_answerBlock;  // empty until the first command
};
