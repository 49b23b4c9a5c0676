#include <gtest/gtest.h>

#include <fstream>

#include "platform/ProgramFolder.h"
#include "support/TempFolder.h"

// A data file beside the program wins over the installed one; without either the program's
// folder is named, so what it reads there is what it always read.
TEST(DataFileFolder, BesideTheProgramElseInTheDataFolder) {
    TempFolder program, data;
    const std::string programFolder = program.Path().string();
    const std::string dataFolder = data.Path().string();
    EXPECT_EQ(DataFileFolder(programFolder, dataFolder, "RZConfig.ini"), programFolder);
    std::ofstream(data.Path() / "RZConfig.ini") << "[DevMonConfig]\n";
    EXPECT_EQ(DataFileFolder(programFolder, dataFolder, "RZConfig.ini"), dataFolder);
    std::ofstream(program.Path() / "RZConfig.ini") << "[DevMonConfig]\n";
    EXPECT_EQ(DataFileFolder(programFolder, dataFolder, "RZConfig.ini"), programFolder);
    // A folder of the name is no file.
    std::filesystem::create_directory(data.Path() / "other.usl");
    EXPECT_EQ(DataFileFolder(programFolder, dataFolder, "other.usl"), programFolder);
}
