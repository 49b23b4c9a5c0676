// What another program does to a served key behind the card facts' back: the facts read and
// written as any user of the node may, and commands sent through the device layer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/CardFacts.h"
#include "device/Device.h"
#include "platform/SharedHints.h"

// The key's card facts as every process of the key opens them; -1 when there are none.
inline int OpenFacts(const std::string& path) {
    std::optional<CNodeUsers> users;
    std::string name;
    if (CSharedHints::PosixName(CardFactsName(path), path, &users, &name) != QXR_OK) return -1;
    return ::open(name.c_str(), O_RDWR | O_CLOEXEC);
}

// Removes the key's card facts from /dev/shm, as a user freeing room there does.
inline bool RemoveFacts(const std::string& path) {
    std::optional<CNodeUsers> users;
    std::string name;
    return CSharedHints::PosixName(CardFactsName(path), path, &users, &name) == QXR_OK &&
           ::unlink(name.c_str()) == 0;
}

// Card facts of another layout at the key's name, as a program of another build holds them
// while it runs; null when they cannot be made.
inline std::unique_ptr<CSharedHints> HoldFactsOfAnotherLayout(const std::string& path) {
    CardFactsLayout other{};
    other.layoutVersion = kCardFactsLayoutVersion + 1;
    other.layoutSize = sizeof other;
    std::unique_ptr<CSharedHints> held;
    CSharedHints::Open(CardFactsName(path), sizeof other, path, &other, &held);
    return held;
}

inline bool ReadFacts(int fd, CardFactsLayout* facts) {
    return ::pread(fd, facts, sizeof *facts, 0) == static_cast<ssize_t>(sizeof *facts);
}

inline bool WriteFacts(int fd, const CardFactsLayout& facts) {
    return ::pwrite(fd, &facts, sizeof facts, 0) == static_cast<ssize_t>(sizeof facts);
}

// Sends the key at path each command through the device layer, as a library of its user.
inline bool SendEach(const char* path, std::initializer_list<std::vector<std::uint8_t>> commands) {
    IDevice* device = nullptr;
    if (IDevice::CreateIDevice(path, 0, 0, &device) != QXR_OK) return false;
    bool sent = true;
    for (const std::vector<std::uint8_t>& command : commands) {
        std::array<std::uint8_t, 256> reply{};
        std::uint32_t length = reply.size();
        sent = sent && device->SendAPDU(command.data(), static_cast<std::uint32_t>(command.size()),
                                        reply.data(), &length, 1) == QXR_OK;
    }
    device->Release();
    return sent;
}
