/*
 * A QPushButton that paints itself. The six colours live in an array indexed by ColorIndex, and
 * the hover state is tracked through enterEvent and leaveEvent. paintEvent fills the background by
 * state (disabled, active or focused, or at rest), draws a raised or sunken frame through
 * _DrawFrame, then the caption, and finally a dotted rectangle when the button has the focus.
 */
#include "safeui/BtnEx.h"

#include <QPainter>

namespace {

// Our dialogs' buttons: a light blue, a darker blue under the mouse, white text.
const QColor kActiveBack(1, 106, 169);
const QColor kNormalBack(35, 156, 201);
// Between the caption and the frame: the frame's two pixels and some air.
constexpr int kCaptionPaddingX = 10;
constexpr int kCaptionPaddingY = 5;

}  // namespace

CBtnEx::CBtnEx(QWidget* parent)
    : QPushButton(parent), m_colors{kActiveBack, Qt::white,   kNormalBack,
                                    Qt::white,   kActiveBack, Qt::white} {
    // Asks Qt to repaint on hover; m_bHovered itself is kept by enterEvent and leaveEvent.
    setAttribute(Qt::WA_Hover);
}

int CBtnEx::SetColor(int index, const QColor& color, bool repaint) {
    // Indices 0 to 5 are accepted; a negative or larger index returns kBadColorIndex (3) and
    // leaves the colours unchanged.
    if (index < 0 || index >= kColorCount) return kBadColorIndex;
    m_colors[index] = color;
    if (repaint) update();
    return 0;
}

QColor CBtnEx::Color(int index) const {
    // An index out of range gives an invalid QColor.
    return index >= 0 && index < kColorCount ? m_colors[index] : QColor();
}

void CBtnEx::SetFont(int tenthsOfPoint, const QString& face, QFont::Weight weight) {
    // A size of zero or less, or an empty face, leaves the font unchanged; 100 tenths gives a 10.0
    // point font.
    if (tenthsOfPoint <= 0 || face.isEmpty()) return;
    QFont chosen(face);
    chosen.setPointSizeF(tenthsOfPoint / 10.0);
    chosen.setWeight(weight);
    setFont(chosen);
    update();
}

QSize CBtnEx::sizeHint() const {
    const QSize caption = fontMetrics().size(Qt::TextSingleLine, text());
    // A 60 by 14 caption becomes 80 by 24; expandedTo then takes the larger width and height of
    // this and the base hint.
    const QSize padded(caption.width() + 2 * kCaptionPaddingX,
                       caption.height() + 2 * kCaptionPaddingY);
    return padded.expandedTo(QPushButton::sizeHint());
}

void CBtnEx::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool pushed = isDown();
    const bool focused = hasFocus();
    // Focus alone also gives the active background, but keeps the normal or focus text colours.
    const bool active = m_bHovered || pushed;
    // A disabled button shows the palette's disabled button grey, not its own colours.
    painter.fillRect(rect(), !isEnabled()       ? palette().color(QPalette::Disabled, QPalette::Button)
                             : active || focused ? m_colors[BTNEX_BACK_ACTIVE]
                                                 : m_colors[BTNEX_BACK_NORMAL]);
    _DrawFrame(painter, pushed);

    if (!text().isEmpty()) {
        // Inset by two pixels, the width of the frame.
        const QRect textRect = rect().adjusted(2, 2, -2, -2);
        const int flags = Qt::AlignCenter | Qt::TextWordWrap;
        // Disabled text is embossed: a light copy one pixel down and right, then the dark text
        // over it.
        if (!isEnabled()) {
            painter.setPen(palette().color(QPalette::Light));
            painter.drawText(textRect.translated(1, 1), flags, text());
            painter.setPen(palette().color(QPalette::Dark));
            painter.drawText(textRect, flags, text());
        } else {
            QColor textColor = m_colors[BTNEX_TEXT_NORMAL];
            // Hover or press takes precedence over focus; only the focused, inactive state paints
            // the highlight box behind the text's bounding rectangle.
            if (active) {
                textColor = m_colors[BTNEX_TEXT_ACTIVE];
            } else if (focused) {
                painter.fillRect(painter.boundingRect(textRect, flags, text()),
                                 m_colors[BTNEX_TEXT_BACK_FOCUS]);
                textColor = m_colors[BTNEX_TEXT_FOCUS];
            }
            painter.setPen(textColor);
            painter.drawText(textRect, flags, text());
        }
    }
    if (focused) {
        painter.setPen(QPen(m_colors[BTNEX_TEXT_FOCUS], 1, Qt::DotLine));
        // Right and bottom are pulled in one pixel more than left and top, because a 1-pixel pen's
        // drawRect reaches one pixel past the rectangle.
        painter.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void CBtnEx::_DrawFrame(QPainter& painter, bool pushed) const {
    // Shrunk by one so the frame's lines on the right and bottom stay inside the widget.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    const QPalette& colors = palette();
    if (pushed) {
        painter.setPen(colors.color(QPalette::Dark));
        painter.drawRect(r);
        return;
    }
    // Raised: light top and left edges, dark bottom and right ones, two pixels each.
    auto edge = [&painter](const QRect& box, const QColor& topLeft, const QColor& bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(box.topLeft(), box.topRight());
        painter.drawLine(box.topLeft(), box.bottomLeft());
        painter.setPen(bottomRight);
        painter.drawLine(box.bottomLeft(), box.bottomRight());
        painter.drawLine(box.topRight(), box.bottomRight());
    };
    edge(r, colors.color(QPalette::Light), colors.color(QPalette::Shadow));
    // The inner ring, inset by one pixel, makes each edge two pixels thick.
    edge(r.adjusted(1, 1, -1, -1), colors.color(QPalette::Midlight), colors.color(QPalette::Dark));
}

void CBtnEx::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // The flag changes after the base handler runs, and update() repaints the button with the new
    // colours.
    m_bHovered = true;
    update();
}

void CBtnEx::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    m_bHovered = false;
    update();
}
