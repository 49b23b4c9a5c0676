/*
 * Checks that a verify-PIN dialog empties every hook slot on Cancel and on Release, not only the
 * slot its own edit types into. FillOtherSlots puts an 'x' in slots 1 and 2 before the PIN is
 * typed, so the joined contents read "typed-pinxx". An empty result afterwards therefore proves
 * the other slots were wiped too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <string>

#include "MockPinDevice.h"
#include "safeui/DlgVerifyPIN.h"
#include "safeui/HookBuffer.h"

namespace {

using testing::_;
using testing::NiceMock;

// The verify dialog made in the test, so that the hook buffers it leaves can be read.
class DlgVerifyPINTest : public testing::Test {
protected:
    void SetUp() override { m_device.HasTries(5); }

    CDlgVerifyPIN* Show() {
        auto* dialog = new CDlgVerifyPIN(&m_device, PIN_TYPE_USER);
        dialog->show();
        QApplication::setActiveWindow(dialog);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        return dialog;
    }

    // What every slot holds, one after another.
    static std::string AllSlots() {
        std::string held;
        for (int slot = 0; slot < kHookSlotCount; ++slot) {
            HookPinCopy copy;
            CopyHookBuffer(&copy, slot);
            held += reinterpret_cast<const char*>(copy.Data());
        }
        return held;
    }

    static void FillOtherSlots() {
        for (int slot : {1, 2}) {
            SelectHookBuffer(slot);
            RecordTypedChar('x', false);
        }
        // Slot 0 is selected again before typing, or the edit's characters would be recorded after
        // the 'x' in slot 2.
        SelectHookBuffer(0);
    }

    NiceMock<MockPinDevice> m_device;
};

TEST_F(DlgVerifyPINTest, CancelAfterTypingLeavesEmptySlots) {
    CDlgVerifyPIN* dialog = Show();
    FillOtherSlots();
    QTest::keyClicks(dialog->findChild<CEditSafe*>("pinEdit"), "typed-pin");
    EXPECT_EQ(AllSlots(), "typed-pinxx");
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    EXPECT_EQ(dialog->GetResult(), SAFEUI_RESULT_CANCELLED);
    EXPECT_EQ(AllSlots(), "");
    dialog->Release();
}

TEST_F(DlgVerifyPINTest, ReleaseOfAnOpenDialogLeavesEmptySlots) {
    CDlgVerifyPIN* dialog = Show();
    FillOtherSlots();
    QTest::keyClicks(dialog->findChild<CEditSafe*>("pinEdit"), "typed-pin");
    ASSERT_NE(AllSlots(), "");
    dialog->Release();
    EXPECT_EQ(AllSlots(), "");
    // Release also ends any keyboard grab the edit held.
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

}  // namespace
