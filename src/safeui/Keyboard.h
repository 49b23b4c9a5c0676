// The soft keyboard of the PIN dialogs: draws the keys of SoftKeys.h and hands a clicked
// key to its owner, which records it as a typed one. It never takes the focus, so the PIN
// edit keeps it.
#pragma once

#include <QFrame>
#include <QString>
#include <vector>

#include "safeui/SoftKeys.h"

class ISoftKeyboardOwner {
public:
    // character: the key's shifted character and shifted 1 while the keyboard's Caps Lock
    // is on, else its normal character and 0.
    virtual void OnSoftKeyChar(char character, int shifted) = 0;
    virtual void OnSoftKeyBack() = 0;

protected:
    ~ISoftKeyboardOwner() = default;
};

class CKeyboard : public QFrame {
    Q_OBJECT

public:
    explicit CKeyboard(RandomSource random, QWidget* parent = nullptr);

    void SetOwner(ISoftKeyboardOwner* owner) { m_pOwner = owner; }
    // New keys, newly drawn; the labels of the special keys in the dialog's language.
    void BuildKeys(const QString& backspaceLabel, const QString& capsLockLabel);
    void FreeKeys();

    const std::vector<SoftKey>& Keys() const { return m_keys; }
    const SoftKeyLayout& Layout() const { return m_layout; }
    bool IsCapsLockOn() const { return m_bSendCapsLock; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _LayOut();
    void _DrawKey(class QPainter* painter, const SoftKey& key, const QRect& rect) const;
    int _KeyAt(const QPoint& point) const;

    RandomSource m_random;
    ISoftKeyboardOwner* m_pOwner = nullptr;
    std::vector<SoftKey> m_keys;
    SoftKeyLayout m_layout;
    QString m_backspaceLabel;
    QString m_capsLockLabel;
    bool m_bShowCapsLock = false;
    bool m_bSendCapsLock = false;
};
