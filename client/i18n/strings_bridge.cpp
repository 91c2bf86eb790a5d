/*
 * Serves the static lookups in Strings to QML. choose() switches language and locale, then
 * signals; the text calls make a temporary Strings, which reads the shared current language.
 */
#include "i18n/strings_bridge.h"

#include "i18n/application_locale.h"

#include <QLocale>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcStrings, "talvex.strings", QtInfoMsg)

namespace talvex {

StringsBridge::StringsBridge(QObject *parent) : QObject(parent) {}

QString StringsBridge::language() const {
    return Strings::currentLanguage();
}

QString StringsBridge::choose(const QStringList &preferredLocales) {
    const QString chosen = Strings::chooseLocale(preferredLocales);
    // Read before load(), which overwrites it. The signal comes last, so bindings it re-evaluates
    // meet the new table and locale, and choosing the same name again sends none.
    const QString before = Strings::currentLanguage();
    Strings::load(chosen);
    setApplicationLocale(QLocale(chosen));
    if (Strings::currentLanguage() != before)
        Q_EMIT languageChanged();
    return chosen;
}

QString StringsBridge::text(const QString &id) const {
    const std::optional<MessageId> messageId = messageIdFromName(id);
    if (!messageId) {
        qCWarning(lcStrings) << "unknown message id" << id;
        return {};
    }
    return Strings().text(*messageId);
}

QString StringsBridge::httpsHandshakeTs(qint64 milliseconds) const {
    return Strings().httpsHandshakeTs(milliseconds);
}

QString StringsBridge::reviewMsg(qint64 minutes) const {
    return Strings().reviewMsg(minutes);
}

} // namespace talvex
