/*
 * Drives CTrayIcon against a recording backend that logs every call it receives into a TrayRecord,
 * so each test reads what reached the tray instead of a real one. The tests cover how a balloon's
 * seconds become a timeout, how the tip, text and title are cut, that showing or hiding twice
 * sends nothing, that calls from another thread wait for the icon's thread's events, and that a
 * double-click is reported through Notify.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <thread>

#include "monitor/RecordingTrayBackend.h"
#include "monitor/TrayIcon.h"

namespace {

using testing::ElementsAre;

class TrayIconTest : public testing::Test {
protected:
    // Declared before m_icon so the record exists when the backend is handed its address; 1124 is
    // the id Notify reports, and the 200-character tip is expected cut to kMaxTipLength.
    TrayRecord m_record;
    CTrayIcon m_icon{std::make_unique<RecordingTrayBackend>(&m_record), 1124,
                     QString(200, QChar('t'))};
};

TEST_F(TrayIconTest, BalloonTimeOutsFollowTheTable) {
    const struct {
        std::uint32_t seconds;
        int milliseconds;
    } cases[] = {{0, 0},      {1, 5000},   {3, 5000},   {5, 5000},          {6, 6000},
                 {29, 29000}, {30, 30000}, {45, 30000}, {0xFFFFFFFF, 30000}};
    for (const auto& c : cases) {
        m_record.balloons.clear();
        // ShowBalloon answers 1 when a balloon went out and 0 when none did.
        EXPECT_EQ(m_icon.ShowBalloon("text", "", 0, c.seconds), c.milliseconds ? 1 : 0);
        if (c.milliseconds == 0) {
            EXPECT_TRUE(m_record.balloons.empty()) << c.seconds;
        } else {
            ASSERT_EQ(m_record.balloons.size(), 1u) << c.seconds;
            EXPECT_EQ(m_record.balloons[0].timeoutMs, c.milliseconds) << c.seconds;
        }
    }
}

TEST_F(TrayIconTest, TextsAreCutToTheirLimits) {
    m_icon.ShowIcon(true);
    m_icon.ShowBalloon(QString(300, QChar('x')), QString(100, QChar('y')), 1, 5);

    EXPECT_EQ(m_record.tip.size(), CTrayIcon::kMaxTipLength);
    ASSERT_EQ(m_record.balloons.size(), 1u);
    EXPECT_EQ(m_record.balloons[0].text.size(), CTrayIcon::kMaxTextLength);
    EXPECT_EQ(m_record.balloons[0].title.size(), CTrayIcon::kMaxTitleLength);
    EXPECT_EQ(m_record.balloons[0].infoFlags, 1u);
}

TEST_F(TrayIconTest, ShowingAShownIconOrHidingAHiddenOneSendsNothing) {
    m_icon.ShowIcon(false);
    // Only the first show sends "add" and only the first hide after it sends "delete"; the hide
    // before any show sends nothing.
    m_icon.ShowIcon(true);
    m_icon.ShowIcon(true);
    m_icon.ShowIcon(false);
    m_icon.ShowIcon(false);

    EXPECT_THAT(m_record.calls, ElementsAre("add", "delete"));
}

TEST_F(TrayIconTest, CallsFromAnotherThreadArriveOnTheIconsThread) {
    std::thread monitor([this] {
        m_icon.ShowIcon(true);
        m_icon.ShowBalloon("arrived", "", 0, 5);
    });
    monitor.join();
    // A call from another thread is only queued, so the backend has seen nothing until this thread
    // processes its events, and then sees the calls in their order.
    EXPECT_TRUE(m_record.calls.empty());

    QCoreApplication::processEvents();

    EXPECT_THAT(m_record.calls, ElementsAre("add", "message"));
}

TEST_F(TrayIconTest, DoubleClickIsReportedWithTheControlId) {
    QSignalSpy notified(&m_icon, &CTrayIcon::Notify);
    // The icon must have handed the backend a double-click callback when it was built.
    ASSERT_TRUE(m_record.doubleClick);

    m_record.doubleClick();

    ASSERT_EQ(notified.count(), 1);
    EXPECT_EQ(notified[0][0].toInt(), 1124);
    EXPECT_EQ(notified[0][1].toInt(), NM_DBLCLK);
}

}  // namespace
