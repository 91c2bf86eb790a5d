#pragma once

// The string tables as seen from QML: the current language as a property (bindings that
// read it are re-evaluated when the language changes) and the lookup by id name.

#include "i18n/strings.h"

#include <QObject>
#include <QStringList>

namespace talvex {

class StringsBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)

public:
    explicit StringsBridge(QObject *parent = nullptr);

    // The current language's locale name, e.g. "zh_CN" or "en".
    QString language() const;
    // Chooses the language from the operating system's preferred locales (most preferred
    // first), loads its table and records it as the application locale. Answers the chosen
    // locale name.
    QString choose(const QStringList &preferredLocales);

    // The text of the id named, e.g. text("mainTitle"); the empty text for an unknown name.
    Q_INVOKABLE QString text(const QString &id) const;
    Q_INVOKABLE QString httpsHandshakeTs(qint64 milliseconds) const;
    Q_INVOKABLE QString reviewMsg(qint64 minutes) const;

Q_SIGNALS:
    void languageChanged();
};

} // namespace talvex
