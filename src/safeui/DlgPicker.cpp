/*
 * Lays out what every picker shares: the list above a right-aligned OK and Cancel, with OK
 * accepting and Cancel rejecting. Each change of selection recomputes the chosen index from the
 * first column. reject overwrites it with SAFEUI_RESULT_CANCELLED, so the caller reads one field
 * however the dialog ended.
 */
#include "safeui/DlgPicker.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/UILanguage.h"
#include "safeui/ListEx.h"

CDlgPicker::CDlgPicker(void* context, QWidget* owner, QPushButton* ok, QPushButton* cancel)
    : CSafeUI(context),
      m_nLanguage(GetThreadUILanguage()),
      m_pList(new CListEx(this)),
      m_pOK(ok),
      m_pCancel(cancel) {
    m_pList->setObjectName("list");
    // The subclass passes the buttons without a parent. Parenting them here makes the dialog
    // delete them.
    m_pOK->setParent(this);
    m_pOK->setObjectName("okButton");
    m_pCancel->setParent(this);
    m_pCancel->setObjectName("cancelButton");
    // With no default button, Return in the list does not press OK.
    for (QPushButton* button : {m_pOK, m_pCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_pOK);
    buttons->addWidget(m_pCancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 6, 6);
    layout->addWidget(m_pList);
    layout->addLayout(buttons);
    connect(m_pOK, &QPushButton::clicked, this, [this] { accept(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_pList, &CListEx::itemSelectionChanged, this, [this] { _OnSelectionChanged(); });
    if (owner && owner->window()->windowHandle()) {
        winId();
        windowHandle()->setTransientParent(owner->window()->windowHandle());
    }
}

void CDlgPicker::reject() {
    m_nSelected = SAFEUI_RESULT_CANCELLED;
    QDialog::reject();
}

void CDlgPicker::SelectFirstRow() {
    if (m_pList->rowCount() > 0) {
        m_pList->selectRow(0);
        m_pList->scrollToTop();
    }
    m_pList->setFocus(Qt::OtherFocusReason);
}

void CDlgPicker::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        // Escape is swallowed too, so only Cancel and the close box reach reject.
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// A row without a number of its own takes the number of the row above.
void CDlgPicker::_OnSelectionChanged() {
    const QList<QTableWidgetItem*> selected = m_pList->selectedItems();
    if (selected.isEmpty()) return;
    int row = selected.first()->row();
    QString number;
    // Walks up from the selected row to the nearest row with text in column 0. For example,
    // selecting row 4 with an empty first cell under row 3 showing "2" yields index 1.
    for (; row >= 0 && number.isEmpty(); --row) {
        const QTableWidgetItem* first = m_pList->item(row, 0);
        number = first ? first->text() : QString();
    }
    const int n = number.toInt();
    // Text that is not a positive number gives -1, as if nothing were chosen.
    m_nSelected = n > 0 ? n - 1 : -1;
}
