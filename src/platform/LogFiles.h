// The log files of one module in one folder: "<module>_<index>.log", index 0 the oldest.
#pragma once

#include <cstdint>
#include <string>

// True when the folder is not there at all (a symlink or a file in its place is there).
bool IsLogFolderMissing(const std::string& folder);

// Opens, for appending, the file the next line goes to, rotating the files when all are
// full. -1 when the folder is a symlink or belongs to another user, or the file cannot
// be opened.
int OpenLogFileForLine(const std::string& folder, const std::string& moduleName,
                       std::int32_t maxFileSize, std::int32_t maxFileNumber);
