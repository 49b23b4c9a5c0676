// The two records in a key's MF that say how the key was formatted: the format record
// (file 0x0001) and the application directory of the SKF side (file 0x000A), and the
// choice of the application a token opens.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t FID_MF = 0x3F00;
inline constexpr std::uint16_t FID_FORMAT_INFO = 0x0001;
inline constexpr std::uint16_t FID_APP_INFO = 0x000A;
inline constexpr std::uint16_t FID_SAFEAPP = 0xDF01;           // the classic application
inline constexpr std::uint16_t FID_FIRST_COMMON_APP = 0x4F02;  // entry i: 0x4F02 + i

// Interface bits of the format record.
enum ApiType : std::uint8_t {
    API_TYPE_PKCS11 = 0x01,
    API_TYPE_CSP = 0x02,
    API_TYPE_GM = 0x04,  // SKF
};

enum CommonAppModel : std::uint8_t {
    COMMON_MODEL_SAFEAPP = 1,
    COMMON_MODEL_FIRSTAPP = 2,
    COMMON_MODEL_CONFIG = 3,
    COMMON_MODEL_CURRENT = 4,
};

inline constexpr std::size_t kAppNameSize = 32;

// The bytes the token model does not read belong to the formatting side and are passed
// through unchanged.
struct FormatInfo {
    std::uint8_t formatted;    // 1 on a formatted key
    std::uint8_t unformatted;  // 0 on a formatted key
    std::uint8_t interfaces;   // ApiType bits
    std::uint8_t commonAppModel;
    std::uint8_t classicApp;  // 1 when FID_SAFEAPP exists
    std::uint8_t reserved5[2];
    // On the key: not read. In the cached copy: 0 while a process is loading the record,
    // 1 once the record read from the key is stored.
    std::uint8_t fillMarker;
    char appName[kAppNameSize];  // configured application, not always terminated
    std::uint8_t reserved40[108];
    std::uint8_t appSize[4];  // little-endian
    std::uint8_t reserved152[16];
};
static_assert(sizeof(FormatInfo) == 168);
static_assert(offsetof(FormatInfo, fillMarker) == 7 && offsetof(FormatInfo, appName) == 8);
static_assert(offsetof(FormatInfo, appSize) == 148);

inline constexpr std::uint8_t kFormatRecordLoading = 0;
inline constexpr std::uint8_t kFormatRecordLoaded = 1;

// Entry i describes application DF 0x4F02 + i; all 0x00 or all 0xFF is a free entry.
struct AppInfoEntry {
    char name[kAppNameSize];  // NUL-padded, not always terminated
    std::uint8_t size[4];
    std::uint8_t marker[4];  // little-endian: kAppMadeMarker, or kAppBeingMadeMarker
    std::uint8_t createRights[4];
};
static_assert(sizeof(AppInfoEntry) == 44);

// The entry of an application is written before its DF is made, which may leave the MF's
// directory out of reach. It says so until a process that holds the key sees the DF whole
// and marks it made; any other marker stands for an application made whole.
inline constexpr std::uint32_t kAppMadeMarker = 0xFF;
inline constexpr std::uint32_t kAppBeingMadeMarker = 0xFE;

inline constexpr std::size_t kAppInfoEntryCount = 8;

struct AppInfo {
    AppInfoEntry entries[kAppInfoEntryCount];
};
static_assert(sizeof(AppInfo) == 352);

bool IsFormatted(const FormatInfo& format);
bool IsAppInUse(const AppInfoEntry& entry);
// In use, and marked as being made.
bool IsAppBeingMade(const AppInfoEntry& entry);
// In use and not marked as being made: an application to list and open.
bool IsAppListed(const AppInfoEntry& entry);
void SetAppMarker(AppInfoEntry* entry, std::uint32_t marker);
void FreeAppEntry(AppInfoEntry* entry);
// A directory read from the key as the listed copy is to hold it: an entry being made is taken
// from that copy where the copy lists the same application, and stays unlisted otherwise.
AppInfo AsListed(const AppInfo& read, const AppInfo& listed);

// Which application a token of the key opens, as the format record and the directory
// decide it; the key's current DF is then taken into account by the opening itself.
enum class AppModel {
    Classic,        // FID_SAFEAPP
    FirstApp,       // the first application in use
    ConfiguredApp,  // the application named in the format record
    CurrentDF,      // whatever DF the key has selected
    None,           // nothing to open
};

struct AppChoice {
    AppModel model = AppModel::None;
    std::size_t index = 0;  // directory entry of FirstApp and ConfiguredApp
    std::uint16_t DfId() const { return static_cast<std::uint16_t>(FID_FIRST_COMMON_APP + index); }
};

// For a formatted key.
AppChoice ChooseApp(const FormatInfo& format, const AppInfo& directory);
