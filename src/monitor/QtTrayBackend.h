// The notification area through Qt: a StatusNotifierItem or an XEmbed tray icon, whichever
// the desktop offers. Without a tray on the desktop nothing is shown.
#pragma once

#include <QSystemTrayIcon>

#include "monitor/TrayBackend.h"

class CQtTrayBackend final : public ITrayBackend {
public:
    CQtTrayBackend();

    void AddIcon(const QString& tip) override;
    void DeleteIcon() override;
    void ShowMessage(const QString& title, const QString& text, std::uint32_t infoFlags,
                     int timeoutMs) override;
    void SetDoubleClickHandler(std::function<void()> handler) override;

private:
    QSystemTrayIcon m_trayIcon;
    std::function<void()> m_doubleClickHandler;
};
