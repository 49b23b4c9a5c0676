/*
 * Finds folders relative to the running program through the /proc/self/exe link, which Linux keeps
 * pointing at the program's file.
 */
#include "platform/ProgramFolder.h"

#include <filesystem>

std::string ProgramFolder() {
    std::error_code error;
    // On failure the error code leaves an empty path, whose parent is empty, so the result is "".
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

std::string InstalledFolder(const std::string& programFolder, const std::string& fromProgram) {
    // An absolute fromProgram replaces programFolder under operator/, and lexically_normal folds
    // "..": "/opt/x/bin" with "../lib" gives "/opt/x/lib".
    return (std::filesystem::path(programFolder) / fromProgram).lexically_normal().string();
}

std::string DataFileFolder(const std::string& programFolder, const std::string& dataFolder,
                           const std::string& fileName) {
    std::error_code error;
    // A filesystem error counts as the file being absent.
    if (std::filesystem::is_regular_file(std::filesystem::path(programFolder) / fileName, error))
        return programFolder;
    if (std::filesystem::is_regular_file(std::filesystem::path(dataFolder) / fileName, error))
        return dataFolder;
    return programFolder;
}
