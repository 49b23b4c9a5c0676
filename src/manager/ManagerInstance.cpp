/*
 * Keeps the certificate manager to one instance: the first instance opens the named broadcast
 * receiver, and a later one forwards its argument to that instance as copy-data.
 */
#include "manager/ManagerInstance.h"

#include <strings.h>

bool IsChangePinCommand(std::string_view text) {
    // The size check comes first, so strncasecmp never reads past a shorter view, which need not
    // be NUL-terminated.
    return text.size() >= kChangePinPrefix.size() &&
           ::strncasecmp(text.data(), kChangePinPrefix.data(), kChangePinPrefix.size()) == 0;
}

std::unique_ptr<CBroadcastReceiver> OpenInstanceReceiver(QXR* status) {
    auto receiver = std::make_unique<CBroadcastReceiver>();
    *status = receiver->OpenNamed(kManagerInstanceName);
    return receiver;
}

QXR ForwardCommandToFirstInstance(const std::string& argument) {
    const std::string command = IsChangePinCommand(argument) ? argument : std::string();
    return CBroadcastChannel::SendCopyData(kManagerInstanceName, 0, command.data(),
                                           command.size());
}
