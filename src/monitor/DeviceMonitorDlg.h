// The device monitor's hidden main object: it keeps the icon in the notification area,
// has the key device manager register the certificates of arriving keys and remove those of
// departing ones, answers the libraries' broadcasts and leads to the certificate manager.
// It has no window.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <memory>

#include "monitor/KeyDevManager.h"
#include "monitor/MonitorLauncher.h"
#include "monitor/MonitorTexts.h"
#include "monitor/TrayBackend.h"
#include "monitor/TrayIcon.h"

inline constexpr int kTrayIconControlId = 1124;
inline constexpr const char* kManagerProgramName = "QXKManager";
// The customer page a configuration without "CustomerPage" opens.
inline constexpr const char* kCustomerPageUrl = "https://www.example.com/ukey/";
// "Type" 0 opens the customer page and checks for the default user PIN on arrival.
inline constexpr int kMonitorTypeCustomer = 0;
inline constexpr std::uint32_t kBalloonSeconds = 5;
// How often the monitor looks whether another user's program changed a registered key.
inline constexpr int kKeyChangeLookMs = 1000;

class CDeviceMonitorDlg final : public QObject, public IDevChangeListener {
    Q_OBJECT
public:
    // customerPage: what an arrival opens with type kMonitorTypeCustomer; none when empty.
    CDeviceMonitorDlg(CKeyDevManager* manager, std::unique_ptr<ITrayBackend> trayBackend,
                      IMonitorLauncher* launcher, QString programFolder, int type,
                      QUrl customerPage = QUrl(QString::fromLatin1(kCustomerPageUrl)));
    ~CDeviceMonitorDlg() override;

    // Makes the icon and starts the key work: listener, clean-up of absent keys,
    // registration of present ones. False when the token manager could not be started.
    bool OnInitDialog();
    // Removes the listener and the icon; device events are dropped from then on.
    void OnDestroy();

    // On the device-change monitor thread; only the name and the removed flag are used.
    void NotifyDevChangeEvent(char* deviceName, std::uint32_t nameLengthPlusOne,
                              const std::uint8_t* serial, std::uint32_t serialLength,
                              std::uint32_t slotId, int removed) override;
    // A broadcast of QXMSGTOOL_NOTIFY_MESSAGE; answers 0 for the values it knows, else 1.
    long OnMsgToolNotify(std::uint64_t wParam);
    void OnTrayDblClk();
    void OpenQXKManager(bool changePin, const char* serial);

    CTrayIcon* TrayIcon() const { return m_pTrayIcon.get(); }

private:
    void _HandleDevChange(const char* deviceName, bool removed);
    void _ShowTrayIfNeeded();
    void _ShowBalloon(MonitorTextId textId);

    CKeyDevManager* m_pManager;
    std::unique_ptr<ITrayBackend> m_pTrayBackend;
    std::unique_ptr<CTrayIcon> m_pTrayIcon;
    IMonitorLauncher* m_pLauncher;
    QString m_programFolder;
    int m_nType;
    QUrl m_customerPage;
    QTimer m_keyChangeTimer;
    bool m_bBalloonsOn = true;
    bool m_bListening = false;
    bool m_bDestroyed = false;
    // One device event at a time; one arriving meanwhile is dropped.
    std::atomic<int> m_nBusy{0};
};
