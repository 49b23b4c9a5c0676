// The message line of a PIN dialog: a centred text that remembers which text it shows, so
// that a later change can take back just that message.
#pragma once

#include <QLabel>
#include <cstdint>
#include <initializer_list>

class CMessageLine : public QLabel {
    Q_OBJECT

public:
    CMessageLine(std::uint16_t language, QWidget* parent = nullptr);

    void Show(std::uint32_t textId, std::initializer_list<int> numbers = {});
    void Clear();
    // 0 while the line is empty.
    std::uint32_t ShownTextId() const { return m_nTextId; }
    void ClearIfShowing(std::uint32_t textId);

private:
    std::uint16_t m_nLanguage;
    std::uint32_t m_nTextId = 0;
};
