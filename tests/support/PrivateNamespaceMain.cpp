// main() of the test binaries that need a private mount namespace (see PrivateNamespace.h).
#include <gtest/gtest.h>

#include "support/PrivateNamespace.h"
#include "support/TestScope.h"

int main(int argc, char** argv) {
    EnterPrivateNamespace(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    EnterTestScope();
    return RUN_ALL_TESTS();
}
