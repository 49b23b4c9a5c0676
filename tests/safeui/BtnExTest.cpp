/*
 * Drives a shown 100 by 30 CBtnEx through colour setting, hover, disabling, clicks and fonts.
 * Paint is judged by grabbing the widget and reading one background pixel. SetUp leaves the button
 * exposed, unfocused and not hovered, so each test starts from the normal background, and Leave
 * can be called again mid-test to end a hover.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <array>

#include "safeui/BtnEx.h"

namespace {

class BtnExTest : public testing::Test {
protected:
    void SetUp() override {
        m_button.setText("OK");
        // A focused button has the active background too.
        m_button.setFocusPolicy(Qt::NoFocus);
        m_button.resize(100, 30);
        m_button.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_button));
        // The window may open under the pointer.
        Leave();
    }

    // A synthetic Leave event is what clears the hover state here; the pointer itself is not
    // moved.
    void Leave() {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&m_button, &leave);
    }

    // A corner pixel inside the frame: the background.
    QColor Background() { return m_button.grab().toImage().pixelColor(4, 4); }

    CBtnEx m_button;
};

TEST_F(BtnExTest, AColorIndexAboveFiveIsRefusedAndChangesNothing) {
    // Snapshot of every colour slot, so the refused call is shown to have changed none of them,
    // not just a neighbour of index 6.
    std::array<QColor, CBtnEx::kColorCount> before;
    for (int index = 0; index < CBtnEx::kColorCount; ++index) before[index] = m_button.Color(index);
    EXPECT_EQ(m_button.SetColor(6, Qt::red), CBtnEx::kBadColorIndex);
    for (int index = 0; index < CBtnEx::kColorCount; ++index)
        EXPECT_EQ(m_button.Color(index), before[index]) << index;

    // A valid index returns 0 and reaches the paint, which shows that the refusal above is not
    // just a setter that does nothing.
    EXPECT_EQ(m_button.SetColor(CBtnEx::BTNEX_BACK_NORMAL, QColor(10, 20, 30)), 0);
    EXPECT_EQ(Background(), QColor(10, 20, 30));
}

TEST_F(BtnExTest, IsPaintedInTheActiveColourWhileHovered) {
    m_button.SetColor(CBtnEx::BTNEX_BACK_NORMAL, QColor(10, 20, 30));
    m_button.SetColor(CBtnEx::BTNEX_BACK_ACTIVE, QColor(200, 100, 0));
    QTest::mouseMove(&m_button, QPoint(50, 15));
    // qWaitFor keeps processing events until IsHovered turns true, so the grab is taken only after
    // the hover has registered.
    ASSERT_TRUE(QTest::qWaitFor([this] { return m_button.IsHovered(); }));
    EXPECT_EQ(Background(), QColor(200, 100, 0));

    Leave();
    EXPECT_FALSE(m_button.IsHovered());
    EXPECT_EQ(Background(), QColor(10, 20, 30));
}

// A disabled button looks disabled: grey, not in the colours that invite a click.
TEST_F(BtnExTest, ADisabledButtonIsPaintedInTheDisabledColours) {
    const QImage enabled = m_button.grab().toImage();
    m_button.setEnabled(false);
    const QImage disabled = m_button.grab().toImage();
    EXPECT_NE(disabled.pixelColor(4, 4), enabled.pixelColor(4, 4));
    EXPECT_EQ(disabled.pixelColor(4, 4),
              m_button.palette().color(QPalette::Disabled, QPalette::Button));
    const QColor grey = disabled.pixelColor(4, 4);
    // The spread between the largest and smallest channel must be at most 16: (120, 120, 128) has
    // a spread of 8 and passes, while (100, 100, 140) at 40 would not.
    EXPECT_LE(std::max({grey.red(), grey.green(), grey.blue()}) -
                  std::min({grey.red(), grey.green(), grey.blue()}),
              16)
        << "a grey";
    // Hovering changes nothing on it.
    QTest::mouseMove(&m_button, QPoint(50, 15));
    // Lets any repaint caused by the move run before the grab, so an unchanged pixel means the
    // hover really had no effect.
    QCoreApplication::processEvents();
    EXPECT_EQ(Background(), grey);
}

TEST_F(BtnExTest, ADoubleClickActsAsTwoClicks) {
    QSignalSpy clicks(&m_button, &QPushButton::clicked);
    // What a double click delivers: a click, then a press with a double click and a release.
    QTest::mouseClick(&m_button, Qt::LeftButton);
    QTest::mouseDClick(&m_button, Qt::LeftButton);
    QTest::mouseRelease(&m_button, Qt::LeftButton);
    // One signal comes from the click and one from the double-click press with its release, which
    // makes two in all.
    EXPECT_EQ(clicks.count(), 2);
}

TEST_F(BtnExTest, AFontNeedsASizeAndAFace) {
    const QFont before = m_button.font();
    m_button.SetFont(0, "Serif");
    m_button.SetFont(120, "");
    EXPECT_EQ(m_button.font(), before);
    m_button.SetFont(120, "Serif", QFont::Bold);
    // The size is given in tenths of a point: 120 becomes 12.0 points.
    EXPECT_DOUBLE_EQ(m_button.font().pointSizeF(), 12.0);
    EXPECT_EQ(m_button.font().weight(), QFont::Bold);
}

}  // namespace
