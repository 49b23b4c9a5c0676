/*
 * Filters the events of a PIN edit and of its top-level window. Key presses on the edit become
 * hook-buffer records and mask updates and are swallowed. While the edit has focus, key events
 * reaching the window are dropped unless they are dialog keys. FocusIn and FocusOut take and
 * release the keyboard grab. InstallHook starts the filtering, and RemoveHook, which the
 * destructor also calls, undoes it.
 */
#include "safeui/SafeHookKeyboard.h"

#include <QKeyEvent>
#include <QWidget>

#include "safeui/EditSafe.h"
#include "safeui/HookBuffer.h"

namespace {

bool IsKeyEvent(const QEvent* event) {
    return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease ||
           event->type() == QEvent::ShortcutOverride;
}

// Enter for the default button and Tab between the fields.
bool IsDialogKey(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return true;
        default:
            return false;
    }
}

// Keys that reach the window while the PIN edit has the focus, sent to it or passed on
// by the edit, are held back but for the dialog keys.
bool PassesWindow(const QKeyEvent* event) {
    return event->type() != QEvent::ShortcutOverride && IsDialogKey(event);
}

bool HasCommandModifier(const QKeyEvent* event) {
    return event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

}  // namespace

CSafeHOOKKeyboard::~CSafeHOOKKeyboard() { RemoveHook(); }

bool CSafeHOOKKeyboard::InstallHook(CEditSafe* edit) {
    // Detaching first means one hook never filters two edits at once.
    RemoveHook();
    if (!edit) return false;
    m_pEdit = edit;
    m_pWindow = edit->window();
    edit->installEventFilter(this);
    if (m_pWindow != edit) m_pWindow->installEventFilter(this);
    // No FocusIn arrives for an edit that already has the focus, so the grab is taken here.
    if (edit->hasFocus()) edit->grabKeyboard();
    return true;
}

bool CSafeHOOKKeyboard::RemoveHook() {
    if (m_pEdit) {
        _ReleaseGrab();
        m_pEdit->removeEventFilter(this);
    }
    if (m_pWindow) m_pWindow->removeEventFilter(this);
    m_pEdit.clear();
    m_pWindow.clear();
    return true;
}

bool CSafeHOOKKeyboard::eventFilter(QObject* watched, QEvent* event) {
    // Focus and other events still reach the edit, because only key presses return _OnEditKey's
    // answer.
    if (watched == m_pEdit) {
        switch (event->type()) {
            case QEvent::KeyPress:
                return _OnEditKey(static_cast<QKeyEvent*>(event));
            case QEvent::FocusIn:
                m_pEdit->grabKeyboard();
                break;
            case QEvent::FocusOut:
                _ReleaseGrab();
                break;
            default:
                break;
        }
        return false;
    }
    // Returning true drops the event. While the edit has focus, the window gets only the KeyPress
    // and KeyRelease of Return, Enter, Tab and Backtab.
    if (watched == m_pWindow && m_pEdit && m_pEdit->hasFocus() && IsKeyEvent(event))
        return !PassesWindow(static_cast<QKeyEvent*>(event));
    return false;
}

// The character comes as the keyboard layout made it, with Shift and Caps Lock applied.
bool CSafeHOOKKeyboard::_OnEditKey(QKeyEvent* event) {
    // These keys go on to the edit without being recorded.
    if (HasCommandModifier(event) || IsDialogKey(event)) return false;
    if (event->key() == Qt::Key_Backspace) {
        // The mask loses a character only when the buffer accepted the backspace.
        if (RecordHookChar(VK_BACK, 0)) m_pEdit->RemoveLastMask();
        return true;
    }
    const QString text = event->text();
    // Only single ASCII characters are recorded. Other text, such as an input-method composition
    // or an accented letter, goes on to the edit.
    if (text.size() != 1 || text[0].unicode() > 0x7F) return false;
    const char character = static_cast<char>(text[0].unicode());
    if (RecordTypedChar(character, character >= 'A' && character <= 'Z')) m_pEdit->AppendMask();
    return true;
}

void CSafeHOOKKeyboard::_ReleaseGrab() {
    // This releases only a grab the edit itself holds, leaving another widget's grab alone.
    if (QWidget::keyboardGrabber() == m_pEdit) m_pEdit->releaseKeyboard();
}
