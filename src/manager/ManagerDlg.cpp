/*
 * Builds the main window's widgets and routes their events. The buttons start the flows, and a
 * change of the tree's current item updates the serial label, which in turn updates the buttons. A
 * QTimer ticking every refresh step drives OnTimer. Two QSocketNotifiers turn the readable
 * descriptors of the broadcast receiver and the device-event source into calls on the GUI thread.
 * Enter, Escape, closing the window and the Exit button all end in accept or _Exit, which stops
 * the timer and the notifiers before it releases their sources.
 */
#include "manager/ManagerDlg.h"

#include <QContextMenuEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "device/Device.h"
#include "manager/AboutDlg.h"
#include "manager/ControlText.h"
#include "manager/DialogParts.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "platform/Broadcast.h"

CQXKManagerDlg::CQXKManagerDlg(CTokenManager* manager, IMessagePrompter* prompter,
                               const std::string& pendingCommand, QWidget* parent)
    : QDialog(parent),
      m_pManager(manager),
      m_pPrompter(prompter),
      m_strPendingCommand(pendingCommand) {
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    SetProgramCaption(this);
    _BuildControls();
    // The timer runs only while a countdown is active: OnDeviceChange and the unreadable-key check
    // start it, and OnTimer or _Exit stop it.
    m_timer.setInterval(kRefreshStepMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });

    // The first enumeration runs before the window shows; a no-room warning it raises is queued,
    // so it only appears once the event loop runs.
    _RefreshTree(true, false);
    _UpdateButtons();
    // Queued so that the PIN change flow, with its own modal dialogs, starts from the running
    // event loop and not inside the constructor.
    if (!m_strPendingCommand.empty())
        QMetaObject::invokeMethod(
            this, [this] { OnChangePinCommand(); }, Qt::QueuedConnection);
}

CQXKManagerDlg::~CQXKManagerDlg() = default;

void CQXKManagerDlg::_BuildControls() {
    auto* welcome = MakePlainLabel("欢迎使用QXKManager证书管理工具。", this);
    welcome->setObjectName("welcomeLabel");
    m_pTree = new QTreeWidget(this);
    m_pTree->setObjectName("keyTree");
    m_pTree->setHeaderHidden(true);
    // A long name scrolls rather than losing its end.
    m_pTree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_pTree->header()->setStretchLastSection(false);
    m_pTree->setRootIsDecorated(true);
    m_pTree->setMinimumSize(370, 220);
    // The root item is level 1, keys go under it and certificates under each key; _SelectedKeyItem
    // relies on this depth.
    m_pRoot = new QTreeWidgetItem(m_pTree);
    std::string rootText;
    LoadLanguageText("IDS_ROOT_KEY_DESC", IDS_ROOT_KEY_DESC, &rootText);
    m_pRoot->setText(0, QString::fromStdString(rootText));
    m_pRoot->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));

    // These captions are defaults; the SetControlText calls below get each button's resource key
    // and may replace them.
    m_pLoginButton = new QPushButton(QString::fromUtf8("登录密码(&L)"), this);
    m_pLoginButton->setObjectName("loginButton");
    m_pChangePinButton = new QPushButton(QString::fromUtf8("修改密码(&P)"), this);
    m_pChangePinButton->setObjectName("changePinButton");
    m_pViewCertButton = new QPushButton(QString::fromUtf8("查看证书信息(&V)"), this);
    m_pViewCertButton->setObjectName("viewCertButton");
    m_pExitButton = new QPushButton(QString::fromUtf8("退出(&X)"), this);
    m_pExitButton->setObjectName("exitButton");
    m_pSerialLabel = MakePlainLabel("序列号:", this);
    m_pSerialLabel->setObjectName("serialLabel");
    SetControlText(m_pExitButton, "IDC_EXIT");
    SetControlText(m_pLoginButton, "IDC_BTN_LOGIN");
    SetControlText(m_pChangePinButton, "IDC_BTN_CHANGEPIN");
    SetControlText(m_pViewCertButton, "IDC_BTN_VIEWCERT");
    SetControlText(welcome, "IDC_STATIC_LOGIN");
    _SetDefaultSerialLabel();
    for (QPushButton* button :
         {m_pLoginButton, m_pChangePinButton, m_pViewCertButton, m_pExitButton}) {
        button->setMinimumWidth(130);
    }

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::StyledPanel);
    auto* buttons = new QVBoxLayout(panel);
    buttons->addStretch();
    // Stretches before, between and after the three action buttons spread them evenly down the
    // panel, while Exit sits apart at the bottom right.
    for (QPushButton* button : {m_pLoginButton, m_pChangePinButton, m_pViewCertButton}) {
        buttons->addWidget(button);
        buttons->addStretch();
    }
    auto* layout = new QGridLayout(this);
    layout->addWidget(welcome, 0, 0, 1, 2);
    layout->addWidget(m_pTree, 1, 0);
    layout->addWidget(panel, 1, 1);
    layout->addWidget(m_pSerialLabel, 2, 0);
    layout->addWidget(m_pExitButton, 2, 1);
    layout->setColumnStretch(0, 1);

    connect(m_pLoginButton, &QPushButton::clicked, this, [this] { _OnLoginLogout(); });
    connect(m_pChangePinButton, &QPushButton::clicked, this, [this] { _OnChangePin(); });
    connect(m_pViewCertButton, &QPushButton::clicked, this, [this] { _OnViewCertificate(); });
    connect(m_pExitButton, &QPushButton::clicked, this, [this] { _Exit(); });
    // This also fires when _RefreshTree sets the current item, so a rebuild updates the label and,
    // through it, the buttons.
    connect(m_pTree, &QTreeWidget::currentItemChanged, this, [this] { _UpdateSerialLabel(); });
}

// The receiver is kept even when it is null or has no valid descriptor; in that case no notifier
// is made and nothing is read from it.
void CQXKManagerDlg::KeepReceiver(std::unique_ptr<CBroadcastReceiver> receiver) {
    m_pReceiver = std::move(receiver);
    if (!m_pReceiver || m_pReceiver->Fd() < 0) return;
    m_pReceiverNotifier = new QSocketNotifier(m_pReceiver->Fd(), QSocketNotifier::Read, this);
    // Each time the descriptor becomes readable, the receiver's Dispatch runs and hands its
    // messages to _OnChannelMessage on the GUI thread.
    connect(m_pReceiverNotifier, &QSocketNotifier::activated, this, [this] {
        m_pReceiver->Dispatch(
            [this](const ChannelMessage& message) { _OnChannelMessage(message); });
    });
}

void CQXKManagerDlg::WatchDevices(std::unique_ptr<IDeviceEventSource> source) {
    m_pDeviceSource = std::move(source);
    if (!m_pDeviceSource) return;
    m_pDeviceNotifier = new QSocketNotifier(m_pDeviceSource->Fd(), QSocketNotifier::Read, this);
    connect(m_pDeviceNotifier, &QSocketNotifier::activated, this, [this] { _OnDeviceNotices(); });
}

// A burst of notices read at once only resets the countdown once per notice, so it still leads to
// a single refresh cycle.
void CQXKManagerDlg::_OnDeviceNotices() {
    std::vector<std::uint32_t> notices;
    m_pDeviceSource->Collect(&notices);
    for (std::uint32_t notice : notices) OnDeviceChange(notice);
}

void CQXKManagerDlg::_OnChannelMessage(const ChannelMessage& message) {
    if (message.kind == ChannelMessageKind::CopyData) {
        // A second instance started: this one comes to the front, whatever it was asked, and
        // looks at the keys again, saying once more why none can be listed.
        showNormal();
        raise();
        activateWindow();
        // The flag is cleared first, so that if the refresh below again finds no room, the warning
        // is shown again.
        m_bToldNoRoom = false;
        _RefreshTree(true, false);
        OnCopyData(message.data);
    } else if (message.name == QXMSGTOOL_NOTIFY_MESSAGE) {
        OnMsgToolNotify(message.wParam, message.lParam);
    }
}

// On a certificate (level 3), Enter opens the viewer. On a key (level 2), it starts the log-in
// unless the key is already logged in. On the root (level 1), _GetSelectedToken asks the user to
// pick a key. With no selection, nothing happens.
void CQXKManagerDlg::accept() {
    int level = 0;
    _SelectedKeyItem(&level);
    if (level == 3) {
        _OnViewCertificate();
        return;
    }
    if (level != 1 && level != 2) return;
    const TokenEntryPtr token = _GetSelectedToken();
    if (token && !IsTokenLoggedIn(*token)) _LoginLoop(token);
}

// Escape and the close button go through the same teardown as the Exit button, and the dialog
// finishes with the Accepted result.
void CQXKManagerDlg::reject() { _Exit(); }

// Enter anywhere but on a button is the dialog's OK.
void CQXKManagerDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // A focused button keeps its own Enter handling; anywhere else, the tree included, Enter runs
    // accept.
    if (enter && !qobject_cast<QPushButton*>(focusWidget())) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// A window manager's system menu cannot be extended: the About entry is on this menu.
void CQXKManagerDlg::contextMenuEvent(QContextMenuEvent* event) {
    std::string about;
    LoadLanguageText("IDS_ABOUTBOX", IDS_ABOUTBOX, &about);
    if (about.empty()) return;
    QMenu menu(this);
    QAction* entry = menu.addAction(QString::fromStdString(about));
    if (menu.exec(event->globalPos()) == entry) ShowAboutDialog(this);
}

void CQXKManagerDlg::_Exit() {
    m_timer.stop();
    m_nCountdown = 0;
    // The notifiers go once control is back in the event loop, which may be inside one of
    // their own signals now.
    for (QSocketNotifier** notifier : {&m_pReceiverNotifier, &m_pDeviceNotifier}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        (*notifier)->deleteLater();
        *notifier = nullptr;
    }
    // The receiver is closed but kept until the dialog is destroyed. The device source is released
    // only after its notifier was disabled, so its handler cannot reach the null pointer.
    if (m_pReceiver) m_pReceiver->Close();
    m_pDeviceSource.reset();
    done(QDialog::Accepted);
}
