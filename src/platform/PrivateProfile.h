// Reading a value of an INI file as the Windows profile functions read it: "[Section]" lines,
// "key=value" lines below them, names compared without regard to ASCII case, blanks around
// names and values dropped, one pair of matching quotes around a whole value removed, lines
// starting with ';' ignored. The file is read as UTF-8 (a leading byte-order mark is skipped)
// and nothing else in a value is interpreted: commas, backslashes and inner quotes stay.
#pragma once

#include <cstdint>

// Copies the value of key in the first section of that name in the file into buffer (size
// bytes, its terminating NUL included), or defaultText (null for "", trailing blanks
// dropped) when the file, the section or the key is missing. A text longer than size - 1
// bytes is cut there, back to the last whole UTF-8 character. Returns the bytes copied
// without the NUL; with size 0 nothing is written.
std::uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultText,
                                      char* buffer, std::uint32_t size, const char* fileName);

// The value of key as a number: its leading decimal digits after an optional '-', 0 when it
// starts with none, defaultValue when the file, the section or the key is missing.
int GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                         const char* fileName);
