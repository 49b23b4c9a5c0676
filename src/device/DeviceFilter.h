// Which devices are keys of this system: filter words per device type, matched against a
// device's path (USB disks, CD-ROMs, readers) or, for HID, against the vendor and
// product ids its node reports ("VID_3E5D&PID_1931").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True when the device at path, of device type, is a key of this system. The first call
// in the process decides, once and for all, between the default and the extended word
// lists by its extended flag.
bool IsSupportedDevicePath(const char* path, std::uint32_t deviceType, bool extended);

// The filter of a HID device by the ids it reports.
bool IsSupportedHidIdentity(std::uint16_t vendorId, std::uint16_t productId, bool extended);

// Whether text holds any of the words separated by '|'; empty words hold nothing.
bool HoldsAnyFilterWord(std::string_view words, std::string_view text);
