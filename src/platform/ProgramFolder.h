// Where the running program lies: the programs look for their configuration, language files
// and companions beside themselves, and for the files an install puts elsewhere in the
// folders it gives relative to the programs' own.
#pragma once

#include <string>

// The folder of the running program's file, or "" when it cannot be read.
std::string ProgramFolder();

// The folder that fromProgram names: relative to programFolder, or absolute.
std::string InstalledFolder(const std::string& programFolder, const std::string& fromProgram);

// The folder to read the data file fileName from: the program's own when the file lies
// there, else dataFolder when it lies there, else the program's own.
std::string DataFileFolder(const std::string& programFolder, const std::string& dataFolder,
                           const std::string& fileName);
