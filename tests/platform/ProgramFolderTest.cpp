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

// An installed program's files lie where the install put them relative to the program's
// folder, wherever the prefix is; an absolute folder stays as it is.
TEST(InstalledFolder, RelativeToTheProgramsFolderOrAbsolute) {
    struct Case {
        const char* programFolder;
        const char* fromProgram;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/bin", "../share/qxk40652", "/usr/share/qxk40652"},
        {"/home/ann/x/bin", "../lib/x86_64-linux-gnu/pkcs11",
         "/home/ann/x/lib/x86_64-linux-gnu/pkcs11"},
        {"/opt/qxk/bin/", "../lib/pkcs11", "/opt/qxk/lib/pkcs11"},
        {"/usr/bin", "/etc/qxk40652", "/etc/qxk40652"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InstalledFolder(c.programFolder, c.fromProgram), c.expected) << c.programFolder;
}
