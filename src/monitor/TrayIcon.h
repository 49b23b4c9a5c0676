// The device monitor's icon in the notification area. ShowIcon and ShowBalloon may be called
// from any thread: they reach the backend on the thread the icon was made on.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "monitor/TrayBackend.h"

// The code the icon reports to its owner for a double click.
inline constexpr int NM_DBLCLK = -3;

class CTrayIcon : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxTipLength = 127;
    static constexpr int kMaxTextLength = 255;
    static constexpr int kMaxTitleLength = 63;

    // The icon is not shown yet.
    CTrayIcon(std::unique_ptr<ITrayBackend> backend, int controlId, const QString& tip);
    ~CTrayIcon() override;

    int ControlId() const { return m_nControlId; }
    // Adds the icon when asked to show and not shown, deletes it when asked to hide and
    // shown; otherwise nothing.
    void ShowIcon(bool show);
    // 0 seconds shows nothing and answers 0; 1 to 5 seconds become 5, 30 and more 30.
    // Answers 1 when the balloon was handed on.
    int ShowBalloon(const QString& text, const QString& title, std::uint32_t infoFlags,
                    std::uint32_t timeoutSeconds);
    // The balloon's time-out in milliseconds for the seconds asked; 0 for none.
    static int BalloonTimeoutMs(std::uint32_t timeoutSeconds);

signals:
    // The user acted on the icon: NM_DBLCLK; single clicks are not reported.
    void Notify(int controlId, int code);

private:
    void _ShowIconOnOwnThread(bool show);

    std::unique_ptr<ITrayBackend> m_pBackend;
    int m_nControlId;
    QString m_tip;
    bool m_bShown = false;
};
