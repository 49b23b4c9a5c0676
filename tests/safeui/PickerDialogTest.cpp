/*
 * Runs the device picker and the certificate picker modally through the library's create function.
 * An action drives each dialog while it is open, and the chosen index is then read from the
 * returned ISafeUI. The helpers build certificate descriptors in the layout the lists use:
 * subjects and issuers as UTF-16 little-endian text, and validity dates as little-endian FILETIME
 * values. The tests check the rows and texts, that Enter and Escape leave the choice to the
 * buttons, that a double click chooses an entry, and the values for an empty list, a default
 * choice and a cancel.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableWidget>
#include <cstring>
#include <memory>

#include "SafeUIModule.h"
#include "safeui/SafeUILists.h"
#include "support/Screenshot.h"

namespace {

// FILETIME of midnight UTC of a day.
std::uint64_t FileTime(int year, int month, int day) {
    // FILETIME counts 100-nanosecond intervals from 1601-01-01, and a day holds 86,400 s ×
    // 10,000,000 = 864,000,000,000 of them, so 1601-01-02 gives 864,000,000,000.
    const qint64 days = QDate(1601, 1, 1).daysTo(QDate(year, month, day));
    return static_cast<std::uint64_t>(days) * 864'000'000'000ULL;
}

void WriteFileTime(std::uint8_t (&bytes)[8], std::uint64_t value) {
    // Stores the value little-endian, lowest byte first.
    for (int at = 0; at < 8; ++at) bytes[at] = static_cast<std::uint8_t>(value >> (8 * at));
}

void WriteUtf16(std::uint8_t (&bytes)[64], const char16_t* text) {
    // Copies at most 32 UTF-16 code units, low byte first, and stops at the terminating zero; any
    // bytes after the text are left as they were.
    for (std::size_t at = 0; text[at] && at < 32; ++at) {
        bytes[2 * at] = static_cast<std::uint8_t>(text[at]);
        bytes[2 * at + 1] = static_cast<std::uint8_t>(text[at] >> 8);
    }
}

// Fills one certificate descriptor; every issuer is "Test CA".
void Describe(SafeUICertDescriptor& certificate, const char16_t* subject, std::uint32_t usage,
              std::uint64_t notBefore, std::uint64_t notAfter) {
    WriteUtf16(certificate.subject, subject);
    WriteUtf16(certificate.issuer, u"Test CA");
    certificate.usage = usage;
    WriteFileTime(certificate.notBefore, notBefore);
    WriteFileTime(certificate.notAfter, notAfter);
}

class PickerDialog : public testing::Test {
protected:
    void SetUp() override {
        m_createSafeUI = LoadCreateSafeUI();
        ASSERT_NE(m_createSafeUI, nullptr) << dlerror();
    }
    void TearDown() override {
        if (m_pUI) m_pUI->Release();
    }

    // Runs the picker modally; the action works it.
    void Run(std::uint32_t type, void* list, std::function<void(QDialog*)> action) {
        // The action is armed before the create call, because that call does not return until the
        // modal picker has closed; Ran confirms the action actually drove it.
        ModalDialogAction running(std::move(action));
        m_pUI = m_createSafeUI(0, type, list, nullptr);
        EXPECT_TRUE(running.Ran());
        ASSERT_NE(m_pUI, nullptr);
    }

    static QTableWidget* List(QDialog* dialog) { return dialog->findChild<QTableWidget*>("list"); }

    CreateSafeUIFunction m_createSafeUI = nullptr;
    ISafeUI* m_pUI = nullptr;
};

TEST_F(PickerDialog, AnEmptyDeviceListGivesMinusOne) {
    // A zero count gives an empty list, and OK then reports -1.
    SafeUIDeviceList devices{};
    Run(SAFEUI_PICK_DEVICE, &devices, [](QDialog* dialog) {
        EXPECT_EQ(List(dialog)->rowCount(), 0);
        QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    EXPECT_EQ(m_pUI->GetSelectedDevice(), -1);
}

TEST_F(PickerDialog, EnterAndEscapeLeaveTheChoiceToTheButtons) {
    auto devices = std::make_unique<SafeUIDeviceList>();
    devices->count = 2;
    // The name holds a non-ASCII character in UTF-8, which the list must show decoded as UTF-8.
    std::strcpy(devices->names[0], "Key \xC3\xA9one");
    std::strcpy(devices->names[1], "Key two");
    Run(SAFEUI_PICK_DEVICE, devices.get(), [](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Token list");
        EXPECT_EQ(List(dialog)->item(0, 1)->text(), QString::fromUtf8("Key \xC3\xA9one"));
        EXPECT_EQ(List(dialog)->horizontalHeaderItem(1)->text(), "Device Label");
        // Return and Escape on the list must leave the dialog open; only the buttons end it.
        QTest::keyClick(List(dialog), Qt::Key_Return);
        QTest::keyClick(List(dialog), Qt::Key_Escape);
        EXPECT_TRUE(dialog->isVisible());
        SaveScreenshot(dialog);
        QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(m_pUI->GetSelectedDevice(), SAFEUI_RESULT_CANCELLED);
}

TEST_F(PickerDialog, ADoubleClickOnADeviceChoosesIt) {
    auto devices = std::make_unique<SafeUIDeviceList>();
    devices->count = 3;
    for (int at = 0; at < 3; ++at) std::snprintf(devices->names[at], 64, "Key %d", at + 1);
    Run(SAFEUI_PICK_DEVICE, devices.get(), [](QDialog* dialog) {
        QTableWidget* list = List(dialog);
        // A click selects the third device and a double click on the same cell chooses it, so the
        // zero-based index 2 comes back.
        const QRect cell = list->visualRect(list->model()->index(2, 1));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    });
    EXPECT_EQ(m_pUI->GetSelectedDevice(), 2);
}

// Two entries: the first with both certificates, the second with one.
class CertificatePicker : public PickerDialog {
protected:
    // Only certificates whose present flag is set get a row: both of the first entry's
    // certificates and certificates[1] of the second, three rows in all.
    void SetUp() override {
        PickerDialog::SetUp();
        m_list = std::make_unique<SafeUICertList>();
        m_list->count = 2;
        SafeUICertEntry& first = m_list->entries[0];
        std::strcpy(first.container, "container-1");
        first.present[0] = first.present[1] = 1;
        Describe(first.certificates[0], u"Alice", SAFEUI_CERT_EXCHANGE, FileTime(2020, 1, 15),
                 FileTime(2025, 3, 20));
        Describe(first.certificates[1], u"Alice", SAFEUI_CERT_SIGNATURE, FileTime(2020, 1, 15),
                 FileTime(2025, 3, 20));
        SafeUICertEntry& second = m_list->entries[1];
        std::strcpy(second.container, "container-2");
        second.present[1] = 1;
        // Reversed dates are never valid.
        Describe(second.certificates[1], u"Bob", SAFEUI_CERT_BOTH, FileTime(2025, 3, 20),
                 FileTime(2020, 1, 15));
    }

    std::unique_ptr<SafeUICertList> m_list;
};

TEST_F(CertificatePicker, ShowsARowForEachCertificateNumberedByItsEntry) {
    Run(SAFEUI_PICK_CERTIFICATE, m_list.get(), [](QDialog* dialog) {
        QTableWidget* list = List(dialog);
        EXPECT_EQ(dialog->windowTitle(), "Certificate list");
        ASSERT_EQ(list->rowCount(), 3);
        EXPECT_EQ(list->item(0, 0)->text(), "1");
        EXPECT_EQ(list->item(1, 0)->text(), "1");
        EXPECT_EQ(list->item(2, 0)->text(), "2");
        EXPECT_EQ(list->item(0, 1)->text(), "container-1");
        EXPECT_EQ(list->item(0, 2)->text(), "Alice");
        EXPECT_EQ(list->item(0, 3)->text(), "Test CA");
        EXPECT_EQ(list->item(0, 4)->text(), "Exchange certificate");
        EXPECT_EQ(list->item(1, 4)->text(), "Signature certificate");
        EXPECT_EQ(list->item(2, 4)->text(), "Signature and exchange certificate");
        EXPECT_EQ(list->item(0, 5)->text(), "2020/01/15-2025/03/20");
        EXPECT_EQ(list->item(2, 5)->text(), "2025/03/20-2020/01/15");
        EXPECT_EQ(list->item(2, 6)->text(), "Invalid");
        SaveScreenshot(dialog);
        // Row 1 is the first entry's second certificate, and the result is 0 because the picker
        // returns the entry index, not the row.
        list->selectRow(1);
        QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    EXPECT_EQ(m_pUI->GetSelectedCertificate(), 0);
}

TEST_F(CertificatePicker, OkWithoutAClickChoosesTheFirstEntryAndCancelGivesMinusTwo) {
    Run(SAFEUI_PICK_CERTIFICATE, m_list.get(), [](QDialog* dialog) {
        // Escape is ignored here too, and OK with no row clicked chooses the first entry.
        QTest::keyClick(List(dialog), Qt::Key_Escape);
        EXPECT_TRUE(dialog->isVisible());
        QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    EXPECT_EQ(m_pUI->GetSelectedCertificate(), 0);
    // Released here because the second Run replaces m_pUI, and TearDown releases only the last
    // one.
    m_pUI->Release();

    Run(SAFEUI_PICK_CERTIFICATE, m_list.get(), [](QDialog* dialog) {
        // A selection made before Cancel is dropped, and the result is SAFEUI_RESULT_CANCELLED.
        List(dialog)->selectRow(2);
        QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(m_pUI->GetSelectedCertificate(), SAFEUI_RESULT_CANCELLED);
}

}  // namespace
