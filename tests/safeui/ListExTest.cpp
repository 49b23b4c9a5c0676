/*
 * Tests how CListEx paints its rows by grabbing the widget and reading single pixels. In mode 0
 * the rows alternate between the first two colours given to SetColors. In mode 1 every row has the
 * first colour, and a line in the third colour runs under the last row of each run of equal
 * first-column entries.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "safeui/ListEx.h"

namespace {

const QColor kA(242, 242, 242);
const QColor kB(140, 140, 140);
const QColor kLine(255, 0, 0);

// Four rows of two entries: 1, 1, 2, 2 in the first column.
class ListExTest : public testing::Test {
protected:
    void SetUp() override {
        // The list is 300 by 200 pixels, large enough for all four rows to be painted.
        m_list.resize(300, 200);
        m_list.setColumnCount(2);
        m_list.setRowCount(4);
        for (int row = 0; row < 4; ++row)
            m_list.setItem(row, 0, new QTableWidgetItem(QString::number(row / 2 + 1)));
        m_list.SetColors(kA, kB, kLine);
        m_list.show();
        // Waits until the window is exposed so the grab holds painted rows and not an empty
        // widget.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_list));
    }

    // The colour in the second column, half way down the row.
    QColor RowBackground(const QImage& picture, int row) {
        // Viewport positions are mapped to the list widget because the grabbed image includes the
        // headers; 20 pixels into column 1 keeps the sample clear of the grid lines.
        const QPoint at = m_list.viewport()->mapTo(
            &m_list, QPoint(m_list.columnViewportPosition(1) + 20,
                            m_list.rowViewportPosition(row) + m_list.rowHeight(row) / 2));
        return picture.pixelColor(at);
    }

    QColor LastLineOfRow(const QImage& picture, int row) {
        const QPoint at = m_list.viewport()->mapTo(
            &m_list, QPoint(m_list.columnViewportPosition(1) + 20,
                            m_list.rowViewportPosition(row) + m_list.rowHeight(row) - 1));
        return picture.pixelColor(at);
    }

    CListEx m_list;
};

TEST_F(ListExTest, ModeZeroAlternatesTheRowColours) {
    m_list.SetMode(0);
    const QImage picture = m_list.grab().toImage();
    EXPECT_EQ(RowBackground(picture, 0), kA);
    EXPECT_EQ(RowBackground(picture, 1), kB);
    EXPECT_EQ(RowBackground(picture, 2), kA);
    EXPECT_EQ(RowBackground(picture, 3), kB);
    // Row 1 ends an entry, but mode 0 draws no line there.
    EXPECT_NE(LastLineOfRow(picture, 1), kLine);
}

TEST_F(ListExTest, ModeOneHasOneRowColourAndALineUnderEachEntry) {
    m_list.SetMode(1);
    const QImage picture = m_list.grab().toImage();
    for (int row = 0; row < 4; ++row) EXPECT_EQ(RowBackground(picture, row), kA) << row;
    // Rows 0 and 2 are followed by a row with the same entry, so only rows 1 and 3 end with the
    // line.
    EXPECT_NE(LastLineOfRow(picture, 0), kLine);
    EXPECT_EQ(LastLineOfRow(picture, 1), kLine);
    EXPECT_NE(LastLineOfRow(picture, 2), kLine);
    EXPECT_EQ(LastLineOfRow(picture, 3), kLine);
}

}  // namespace
