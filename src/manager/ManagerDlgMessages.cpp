// What the main window does with the messages of the system and of other programs.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "device/Device.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerInstance.h"
#include "manager/ManagerTextIds.h"
#include "manager/TokenManager.h"
#include "platform/Broadcast.h"

namespace {

constexpr std::size_t kMaxCopyDataText = 128;
constexpr std::uint64_t kMsgToolPinChanged = 2;

// Whether listed holds an entry that before did not: a key that arrived, or came back.
bool ListsAnotherToken(const std::vector<TokenEntryPtr>& listed,
                       const std::vector<TokenEntryPtr>& before) {
    return std::any_of(listed.begin(), listed.end(), [&before](const TokenEntryPtr& token) {
        return std::find(before.begin(), before.end(), token) == before.end();
    });
}

}  // namespace

void CQXKManagerDlg::OnDeviceChange(std::uint32_t event) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    if (event == DBT_DEVICEARRIVAL) m_bArrivalAwaited = true;
    const int before = m_nCountdown;
    m_nCountdown = kRefreshCountdown;
    if (before <= 0) m_timer.start();
}

// Every second step looks at the keys again, until one finds a change: a burst of notices
// costs at most five enumerations. When the burst held an arrival, only a change that lists
// a key not listed before ends it: a key pulled and put back at once is first found gone,
// and the module lists it again some tenths of a second after its node is back. While a
// listed key answers a device error the countdown starts again, so a key put back at once
// shows as soon as it answers.
void CQXKManagerDlg::OnTimer() {
    --m_nCountdown;
    const auto unreadable = [this] { return m_pManager && m_pManager->HasUnreadableSlot(); };
    if (m_nCountdown > 0 && m_nCountdown % 2 == 1) {
        const std::vector<TokenEntryPtr> before =
            m_pManager ? m_pManager->TokenList() : std::vector<TokenEntryPtr>();
        if (_RefreshTree(true, false)) {
            if (m_bArrivalAwaited && ListsAnotherToken(m_pManager->TokenList(), before))
                m_bArrivalAwaited = false;
            if (!m_bArrivalAwaited && !unreadable()) {
                m_timer.stop();
                m_nCountdown = 0;
            }
        }
    } else if (m_nCountdown <= 0) {
        if (unreadable()) {
            m_nCountdown = kRefreshCountdown;
        } else {
            m_timer.stop();
            m_bArrivalAwaited = false;
        }
    }
}

int CQXKManagerDlg::OnMsgToolNotify(std::uint64_t wParam, std::int64_t lParam) {
    switch (wParam) {
        case MSGTOOL_OBJECTS_CHANGED:
            if (lParam != ::getpid()) _RefreshTree(false, true);
            return 0;
        case kMsgToolPinChanged:
            return 0;
        case MSGTOOL_APPS_CHANGED:
            _RefreshTree(true, true);
            return 0;
        default:
            return 1;
    }
}

void CQXKManagerDlg::OnCopyData(const std::vector<std::uint8_t>& data) {
    std::string text(data.begin(), data.begin() + std::min(data.size(), kMaxCopyDataText));
    text.resize(std::min(text.find('\0'), text.size()));
    if (!IsChangePinCommand(text)) return;
    m_strPendingCommand = text;
    QMetaObject::invokeMethod(this, [this] { OnChangePinCommand(); }, Qt::QueuedConnection);
}

int CQXKManagerDlg::OnChangePinCommand() {
    const std::string command = std::move(m_strPendingCommand);
    m_strPendingCommand.clear();
    if (!IsChangePinCommand(command)) return 0;
    const std::string serial = command.substr(kChangePinPrefix.size());
    std::string tip;
    LoadLanguageText("IDS_DEFAULT_PIN_TIP", IDS_DEFAULT_PIN_TIP, &tip);
    _Inform(tip);
    if (!m_pManager) return 1;
    for (const TokenEntryPtr& token : m_pManager->TokenList()) {
        if (std::strcmp(reinterpret_cast<const char*>(token->serial.data()), serial.c_str()) == 0) {
            _ChangePinFlow(token);
            break;
        }
    }
    return 1;
}
