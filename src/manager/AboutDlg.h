// The certificate manager's About box.
#pragma once

class QWidget;

void ShowAboutDialog(QWidget* parent);
