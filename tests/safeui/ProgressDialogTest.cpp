/*
 * Exercises the RSA key generation progress dialog from the library. RunWithProgress runs a
 * function of four pointer arguments, shows a modal dialog with a moving bar while it runs, and
 * returns the function's result. A latch holds the function until a ModalDialogAction has worked
 * the shown dialog from within its modal loop. The function therefore returns only while the
 * dialog is up. A fresh modal ui is made in SetUp and released in TearDown.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>

#include "SafeUIModule.h"
#include "platform/StatusCode.h"
#include "support/ScopedVariable.h"
#include "support/Screenshot.h"

namespace {

// Its result tells that the first and the last argument came through unchanged.
std::uint32_t ReturnsAtOnce(void* number, void*, void*, void* increment) {
    // 0x1230 from the number plus 4 from the increment gives 0x1234; a lost or swapped argument
    // would give some other value.
    return *static_cast<std::uint32_t*>(number) +
           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(increment));
}

// Waits until the test counts the latch down.
std::uint32_t WaitsOnTheLatch(void* latch, void*, void*, void*) {
    static_cast<std::latch*>(latch)->wait();
    return 0x600D;
}

class ProgressDialog : public testing::Test {
protected:
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
        // Modal (0), with neither device nor parent; the dialog is made here but not shown until
        // RunWithProgress.
        m_pUI = m_createSafeUI(0, SAFEUI_GENERATE_RSA, nullptr, nullptr);
        ASSERT_NE(m_pUI, nullptr);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "made, not shown";
    }
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    ISafeUI* m_pUI = nullptr;
};

TEST_F(ProgressDialog, AFunctionThatReturnsAtOnceGivesItsResult) {
    std::uint32_t number = 0x1230;
    EXPECT_EQ(m_pUI->RunWithProgress(ReturnsAtOnce, &number, nullptr, nullptr,
                                     reinterpret_cast<void*>(4)),
              0x1234u);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ProgressDialog, CannotBeClosedWhileTheFunctionRuns) {
    std::latch latch(1);
    ModalDialogAction running([&latch](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Generating RSA KeyPair...");
        auto* bar = dialog->findChild<QWidget*>("progressBar");
        ASSERT_NE(bar, nullptr);
        // Waits until the bar, which moves while the function is blocked, has reached 20.
        EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->property("pos").toInt() >= 20; }));
        // Escape, Return and a close request must all leave the dialog open while the function
        // still runs.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::keyClick(dialog, Qt::Key_Return);
        dialog->close();
        EXPECT_TRUE(dialog->isVisible());
        // The background picture: a light sky at the top of the dialog.
        const QColor corner = dialog->grab().toImage().pixelColor(2, 2);
        // The summed difference over the three channels from (225, 242, 252) may be at most 24.
        EXPECT_LE(std::abs(corner.red() - 225) + std::abs(corner.green() - 242) +
                      std::abs(corner.blue() - 252),
                  24)
            << corner.name().toStdString();
        SaveScreenshot(dialog);
        // Releases the function, so RunWithProgress can close the dialog and return 0x600D.
        latch.count_down();
    });
    EXPECT_EQ(m_pUI->RunWithProgress(WaitsOnTheLatch, &latch, nullptr, nullptr, nullptr), 0x600Du);
    EXPECT_TRUE(running.Ran());
}

TEST_F(ProgressDialog, ShowsItsPictureInEachLanguage) {
    for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8"}) {
        SCOPED_TRACE(locale);
        // LC_ALL is set before each CreateSafeUI, so every dialog is made under its own locale;
        // the screenshot is named by the locale's first five characters, e.g. zh_CN.
        ScopedVariable language("LC_ALL", locale);
        ISafeUI* ui = m_createSafeUI(0, SAFEUI_GENERATE_RSA, nullptr, nullptr);
        ASSERT_NE(ui, nullptr);
        std::latch latch(1);
        ModalDialogAction running([&latch, locale](QDialog* dialog) {
            SaveScreenshot(dialog, std::string(locale, 5).c_str());
            latch.count_down();
        });
        EXPECT_EQ(ui->RunWithProgress(WaitsOnTheLatch, &latch, nullptr, nullptr, nullptr),
                  0x600Du);
        EXPECT_TRUE(running.Ran());
        ui->Release();
    }
}

TEST_F(ProgressDialog, ANullFunctionShowsNothing) {
    EXPECT_EQ(m_pUI->RunWithProgress(nullptr, nullptr, nullptr, nullptr, nullptr),
              QXR_INVALID_PARAM);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ProgressDialog, IsNotMadeToBeLeftOpen) {
    // Asked for as modeless (1), the progress dialog is not made at all.
    EXPECT_EQ(m_createSafeUI(1, SAFEUI_GENERATE_RSA, nullptr, nullptr), nullptr);
}

}  // namespace
