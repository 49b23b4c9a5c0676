// What the device monitor starts: the certificate manager and the customer web page.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class IMonitorLauncher {
public:
    virtual ~IMonitorLauncher() = default;

    // Starts the program with the arguments as they stand, no shell between, and does not
    // wait for it.
    virtual void StartProgram(const QString& path, const QStringList& arguments) = 0;
    virtual void OpenUrl(const QUrl& url) = 0;
};

// Through QProcess and the desktop's handler of web addresses.
class CDesktopLauncher final : public IMonitorLauncher {
public:
    void StartProgram(const QString& path, const QStringList& arguments) override;
    void OpenUrl(const QUrl& url) override;
};
