/*
 * Answers the account properties from one optional user record and announces what changed when
 * that record is replaced. reload() passes the store's record to setUser(), which swaps it in and
 * emits the signals. The getters compute from the record on each call, so no derived value is
 * kept.
 */
#include "ui/account_state.h"

#include "storage/local_store.h"
#include "ui/qml_singletons.h"

namespace talvex {

AccountState::AccountState(QObject *parent) : QObject(parent) {}

AccountState *AccountState::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<AccountState>(qmlEngine);
}

QString AccountState::email() const {
    return m_user ? m_user->email.value_or(QString()) : QString();
}

bool AccountState::premium() const {
    return m_user && m_user->premium && !m_user->premium->isEmpty();
}

bool AccountState::hasPremiumValue() const {
    return m_user && m_user->premium.has_value();
}

QString AccountState::menuHeader() const {
    if (!m_user)
        return {};
    return hasPremiumValue() ? email() + QStringLiteral(" (VIP)") : email();
}

void AccountState::setUser(const std::optional<UserRecord> &user) {
    if (user == m_user)
        return;
    // These readings must be taken before m_user is overwritten, because the getters compute from
    // it. Premium going from "" to "x" changes premium() but neither hasPremiumValue() nor the
    // header.
    const bool wasSignedIn = signedIn();
    const QString oldEmail = email();
    const bool wasPremium = premium();
    const bool hadPremiumValue = hasPremiumValue();
    const QString oldHeader = menuHeader();
    m_user = user;
    if (signedIn() != wasSignedIn)
        Q_EMIT signedInChanged();
    if (email() != oldEmail)
        Q_EMIT emailChanged();
    if (premium() != wasPremium)
        Q_EMIT premiumChanged();
    if (hasPremiumValue() != hadPremiumValue)
        Q_EMIT hasPremiumValueChanged();
    if (menuHeader() != oldHeader)
        Q_EMIT menuHeaderChanged();
}

void AccountState::reload(const LocalStore &store) {
    setUser(store.readUser());
}

} // namespace talvex
