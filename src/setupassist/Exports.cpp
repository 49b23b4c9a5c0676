// The two exports. Nothing escapes them: what can throw inside is allocation.
#include "platform/WinError.h"
#include "setupassist/NameList.h"
#include "setupassist/PendingRenames.h"
#include "setupassist/ProcessKill.h"
#include "setupassist/SetupAssist.h"

int SXA_KillProcess(const char* names) {
    if (!names) return 1;
    try {
        bool allKilled = true;
        for (const std::string& name : SplitNameList(names))
            allKilled = KillProcessesByName(name) && allKilled;
        return allKilled ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int SXA_CleanPendingFileRenameOperations(const char* patterns) {
    if (!patterns) return 1;
    try {
        return static_cast<int>(CleanPendingFileRenameOperations(patterns));
    } catch (...) {
        // Nothing was written: the value is written last, whole.
        return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
}
