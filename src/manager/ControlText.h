// Captions of the certificate manager's controls from the language file.
#pragma once

class QWidget;

// Sets the text of a label or button to the value of key in the language file: 0. Without
// the key -1, and the control keeps its text.
int SetControlText(QWidget* control, const char* key);
