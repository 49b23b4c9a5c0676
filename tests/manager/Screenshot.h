// Screenshots of the tests' windows, for a person to look at: <build>/screenshots/manager/.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QWidget>
#include <string>

// Saves the widget as <suite>.<test>[_<part>].png after the running test; a parameterised
// test's parameter name ends the test's name.
inline void SaveScreenshot(QWidget* widget, const std::string& part = {}) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string suite = test->test_suite_name();
    suite.erase(0, suite.find('/') + 1);
    std::string name = suite + "." + test->name() + (part.empty() ? "" : "_" + part);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    ASSERT_TRUE(QDir().mkpath(QXK_SCREENSHOT_DIR));
    const QString file =
        QString::fromStdString(std::string(QXK_SCREENSHOT_DIR) + "/" + name + ".png");
    EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
}
