/*
 * Builds the frame of every PIN dialog: a body of fixed width, a separator, a right-aligned
 * keyboard toggle and a hidden soft keyboard, in a vertical layout that sets the dialog's size.
 * The language is read once at construction, and Text uses it for every lookup. The keyboard's
 * keys are built when it is shown, and they reach the current PIN edit only while that edit has
 * the focus, passing through the hook's record calls before a mask is added or removed. showEvent
 * widens the body to fit, centres the dialog once and raises it when nothing owns it.
 */
#include "safeui/DlgBase.h"

#include <QFontMetricsF>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "platform/UILanguage.h"
#include "safeui/BtnEx.h"
#include "safeui/HookBuffer.h"
#include "safeui/Texts.h"

namespace {

// The dialogs' width and the keyboard's height: 17.5 keys of 24 by 25 pixels.
constexpr int kDialogWidth = 420;
// Five rows of 25 pixels; 420 / 24 gives the 17.5 keys across.
constexpr int kKeyboardHeight = 125;

}  // namespace

CDlgBase::CDlgBase(RandomSource random)
    : m_nLanguage(GetThreadUILanguage()),
      m_pBody(new QWidget(this)),
      m_pKeyboardToggle(new CBtnEx(this)),
      m_pKeyboard(new CKeyboard(random, this)) {
    m_pBody->setFixedWidth(kDialogWidth);
    m_pKeyboard->setFixedSize(kDialogWidth, kKeyboardHeight);
    m_pKeyboard->setObjectName("keyboard");
    // Hidden at start; ToggleKeyboard builds the keys only when it shows the keyboard.
    m_pKeyboard->hide();
    m_pKeyboardToggle->setObjectName("keyboardToggle");
    m_pKeyboardToggle->setText(Text(IDS_SHOW_KEYBOARD));
    // Keeps the toggle from becoming the default button that Enter presses while it has the focus.
    m_pKeyboardToggle->setAutoDefault(false);
    connect(m_pKeyboardToggle, &QPushButton::clicked, this, [this] { ToggleKeyboard(); });

    auto* separator = new QFrame(this);
    separator->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    auto* toggleRow = new QHBoxLayout;
    toggleRow->addStretch();
    toggleRow->addWidget(m_pKeyboardToggle);

    auto* layout = new QVBoxLayout(this);
    // The dialog's size follows the layout's hint, so it grows and shrinks as the keyboard is
    // shown and hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_pBody);
    layout->addWidget(separator);
    layout->addLayout(toggleRow);
    layout->addWidget(m_pKeyboard);
}

// The hook is removed when the dialog is destroyed.
CDlgBase::~CDlgBase() { m_hook.RemoveHook(); }

void CDlgBase::SetOwner(QWidget* owner) {
    m_pOwner = owner;
    // With no owner, or an owner whose window has no native window, the owner is only remembered;
    // m_pOwner is still set, which keeps showEvent from raising the dialog.
    if (!owner || !owner->window()->windowHandle()) return;
    // Creates the native window so that windowHandle() is not null on the next line.
    winId();
    windowHandle()->setTransientParent(owner->window()->windowHandle());
}

QString CDlgBase::Text(std::uint32_t textId, std::initializer_list<int> numbers) const {
    return SafeUIText(m_nLanguage, textId, numbers);
}

// The text's advance has a fraction of a pixel: rounded down, the last character would not
// fit on the line.
void CDlgBase::KeepOnOneLine(QLabel* label) {
    const QString text = label->text();
    const qreal advance = QFontMetricsF(label->font(), label).horizontalAdvance(text);
    // Only text without spaces is pinned to its width: an advance of 123.4 gives a minimum of 124;
    // text with spaces may wrap, with a minimum of 0.
    label->setMinimumWidth(text.contains(' ') ? 0 : static_cast<int>(std::ceil(advance)));
}

void CDlgBase::BuildKeyboardKeys() {
    m_pKeyboard->BuildKeys(Text(IDS_KEY_BACKSPACE), Text(IDS_KEY_CAPS_LOCK));
    // The keyboard sends its key presses to this dialog's OnSoftKeyChar and OnSoftKeyBack.
    m_pKeyboard->SetOwner(this);
}

void CDlgBase::FreeKeyboardKeys() { m_pKeyboard->FreeKeys(); }

// The dialog takes its new height at once, its top left corner staying where it is.
void CDlgBase::ShowKeyboardArea(bool expand) {
    m_pKeyboard->setVisible(expand);
    // Applies the new size at once instead of waiting for the event loop.
    layout()->activate();
}

bool CDlgBase::IsKeyboardShown() const { return m_pKeyboard->isVisible(); }

void CDlgBase::ToggleKeyboard() {
    // isVisibleTo(this) gives the keyboard's own state even before the dialog itself is shown.
    const bool show = !m_pKeyboard->isVisibleTo(this);
    m_pKeyboardToggle->setText(Text(show ? IDS_HIDE_KEYBOARD : IDS_SHOW_KEYBOARD));
    if (show) BuildKeyboardKeys();
    ShowKeyboardArea(show);
    // Clicking the toggle takes the focus, and soft keys reach an edit only while it has the
    // focus.
    if (m_pLastPinEdit) m_pLastPinEdit->setFocus(Qt::OtherFocusReason);
}

void CDlgBase::showEvent(QShowEvent* event) {
    // A large font can need more than the dialog's width for the texts kept on one line.
    if (QLayout* body = m_pBody->layout()) {
        // Invalidated so the minimum size is worked out again with the current fonts; the width
        // never drops below 420.
        body->invalidate();
        m_pBody->setFixedWidth(std::max(kDialogWidth, body->totalMinimumSize().width()));
    }
    QDialog::showEvent(event);
    // Centred on the first show only; later shows keep where the user moved it.
    if (!m_bPlaced) {
        m_bPlaced = true;
        _CentreOnPrimaryScreen();
    }
    // A dialog that nothing owns could open behind other windows.
    if (!m_pOwner) {
        raise();
        activateWindow();
    }
}

void CDlgBase::OnSoftKeyChar(char character, int shifted) {
    // The limit counts the edit's current text against m_nSoftKeyMaxLength; while that is still 0,
    // every key is dropped.
    if (!_SoftKeyReachesEdit() || m_pCurrentPinEdit->text().size() >= m_nSoftKeyMaxLength) return;
    const bool letter =
        (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
    if (RecordTypedChar(character, letter && shifted != 0)) m_pCurrentPinEdit->AppendMask();
    m_pCurrentPinEdit->setFocus(Qt::OtherFocusReason);
}

void CDlgBase::OnSoftKeyBack() {
    if (!_SoftKeyReachesEdit()) return;
    // Backspace goes to the hook's record as VK_BACK; a mask is removed only if it was recorded.
    if (RecordHookChar(VK_BACK, 0)) m_pCurrentPinEdit->RemoveLastMask();
    m_pCurrentPinEdit->setFocus(Qt::OtherFocusReason);
}

bool CDlgBase::_SoftKeyReachesEdit() const {
    return m_pCurrentPinEdit && focusWidget() == m_pCurrentPinEdit;
}

void CDlgBase::_CentreOnPrimaryScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = frameGeometry();
    // frameGeometry includes the window frame, so the whole window, frame and all, is centred on
    // the full screen geometry.
    frame.moveCenter(screen->geometry().center());
    move(frame.topLeft());
}

void CDlgBase::LayOutBody(QWidget* message, QLayout* fields, QPushButton* ok, QPushButton* cancel) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    // Half a PIN edit's width (85 px) between OK and Cancel, with stretches on both sides to
    // centre the pair.
    buttons->addSpacing(kPinEditWidth / 2);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(Body());
    // No margins of its own; the dialog's outer layout provides them.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(message);
    layout->addLayout(fields);
    layout->addLayout(buttons);
}
