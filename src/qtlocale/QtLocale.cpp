/*
 * Picks a Qt locale name for the two Chinese language ids, loads Qt's own qtbase translation for
 * it from Qt's translations path, and installs it in the running application.
 */
#include "qtlocale/QtLocale.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "platform/UILanguage.h"

namespace {

// Every other id, English included, returns nullptr, so no translator is made for it.
const char* QtLocaleName(std::uint16_t languageId) {
    switch (languageId) {
        case LANG_ID_CHINESE_SIMPLIFIED:
            return "zh_CN";
        case LANG_ID_CHINESE_TRADITIONAL:
            return "zh_TW";
        default:
            return nullptr;
    }
}

}  // namespace

bool InstallQtTranslations(std::uint16_t languageId) {
    QCoreApplication* application = QCoreApplication::instance();
    const char* locale = QtLocaleName(languageId);
    if (!application || !locale) return false;
    // The application owns the translator: it lives as long as the texts it gives.
    auto* translator = new QTranslator(application);
    // If loading or installing fails, the translator is deleted at once, so no unused child is
    // left on the application.
    if (!translator->load(QString("qtbase_") + locale,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}
