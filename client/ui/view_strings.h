#pragma once

// The string tables as QML sees them: the singleton "Strings" with one notified property
// per message id (Strings.connect, Strings.mainTitle, ...), so qmllint checks every text a
// view uses, and one change signal for all of them, so every text redraws when the
// language changes. The properties come from the same id list as the tables
// (i18n/strings.h); the two texts with a number are methods.

#include "i18n/strings.h"

#include <QObject>
#include <QStringList>
#include <QtQmlIntegration>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class ViewStrings : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Strings)
    QML_SINGLETON
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    // clang-format off
#define TALVEX_STRING_PROPERTY(id) Q_PROPERTY(QString id READ read_##id NOTIFY languageChanged)
    TALVEX_TEXT_MESSAGE_IDS(TALVEX_STRING_PROPERTY)
#undef TALVEX_STRING_PROPERTY
    // clang-format on

public:
    // No default argument: a default constructor would make QML build its own instance
    // instead of calling create().
    explicit ViewStrings(QObject *parent);

    // The instance given to the engine with provideToQml(); without one, a new instance
    // owned by the engine (texts still follow the process-wide language).
    static ViewStrings *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // The current language's locale name, e.g. "zh_CN" or "en".
    QString language() const;
    // Chooses the language from the preferred locales (most preferred first), loads its
    // table and records it as the application locale. Every text property notifies when
    // the language changed. Answers the chosen locale name.
    QString choose(const QStringList &preferredLocales);
    // The same with the operating system's preferred languages.
    QString chooseFromSystem();

    // "HTTPS handshake took <milliseconds> ms"
    Q_INVOKABLE QString httpsHandshakeTs(qint64 milliseconds) const;
    // "VPN is running <minutes> minutes.\nWant to give us a 5 star rating right away?"
    Q_INVOKABLE QString reviewMsg(qint64 minutes) const;

Q_SIGNALS:
    void languageChanged();

private:
#define TALVEX_STRING_READER(id)                                                                             \
    QString read_##id() const {                                                                              \
        return Strings().text(MessageId::id);                                                                \
    }
    TALVEX_TEXT_MESSAGE_IDS(TALVEX_STRING_READER)
#undef TALVEX_STRING_READER
};

} // namespace talvex
