// The edit of a PIN field. It never takes text from the keyboard, the clipboard, a drop or
// an input method: the PIN keys go to the hook buffers (SafeHookKeyboard.h), and the edit
// shows one mask character for each recorded one. The caret stays at the end and the mouse
// selects nothing.
#pragma once

#include <QLineEdit>

class CEditSafe : public QLineEdit {
    Q_OBJECT

public:
    static constexpr QChar kMask = u'*';

    explicit CEditSafe(QWidget* parent = nullptr);

    // The width that shows count masks whole, none scrolled out.
    int WidthForMasks(int count) const;
    // One mask more at the end, unless the edit is full.
    void AppendMask();
    void RemoveLastMask();

signals:
    void FocusEntered();
    void FocusLeft();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _CaretToEnd();
};
