#include "safeui/EditSafe.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {

// Keys that keep their meaning in a dialog: Enter reaches the default button, Tab moves on.
bool IsDialogKey(const QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return !(event->modifiers() &
                     (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        default:
            return false;
    }
}

}  // namespace

CEditSafe::CEditSafe(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    // A password edit takes input-method text in Qt 6: an active input method would hold
    // the PIN keys back and commit text the hook never sees.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
}

int CEditSafe::WidthForMasks(int count) const {
    // What the frame and the text margins take of a width, as the style lays the edit out.
    constexpr int kProbeWidth = 1000;
    QStyleOptionFrame option;
    initStyleOption(&option);
    option.rect = QRect(0, 0, kProbeWidth, height());
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    const QMargins margins = textMargins();
    // The edit keeps two pixels beside its text and one for the caret.
    constexpr int kInnerMargins = 2 * 2 + 1;
    const QChar mask(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, this));
    return fontMetrics().horizontalAdvance(QString(count, mask)) + kProbeWidth -
           contents.width() + margins.left() + margins.right() + kInnerMargins;
}

void CEditSafe::AppendMask() {
    _CaretToEnd();
    insert(QString(kMask));
}

void CEditSafe::RemoveLastMask() {
    _CaretToEnd();
    backspace();
}

bool CEditSafe::event(QEvent* event) {
    // Claimed, so that no shortcut of the dialog or the host acts on a key typed here.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void CEditSafe::keyPressEvent(QKeyEvent* event) {
    if (IsDialogKey(event)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    event->accept();
}

void CEditSafe::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    _CaretToEnd();
    emit FocusEntered();
}

void CEditSafe::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    emit FocusLeft();
}

void CEditSafe::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _CaretToEnd();
        setFocus(Qt::MouseFocusReason);
    }
    event->accept();
}

// The middle button's paste of the selection comes with its release.
void CEditSafe::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void CEditSafe::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void CEditSafe::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void CEditSafe::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void CEditSafe::inputMethodEvent(QInputMethodEvent* event) { event->accept(); }

QVariant CEditSafe::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (query == Qt::ImEnabled) return false;
    return QLineEdit::inputMethodQuery(query);
}

void CEditSafe::dragEnterEvent(QDragEnterEvent* event) { event->ignore(); }

void CEditSafe::dragMoveEvent(QDragMoveEvent* event) { event->ignore(); }

void CEditSafe::dropEvent(QDropEvent* event) { event->ignore(); }

void CEditSafe::_CaretToEnd() {
    deselect();
    end(false);
}
