/*
 * Draws soft keys in a sunken frame and turns a left-button release into a call on its owner.
 * BuildKeys makes a new key set from the random source and lays it out in the contents rectangle,
 * and each resize lays it out again. FreeKeys empties both, so nothing is drawn or hit. Keys and
 * layout rectangles are matched by index; row-end entries take an index but are never drawn or
 * hit. Caps Lock is held inside the keyboard and changes both what is sent and what letter keys
 * show.
 */
#include "safeui/Keyboard.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

const QColor kDigitKeyColor(213, 234, 198);
const QColor kKeyColor(242, 242, 242);
const QColor kPressedFrameColor(236, 0, 0);
constexpr int kLabelInsetX = 3;
constexpr int kLabelInsetY = 1;

bool IsLetter(char character) { return character >= 'a' && character <= 'z'; }
bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// A one-pixel frame, one colour at the top and left and another at the bottom and right.
void DrawFrame(QPainter* painter, const QRect& rect, const QColor& topLeft,
               const QColor& bottomRight) {
    painter->setPen(topLeft);
    painter->drawLine(rect.topLeft(), rect.topRight());
    painter->drawLine(rect.topLeft(), rect.bottomLeft());
    painter->setPen(bottomRight);
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->drawLine(rect.topRight(), rect.bottomRight());
}

}  // namespace

CKeyboard::CKeyboard(RandomSource random, QWidget* parent) : QFrame(parent), m_random(random) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
}

void CKeyboard::BuildKeys(const QString& backspaceLabel, const QString& capsLockLabel) {
    m_backspaceLabel = backspaceLabel;
    m_capsLockLabel = capsLockLabel;
    m_keys = BuildSoftKeys(m_random);
    _LayOut();
    update();
}

void CKeyboard::FreeKeys() {
    m_keys.clear();
    m_layout = SoftKeyLayout{};
    update();
}

void CKeyboard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setClipRect(contentsRect());
    // The loop stops at the shorter of keys and rectangles, so a layout with fewer rectangles than
    // keys draws only what it covers.
    for (std::size_t i = 0; i < m_keys.size() && i < m_layout.rects.size(); ++i)
        if (!IsRowEnd(m_keys[i])) _DrawKey(&painter, m_keys[i], m_layout.rects[i]);
}

void CKeyboard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    _LayOut();
}

void CKeyboard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Only the last clicked key keeps the red pressed frame, and a release outside every key
    // clears them all.
    for (SoftKey& key : m_keys) key.pressed = false;
    const int index = _KeyAt(event->position().toPoint());
    if (index >= 0) {
        SoftKey& key = m_keys[static_cast<std::size_t>(index)];
        key.pressed = true;
        // Caps Lock calls nothing on the owner; it only flips the sending and showing flags
        // together.
        if (IsCapsLockKey(key)) {
            m_bSendCapsLock = !m_bSendCapsLock;
            m_bShowCapsLock = !m_bShowCapsLock;
        } else if (IsBackspaceKey(key)) {
            // Backspace and characters reach only an owner set by SetOwner; without one, a click
            // only redraws.
            if (m_pOwner) m_pOwner->OnSoftKeyBack();
        } else if (m_pOwner) {
            // While Caps Lock is on, every key sends its shifted character with 1, not just the
            // letters.
            m_pOwner->OnSoftKeyChar(m_bSendCapsLock ? key.shifted : key.normal,
                                    m_bSendCapsLock ? 1 : 0);
        }
    }
    update();
}

void CKeyboard::_LayOut() { m_layout = LayOutSoftKeys(m_keys, contentsRect()); }

void CKeyboard::_DrawKey(QPainter* painter, const SoftKey& key, const QRect& rect) const {
    if (key.pressed) {
        painter->fillRect(rect, kKeyColor);
        DrawFrame(painter, rect, kPressedFrameColor, kPressedFrameColor);
        DrawFrame(painter, rect.adjusted(1, 1, -1, -1), kKeyColor, kKeyColor);
    } else {
        // Digit keys, judged by their normal character, get their own fill colour.
        painter->fillRect(rect, IsDigit(key.normal) ? kDigitKeyColor : kKeyColor);
        const QPalette& colors = palette();
        DrawFrame(painter, rect, colors.color(QPalette::Mid), colors.color(QPalette::Shadow));
        DrawFrame(painter, rect.adjusted(1, 1, -1, -1), colors.color(QPalette::Light),
                  colors.color(QPalette::Mid));
    }

    QString label;
    if (IsBackspaceKey(key))
        label = m_backspaceLabel;
    else if (IsCapsLockKey(key))
        label = m_capsLockLabel;
    else
        label = QChar(IsLetter(key.normal) && m_bShowCapsLock ? key.shifted : key.normal);
    painter->setPen(palette().color(QPalette::ButtonText));
    painter->drawText(rect.adjusted(kLabelInsetX, kLabelInsetY, -kLabelInsetX, -kLabelInsetY),
                      Qt::AlignCenter, label);
}

int CKeyboard::_KeyAt(const QPoint& point) const {
    // Returns the first non-row-end key whose rectangle holds the point, or -1 when none does.
    for (std::size_t i = 0; i < m_keys.size() && i < m_layout.rects.size(); ++i)
        if (!IsRowEnd(m_keys[i]) && m_layout.rects[i].contains(point)) return static_cast<int>(i);
    return -1;
}
