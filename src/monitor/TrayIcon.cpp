/*
 * Adapts a tray backend: show and balloon requests reach it on the icon's thread through
 * invokeMethod, and its double clicks come back as Notify with the control id.
 */
#include "monitor/TrayIcon.h"

#include <QMetaObject>
#include <algorithm>

namespace {

constexpr std::uint32_t kShortestBalloonSeconds = 5;
constexpr std::uint32_t kLongestBalloonSeconds = 30;

}  // namespace

CTrayIcon::CTrayIcon(std::unique_ptr<ITrayBackend> backend, int controlId, const QString& tip)
    : m_pBackend(std::move(backend)), m_nControlId(controlId), m_tip(tip.left(kMaxTipLength)) {
    // The backend, and this handler with it, is destroyed with the icon, so capturing this holds.
    m_pBackend->SetDoubleClickHandler([this] { emit Notify(m_nControlId, NM_DBLCLK); });
}

CTrayIcon::~CTrayIcon() {
    if (m_bShown) m_pBackend->DeleteIcon();
}

void CTrayIcon::ShowIcon(bool show) {
    QMetaObject::invokeMethod(this, [this, show] { _ShowIconOnOwnThread(show); });
}

void CTrayIcon::_ShowIconOnOwnThread(bool show) {
    // m_bShown is touched only on the icon's thread, so a repeated request does nothing.
    if (show == m_bShown) return;
    if (show)
        m_pBackend->AddIcon(m_tip);
    else
        m_pBackend->DeleteIcon();
    m_bShown = show;
}

int CTrayIcon::BalloonTimeoutMs(std::uint32_t timeoutSeconds) {
    if (timeoutSeconds == 0) return 0;
    // For instance 3 gives 5000 ms, 12 gives 12000 and 90 gives 30000.
    const std::uint32_t seconds =
        std::clamp(timeoutSeconds, kShortestBalloonSeconds, kLongestBalloonSeconds);
    return static_cast<int>(seconds * 1000);
}

int CTrayIcon::ShowBalloon(const QString& text, const QString& title, std::uint32_t infoFlags,
                           std::uint32_t timeoutSeconds) {
    const int timeoutMs = BalloonTimeoutMs(timeoutSeconds);
    if (timeoutMs == 0) return 0;
    // The shortened strings are copied into the lambda, which may run after this call has
    // returned.
    QMetaObject::invokeMethod(this, [this, text = text.left(kMaxTextLength),
                                     title = title.left(kMaxTitleLength), infoFlags, timeoutMs] {
        m_pBackend->ShowMessage(title, text, infoFlags, timeoutMs);
    });
    return 1;
}
