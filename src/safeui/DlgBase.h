// The base of the PIN dialogs: a body for the dialog's own controls, a separator, the
// keyboard toggle and the soft keyboard below it, shown only when asked for. It takes the
// soft keyboard's keys as typed ones into the current PIN edit, and it holds the dialog's
// keyboard hook. Texts come in the language the thread had when the dialog was made.
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <initializer_list>

#include "safeui/EditSafe.h"
#include "safeui/Keyboard.h"
#include "safeui/SafeHookKeyboard.h"

class QLabel;
class QLayout;
class QPushButton;

// The width of every PIN edit.
inline constexpr int kPinEditWidth = 170;

class CDlgBase : public QDialog, protected ISoftKeyboardOwner {
    Q_OBJECT

public:
    ~CDlgBase() override;

    // Owned by the window of owner without becoming its child: the caller, not the owner,
    // ends the dialog.
    void SetOwner(QWidget* owner);
    std::uint16_t Language() const { return m_nLanguage; }
    QString Text(std::uint32_t textId, std::initializer_list<int> numbers = {}) const;

protected:
    explicit CDlgBase(RandomSource random);

    QWidget* Body() const { return m_pBody; }
    // Lays the body out as every PIN dialog has it: the message line, the fields, then OK
    // and Cancel side by side.
    void LayOutBody(QWidget* message, QLayout* fields, QPushButton* ok, QPushButton* cancel);
    QPushButton* KeyboardToggle() const { return m_pKeyboardToggle; }
    CKeyboard* Keyboard() const { return m_pKeyboard; }
    CSafeHOOKKeyboard& Hook() { return m_hook; }

    // The edit that takes the soft keyboard's keys while it has the focus.
    void SetCurrentPinEdit(CEditSafe* edit) { m_pCurrentPinEdit = edit; }
    // The edit that gets the focus back after the keyboard toggle.
    void RememberPinEdit(CEditSafe* edit) { m_pLastPinEdit = edit; }
    void SetSoftKeyMaxLength(int length) { m_nSoftKeyMaxLength = length; }
    // A label of Chinese text, which has no spaces to wrap at, keeps its one line.
    static void KeepOnOneLine(QLabel* label);
    void BuildKeyboardKeys();
    void FreeKeyboardKeys();
    void ShowKeyboardArea(bool expand);
    bool IsKeyboardShown() const;
    // The toggle's click: shows the keyboard with new keys, or hides it.
    void ToggleKeyboard();

    void showEvent(QShowEvent* event) override;
    void OnSoftKeyChar(char character, int shifted) override;
    void OnSoftKeyBack() override;

private:
    bool _SoftKeyReachesEdit() const;
    void _CentreOnPrimaryScreen();

    std::uint16_t m_nLanguage;
    CSafeHOOKKeyboard m_hook;
    QWidget* m_pBody;
    QPushButton* m_pKeyboardToggle;
    CKeyboard* m_pKeyboard;
    QPointer<QWidget> m_pOwner;
    QPointer<CEditSafe> m_pCurrentPinEdit;
    QPointer<CEditSafe> m_pLastPinEdit;
    int m_nSoftKeyMaxLength = 0;
    bool m_bPlaced = false;
};
