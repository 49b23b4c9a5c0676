// One certificate manager per user: the first instance holds the receiver named after the
// program on the broadcast channel, and a second one hands its command to it by copy-data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Broadcast.h"

inline constexpr const char* kManagerInstanceName =
    "QXEC2C7B2ED3-6FEE-420a-9797-FC966AFAFF2C-P11QXKManager";
inline constexpr std::string_view kChangePinPrefix = "/changepin:";

// The text begins with "/changepin:", in any case.
bool IsChangePinCommand(std::string_view text);

// Opens the instance's receiver. *status QXR_OK for the first instance (a receiver left by
// an instance that is gone is taken over), QXR_FILE_EXISTS while another one runs; the
// receiver is open only with QXR_OK.
std::unique_ptr<CBroadcastReceiver> OpenInstanceReceiver(QXR* status);

// Sends the command to the first instance, which raises its window on any copy-data and
// carries out a "/changepin:" command; any other argument travels as no text at all.
QXR ForwardCommandToFirstInstance(const std::string& argument);
