// A blank card given an MF, selected, as formatting leaves it: the start of every
// application the tests make, whatever transport carries the commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "device/Device.h"

inline void FormatCard(IDevice* device) {
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof(command);
    ASSERT_EQ(device->GetCommandBuilder()->CreateMF(command, &length, 1, 0xF1, 0xF1), QXR_OK);
    std::uint8_t reply[64];
    std::uint32_t replyLength = sizeof(reply);
    ASSERT_EQ(device->SendAPDU(command, length, reply, &replyLength, kTimeModeCreateDF), QXR_OK);
    ASSERT_EQ(device->SelectFile(0x3F00), QXR_OK);
}
