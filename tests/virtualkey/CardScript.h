// Drives a virtual card with commands written as hexadecimal text and compares whole
// answers (data and status word) the same way.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "virtualkey/card/VirtualCard.h"

// "00 A4 00 00 02 3F00" -> bytes; spaces are ignored.
inline std::vector<std::uint8_t> HexBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// bytes -> "6F 0B 83 ... 90 00"
inline std::string SpacedHex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char digits[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
        text += digits;
    }
    return text;
}

inline std::vector<std::uint8_t> Send(CVirtualCard& card, std::string_view command) {
    const auto bytes = HexBytes(command);
    return card.Transmit(bytes.data(), bytes.size());
}

// The answer as spaced hexadecimal, status word included.
inline std::string Exchange(CVirtualCard& card, std::string_view command) {
    return SpacedHex(Send(card, command));
}

struct ScriptStep {
    std::string command;
    std::string answer;  // the whole answer, status word included
};

inline void RunScript(CVirtualCard& card, std::span<const ScriptStep> steps) {
    for (const auto& step : steps)
        EXPECT_EQ(Exchange(card, step.command), SpacedHex(HexBytes(step.answer)))
            << "command " << step.command;
}
