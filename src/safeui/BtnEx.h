// A push button painted in colours of its own: one background and text colour while the
// mouse is over it or it is pressed, one while it has the focus and one at rest; disabled,
// the palette's grey with embossed text. As every Qt button, it takes a double click as two
// clicks.
#pragma once

#include <QColor>
#include <QPushButton>
#include <array>

class CBtnEx : public QPushButton {
    Q_OBJECT

public:
    enum ColorIndex {
        BTNEX_BACK_ACTIVE = 0,  // hovered or pressed; also the background while focused
        BTNEX_TEXT_ACTIVE = 1,
        BTNEX_BACK_NORMAL = 2,
        BTNEX_TEXT_NORMAL = 3,
        BTNEX_TEXT_BACK_FOCUS = 4,
        BTNEX_TEXT_FOCUS = 5,
    };
    static constexpr int kColorCount = 6;
    static constexpr int kBadColorIndex = 3;

    explicit CBtnEx(QWidget* parent = nullptr);

    // 0, or kBadColorIndex for an index above 5, which changes nothing.
    int SetColor(int index, const QColor& color, bool repaint = true);
    QColor Color(int index) const;
    // Takes effect only with a nonzero size (tenths of a point) and a face.
    void SetFont(int tenthsOfPoint, const QString& face, QFont::Weight weight = QFont::Normal);
    bool IsHovered() const { return m_bHovered; }
    // Room for the caption on one line with its padding inside the frame.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _DrawFrame(class QPainter& painter, bool pushed) const;

    std::array<QColor, kColorCount> m_colors;
    bool m_bHovered = false;
};
