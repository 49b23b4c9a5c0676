/*
 * Checks, over arbitrary bytes, that the readers of kernel text never give an answer no input
 * could justify. ReadKernelTextInput takes the first byte modulo kReaderCount to pick one check
 * and hands it the remaining bytes. Most checks compare a reader with a second reading of the same
 * input: the mount table parsed whole and line by line, events read in place and from an aligned
 * copy, and the release parser against sscanf. The rest test the shape of a result, such as a
 * block entry staying under class/block.
 */
#include "device/KernelTextInput.h"

#include <sys/inotify.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "device/DeviceRecords.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/monitor/HidFolderEvents.h"
#include "device/transports/HidNodeName.h"
#include "device/transports/MountTable.h"
#include "device/transports/SysfsText.h"
#include "platform/KernelRelease.h"

namespace {

// The selector byte is taken modulo kReaderCount, so every byte value picks a reader: 9 gives 9 %
// 7 = 2, kBlockEntry.
enum Reader : std::uint8_t {
    kMountTable,
    kSysfsAttribute,
    kBlockEntry,
    kUsbIdentity,
    kHidFolderEvents,
    kHidNodeName,
    kKernelRelease,
    kReaderCount
};

// A field as the kernel writes it: space, tab, newline and backslash escaped.
std::string EncodeMountField(std::string_view text) {
    std::string field;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // Five bytes hold the backslash, three octal digits and the terminator; a space, 32,
            // is written as \040.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
            field += escape;
        } else {
            field += c;
        }
    }
    return field;
}

// A field must be non-empty, no longer than the line it came from and free of zero bytes, and
// encoding then decoding it must give it back unchanged.
bool IsSoundMountField(const std::string& text, std::string_view line) {
    return !text.empty() && text.size() <= line.size() && text.find('\0') == std::string::npos &&
           DecodeMountField(EncodeMountField(text)) == text;
}

// The whole-table parse must give exactly the entries that ParseMountLine accepts, in the same
// order.
bool ReadMountTable(std::string_view table) {
    const std::vector<MountEntry> mounts = ParseMountTable(table);
    std::size_t next = 0;
    for (std::string_view rest = table; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        // The min keeps the last line, which may have no newline, from removing past the end.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        MountEntry mount;
        // Lines the line parser refuses carry no entry, so the whole-table parse must skip them
        // too.
        if (!ParseMountLine(line, &mount)) continue;
        // Running out of whole-table entries means the line walk found more of them than the table
        // parse did.
        if (next == mounts.size() || mounts[next++] != mount) return false;
        if (!IsSoundMountField(mount.source, line) || !IsSoundMountField(mount.point, line))
            return false;
    }
    // A field without a backslash is its own text.
    const std::string plain(table.substr(0, table.find('\\')));
    // The first test here fails when the table parse gave entries that no line accounts for.
    return next == mounts.size() && DecodeMountField(plain) == plain;
}

bool ReadSysfsAttribute(std::string_view contents) {
    const std::string text = SysfsAttributeText(contents);
    const std::string_view line = contents.substr(0, contents.find('\n'));
    // An empty text is not checked; any other text must be trimmed of spaces at both ends and must
    // appear in the first line.
    if (!text.empty() &&
        (text.front() == ' ' || text.back() == ' ' || line.find(text) == std::string_view::npos))
        return false;
    // The flag reads as set exactly when the text is "1", so "1\n" is set and "0\n" is not.
    return IsSysfsFlagSet(contents) == (text == "1");
}

bool ReadBlockEntry(std::string_view devicePath) {
    std::string name;
    // A path refused as a block entry leaves nothing to check.
    if (!BlockEntryName(devicePath, &name)) return true;
    // What the system call sees of the path is up to its first zero byte.
    const std::filesystem::path folder = "/sys/class/block";
    // lexically_normal folds "." and "..", so a name such as ".." would put the entry above the
    // folder and its parent would no longer equal it.
    const std::filesystem::path entry = (folder / name.c_str()).lexically_normal();
    return name.find('\0') == std::string::npos && devicePath.ends_with(name) &&
           entry.parent_path() == folder;
}

// Vendor, model and revision texts, one a line.
bool ReadUsbIdentity(std::string_view texts) {
    std::string words[3];
    for (std::string& word : words) {
        const std::size_t end = texts.find('\n');
        word = SysfsAttributeText(texts.substr(0, end));
        // When lines run out, find gives npos and the later words stay empty.
        texts.remove_prefix(end == std::string_view::npos ? texts.size() : end + 1);
    }
    for (std::uint32_t type : {DEVICE_TYPE_USB_DISK, DEVICE_TYPE_USB_CDROM}) {
        const std::string identity = UsbStorageIdentityText(type, words[0], words[1], words[2]);
        const std::string head =
            type == DEVICE_TYPE_USB_DISK ? "USBSTOR#DISK&VEN_" : "USBSTOR#CDROM&VEN_";
        // The length test keeps one character for each word character plus "&PROD_&REV_":
        // "Tavrimon", "TAVRIMON KEY", "1.00" give 17 + 8 + 12 + 4 + 11 = 52, so a space may become
        // an underscore but nothing is dropped or added.
        if (!identity.starts_with(head) || identity.find(' ') != std::string::npos ||
            identity.size() != head.size() + words[0].size() + words[1].size() + words[2].size() +
                                   sizeof "&PROD_&REV_" - 1)
            return false;
    }
    return true;
}

// An accepted name is "hidraw" and the number's digits, perhaps after zeros; a number of
// at most nine digits is never refused.
bool ReadHidNodeName(std::string_view name) {
    unsigned long number = 0;
    // The digits follow the six letters of "hidraw"; the min keeps shorter names from throwing.
    const std::string_view digits = name.substr(std::min<std::size_t>(name.size(), 6));
    const bool bDecimal = !digits.empty() && digits.size() <= 9 &&
                          digits.find_first_not_of("0123456789") == std::string_view::npos;
    // A refusal is wrong only for "hidraw" followed by one to nine decimal digits; ten digits may
    // go either way.
    if (!HidNodeNumber(name, &number)) return !(name.starts_with("hidraw") && bDecimal);
    // Leading zeros are skipped, but an all-zero run keeps its last digit: "007" gives "7" and
    // "000" gives "0".
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return name.starts_with("hidraw") && bDecimal && digits.substr(first) == std::to_string(number);
}

// The events as read at any alignment, and copied to an aligned buffer, give the same notices,
// at most two an event.
bool ReadHidFolderEvents(const std::uint8_t* data, std::size_t size) {
    constexpr int kWatch = 1;
    std::vector<std::uint32_t> notices;
    // The bytes are read where they lie, with no alignment known for inotify_event.
    NoteHidFolderEvents(reinterpret_cast<const char*>(data), size, kWatch, &notices);
    // One element more than the whole events fits size bytes: 20 bytes with 16-byte events give
    // two elements, 32 bytes.
    std::vector<inotify_event> aligned(size / sizeof(inotify_event) + 1);
    std::copy_n(data, size, reinterpret_cast<std::uint8_t*>(aligned.data()));
    std::vector<std::uint32_t> alignedNotices;
    NoteHidFolderEvents(reinterpret_cast<const char*>(aligned.data()), size, kWatch,
                        &alignedNotices);
    // Two notices per whole event allow for a lost-events notice, which gives both an arrival and
    // a removal.
    return notices == alignedNotices && notices.size() <= 2 * (size / sizeof(inotify_event)) &&
           std::all_of(notices.begin(), notices.end(), [](std::uint32_t notice) {
               return notice == DBT_DEVICEARRIVAL || notice == DBT_DEVICEREMOVECOMPLETE;
           });
}

// The numbers are those the C library reads where it reads them well: no sign, no space, no
// number past nine digits.
bool ReadKernelRelease(std::string_view release) {
    const KernelVersion version = ParseKernelRelease(release);
    // The parser must never give a negative part.
    if (version.major < 0 || version.minor < 0 || version.build < 0) return false;
    // sscanf sees the text only up to its first zero byte.
    const std::string text(release.substr(0, release.find('\0')));
    std::size_t digits = 0;
    for (char c : text) {
        // Signs, spaces and digit runs past nine are forms where %d may read differently or pass
        // what an int holds, so they are not compared.
        if (c == '+' || c == '-' || std::isspace(static_cast<unsigned char>(c))) return true;
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 9) return true;
    }
    // Parts sscanf does not reach keep KernelVersion's defaults, so "5.15" requires the parser to
    // give the default build too.
    KernelVersion expected;
    std::sscanf(text.c_str(), "%d.%d.%d", &expected.major, &expected.minor, &expected.build);
    return version.major == expected.major && version.minor == expected.minor &&
           version.build == expected.build;
}

}  // namespace

bool ReadKernelTextInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte and checks nothing.
    if (size == 0) return true;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % kReaderCount) {
        case kMountTable:
            return ReadMountTable(text);
        case kSysfsAttribute:
            return ReadSysfsAttribute(text);
        case kBlockEntry:
            return ReadBlockEntry(text);
        case kUsbIdentity:
            return ReadUsbIdentity(text);
        case kHidFolderEvents:
            // Events are handed the raw bytes, not text, since they are binary records.
            return ReadHidFolderEvents(data + 1, size - 1);
        case kHidNodeName:
            return ReadHidNodeName(text);
        default:
            return ReadKernelRelease(text);
    }
}
