// The main window's tree of keys and certificates, its buttons and its serial-number label.
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <chrono>
#include <thread>

#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerTextIds.h"
#include "manager/MessagePrompter.h"
#include "manager/TokenManager.h"

namespace {

// A failed slot read is tried up to three times, 200 ms apart, so one refresh can block the GUI
// thread for up to 400 ms of pauses.
constexpr int kSlotReadAttempts = 3;
constexpr auto kSlotReadPause = std::chrono::milliseconds(200);

std::string Text(const char* key, std::uint32_t id) {
    std::string text;
    LoadLanguageText(key, id, &text);
    return text;
}

// The root is level 1, a key 2, a certificate 3.
// A status after a name: a space before its bracket in Latin script, none in Chinese.
std::string InBrackets(const std::string& status) {
    // Only the first byte decides. "Logged in" becomes " (Logged in)", while a status that starts
    // with a multibyte UTF-8 character, or an empty one, gets its bracket with no space before it.
    const bool latin = !status.empty() && static_cast<unsigned char>(status.front()) < 0x80;
    return (latin ? " (" : "(") + status + ")";
}

// Counts the item and its ancestors: the root, which has no parent, is 1, and a certificate under
// a key under the root is 3.
int LevelOf(const QTreeWidgetItem* item) {
    int level = 1;
    for (const QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent())
        ++level;
    return level;
}

// Items carry only the entry's id in their UserRole data, and entries are found again through the
// manager by that id.
EntryId IdOf(const QTreeWidgetItem* item) {
    return static_cast<EntryId>(item->data(0, Qt::UserRole).toULongLong());
}

void SetId(QTreeWidgetItem* item, EntryId id) {
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(id));
}

// The tree stops drawing while its items change.
class CFrozenTree {
public:
    explicit CFrozenTree(QTreeWidget* tree) : m_pTree(tree) { m_pTree->setUpdatesEnabled(false); }
    ~CFrozenTree() { m_pTree->setUpdatesEnabled(true); }
    CFrozenTree(const CFrozenTree&) = delete;
    CFrozenTree& operator=(const CFrozenTree&) = delete;

private:
    QTreeWidget* m_pTree;
};

}  // namespace

// With enumerate or force set, the slots are read again, and without force a read that found no
// change returns false and leaves the tree untouched. Otherwise every key item is rebuilt from
// TokenList, and the first key, or the root when there is none, becomes current. Returns whether
// the read found a change, which is false whenever neither flag is set.
bool CQXKManagerDlg::_RefreshTree(bool enumerate, bool force) {
    bool changed = false;
    if (enumerate || force) {
        CK_RV read = CKR_FUNCTION_FAILED;
        // The loop stops at the first CKR_OK; without a manager no read runs and read stays
        // CKR_FUNCTION_FAILED.
        for (int attempt = 0; attempt < kSlotReadAttempts && read != CKR_OK && m_pManager;
             ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(kSlotReadPause);
            read = m_pManager->RefreshSlots(&changed);
        }
        // Both checks run after every read, even one that found no change, so a key that stays
        // unreadable keeps the countdown going.
        _TellWhyNoKeyIsListed(read);
        _LookAgainWhileAKeyIsUnreadable();
        if (!force && !changed) return false;
    }
    {
        CFrozenTree frozen(m_pTree);
        // takeChildren detaches the items from the tree, which then no longer owns them, so each
        // one is deleted here.
        for (QTreeWidgetItem* child : m_pRoot->takeChildren()) delete child;
        if (m_pManager) {
            for (const TokenEntryPtr& token : m_pManager->TokenList()) _AddTokenItem(*token);
        }
        m_pRoot->setExpanded(true);
        if (m_pRoot->childCount() > 0) {
            // Setting the current item emits currentItemChanged only when the item differs, so the
            // direct call also covers the case where it stays the same.
            m_pTree->setCurrentItem(m_pRoot->child(0));
            _UpdateSerialLabel();
        } else {
            _SetDefaultSerialLabel();
            m_pTree->setCurrentItem(m_pRoot);
        }
    }
    return changed;
}

// A key that did not answer (another program holds it, or it is coming back) is looked at
// again by the device countdown until it answers, whatever refresh found it so.
void CQXKManagerDlg::_LookAgainWhileAKeyIsUnreadable() {
    // Does nothing while a countdown runs; OnTimer itself restarts the countdown at zero while a
    // slot is still unreadable.
    if (m_nCountdown > 0 || !m_pManager || !m_pManager->HasUnreadableSlot()) return;
    m_nCountdown = kRefreshCountdown;
    m_timer.start();
}

// A machine without room for the library's shared objects lists no key: the user is told
// so once, after the window shows, and again only after a list was read since.
void CQXKManagerDlg::_TellWhyNoKeyIsListed(CK_RV read) {
    // Example: the results no-room, failed, no-room warn once, because only a successful read
    // clears the flag; no-room, OK, no-room warn twice.
    if (read != CKR_HOST_MEMORY) {
        m_bToldNoRoom = m_bToldNoRoom && read != CKR_OK;
        return;
    }
    if (m_bToldNoRoom) return;
    m_bToldNoRoom = true;
    // Queued so the message box opens from the event loop, not within a refresh that may run in
    // the constructor or a timer tick.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pPrompter->Prompt(this, Text("IDS_NO_SHARED_MEMORY_MSG", IDS_NO_SHARED_MEMORY_MSG),
                                PromptIcon::Warning, PromptButtons::Ok);
        },
        Qt::QueuedConnection);
}

void CQXKManagerDlg::_AddTokenItem(const TokenEntry& token) {
    auto* item = new QTreeWidgetItem(m_pRoot);
    item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    SetId(item, token.id);
    _FillTokenItem(item, token);
}

void CQXKManagerDlg::_FillTokenItem(QTreeWidgetItem* item, const TokenEntry& token) {
    std::string text = DisplayName(token);
    if (IsTokenLoggedIn(token)) text += InBrackets(Text("IDS_LOGIN_STATUS", IDS_LOGIN_STATUS));
    item->setText(0, QString::fromStdString(text));
    // The old certificate items are removed and deleted first, so a refreshed key never lists a
    // certificate twice.
    for (QTreeWidgetItem* child : item->takeChildren()) delete child;
    for (const CertEntryPtr& certificate : token.certificates) {
        auto* certificateItem = new QTreeWidgetItem(item);
        certificateItem->setText(0, QString::fromStdString(certificate->subject));
        certificateItem->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
        SetId(certificateItem, certificate->id);
    }
    item->setExpanded(true);
}

void CQXKManagerDlg::_RefreshTokenSubtree(const TokenEntryPtr& token) {
    if (!token) return;
    for (int i = 0; i < m_pRoot->childCount(); ++i) {
        QTreeWidgetItem* item = m_pRoot->child(i);
        if (IdOf(item) != token->id) continue;
        CFrozenTree frozen(m_pTree);
        _FillTokenItem(item, *token);
        break;
    }
    _UpdateButtons();
}

// The selected key item (the parent of a selected certificate); null at the root or with
// nothing selected. *level is the selection's level, 0 for none.
QTreeWidgetItem* CQXKManagerDlg::_SelectedKeyItem(int* level) const {
    QTreeWidgetItem* item = m_pTree->currentItem();
    *level = item ? LevelOf(item) : 0;
    // A certificate at level 3 maps to the key above it; the root gives null.
    if (*level == 2) return item;
    if (*level == 3) return item->parent();
    return nullptr;
}

void CQXKManagerDlg::_UpdateButtons() {
    int level = 0;
    QTreeWidgetItem* keyItem = _SelectedKeyItem(&level);
    if (level == 0 || level > 3) return;
    // At the root keyItem is null, so the button shows the log-in caption and stays enabled, and
    // _GetSelectedToken then asks for a key.
    const TokenEntryPtr token = keyItem && m_pManager ? m_pManager->FindTokenById(IdOf(keyItem))
                                                      : nullptr;
    const QString caption = QString::fromStdString(
        token && IsTokenLoggedIn(*token)
            ? Text("IDS_BTN_LOGOUT_CAPTION", IDS_BTN_LOGOUT_CAPTION)
            : Text("IDS_BTN_LOGIN_CAPTION", IDS_BTN_LOGIN_CAPTION));
    if (m_pLoginButton->text() != caption) m_pLoginButton->setText(caption);
    m_pLoginButton->setEnabled(true);
    m_pChangePinButton->setEnabled(level >= 2);
    m_pViewCertButton->setEnabled(level == 3);
}

void CQXKManagerDlg::_UpdateSerialLabel() {
    int level = 0;
    QTreeWidgetItem* keyItem = _SelectedKeyItem(&level);
    if (level == 1) {
        _SetDefaultSerialLabel();
    } else if (keyItem && m_pManager) {
        const TokenEntryPtr token = m_pManager->FindTokenById(IdOf(keyItem));
        // A key id the manager no longer knows leaves both the label and the buttons as they were.
        if (!token) return;
        m_pSerialLabel->setText(QString::fromStdString(Text("IDS_SERIALNO", IDS_SERIALNO) + " " +
                                                       FormatSerialNumber(token->serial.data())));
    }
    _UpdateButtons();
}

void CQXKManagerDlg::_SetDefaultSerialLabel() {
    std::string text;
    // The label is set only when the lookup returns 0; otherwise it keeps its current text.
    if (LoadLanguageText("IDC_STATIC_SERIALNO", IDS_SERIALNO, &text) == 0)
        m_pSerialLabel->setText(QString::fromStdString(text));
}

// Returns the selected key, or the key above a selected certificate, only when it is found and
// initialized. Each refusal, except an empty selection, tells the user why.
TokenEntryPtr CQXKManagerDlg::_GetSelectedToken() {
    int level = 0;
    QTreeWidgetItem* keyItem = _SelectedKeyItem(&level);
    if (level == 1) {
        _Inform(Text("IDS_SELECT_DEVICE_MSG", IDS_SELECT_DEVICE_MSG));
        return nullptr;
    }
    if (!keyItem) return nullptr;
    const TokenEntryPtr token = m_pManager ? m_pManager->FindTokenById(IdOf(keyItem)) : nullptr;
    if (!token) {
        _Inform(Text("IDS_DEVICE_OPERATION_FAILED_MSG", IDS_DEVICE_OPERATION_FAILED_MSG));
        return nullptr;
    }
    if (!token->initialized) {
        _Inform(Text("IDS_DEVICE_NOT_INIIALIZED_MSG", IDS_DEVICE_NOT_INIIALIZED_MSG));
        return nullptr;
    }
    return token;
}
