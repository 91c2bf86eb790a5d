/*
 * Bridges the process-wide string tables to QML: reads go straight to Strings, which holds the
 * current language, while a language choice loads a table, sets the application locale and then
 * signals the views.
 */
#include "ui/view_strings.h"

#include "i18n/application_locale.h"
#include "ui/qml_singletons.h"

#include <QLocale>

namespace talvex {

ViewStrings::ViewStrings(QObject *parent) : QObject(parent) {}

ViewStrings *ViewStrings::create(QQmlEngine *qmlEngine, QJSEngine *) {
    const QByteArray property = detail::singletonProperty<ViewStrings>();
    if (qmlEngine && qmlEngine->property(property.constData()).value<QObject *>())
        return providedSingleton<ViewStrings>(qmlEngine);
    auto *own = new ViewStrings(qmlEngine);
    QJSEngine::setObjectOwnership(own, QJSEngine::CppOwnership);
    return own;
}

QString ViewStrings::language() const {
    return Strings::currentLanguage();
}

QString ViewStrings::choose(const QStringList &preferredLocales) {
    const QString chosen = Strings::chooseLocale(preferredLocales);
    // Read before load() replaces it, so that choosing "en" while "en" is current emits nothing;
    // on a real change the bindings run after both the table and the locale are set.
    const QString before = Strings::currentLanguage();
    Strings::load(chosen);
    setApplicationLocale(QLocale(chosen));
    if (Strings::currentLanguage() != before)
        Q_EMIT languageChanged();
    return chosen;
}

QString ViewStrings::chooseFromSystem() {
    return choose(QLocale::system().uiLanguages());
}

QString ViewStrings::httpsHandshakeTs(qint64 milliseconds) const {
    return Strings().httpsHandshakeTs(milliseconds);
}

QString ViewStrings::reviewMsg(qint64 minutes) const {
    return Strings().reviewMsg(minutes);
}

} // namespace talvex
