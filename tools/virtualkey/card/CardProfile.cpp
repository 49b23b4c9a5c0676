/*
 * Maps a COS version to its generation and turns profiles and protocols into their short names and
 * back. ProfileFromName finds a name by trying each of the three profiles through ProfileName, so
 * the two stay inverses.
 */
#include "virtualkey/card/CardProfile.h"

std::optional<CardProfile> ProfileOfCosVersion(std::uint16_t cosVersion) {
    if (cosVersion < kLowestCosVersion) return std::nullopt;
    // For example, 0x0150 gives G1 because its high byte is 01, 0x0204 gives G2, and 0x0205 or
    // 0x0300 give G3.
    if (UsesFirstGenerationForms(cosVersion)) return CardProfile::G1;
    return IsNewCos(cosVersion) ? CardProfile::G3 : CardProfile::G2;
}

std::string_view ProfileName(CardProfile profile) {
    switch (profile) {
        case CardProfile::G1:
            return "G1";
        case CardProfile::G2:
            return "G2";
        case CardProfile::G3:
            return "G3";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::optional<CardProfile> ProfileFromName(std::string_view name) {
    for (CardProfile profile : {CardProfile::G1, CardProfile::G2, CardProfile::G3})
        if (name == ProfileName(profile)) return profile;
    return std::nullopt;
}

std::string_view ProtocolName(CardProtocol protocol) {
    // Any value other than T0 is named T1.
    return protocol == CardProtocol::T0 ? "T0" : "T1";
}

std::optional<CardProtocol> ProtocolFromName(std::string_view name) {
    if (name == "T0") return CardProtocol::T0;
    if (name == "T1") return CardProtocol::T1;
    return std::nullopt;
}
