/*
 * A centred, word-wrapped label at least three lines high that remembers which text id it shows.
 * ClearIfShowing removes only that message, and Clear resets the id to zero.
 */
#include "safeui/MessageLine.h"

#include "safeui/Texts.h"

namespace {

// Room for the longest message in every language without resizing the dialog.
constexpr int kMessageLines = 3;

}  // namespace

CMessageLine::CMessageLine(std::uint16_t language, QWidget* parent)
    : QLabel(parent), m_nLanguage(language) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setMinimumHeight(fontMetrics().lineSpacing() * kMessageLines);
}

void CMessageLine::Show(std::uint32_t textId, std::initializer_list<int> numbers) {
    m_nTextId = textId;
    setText(SafeUIText(m_nLanguage, textId, numbers));
}

void CMessageLine::Clear() {
    m_nTextId = 0;
    clear();
}

void CMessageLine::ClearIfShowing(std::uint32_t textId) {
    if (m_nTextId == textId) Clear();
}
