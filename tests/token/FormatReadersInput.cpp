/*
 * Overlays the input bytes on a format record followed by an application directory, zero-filled
 * where the input ends, and runs the format and app-choice readers over them. ReadFormatRecords
 * checks IsFormatted against the raw flag fields, then hands the ChooseApp result to ChoiceHolds,
 * which tests it against the rule of its model. Last, the chosen DF id must lie in the half-open
 * range that starts at FID_FIRST_COMMON_APP and spans kAppInfoEntryCount ids.
 */
#include "token/FormatReadersInput.h"

#include <algorithm>
#include <cstring>

#include "token/token/FormatInfo.h"

namespace {

struct Input {
    FormatInfo format;
    AppInfo directory;
};

// An index at or past kAppInfoEntryCount fails before any entry is read, and a model outside the
// switch also fails.
bool ChoiceHolds(const AppChoice& choice, const FormatInfo& format, const AppInfo& directory) {
    if (choice.index >= kAppInfoEntryCount) return false;
    const AppInfoEntry& chosen = directory.entries[choice.index];
    switch (choice.model) {
        case AppModel::FirstApp:
            return IsAppListed(chosen) &&
                   std::none_of(directory.entries, directory.entries + choice.index, IsAppListed);
        case AppModel::ConfiguredApp:
            return IsAppListed(chosen) && std::memcmp(chosen.name, format.appName,
                                                      ::strnlen(format.appName, kAppNameSize)) == 0;
        case AppModel::Classic:
            return choice.index == 0;
        case AppModel::CurrentDF:
        case AppModel::None:
            return choice.index == 0 && format.interfaces >= API_TYPE_GM;
    }
    return false;
}

}  // namespace

bool ReadFormatRecords(const std::uint8_t* data, std::size_t size) {
    Input input{};
    if (data) std::memcpy(&input, data, std::min(size, sizeof(input)));
    const FormatInfo& format = input.format;
    const AppInfo& directory = input.directory;
    const bool formatted = IsFormatted(format);
    if (formatted != (format.formatted == 1 && format.unformatted == 0)) return false;
    const AppChoice choice = ChooseApp(format, directory);
    if (!ChoiceHolds(choice, format, directory)) return false;
    const std::uint16_t dfId = choice.DfId();
    return dfId >= FID_FIRST_COMMON_APP && dfId < FID_FIRST_COMMON_APP + kAppInfoEntryCount;
}
