/*
 * Draws a progress bar. Each setter stores range, position, colours or font and calls update();
 * paintEvent then fills the background and draws one strip per reached step, coloured by a linear
 * blend across the width. Once MarkComplete has been called, it adds "100%". A setter given an
 * invalid value leaves the state unchanged.
 */
#include "safeui/ProEx.h"

#include <QPainter>
#include <cmath>

CProEx::CProEx(QWidget* parent) : QWidget(parent) {}

void CProEx::SetColors(const QColor& start, const QColor& end, const QColor& background,
                       const QColor& text) {
    m_start = start;
    m_end = end;
    m_background = background;
    m_text = text;
    update();
}

void CProEx::SetRange(int minimum, int maximum, int step) {
    // This keeps m_nMax - m_nMin positive and the step non-zero, which the strip width and the
    // loop in paintEvent depend on.
    if (minimum >= maximum || step <= 0) return;
    m_nMin = minimum;
    m_nMax = maximum;
    m_nStep = step;
    m_nPos = minimum;
    update();
}

void CProEx::SetPos(int position) {
    if (position < m_nMin || position > m_nMax) return;
    m_nPos = position;
    update();
}

void CProEx::SetTextFont(int tenthsOfPoint, const QString& face) {
    if (tenthsOfPoint <= 0 || face.isEmpty()) return;
    QFont chosen(face);
    chosen.setPointSizeF(tenthsOfPoint / 10.0);
    setFont(chosen);
    update();
}

void CProEx::Reset() {
    m_nPos = m_nMin;
    m_bComplete = false;
    update();
}

void CProEx::MarkComplete() {
    m_bComplete = true;
    update();
}

QColor CProEx::_ColorAt(double x) const {
    // The fraction of the width at x. A zero-width widget gives share 0, which is the start
    // colour.
    const double share = width() > 0 ? x / width() : 0.0;
    auto blend = [share](int from, int to) {
        return static_cast<int>(std::lround(from + (to - from) * share));
    };
    return QColor(blend(m_start.red(), m_end.red()), blend(m_start.green(), m_end.green()),
                  blend(m_start.blue(), m_end.blue()));
}

// Strips of one step each, every one in the colour the gradient has where it starts.
void CProEx::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), m_background);
    const int position = m_bComplete ? m_nMax : m_nPos;
    // The pixels per step: width 200, range 0 to 100 and step 5 give strips 10 pixels wide.
    const double stripWidth = static_cast<double>(width()) / (m_nMax - m_nMin) * m_nStep;
    // A partly reached step still gets a strip: position 12 with step 5 draws strips 0, 1 and 2,
    // because 10 < 12.
    for (int strip = 0; strip * m_nStep < position - m_nMin; ++strip) {
        const double left = strip * stripWidth;
        // Both edges are rounded from the same double sequence, so neighbouring strips meet
        // without gaps or overlap.
        const int from = static_cast<int>(std::lround(left));
        const int to = static_cast<int>(std::lround(left + stripWidth));
        painter.fillRect(QRect(from, 0, to - from, height()), _ColorAt(left));
    }
    if (m_bComplete) {
        painter.setPen(m_text);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("100%"));
    }
}
