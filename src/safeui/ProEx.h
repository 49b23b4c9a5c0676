// A progress bar of strips whose colour runs from a start to an end colour over the width,
// on a background colour of its own. Complete, it shows the full bar with "100%".
#pragma once

#include <QColor>
#include <QWidget>

class CProEx : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int pos READ Pos)

public:
    explicit CProEx(QWidget* parent = nullptr);

    void SetColors(const QColor& start, const QColor& end, const QColor& background,
                   const QColor& text);
    // Ignored unless minimum < maximum and step > 0; the position goes back to the minimum.
    void SetRange(int minimum, int maximum, int step);
    // A position outside the range changes nothing.
    void SetPos(int position);
    int Pos() const { return m_nPos; }
    void SetTextFont(int tenthsOfPoint, const QString& face);
    // Back to the minimum, no longer complete.
    void Reset();
    void MarkComplete();
    bool IsComplete() const { return m_bComplete; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _ColorAt(double x) const;

    int m_nMin = 0;
    int m_nMax = 100;
    int m_nStep = 1;
    int m_nPos = 0;
    bool m_bComplete = false;
    QColor m_start{104, 201, 243};
    QColor m_end{1, 60, 114};
    QColor m_background{242, 242, 242};
    QColor m_text{Qt::white};
};
