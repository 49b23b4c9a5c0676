// Pictures of the widgets under test, for people to look at: screenshots/<test folder>/
// under the build folder, named after the test. The offscreen platform draws no window
// frames, so a window's title is drawn above it.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

inline QPixmap WithTitleBar(const QPixmap& window, const QString& title) {
    const int height = window.height() + 24;
    QPixmap framed(window.width(), height);
    framed.fill(QColor(220, 220, 220));
    QPainter painter(&framed);
    painter.drawText(QRect(8, 0, window.width() - 16, 24), Qt::AlignVCenter | Qt::AlignLeft, title);
    painter.drawPixmap(0, 24, window);
    return framed;
}

// The file is the test's name, with a suffix when one test takes several.
inline void SaveScreenshot(QWidget* widget, const char* suffix = nullptr) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    QString name = QString("%1.%2").arg(test->test_suite_name(), test->name());
    if (suffix) name += QString("-") + suffix;
    name.replace('/', '_');
    QPixmap picture = widget->grab();
    if (widget->isWindow()) picture = WithTitleBar(picture, widget->windowTitle());
    ASSERT_TRUE(QDir().mkpath(QXK_SCREENSHOT_DIR));
    EXPECT_TRUE(picture.save(QString(QXK_SCREENSHOT_DIR) + "/" + name + ".png"))
        << name.toStdString();
}
