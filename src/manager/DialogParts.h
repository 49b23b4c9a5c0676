// What the certificate manager's PIN dialogs are built of.
#pragma once

class QBoxLayout;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

// A label showing its text as written, never as markup.
QLabel* MakePlainLabel(const char* text, QWidget* parent);

// The program's caption (text 103) as the window's title.
void SetProgramCaption(QWidget* window);

// OK (the default button) and Cancel on a row of their own at the end of layout, with their
// captions from the language file; OK accepts the dialog, Cancel rejects it. Returns OK.
QPushButton* AddOkCancel(QDialog* dialog, QBoxLayout* layout);
