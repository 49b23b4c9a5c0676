// The three generations of the key's COS and what each implies. The generation follows
// from the COS version alone, as the host decides it:
//   G1  0x0100-0x01FF  first-generation file-system command forms
//   G2  0x0200-0x0204  second-generation forms, legacy PIN commands
//   G3  0x0205-        second-generation forms, SM4/TLV PIN commands, serial text command
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class CardProfile { G1, G2, G3 };

// T1 answers every command at once; T0 answers with the T=0 procedure words 61xx
// (GET RESPONSE) and 6Cxx (resend with this Le).
enum class CardProtocol { T1, T0 };

inline constexpr std::uint16_t kLowestCosVersion = 0x0100;

// nullopt for a version below 0x0100, which no profile has.
std::optional<CardProfile> ProfileOfCosVersion(std::uint16_t cosVersion);

// Whether the COS takes the first-generation data forms (CREATE, DELETE, file info, room).
constexpr bool UsesFirstGenerationForms(std::uint16_t cosVersion) {
    return (cosVersion & 0xFF00) == 0x0100;
}

// Whether the COS is of the newest generation (SM4/TLV PIN commands, 80 B4).
constexpr bool IsNewCos(std::uint16_t cosVersion) { return cosVersion > 0x0204; }

std::string_view ProfileName(CardProfile profile);
std::optional<CardProfile> ProfileFromName(std::string_view name);
std::string_view ProtocolName(CardProtocol protocol);
std::optional<CardProtocol> ProtocolFromName(std::string_view name);
