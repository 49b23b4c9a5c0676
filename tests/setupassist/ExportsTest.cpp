/*
 * Checks that the installer helper library's dynamic symbol table defines the two entry points an
 * installer looks up by name, and nothing else.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkcs11/ElfExports.h"

TEST(SetupAssistExports, ExactlyTheTwoExportsAreVisible) {
    EXPECT_EQ(DefinedDynamicSymbols(QXK_SETUPASSIST_LIBRARY),
              (std::set<std::string>{"SXA_KillProcess", "SXA_CleanPendingFileRenameOperations"}));
}
