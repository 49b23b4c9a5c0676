// A list of rows and columns for the pickers. Mode 0: grid lines, even rows in colour A and
// odd rows in colour B. Mode 1: no grid, every row in colour A, and a line in colour C under
// the last row of each entry (the rows that share the text of their first column).
#pragma once

#include <QColor>
#include <QTableWidget>

class CListEx : public QTableWidget {
    Q_OBJECT

public:
    explicit CListEx(QWidget* parent = nullptr);

    void SetMode(int mode);
    int Mode() const { return m_nMode; }
    void SetColors(const QColor& a, const QColor& b, const QColor& c);
    QColor RowColor(int row) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_nMode = 0;
    QColor m_a{242, 242, 242};
    QColor m_b{140, 140, 140};
    QColor m_c{Qt::black};
};
