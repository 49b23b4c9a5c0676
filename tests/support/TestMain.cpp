// main() of the test binaries that need nothing around their tests but their own scope.
#include <gmock/gmock.h>

#include "support/TestScope.h"

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    EnterTestScope();
    return RUN_ALL_TESTS();
}
