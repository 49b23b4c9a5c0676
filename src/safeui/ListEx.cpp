/*
 * A table widget whose rows are painted through a delegate taking its background from RowColor. In
 * mode 1 it draws separator lines over the table after the base paint. SetMode and SetColors store
 * their values and repaint; SetColors also gives colour A to the viewport's base.
 */
#include "safeui/ListEx.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Paints each row in the list's colour for it, its text black.
class CRowColorDelegate : public QStyledItemDelegate {
public:
    explicit CRowColorDelegate(CListEx* list) : QStyledItemDelegate(list), m_pList(list) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->backgroundBrush = m_pList->RowColor(index.row());
        option->palette.setColor(QPalette::Text, Qt::black);
    }

private:
    CListEx* m_pList;
};

}  // namespace

CListEx::CListEx(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new CRowColorDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    SetMode(0);
}

void CListEx::SetMode(int mode) {
    // Any mode other than 1 becomes 0.
    m_nMode = mode == 1 ? 1 : 0;
    setShowGrid(m_nMode == 0);
    viewport()->update();
}

void CListEx::SetColors(const QColor& a, const QColor& b, const QColor& c) {
    m_a = a;
    m_b = b;
    m_c = c;
    QPalette colors = viewport()->palette();
    // The viewport's empty area below the rows takes colour A as well.
    colors.setColor(QPalette::Base, m_a);
    viewport()->setPalette(colors);
    viewport()->update();
}

// In mode 0, row 3 gets colour B and row 2 colour A; in mode 1 every row gets A.
QColor CListEx::RowColor(int row) const { return m_nMode == 0 && row % 2 == 1 ? m_b : m_a; }

void CListEx::paintEvent(QPaintEvent* event) {
    QTableWidget::paintEvent(event);
    if (m_nMode != 1 || columnCount() == 0) return;
    QPainter painter(viewport());
    painter.setPen(m_c);
    for (int row = 0; row < rowCount(); ++row) {
        const QTableWidgetItem* first = item(row, 0);
        const QTableWidgetItem* next = row + 1 < rowCount() ? item(row + 1, 0) : nullptr;
        // A line is drawn only where the first-column text changes. Rows "x", "x", "y" get lines
        // under the second and third, and the last row always gets one.
        if (next && first && next->text() == first->text()) continue;
        const int bottom = rowViewportPosition(row) + rowHeight(row) - 1;
        painter.drawLine(0, bottom, viewport()->width(), bottom);
    }
}
