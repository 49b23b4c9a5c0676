/*
 * Tests and edits the key's format record and application directory. An entry is in use unless
 * every byte is 0x00 or every byte is 0xFF, being made when it is in use and its marker holds
 * kAppBeingMadeMarker, and listed when it is in use but not being made. AsListed and ChooseApp
 * build on these tests: the first shows a directory read from the key as already known, the second
 * picks the application that the format's model names.
 */
#include "token/token/FormatInfo.h"

#include <algorithm>
#include <cstring>

namespace {

bool AllBytesAre(const AppInfoEntry& entry, std::uint8_t value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    return std::all_of(bytes, bytes + sizeof(entry),
                       [value](std::uint8_t b) { return b == value; });
}

// Names are compared as texts of at most 32 characters.
bool SameAppName(const char (&a)[kAppNameSize], const char (&b)[kAppNameSize]) {
    return std::strncmp(a, b, kAppNameSize) == 0;
}

AppChoice FirstListedApp(const AppInfo& directory) {
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i)
        if (IsAppListed(directory.entries[i])) return {AppModel::FirstApp, i};
    return {};
}

AppChoice AppNamed(const AppInfo& directory, const char (&name)[kAppNameSize]) {
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i) {
        const AppInfoEntry& entry = directory.entries[i];
        if (IsAppListed(entry) && SameAppName(entry.name, name))
            return {AppModel::ConfiguredApp, i};
    }
    return {};
}

}  // namespace

bool IsFormatted(const FormatInfo& format) {
    return format.formatted == 1 && format.unformatted == 0;
}

bool IsAppInUse(const AppInfoEntry& entry) {
    return !AllBytesAre(entry, 0x00) && !AllBytesAre(entry, 0xFF);
}

bool IsAppBeingMade(const AppInfoEntry& entry) {
    const std::uint8_t* m = entry.marker;
    // The four marker bytes are read low byte first, so bytes 01 00 00 00 give 1; SetAppMarker
    // writes them in the same order.
    const std::uint32_t marker = m[0] | m[1] << 8 | m[2] << 16 | std::uint32_t{m[3]} << 24;
    return IsAppInUse(entry) && marker == kAppBeingMadeMarker;
}

bool IsAppListed(const AppInfoEntry& entry) { return IsAppInUse(entry) && !IsAppBeingMade(entry); }

void SetAppMarker(AppInfoEntry* entry, std::uint32_t marker) {
    for (std::uint8_t& byte : entry->marker) {
        byte = static_cast<std::uint8_t>(marker);
        marker >>= 8;
    }
}

// An all-0xFF entry is what IsAppInUse reads as free.
void FreeAppEntry(AppInfoEntry* entry) { std::memset(entry, 0xFF, sizeof(*entry)); }

AppInfo AsListed(const AppInfo& read, const AppInfo& listed) {
    AppInfo result = read;
    for (std::size_t i = 0; i < kAppInfoEntryCount; ++i) {
        AppInfoEntry& entry = result.entries[i];
        const AppInfoEntry& known = listed.entries[i];
        // Only an entry being made whose slot was listed before can take the known entry.
        if (!IsAppBeingMade(entry) || !IsAppListed(known)) continue;
        AppInfoEntry marked = known;
        SetAppMarker(&marked, kAppBeingMadeMarker);
        // The entry read must equal the known one in every byte apart from the marker, or it stays
        // as read.
        if (std::memcmp(&marked, &entry, sizeof entry) == 0) entry = known;
    }
    return result;
}

AppChoice ChooseApp(const FormatInfo& format, const AppInfo& directory) {
    // Any interfaces value below API_TYPE_GM uses the classic application, whatever the model.
    const bool pkcs11AndCspOnly = format.interfaces < API_TYPE_GM;
    if (pkcs11AndCspOnly ||
        (format.commonAppModel == COMMON_MODEL_SAFEAPP && format.classicApp == 1))
        return {AppModel::Classic};
    switch (format.commonAppModel) {
        case COMMON_MODEL_FIRSTAPP:
            return FirstListedApp(directory);
        case COMMON_MODEL_CONFIG:
            return AppNamed(directory, format.appName);
        case COMMON_MODEL_CURRENT:
            return {AppModel::CurrentDF};
        default:
            // An unknown model gives the default AppChoice, as does a model that finds no listed
            // application.
            return {};
    }
}
