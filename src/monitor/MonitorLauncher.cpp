/*
 * Starts programs and opens web addresses for the monitor without waiting for them, logging each
 * failure with its target instead of reporting it to the caller.
 */
#include "monitor/MonitorLauncher.h"

#include <QDesktopServices>
#include <QProcess>

#include "platform/Log.h"

void CDesktopLauncher::StartProgram(const QString& path, const QStringList& arguments) {
    if (!QProcess::startDetached(path, arguments))
        QXLOG_ERR("Cannot start %s.", path.toLocal8Bit().constData());
}

void CDesktopLauncher::OpenUrl(const QUrl& url) {
    if (!QDesktopServices::openUrl(url))
        QXLOG_WRN("Cannot open %s.", url.toString().toLocal8Bit().constData());
}
