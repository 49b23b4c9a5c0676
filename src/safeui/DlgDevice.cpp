/*
 * Fills the device picker with a two-column list, a number and a name for each device, and selects
 * row 0 at the end. The chosen index is kept by the picker base, set either by its selection
 * handling or by a double-clicked row, which also accepts the dialog.
 */
#include "safeui/DlgDevice.h"

#include <QHeaderView>
#include <QPushButton>
#include <cstring>

#include "safeui/ListEx.h"
#include "safeui/Texts.h"

namespace {

constexpr int kIndexColumnWidth = 50;
constexpr int kListWidth = 380;
const QColor kRowColor(242, 242, 242);

}  // namespace

CDlgDevice::CDlgDevice(const SafeUIDeviceList* devices, QWidget* owner)
    : CDlgPicker(const_cast<SafeUIDeviceList*>(devices), owner, new QPushButton, new QPushButton) {
    setWindowTitle(SafeUIText(Language(), IDS_TOKEN_LIST));
    OK()->setText(SafeUIText(Language(), IDS_OK));
    Cancel()->setText(SafeUIText(Language(), IDS_CANCEL));
    CListEx* list = List();
    list->setFixedWidth(kListWidth);
    list->setColumnCount(2);
    list->setHorizontalHeaderLabels(
        {SafeUIText(Language(), IDS_INDEX), SafeUIText(Language(), IDS_DEVICE_LABEL)});
    list->setColumnWidth(0, kIndexColumnWidth);
    list->horizontalHeader()->setStretchLastSection(true);
    list->SetMode(0);
    list->SetColors(kRowColor, kRowColor, Qt::black);

    // A null list gives an empty table, so OK then leaves the index at -1.
    const int count = devices ? devices->count : 0;
    list->setRowCount(count);
    for (int row = 0; row < count; ++row) {
        const char* name = devices->names[row];
        // Numbers start at 1 because the base turns a selected row's number n back into index n-1:
        // row 2 shows 3 and yields index 2.
        auto* number = new QTableWidgetItem(QString::number(row + 1));
        number->setTextAlignment(Qt::AlignCenter);
        // The name is read only up to the size of one names entry, so a name that fills its entry
        // without a terminating zero still stops there.
        auto* label = new QTableWidgetItem(QString::fromUtf8(
            name, static_cast<qsizetype>(strnlen(name, sizeof(devices->names[0])))));
        label->setTextAlignment(Qt::AlignCenter);
        list->setItem(row, 0, number);
        list->setItem(row, 1, label);
    }
    // Rows outside the table are ignored. The row is stored directly as the index, which agrees
    // with the n-1 taken from the number column.
    connect(list, &CListEx::cellDoubleClicked, this, [this](int row) {
        if (row < 0 || row >= List()->rowCount()) return;
        SetSelectedIndex(row);
        accept();
    });
    SelectFirstRow();
}
