// What the card keeps across power cycles: identity, transmission protocol, file tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "virtualkey/card/CardFile.h"
#include "virtualkey/card/CardIdentity.h"
#include "virtualkey/card/CardProfile.h"

struct CardState {
    CardIdentity identity;
    CardProtocol protocol = CardProtocol::T1;
    std::unique_ptr<CCardFile> mf;  // null until the MF is created: a blank key has none

    std::optional<CardProfile> Profile() const { return ProfileOfCosVersion(identity.cosVersion); }
    std::uint32_t FreeRoom() const;
};

// How to make a blank key; what is left unset takes the profile's default.
struct CardSetup {
    CardProfile profile = CardProfile::G3;
    CardProtocol protocol = CardProtocol::T1;
    std::optional<std::uint16_t> cosVersion;  // must lie in the profile's range
    std::optional<std::uint16_t> hardwareVersion;
    std::optional<CompileDate> compileDate;  // default: one that matches the legacy flag
    std::optional<bool> legacy;              // default: the host's rule on the compile date
    std::optional<std::vector<std::uint8_t>> serial;  // default: 8 random bytes
    std::optional<std::uint16_t> customerId;
    std::optional<std::string> label;
    std::optional<std::uint32_t> totalRoom;
};

// A blank key (no MF) made to the setup; nullopt with *fault set when the setup is
// inconsistent.
std::optional<CardState> MakeBlankCard(const CardSetup& setup, std::string* fault);
