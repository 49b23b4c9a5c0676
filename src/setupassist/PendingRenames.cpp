/*
 * Reads the pending renames value under the session manager key and passes it through
 * RemoveMatchingPairs. It writes the result back under the same name and type. A failing open or
 * query returns that error before anything is written.
 */
#include "setupassist/PendingRenames.h"

#include "platform/Registry.h"
#include "setupassist/NameList.h"
#include "setupassist/PendingRenameList.h"

namespace {

constexpr std::string_view kSessionManagerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::string_view kPendingRenamesValue = "PendingFileRenameOperations";

}  // namespace

long CleanPendingFileRenameOperations(std::string_view patternList) {
    // With no patterns nothing matches, yet the value is still rewritten in RemoveMatchingPairs'
    // form.
    const std::vector<std::string> patterns = SplitNameList(patternList);
    CRegKey key;
    if (long error = CRegKey::Open(RegHive::LocalMachine, kSessionManagerKey, &key);
        error != ERROR_SUCCESS)
        return error;
    RegValue value;
    if (long error = key.QueryValue(kPendingRenamesValue, &value); error != ERROR_SUCCESS)
        return error;
    // A value of another type is not a list of entries: rewriting it would change its type.
    if (value.type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
    value.data = RemoveMatchingPairs(value.data, patterns);
    return key.SetValue(kPendingRenamesValue, value);
}
