// The certificate manager's main window: the tree of the keys and their certificates, log-in
// and log-out, the PIN change and the certificate viewer. It keeps the tree current when
// keys come and go (a countdown of 200 ms steps after each notice, and while a key does not
// answer) and when another program broadcasts a change, and carries out a "/changepin:"
// command from the command line or from a second instance.
#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/TokenEntries.h"

class CBroadcastReceiver;
class CTokenManager;
class IDeviceEventSource;
class IMessagePrompter;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QTreeWidget;
class QTreeWidgetItem;
struct ChannelMessage;

// The texts of a failed log-in or PIN change: a wrong PIN, one with the tries left, and
// any other failure.
struct PinFailureTexts {
    struct TextRef {
        const char* key;
        std::uint32_t id;
    };
    TextRef wrongPin;
    TextRef triesLeft;
    TextRef noRetry;
};

// A status no function of the token list returns; a flow that meets it ends silently.
inline constexpr CK_RV kFlowCancelled = 0xE0030D2D;
// The countdown a device notice sets, and its step.
inline constexpr int kRefreshCountdown = 10;
inline constexpr int kRefreshStepMs = 200;

class CQXKManagerDlg final : public QDialog {
public:
    // pendingCommand: a "/changepin:" command of the command line, carried out once the
    // dialog runs; empty for none.
    CQXKManagerDlg(CTokenManager* manager, IMessagePrompter* prompter,
                   const std::string& pendingCommand = {}, QWidget* parent = nullptr);
    ~CQXKManagerDlg() override;

    // The instance's receiver: copy-data from a second instance and the libraries'
    // broadcasts arrive through it, on this thread. Exit closes it.
    void KeepReceiver(std::unique_ptr<CBroadcastReceiver> receiver);
    // Arrival and removal notices of the source count as device changes.
    void WatchDevices(std::unique_ptr<IDeviceEventSource> source);

    // What the messages of the system and of other programs do.
    void OnDeviceChange(std::uint32_t event);
    void OnTimer();
    // The libraries' change broadcast; returns the message's result.
    int OnMsgToolNotify(std::uint64_t wParam, std::int64_t lParam);
    // Bytes a second instance sent: at most 128, up to a NUL.
    void OnCopyData(const std::vector<std::uint8_t>& data);
    int OnChangePinCommand();

    int Countdown() const { return m_nCountdown; }
    const std::string& PendingCommand() const { return m_strPendingCommand; }

    void accept() override;  // Enter
    void reject() override;  // Escape, closing the window

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void _BuildControls();
    void _OnChannelMessage(const ChannelMessage& message);
    void _OnDeviceNotices();
    void _Exit();

    // The tree (ManagerDlgTree.cpp).
    bool _RefreshTree(bool enumerate, bool force);
    void _TellWhyNoKeyIsListed(CK_RV read);
    void _LookAgainWhileAKeyIsUnreadable();
    void _AddTokenItem(const TokenEntry& token);
    void _FillTokenItem(QTreeWidgetItem* item, const TokenEntry& token);
    void _RefreshTokenSubtree(const TokenEntryPtr& token);
    void _UpdateButtons();
    void _UpdateSerialLabel();
    void _SetDefaultSerialLabel();
    QTreeWidgetItem* _SelectedKeyItem(int* level) const;
    TokenEntryPtr _GetSelectedToken();

    // What the buttons do (ManagerDlgFlows.cpp).
    void _OnLoginLogout();
    void _OnChangePin();
    void _OnViewCertificate();
    void _Logout(const TokenEntryPtr& token);
    void _LoginLoop(const TokenEntryPtr& token);
    void _ChangePinFlow(const TokenEntryPtr& token);
    void _AfterTokenChange(const TokenEntryPtr& token);
    void _Inform(const std::string& text);
    // What a failed log-in or PIN change tells the user; true when the user tries again.
    bool _RepeatsAfter(CK_RV status, const PinFailureTexts& texts);

    CTokenManager* m_pManager;
    IMessagePrompter* m_pPrompter;
    std::string m_strPendingCommand;
    int m_nCountdown = 0;
    bool m_bArrivalAwaited = false;  // the burst held an arrival no refresh has listed yet
    bool m_bToldNoRoom = false;      // the user was told no list could be read for want of room
    QTimer m_timer;
    std::unique_ptr<CBroadcastReceiver> m_pReceiver;
    QSocketNotifier* m_pReceiverNotifier = nullptr;
    std::unique_ptr<IDeviceEventSource> m_pDeviceSource;
    QSocketNotifier* m_pDeviceNotifier = nullptr;

    QTreeWidget* m_pTree = nullptr;
    QTreeWidgetItem* m_pRoot = nullptr;
    QPushButton* m_pLoginButton = nullptr;
    QPushButton* m_pChangePinButton = nullptr;
    QPushButton* m_pViewCertButton = nullptr;
    QPushButton* m_pExitButton = nullptr;
    QLabel* m_pSerialLabel = nullptr;
};
