#pragma once

// Accounts of the development backend in an SQLite file. Passwords are kept only as salted
// PBKDF2-HMAC-SHA256 hashes; sign-in tokens are random and kept only as SHA-256 hashes, so
// the file holds nothing that signs anyone in. Every statement is parameterised.
//
// A token is good for tokenLifetime after it was issued (30 days unless set); an expired
// token signs nobody in and is removed when it is next presented.

#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <optional>

namespace talvex::devbackend {

struct Account {
    qint64 id = 0;
    QString email;
    QString premium; // empty for a free account
};

// A signed-in account with the token the reply hands out.
struct Session {
    Account account;
    QString token;
};

enum class RegisterError { None, InvalidEmail, WeakPassword, AlreadyRegistered };

class AccountStore {
public:
    // Opens (and on the first run creates) the database file; throws std::runtime_error.
    explicit AccountStore(const QString &databasePath);
    ~AccountStore();
    AccountStore(const AccountStore &) = delete;
    AccountStore &operator=(const AccountStore &) = delete;

    // Adds a seeded account unless one with that e-mail exists; the premium value is
    // brought in line with the data file either way.
    void seed(const QString &email, const QString &password, const QString &premium);

    // A new account and a fresh token, or the reason it was refused.
    std::optional<Session> registerAccount(const QString &email, const QString &password,
                                           RegisterError *error);
    // A fresh token when the password is right.
    std::optional<Session> signIn(const QString &email, const QString &password);
    // The account a token belongs to (the token stays the same); none for an unknown or
    // expired token, with *EXPIRED telling the two apart when given.
    std::optional<Account> accountForToken(const QString &token, bool *expired = nullptr);

    // Makes the account premium until UNTIL ("YYYY-MM-DD"), unless it already is until that
    // day or later; answers the account as it is afterwards (none for an unknown id).
    std::optional<Account> grantPremium(qint64 accountId, const QString &until);

    void setTokenLifetime(std::chrono::seconds lifetime) { m_tokenLifetime = lifetime; }
    std::chrono::seconds tokenLifetime() const { return m_tokenLifetime; }

    static constexpr int minimumPasswordLength = 6;
    static constexpr std::chrono::seconds defaultTokenLifetime{30LL * 24 * 60 * 60};

private:
    QString issueToken(qint64 accountId);
    void exec(const QString &statement);

    std::optional<Account> accountById(qint64 id);

    QString m_connectionName;
    QSqlDatabase m_db;
    std::chrono::seconds m_tokenLifetime = defaultTokenLifetime;
};

// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in Base64) of a password.
QString hashPassword(const QString &password);
// Compares in constant time; false for a malformed stored value.
bool verifyPassword(const QString &password, const QString &stored);

} // namespace talvex::devbackend
