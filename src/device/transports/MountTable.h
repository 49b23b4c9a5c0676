// The kernel's mount table as text (/proc/self/mounts): one mount a line, its fields
// separated by spaces, the device first and the mount point second. A field writes space,
// tab, newline and backslash as a backslash and three octal digits (\040 for a space).
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

struct MountEntry {
    std::string source;
    std::string point;

    auto operator<=>(const MountEntry&) const = default;
};

// The field's text with its escapes decoded. A backslash that starts no escape of a byte
// from 1 to 0377 is kept as it stands: no field decodes to a zero byte, which no path holds.
std::string DecodeMountField(std::string_view field);

// The mount a line names; false for a line of fewer than two fields or whose device or
// mount point holds a zero byte, which the kernel never writes.
bool ParseMountLine(std::string_view line, MountEntry* mount);

// The mounts of the table's lines, in their order.
std::vector<MountEntry> ParseMountTable(std::string_view table);
