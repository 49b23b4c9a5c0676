/*
 * Decides whether a device found by enumeration is a key of this system. Disk, CD-ROM and reader
 * paths are upper-cased, with '\' turned into '#', and searched for any '|'-separated word of
 * their type's list. A HID node is judged by its vendor and product ids, formatted as
 * "VID_xxxx&PID_xxxx" and searched for in the HID list. SD devices are always accepted and unknown
 * types never are. The first call into Texts fixes which pair of lists the whole process uses.
 */
#include "device/DeviceFilter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "device/DeviceRecords.h"
#include "device/transports/KnownHidNodes.h"
#include "platform/Log.h"

namespace {

struct FilterTexts {
    const char* usbDisk;
    const char* usbCdrom;
    const char* hid;
    const char* reader;
};

constexpr FilterTexts kDefaultTexts = {
    "PROD_TAVRIMON_KEY|PROD_USB_KEY",
    "PROD_TAVRIMON_KEY|PROD_QXK310_KEY",
    "VID_3E5D&PID_1931",
    "TAVRIMON SMARTCARD READER|TAVRIMON QXK310 SMARTCARD READER",
};
// Matching is by substring, so the lone vendor word in the HID list accepts any product id of that
// vendor, e.g. "VID_3E5D&PID_0001".
constexpr FilterTexts kExtendedTexts = {
    "PROD_TAVRIMON_KEY|PROD_USB_KEY",
    "PROD_TAVRIMON_KEY|PROD_QXK310_KEY|PROD_MERAVI_KEY|PROD_TAVRIMON_KD_KEY",
    "VID_3E5D|VID_4A8C&PID_0011",
    "TAVRIMON|MERAVI SMARTCARD READER",
};

// Chosen once, by the first caller; never changed afterwards. The texts are literals and
// nothing here is destroyed at exit, so a device monitor's thread still enumerating while
// exit destroys the statics reads live words.
const FilterTexts& Texts(bool extended) {
    // A function-local static is initialised once even when first calls run at the same time, so
    // the extended argument of every later call is ignored.
    static const FilterTexts* const s_pTexts = extended ? &kExtendedTexts : &kDefaultTexts;
    return *s_pTexts;
}

// The text as the words are written: '\' as '#', upper case.
std::string FilterText(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        c = c == '\\' ? '#' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool IsSupportedHidIdentity(std::uint16_t vendorId, std::uint16_t productId, bool extended) {
    // The buffer is 18 bytes: the 17 characters of the pattern and a terminator. %04X of a 16-bit
    // value never needs more than four digits.
    char ids[sizeof "VID_XXXX&PID_XXXX"];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendorId, productId);
    return HoldsAnyFilterWord(Texts(extended).hid, ids);
}

bool HoldsAnyFilterWord(std::string_view words, std::string_view text) {
    while (!words.empty()) {
        const std::size_t bar = words.find('|');
        const std::string_view word = words.substr(0, bar);
        // An empty word, from "||" or a leading or trailing bar, is skipped because find would
        // match it at offset 0 of any text. E.g. "A|B" in "XB": "A" misses, "A|" is dropped, then
        // "B" matches.
        if (!word.empty() && text.find(word) != std::string_view::npos) return true;
        if (bar == std::string_view::npos) break;
        words.remove_prefix(bar + 1);
    }
    return false;
}

bool IsSupportedDevicePath(const char* path, std::uint32_t deviceType, bool extended) {
    // This runs before the null check, so even a call with a null path fixes the process's word
    // lists.
    const FilterTexts& texts = Texts(extended);
    if (!path) return false;
    switch (deviceType) {
        case DEVICE_TYPE_SD:
            return true;
        case DEVICE_TYPE_HID: {
            // A node's name says nothing of the device: its ids decide.
            HidIdentity identity;
            const int error = ReadKnownHidIdentity(path, &identity);
            if (error == EACCES || error == EPERM)
                QXLOG_WRN("HID device %s cannot be opened: no permission for this user.", path);
            if (error != 0) return false;
            QXLOG_DBG("HID device %s: VID_%04X&PID_%04X \"%s\"", path, identity.vendorId,
                      identity.productId, identity.name.c_str());
            return IsSupportedHidIdentity(identity.vendorId, identity.productId, extended);
        }
        case DEVICE_TYPE_USB_DISK:
            return HoldsAnyFilterWord(texts.usbDisk, FilterText(path));
        case DEVICE_TYPE_USB_CDROM:
            return HoldsAnyFilterWord(texts.usbCdrom, FilterText(path));
        case DEVICE_TYPE_READER:
            return HoldsAnyFilterWord(texts.reader, FilterText(path));
        default:
            return false;
    }
}
