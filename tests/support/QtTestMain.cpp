// The main() of the tests that show widgets: one QApplication for all the tests of the
// program, on the offscreen platform unless the environment names another. Built with
// QXK_TEST_PRIVATE_NAMESPACE, it runs the tests in a private namespace (PrivateNamespace.h).
#include <gmock/gmock.h>

#include <QApplication>

#include "support/TestScope.h"

#ifdef QXK_TEST_PRIVATE_NAMESPACE
#include "support/PrivateNamespace.h"
#endif

int main(int argc, char** argv) {
#ifdef QXK_TEST_PRIVATE_NAMESPACE
    EnterPrivateNamespace(argc, argv);
#endif
    EnterTestScope();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
