// main() of the test binaries that need nothing around their tests but their own scope.
#include <gmock/gmock.h>

#include "support/TestScope.h"

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    EnterTestScope();
    const int result = RUN_ALL_TESTS();
    LeaveTestScope();
    return result;
}
