#include "device/DeviceFilter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "device/DeviceRecords.h"
#include "device/transports/HidPort.h"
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
constexpr FilterTexts kExtendedTexts = {
    "PROD_TAVRIMON_KEY|PROD_USB_KEY",
    "PROD_TAVRIMON_KEY|PROD_QXK310_KEY|PROD_MERAVI_KEY|PROD_TAVRIMON_KD_KEY",
    "VID_3E5D|VID_4A8C&PID_0011",
    "TAVRIMON|MERAVI SMARTCARD READER",
};

struct FilterLists {
    std::vector<std::string> usbDisk;
    std::vector<std::string> usbCdrom;
    std::vector<std::string> hid;
    std::vector<std::string> reader;
};

const FilterLists* MakeLists(bool extended) {
    const FilterTexts& texts = extended ? kExtendedTexts : kDefaultTexts;
    auto* lists = new FilterLists;
    SplitDeviceFilterList(&lists->usbDisk, texts.usbDisk);
    SplitDeviceFilterList(&lists->usbCdrom, texts.usbCdrom);
    SplitDeviceFilterList(&lists->hid, texts.hid);
    SplitDeviceFilterList(&lists->reader, texts.reader);
    return lists;
}

// Built once, by the first caller's choice; never changed afterwards. Never destroyed
// either: a device monitor's thread may still enumerate while exit destroys the statics.
const FilterLists& Lists(bool extended) {
    static const FilterLists* const s_pLists = MakeLists(extended);
    return *s_pLists;
}

// The text as the words are written: '\' as '#', upper case.
std::string FilterText(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        c = c == '\\' ? '#' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool HoldsAnyWord(const std::vector<std::string>& words, const std::string& text) {
    return std::any_of(words.begin(), words.end(), [&text](const std::string& word) {
        return text.find(word) != std::string::npos;
    });
}

}  // namespace

bool IsSupportedHidIdentity(std::uint16_t vendorId, std::uint16_t productId, bool extended) {
    char ids[sizeof "VID_XXXX&PID_XXXX"];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendorId, productId);
    return HoldsAnyWord(Lists(extended).hid, ids);
}

void SplitDeviceFilterList(std::vector<std::string>* list, std::string_view text) {
    list->clear();
    while (!text.empty()) {
        const std::size_t bar = text.find('|');
        const std::string_view word = text.substr(0, bar);
        if (!word.empty()) list->emplace_back(word);
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
}

bool IsSupportedDevicePath(const char* path, std::uint32_t deviceType, bool extended) {
    const FilterLists& lists = Lists(extended);
    if (!path) return false;
    switch (deviceType) {
        case DEVICE_TYPE_SD:
            return true;
        case DEVICE_TYPE_HID: {
            // A node's name says nothing of the device: its ids decide.
            HidIdentity identity;
            const int error = CHidrawPort::ReadIdentity(path, &identity);
            if (error == EACCES || error == EPERM)
                QXLOG_WRN("HID device %s cannot be opened: no permission for this user.", path);
            if (error != 0) return false;
            QXLOG_DBG("HID device %s: VID_%04X&PID_%04X \"%s\"", path, identity.vendorId,
                      identity.productId, identity.name.c_str());
            return IsSupportedHidIdentity(identity.vendorId, identity.productId, extended);
        }
        case DEVICE_TYPE_USB_DISK:
            return HoldsAnyWord(lists.usbDisk, FilterText(path));
        case DEVICE_TYPE_USB_CDROM:
            return HoldsAnyWord(lists.usbCdrom, FilterText(path));
        case DEVICE_TYPE_READER:
            return HoldsAnyWord(lists.reader, FilterText(path));
        default:
            return false;
    }
}
