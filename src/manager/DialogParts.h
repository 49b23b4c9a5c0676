// What the certificate manager's PIN dialogs are built of.
#pragma once

class QBoxLayout;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

// A label showing its text as written, never as markup.
QLabel* MakePlainLabel(const char* text, QWidget* parent);

// The dialog's caption (text 103), its OK (default) and Cancel buttons on a row of their own
// with their captions from the language file, and the row added to layout. OK accepts,
// Cancel rejects; returns OK.
QPushButton* AddOkCancel(QDialog* dialog, QBoxLayout* layout);
