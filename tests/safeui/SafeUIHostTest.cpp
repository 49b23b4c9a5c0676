/*
 * Checks how CreateSafeUI decides whether to give a dialog and which window owns it, judged by
 * export, type, calling thread and the host's own windows. A NiceMock device that reports five
 * tries stands in for a key. Dialogs are opened modeless, so the test can inspect them while they
 * are shown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWindow>
#include <set>
#include <string>
#include <thread>

#include "MockPinDevice.h"
#include "SafeUIModule.h"
#include "pkcs11/ElfExports.h"
#include "support/Screenshot.h"

namespace {

using testing::NiceMock;

class SafeUIHost : public testing::Test {
protected:
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
        m_device.HasTries(5);
    }

    // The library's dialog left open without a parent: the window that owns it.
    QWindow* OwnerOfNextDialog() {
        ISafeUI* ui = m_createSafeUI(1, SAFEUI_VERIFY_USER_PIN, &m_device, nullptr);
        EXPECT_NE(ui, nullptr);
        QDialog* dialog = ShownSafeUIDialog();
        // Null when no dialog showed; otherwise the window its native handle is transient for.
        QWindow* owner = dialog ? dialog->windowHandle()->transientParent() : nullptr;
        // Released before returning, so each call opens at most one dialog of its own.
        if (ui) ui->Release();
        return owner;
    }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    NiceMock<MockPinDevice> m_device;
};

TEST_F(SafeUIHost, TheLibraryExportsOnlyCreateSafeUI) {
    EXPECT_EQ(DefinedDynamicSymbols(QXK_SAFEUI_MODULE), std::set<std::string>{"CreateSafeUI"});
}

TEST_F(SafeUIHost, TypesWithoutADialogGiveNullAndShowNothing) {
    for (std::uint32_t type : {10u, 0xFFFFFFFFu}) {
        for (std::int32_t modeless : {0, 1}) {
            EXPECT_EQ(m_createSafeUI(modeless, type, &m_device, nullptr), nullptr) << type;
            EXPECT_EQ(ShownSafeUIDialog(), nullptr) << type;
        }
    }
}

TEST_F(SafeUIHost, AThreadOtherThanTheApplicationsGetsNull) {
    // A non-null marker, so a null afterwards proves the call ran and returned null; join makes
    // sure the thread has finished before the check.
    ISafeUI* ui = reinterpret_cast<ISafeUI*>(1);
    std::thread([&] { ui = m_createSafeUI(1, SAFEUI_VERIFY_USER_PIN, &m_device, nullptr); }).join();
    EXPECT_EQ(ui, nullptr);
}

// A host's main window: its class name holds "Dialog", as a dialog-based program's has.
class HostMainDialog : public QDialog {
public:
    // The label gives it a control, and it is shown at once, as an open host window would be.
    HostMainDialog() {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("host", this));
        show();
    }
};

TEST_F(SafeUIHost, ADialogWithoutParentIsOwnedByTheHostsDialogUntilItGoes) {
    QWidget plainWindow;
    plainWindow.show();
    QDialog emptyDialog;
    emptyDialog.show();
    // A bare widget and a dialog without controls are both passed over as owners.
    EXPECT_EQ(OwnerOfNextDialog(), nullptr) << "neither is a dialog with controls";

    auto first = std::make_unique<HostMainDialog>();
    EXPECT_EQ(OwnerOfNextDialog(), first->windowHandle());
    auto second = std::make_unique<HostMainDialog>();
    // The first host dialog found stays the owner while it lives, even with a newer one open.
    EXPECT_EQ(OwnerOfNextDialog(), first->windowHandle()) << "kept while it lives";
    first.reset();
    // Once it is destroyed, the owner is searched for again and the remaining host dialog is
    // found.
    EXPECT_EQ(OwnerOfNextDialog(), second->windowHandle()) << "searched again";
}

TEST_F(SafeUIHost, AParentGivenOwnsTheDialogButDoesNotEndIt) {
    auto parent = std::make_unique<QWidget>();
    parent->show();
    ISafeUI* ui = m_createSafeUI(1, SAFEUI_VERIFY_USER_PIN, &m_device, parent.get());
    ASSERT_NE(ui, nullptr);
    QDialog* dialog = ShownSafeUIDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), parent->windowHandle());
    // After the parent is destroyed the ui object still answers, with SAFEUI_RESULT_FAILED, and
    // can still be released.
    parent.reset();
    EXPECT_EQ(ui->GetResult(), SAFEUI_RESULT_FAILED);
    ui->Release();
}

}  // namespace
