// main() of the test binaries that need a private mount namespace (see PrivateNamespace.h).
#include <gtest/gtest.h>

#include "support/PrivateNamespace.h"

int main(int argc, char** argv) {
    EnterPrivateNamespace(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    LeavePrivateNamespace();
    return result;
}
