/*
 * The monitor's hidden controller ties the key device manager to the tray icon and the launcher.
 * The constructor only stores its parts. OnInitDialog moves the tray backend into a new icon,
 * starts the token manager, subscribes to device events, cleans up and registers keys, and starts
 * a one-second rescan timer. Device events arrive on the monitor thread and pass through the
 * m_nBusy flag. OnDestroy takes that flag for good before the icon is destroyed. Broadcasts and
 * tray double-clicks arrive through OnMsgToolNotify and OnTrayDblClk; both can start the
 * certificate manager program.
 */
#include "monitor/DeviceMonitorDlg.h"

#include <cstring>
#include <thread>

#include "monitor/MonitorTexts.h"
#include "platform/Broadcast.h"
#include "platform/Log.h"
#include "platform/UILanguage.h"

namespace {

constexpr std::uint32_t kErrorIcon = 3;
constexpr int kMaxChangePinSerialLength = 127;
// A broadcast value that asks nothing of the monitor.
constexpr std::uint64_t kMsgToolNothingToDo = 2;

}  // namespace

CDeviceMonitorDlg::CDeviceMonitorDlg(CKeyDevManager* manager,
                                     std::unique_ptr<ITrayBackend> trayBackend,
                                     IMonitorLauncher* launcher, QString programFolder, int type,
                                     QUrl customerPage)
    : m_pManager(manager),
      m_pTrayBackend(std::move(trayBackend)),
      m_pLauncher(launcher),
      m_programFolder(std::move(programFolder)),
      m_nType(type),
      m_customerPage(std::move(customerPage)) {}

CDeviceMonitorDlg::~CDeviceMonitorDlg() { OnDestroy(); }

bool CDeviceMonitorDlg::OnInitDialog() {
    CThreadUILangGuard language;
    // The backend is moved into the icon, so m_pTrayBackend is empty from here on and only the
    // first call gets a working backend.
    m_pTrayIcon = std::make_unique<CTrayIcon>(std::move(m_pTrayBackend), kTrayIconControlId,
                                              MonitorText(IDS_TRAY_TIP));
    connect(m_pTrayIcon.get(), &CTrayIcon::Notify, this, [this](int, int code) {
        // Of the icon's notifications, only a double-click does anything.
        if (code == NM_DBLCLK) OnTrayDblClk();
    });
    QXR failure = QXR_OK;
    // On failure the icon stays hidden for every status except QXR_NO_MEMORY, and the method
    // returns false with no listener added and no timer started.
    if (!m_pManager->Initialize(&failure)) {
        // No key can be listed at all: the user learns why, rather than seeing no key.
        if (failure == QXR_NO_MEMORY) {
            m_pTrayIcon->ShowIcon(true);
            m_pTrayIcon->ShowBalloon(MonitorText(IDS_NO_SHARED_MEMORY), QString(), kErrorIcon,
                                     kBalloonSeconds);
        }
        return false;
    }
    // m_bListening tells OnDestroy whether there is a listener to remove.
    m_pManager->AddListener(this);
    m_bListening = true;
    // Registrations of absent keys are removed before the present keys are scanned and registered.
    m_pManager->ClearCertCacheOfAbsentDevices();
    m_pManager->HandleDevArrivalMsg();
    _ShowTrayIfNeeded();
    // The timer runs on this object's thread and polls the keys' shared change counts every
    // kKeyChangeLookMs.
    connect(&m_keyChangeTimer, &QTimer::timeout, this, [this] { m_pManager->RescanChangedKeys(); });
    m_keyChangeTimer.start(kKeyChangeLookMs);
    return true;
}

void CDeviceMonitorDlg::OnDestroy() {
    // Makes the destructor's call harmless after an explicit OnDestroy.
    if (m_bDestroyed) return;
    m_bDestroyed = true;
    m_keyChangeTimer.stop();
    if (m_bListening) m_pManager->RemoveListener(this);
    m_bListening = false;
    // An event still being handled on the monitor thread ends before the icon goes; the
    // flag stays set, so any later one is dropped.
    int idle = 0;
    // On failure, compare_exchange_weak writes the current value into idle and may also fail
    // spuriously, so idle is reset to 0 on each round. For example, while a handler holds 1, this
    // loop yields until the handler stores 0, then swaps in 1 and never releases it.
    while (!m_nBusy.compare_exchange_weak(idle, 1)) {
        idle = 0;
        std::this_thread::yield();
    }
    // The icon goes only once the flag is held, so no handler can still be using it.
    m_pTrayIcon.reset();
}

void CDeviceMonitorDlg::_ShowTrayIfNeeded() {
    std::uint32_t count = 0;
    if (m_pManager->GetCSPDevCount(&count) == QXR_OK && m_bBalloonsOn) m_pTrayIcon->ShowIcon(true);
}

void CDeviceMonitorDlg::NotifyDevChangeEvent(char* deviceName, std::uint32_t, const std::uint8_t*,
                                             std::uint32_t, std::uint32_t, int removed) {
    int idle = 0;
    // The strong form is used because a spurious failure here would silently drop a real event.
    if (!m_nBusy.compare_exchange_strong(idle, 1)) return;
    {
        CThreadUILangGuard language;
        _HandleDevChange(deviceName ? deviceName : "", removed != 0);
    }
    // Releases the flag so the next event, or OnDestroy, can take it.
    m_nBusy.store(0);
}

void CDeviceMonitorDlg::_HandleDevChange(const char* deviceName, bool removed) {
    QXLOG_DBG("Enter NotifyDevChangeEvent. szDevName:%s. devRemoved:%d", deviceName,
              removed ? 1 : 0);
    int supportCSP = 0;
    // The status is ignored. IsSupportCSP leaves supportCSP at 0 when the key cannot be opened.
    m_pManager->IsSupportCSP(deviceName, &supportCSP);
    if (!supportCSP)
        QXLOG_WRN("NotifyDevChangeEvent. szDevName:%s. bSupportCSP:%d. rv = 0x%08x", deviceName,
                  supportCSP, QXR_OK);
    // A removal is handled whatever the CSP answer, since a departed key can no longer be asked.
    // Its record is found by path.
    if (removed) {
        m_pManager->UnregisterCertificatesInDevice(deviceName);
        if (m_bBalloonsOn) _ShowBalloon(IDS_DEVICE_REMOVED);
        return;
    }
    if (!supportCSP) return;
    m_pManager->RegisterCertificatesInDevice(deviceName);
    if (m_bBalloonsOn) {
        m_pTrayIcon->ShowIcon(true);
        _ShowBalloon(IDS_DEVICE_ARRIVED);
    }
    // Only the customer type goes on to open the page and check the PIN.
    if (m_nType != kMonitorTypeCustomer) return;
    if (!m_customerPage.isEmpty()) m_pLauncher->OpenUrl(m_customerPage);
    std::uint32_t isDefault = 0;
    // Zeroed so that a failed check leaves an empty serial, which OpenQXKManager turns into a
    // launch without arguments.
    char serial[CKeyDevManager::kSerialSize] = {};
    m_pManager->CheckUserPinIsDefault(deviceName, &isDefault, serial);
    if (isDefault) OpenQXKManager(true, serial);
}

void CDeviceMonitorDlg::_ShowBalloon(MonitorTextId textId) {
    m_pTrayIcon->ShowBalloon(MonitorText(textId), QString(), 0, kBalloonSeconds);
}

// Returns 0 for the four values listed and 1 for any other.
long CDeviceMonitorDlg::OnMsgToolNotify(std::uint64_t wParam) {
    switch (wParam) {
        case MSGTOOL_CONTAINERS_CHANGED:
        case MSGTOOL_APPS_CHANGED:
            // The same clean-up and full rescan as at start-up.
            m_pManager->ClearCertCacheOfAbsentDevices();
            m_pManager->HandleDevArrivalMsg();
            return 0;
        case MSGTOOL_OBJECTS_CHANGED:
        case kMsgToolNothingToDo:
            return 0;
        default:
            return 1;
    }
}

void CDeviceMonitorDlg::OnTrayDblClk() { OpenQXKManager(false, nullptr); }

void CDeviceMonitorDlg::OpenQXKManager(bool changePin, const char* serial) {
    // For a program folder F, the path is F/QXKManager.
    const QString path = m_programFolder + '/' + QString::fromLatin1(kManagerProgramName);
    QStringList arguments;
    // The change-PIN argument is added only when asked for and the serial is not empty; otherwise
    // the manager starts with no arguments.
    if (changePin && serial && *serial) {
        const QByteArray parameter =
            "/changepin:" + QByteArray(serial).left(kMaxChangePinSerialLength);
        QXLOG_DBG("OpenQXKManager. szCmdParam = \"%s\"", parameter.constData());
        arguments << QString::fromLatin1(parameter);
    }
    m_pLauncher->StartProgram(path, arguments);
}
