// The state file: the card's persistent state as versioned text, one item a line:
//
//   QXK-VIRTUAL-KEY 1
//   protocol T1
//   cos-version 0301
//   hardware-version 0300
//   compile-date 2023-08-15
//   legacy 0
//   serial 0123456789ABCDEF
//   identity-text QXVK#0652
//   label QXK Virtual Key
//   config-byte 06
//   capability 380507
//   atr 3B8801515856...
//   total-room 131072
//   file 3F00 mf 00 0 01F1F100000000 315041592E5359532E4444463031 -
//   file 3F00/000A ef 00 768 F0330200000000 - 0102
//
// Texts escape '%', control and non-ASCII bytes as %XX. A file line holds the path (file
// ids from the MF down), kind, EF type, size (decimal), creation bytes A to G, name and
// content ("-" when empty); content leaves out its trailing zero bytes. Parents come
// before their files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/StatusCode.h"
#include "virtualkey/card/CardState.h"

std::string SerialiseCardState(const CardState& state);

// nullopt with *fault set when the text is not a state file of this version.
std::optional<CardState> ParseCardState(std::string_view text, std::string* fault);

// Writes a temporary file beside path, flushes it and renames it over path (mode 0600):
// readers see the old state or the new one, never a part.
QXR SaveCardState(const CardState& state, const std::filesystem::path& path);

// QXR_FILE_NOT_EXIST when there is no file, QXR_INVALID_DATA with *fault set when it is
// not a state file, QXR_FAILED when it cannot be read.
QXR LoadCardState(const std::filesystem::path& path, CardState* state, std::string* fault);
