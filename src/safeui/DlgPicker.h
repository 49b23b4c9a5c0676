// What the device and certificate pickers share: a list, OK and Cancel, and the 0-based
// index of the chosen entry (-1 none, -2 cancelled), read from the number in the first
// column of the selected row. Enter and Escape do nothing: the buttons and the close box
// decide.
#pragma once

#include <QDialog>
#include <cstdint>

#include "safeui/SafeUIObject.h"

class CListEx;
class QPushButton;

class CDlgPicker : public QDialog, public CSafeUI {
    Q_OBJECT

public:
    void reject() override;

protected:
    CDlgPicker(void* context, QWidget* owner, QPushButton* ok, QPushButton* cancel);

    CListEx* List() const { return m_pList; }
    QPushButton* OK() const { return m_pOK; }
    QPushButton* Cancel() const { return m_pCancel; }
    std::int32_t SelectedIndex() const { return m_nSelected; }
    void SetSelectedIndex(std::int32_t index) { m_nSelected = index; }
    std::uint16_t Language() const { return m_nLanguage; }
    // Row 0 selected and the list focused, once the rows are in.
    void SelectFirstRow();

    void keyPressEvent(QKeyEvent* event) override;

private:
    void _OnSelectionChanged();

    std::uint16_t m_nLanguage;
    CListEx* m_pList;
    QPushButton* m_pOK;
    QPushButton* m_pCancel;
    std::int32_t m_nSelected = -1;
};
