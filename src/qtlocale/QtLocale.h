// Qt's own texts (the buttons of its message boxes, the entries of its edit menus) in the
// language of the programs' and dialogs' texts.
#pragma once

#include <cstdint>

// Installs Qt's translation for the Windows language id in the application: Simplified or
// Traditional Chinese; any other language keeps Qt's English. Called once, after the
// application object is made; true when a translation is installed.
bool InstallQtTranslations(std::uint16_t languageId);
