/*
 * Checks that a change-PIN dialog leaves no typed PIN in any hook slot, whether it is closed with
 * Cancel or released while still open. AllSlots joins the text of every slot in slot order, so an
 * empty result means every slot is empty. Each test first types the same PIN into the old and new
 * PIN edits, so two slots hold it before the dialog closes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <string>

#include "MockPinDevice.h"
#include "safeui/DlgChangePIN.h"
#include "safeui/HookBuffer.h"

namespace {

using testing::NiceMock;

// What every slot holds, one after another.
std::string AllSlots() {
    std::string held;
    for (int slot = 0; slot < kHookSlotCount; ++slot) {
        HookPinCopy copy;
        CopyHookBuffer(&copy, slot);
        held += reinterpret_cast<const char*>(copy.Data());
    }
    return held;
}

class DlgPinChangeTest : public testing::Test {
protected:
    void SetUp() override { m_device.HasTries(5); }

    CDlgChangePIN* Show() {
        auto* dialog = new CDlgChangePIN(&m_device, PIN_TYPE_USER);
        dialog->show();
        QApplication::setActiveWindow(dialog);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        return dialog;
    }

    // The old and the new PIN typed; the confirmation not yet.
    static void TypeTwoPins(CDlgChangePIN* dialog) {
        for (const char* name : {"firstPinEdit", "secondPinEdit"}) {
            auto* edit = dialog->findChild<CEditSafe*>(name);
            edit->setFocus(Qt::MouseFocusReason);
            QTest::keyClicks(edit, "typed-pin");
        }
    }

    NiceMock<MockPinDevice> m_device;
};

TEST_F(DlgPinChangeTest, CancelAfterTypingLeavesEmptySlots) {
    CDlgChangePIN* dialog = Show();
    TypeTwoPins(dialog);
    // Each of the two edits records into its own slot, which is why the PIN appears twice.
    EXPECT_EQ(AllSlots(), "typed-pintyped-pin");
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_EQ(dialog->GetResult(), SAFEUI_RESULT_CANCELLED);
    EXPECT_EQ(AllSlots(), "");
    dialog->Release();
}

TEST_F(DlgPinChangeTest, ReleaseOfAnOpenDialogLeavesEmptySlots) {
    CDlgChangePIN* dialog = Show();
    TypeTwoPins(dialog);
    ASSERT_NE(AllSlots(), "");
    dialog->Release();
    EXPECT_EQ(AllSlots(), "");
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

}  // namespace
