/*
 * Builds a blank key's state from a setup and per-profile defaults, and computes the room left on
 * a card. MakeBlankCard takes each identity field from the setup when it is given and from
 * DefaultsOf otherwise. It checks the COS version against the profile range and settles the
 * compile date and legacy flag together. It then lets IdentityFault reject the result, and the
 * file tree stays empty.
 */
#include "virtualkey/card/CardState.h"

#include <openssl/rand.h>

#include <random>

namespace {

// lowestCos and highestCos bound, inclusively, the COS versions a setup may ask for.
struct ProfileDefaults {
    std::uint16_t lowestCos;
    std::uint16_t highestCos;
    std::uint16_t cosVersion;
    std::uint16_t hardwareVersion;
    CompileDate compileDate;
    std::uint32_t totalRoom;
};

// Second-generation keys answer room in 4 bytes; the first generation in 2.
ProfileDefaults DefaultsOf(CardProfile profile) {
    switch (profile) {
        case CardProfile::G1:
            return {0x0100, 0x01FF, 0x0150, 0x0100, {2020, 11, 20}, 0xF000};
        case CardProfile::G2:
            return {0x0200, 0x0204, 0x0203, 0x0200, {2021, 9, 10}, 0x20000};
        case CardProfile::G3:
            return {0x0205, 0xFFFF, 0x0301, 0x0300, {2023, 8, 15}, 0x20000};
    }
    return {};
}

constexpr CompileDate kLegacyCompileDate{2020, 11, 20};
constexpr CompileDate kCurrentCompileDate{2021, 9, 10};
constexpr std::uint8_t kDefaultConfigByte = 0x06;  // device authentication with SM4
// Symmetric SSF33, SM1, SM4; hash SHA-1 and SM3; asymmetric RSA-1024, RSA-2048, SM2.
constexpr std::array<std::uint8_t, 3> kDefaultCapability{0x38, 0x05, 0x07};
constexpr const char* kDefaultLabel = "QXK Virtual Key";

// If RAND_bytes reports failure, every byte is refilled from std::random_device, so a serial is
// always returned.
std::vector<std::uint8_t> RandomSerial() {
    std::vector<std::uint8_t> serial(8);
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
        std::random_device device;
        for (auto& byte : serial) byte = static_cast<std::uint8_t>(device());
    }
    return serial;
}

}  // namespace

std::uint32_t CardState::FreeRoom() const {
    const std::uint32_t used = mf ? mf->UsedRoom() : 0;
    // Clamped at zero instead of wrapping: 131072 total with 1000 used leaves 130072.
    return used >= identity.totalRoom ? 0 : identity.totalRoom - used;
}

std::optional<CardState> MakeBlankCard(const CardSetup& setup, std::string* fault) {
    const ProfileDefaults defaults = DefaultsOf(setup.profile);
    CardState state;
    state.protocol = setup.protocol;
    CardIdentity& identity = state.identity;
    identity.cosVersion = setup.cosVersion.value_or(defaults.cosVersion);
    // fault is written without a null check, so callers must pass a valid pointer.
    if (identity.cosVersion < defaults.lowestCos || identity.cosVersion > defaults.highestCos) {
        *fault = "COS version outside the profile's range";
        return std::nullopt;
    }
    identity.hardwareVersion = setup.hardwareVersion.value_or(defaults.hardwareVersion);
    // An explicit date wins, and the flag then defaults to the host rule on that date. An explicit
    // flag alone keeps the profile date when the rule agrees with it, and otherwise takes the
    // fixed legacy or current date.
    if (setup.compileDate) {
        identity.compileDate = *setup.compileDate;
        identity.legacy = setup.legacy.value_or(IsLegacyByHostRule(*setup.compileDate));
    } else if (setup.legacy) {
        identity.legacy = *setup.legacy;
        identity.compileDate = IsLegacyByHostRule(defaults.compileDate) == identity.legacy
                                   ? defaults.compileDate
                                   : (identity.legacy ? kLegacyCompileDate : kCurrentCompileDate);
    } else {
        identity.compileDate = defaults.compileDate;
        identity.legacy = IsLegacyByHostRule(defaults.compileDate);
    }
    identity.serial = setup.serial ? *setup.serial : RandomSerial();
    identity.identityText = IdentityTextFor(setup.customerId.value_or(kDefaultCustomerId));
    identity.label = setup.label.value_or(kDefaultLabel);
    identity.configByte = kDefaultConfigByte;
    identity.capability = kDefaultCapability;
    identity.atr = MakeAtr(setup.protocol == CardProtocol::T0, identity.cosVersion);
    identity.totalRoom = setup.totalRoom.value_or(defaults.totalRoom);
    // Final check over the whole identity; its message becomes the fault.
    if (const char* problem = IdentityFault(identity)) {
        *fault = problem;
        return std::nullopt;
    }
    return state;
}
