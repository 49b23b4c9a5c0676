/*
 * Draws a CProEx bar 200 by 20 pixels over the range 0 to 100 and compares grabbed pixels, so
 * every check needs the bar shown and exposed first.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "safeui/ProEx.h"

namespace {

class ProExTest : public testing::Test {
protected:
    void SetUp() override {
        m_bar.resize(200, 20);
        m_bar.SetColors(QColor(0, 0, 0), QColor(200, 100, 0), QColor(242, 242, 242), Qt::white);
        m_bar.SetRange(0, 100, 1);
        m_bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_bar));
    }

    QImage Picture() { return m_bar.grab().toImage(); }

    CProEx m_bar;
};

TEST_F(ProExTest, APositionOutsideTheRangeLeavesTheBar) {
    m_bar.SetPos(50);
    const QImage before = Picture();
    m_bar.SetPos(101);
    m_bar.SetPos(-1);
    EXPECT_EQ(m_bar.Pos(), 50);
    EXPECT_EQ(Picture(), before);
}

TEST_F(ProExTest, FillsUpToThePositionWithTheGradient) {
    m_bar.SetPos(50);
    const QImage half = Picture();
    EXPECT_EQ(half.pixelColor(0, 10), QColor(0, 0, 0));
    // Position 50 fills 100 of the 200 pixels, so x 150 still shows the background colour.
    EXPECT_EQ(half.pixelColor(150, 10), QColor(242, 242, 242));
    // Half way along, the colour is half way to the end colour.
    EXPECT_EQ(half.pixelColor(98, 10), QColor(98, 49, 0));

    m_bar.MarkComplete();
    const QImage full = Picture();
    // Completing fills the whole width; the gradient spans all 200 pixels, so x 198 gets red 198
    // and green 99.
    EXPECT_EQ(full.pixelColor(198, 2), QColor(198, 99, 0));
}

}  // namespace
