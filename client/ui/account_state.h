#pragma once

// The signed-in user as the views see it: whether someone is signed in, the e-mail
// address, and the two premium readings the screens use. It mirrors the user record that
// the application last stored or refreshed; setUser() and reload() are the only writers,
// and each property notifies only when its value changed.

#include "backend/records.h"

#include <QObject>
#include <QString>
#include <QtQmlIntegration>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class LocalStore;

class AccountState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    Q_PROPERTY(bool premium READ premium NOTIFY premiumChanged)
    Q_PROPERTY(bool hasPremiumValue READ hasPremiumValue NOTIFY hasPremiumValueChanged)
    Q_PROPERTY(QString menuHeader READ menuHeader NOTIFY menuHeaderChanged)

public:
    // No default argument: a default constructor would make QML build its own instance
    // instead of calling create().
    explicit AccountState(QObject *parent);

    // The instance given to the engine with provideToQml().
    static AccountState *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // A user record is stored (or was last refreshed).
    bool signedIn() const { return m_user.has_value(); }
    // The user's e-mail address; empty when signed out or the record has none.
    QString email() const;
    // The user's premium text is present and not empty: the tray offers keep-connection.
    bool premium() const;
    // The user record carries a premium value at all, even an empty one: the side menu shows
    // " (VIP)" and offers renewal.
    bool hasPremiumValue() const;
    // The side menu's header line: the e-mail address, followed by " (VIP)" when the record
    // has a premium value; empty when signed out.
    QString menuHeader() const;

    const std::optional<UserRecord> &user() const { return m_user; }
    void setUser(const std::optional<UserRecord> &user);
    // Takes the user stored in STORE (none when signed out, damaged or not loaded).
    void reload(const LocalStore &store);

Q_SIGNALS:
    void signedInChanged();
    void emailChanged();
    void premiumChanged();
    void hasPremiumValueChanged();
    void menuHeaderChanged();

private:
    std::optional<UserRecord> m_user;
};

} // namespace talvex
