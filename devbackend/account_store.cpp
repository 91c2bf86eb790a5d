/*
 * Keeps accounts and sign-in tokens in SQLite and turns credentials into sessions. Registration
 * and password sign-in both end in issueToken(), which gives the caller the plain token and stores
 * its hash; accountForToken() hashes a presented token the same way to find its row, and deletes
 * the row once the lifetime has passed. The methods share one named connection, opened with its
 * tables by the constructor and dropped by the destructor. Ordinary refusals come back as empty
 * optionals, while database, random-source and key-derivation failures throw std::runtime_error.
 */
#include "account_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace talvex::devbackend {

namespace {

constexpr int pbkdf2Iterations = 600000; // OWASP's 2023 figure for PBKDF2-HMAC-SHA256
constexpr int saltBytes = 16;
constexpr int hashBytes = 32;
constexpr int tokenBytes = 32;

QByteArray randomBytes(int count) {
    QByteArray bytes(count, '\0');
    // RAND_bytes answers 1 only on success; throwing otherwise keeps the zero-filled buffer from
    // becoming a salt or a token.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw std::runtime_error("the system's random source failed");
    return bytes;
}

// The iteration count is a parameter because verifyPassword() must repeat the count a stored hash
// was made with, which may differ from the current constant.
QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations) {
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(hashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()),
                          iterations, EVP_sha256(), hashBytes,
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

// Unsalted, unlike the password hashes: a token is 32 random bytes, and equal tokens must give
// equal hashes for the lookup by token_hash to work.
QString tokenHash(const QString &token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

bool plausibleEmail(const QString &email) {
    static const QRegularExpression pattern(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    return email.size() <= 254 && pattern.match(email).hasMatch();
}

// A stored hash to compare against when the e-mail is unknown, so that a wrong address
// takes as long as a wrong password.
const QString &decoyHash() {
    static const QString hash = hashPassword(QStringLiteral("decoy"));
    return hash;
}

[[noreturn]] void fail(const QString &what, const QSqlError &error) {
    throw std::runtime_error(
        QStringLiteral("account database: %1: %2").arg(what, error.text()).toStdString());
}

} // namespace

QString hashPassword(const QString &password) {
    const QByteArray salt = randomBytes(saltBytes);
    // Base64 has no '$' in its alphabet, so verifyPassword() can split the four fields apart again
    // without escaping.
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(pbkdf2Iterations)
        .arg(QString::fromLatin1(salt.toBase64()),
             QString::fromLatin1(pbkdf2(password, salt, pbkdf2Iterations).toBase64()));
}

bool verifyPassword(const QString &password, const QString &stored) {
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    // The count comes from the stored text, not from pbkdf2Iterations, so existing hashes still
    // verify after that constant is changed.
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    // The comparison below reads hashBytes bytes from both buffers, so a shorter stored hash must
    // be turned away first.
    if (expected.size() != hashBytes)
        return false;
    const QByteArray actual = pbkdf2(password, salt, iterations);
    return CRYPTO_memcmp(actual.constData(), expected.constData(), hashBytes) == 0;
}

// Qt registers connections by name in one process-wide list; the random suffix lets several stores
// exist at once without replacing each other's connection.
AccountStore::AccountStore(const QString &databasePath)
    : m_connectionName(QStringLiteral("accounts-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(databasePath);
    if (!m_db.open())
        fail(QStringLiteral("cannot open %1").arg(databasePath), m_db.lastError());
    // SQLite enforces foreign keys only on connections that ask for it; without this line deleting
    // an account would leave its token rows behind.
    exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS accounts ("
                        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                        " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                        " password_hash TEXT NOT NULL,"
                        " premium TEXT NOT NULL DEFAULT '',"
                        " created_ms INTEGER NOT NULL)"));
    // The account is not unique here: each sign-in adds a row, so a new session leaves the older
    // tokens valid.
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS tokens ("
                        " token_hash TEXT PRIMARY KEY,"
                        " account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
                        " created_ms INTEGER NOT NULL)"));
}

AccountStore::~AccountStore() {
    m_db.close();
    // The member handle must be let go before removeDatabase(), which expects that nothing still
    // uses the connection.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void AccountStore::exec(const QString &statement) {
    QSqlQuery query(m_db);
    if (!query.exec(statement))
        fail(statement, query.lastError());
}

void AccountStore::seed(const QString &email, const QString &password, const QString &premiumValue) {
    const QString premium =
        premiumValue.isNull() ? QStringLiteral("") : premiumValue; // a null text binds as NULL
    QSqlQuery find(m_db);
    find.prepare(QStringLiteral("SELECT id FROM accounts WHERE email = ?"));
    find.addBindValue(email);
    if (!find.exec())
        fail(QStringLiteral("looking up a seeded account"), find.lastError());
    QSqlQuery write(m_db);
    if (find.next()) {
        // Only premium is written, so a password changed in the data file has no effect on an
        // account that already exists.
        write.prepare(QStringLiteral("UPDATE accounts SET premium = ? WHERE id = ?"));
        write.addBindValue(premium);
        write.addBindValue(find.value(0).toLongLong());
    } else {
        write.prepare(QStringLiteral(
            "INSERT INTO accounts (email, password_hash, premium, created_ms) VALUES (?, ?, ?, ?)"));
        write.addBindValue(email);
        write.addBindValue(hashPassword(password));
        write.addBindValue(premium);
        write.addBindValue(nowMs());
    }
    if (!write.exec())
        fail(QStringLiteral("seeding account %1").arg(email), write.lastError());
}

QString AccountStore::issueToken(qint64 accountId) {
    // The 32 bytes become 64 hex characters; this is the one moment the plain token exists here,
    // since the table gets its hash.
    const QString token = QString::fromLatin1(randomBytes(tokenBytes).toHex());
    QSqlQuery insert(m_db);
    insert.prepare(
        QStringLiteral("INSERT INTO tokens (token_hash, account_id, created_ms) VALUES (?, ?, ?)"));
    insert.addBindValue(tokenHash(token));
    insert.addBindValue(accountId);
    insert.addBindValue(nowMs());
    if (!insert.exec())
        fail(QStringLiteral("storing a token"), insert.lastError());
    return token;
}

std::optional<Session> AccountStore::registerAccount(const QString &email, const QString &password,
                                                     RegisterError *error) {
    const QString address = email.trimmed();
    *error = RegisterError::None;
    if (!plausibleEmail(address)) {
        *error = RegisterError::InvalidEmail;
        return std::nullopt;
    }
    if (password.size() < minimumPasswordLength) {
        *error = RegisterError::WeakPassword;
        return std::nullopt;
    }
    QSqlQuery insert(m_db);
    // An address already taken breaks the UNIQUE rule, and OR IGNORE turns that into zero affected
    // rows instead of an error. One statement thus both checks and inserts, with no gap in which
    // another writer could take the address.
    insert.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO accounts (email, password_hash, premium, created_ms) VALUES (?, ?, '', ?)"));
    insert.addBindValue(address);
    insert.addBindValue(hashPassword(password));
    insert.addBindValue(nowMs());
    if (!insert.exec())
        fail(QStringLiteral("registering an account"), insert.lastError());
    if (insert.numRowsAffected() != 1) {
        *error = RegisterError::AlreadyRegistered;
        return std::nullopt;
    }
    // Meaningful only after the row count above has shown that this statement inserted a row.
    const qint64 id = insert.lastInsertId().toLongLong();
    return Session{Account{id, address, QString()}, issueToken(id)};
}

std::optional<Session> AccountStore::signIn(const QString &email, const QString &password) {
    QSqlQuery find(m_db);
    find.prepare(QStringLiteral("SELECT id, email, password_hash, premium FROM accounts WHERE email = ?"));
    find.addBindValue(email.trimmed());
    if (!find.exec())
        fail(QStringLiteral("signing in"), find.lastError());
    if (!find.next()) {
        // The result is dropped on purpose; the call is made for the time it takes.
        verifyPassword(password, decoyHash());
        return std::nullopt;
    }
    if (!verifyPassword(password, find.value(2).toString()))
        return std::nullopt;
    // The e-mail is taken from the row, so the reply shows the spelling used at registration, not
    // the one typed now.
    const Account account{find.value(0).toLongLong(), find.value(1).toString(), find.value(3).toString()};
    return Session{account, issueToken(account.id)};
}

std::optional<Account> AccountStore::accountForToken(const QString &token, bool *expired) {
    // Cleared first, so that the early returns below leave a defined value behind.
    if (expired)
        *expired = false;
    if (token.isEmpty())
        return std::nullopt;
    const QString hash = tokenHash(token);
    QSqlQuery find(m_db);
    find.prepare(
        QStringLiteral("SELECT accounts.id, accounts.email, accounts.premium, tokens.created_ms FROM tokens"
                       " JOIN accounts ON accounts.id = tokens.account_id WHERE tokens.token_hash = ?"));
    find.addBindValue(hash);
    if (!find.exec())
        fail(QStringLiteral("looking up a token"), find.lastError());
    if (!find.next())
        return std::nullopt;
    const qint64 issued = find.value(3).toLongLong();
    // Widened to 64 bits: the default 30 days are 2,592,000 s, or 2,592,000,000 ms, more than a
    // signed 32-bit integer holds.
    const qint64 lifetimeMs = qint64(m_tokenLifetime.count()) * 1000;
    // The age is measured against the current lifetime, so setTokenLifetime() also affects tokens
    // issued earlier. An age equal to the lifetime already counts as expired.
    if (nowMs() - issued >= lifetimeMs) {
        QSqlQuery remove(m_db);
        remove.prepare(QStringLiteral("DELETE FROM tokens WHERE token_hash = ?"));
        remove.addBindValue(hash);
        if (!remove.exec())
            fail(QStringLiteral("removing an expired token"), remove.lastError());
        if (expired)
            *expired = true;
        return std::nullopt;
    }
    return Account{find.value(0).toLongLong(), find.value(1).toString(), find.value(2).toString()};
}

std::optional<Account> AccountStore::accountById(qint64 id) {
    QSqlQuery find(m_db);
    find.prepare(QStringLiteral("SELECT id, email, premium FROM accounts WHERE id = ?"));
    find.addBindValue(id);
    if (!find.exec())
        fail(QStringLiteral("looking up an account"), find.lastError());
    if (!find.next())
        return std::nullopt;
    return Account{find.value(0).toLongLong(), find.value(1).toString(), find.value(2).toString()};
}

std::optional<Account> AccountStore::grantPremium(qint64 accountId, const QString &until) {
    // Dates in the ISO form compare as texts; a premium value that is not a date (any other
    // text the data file seeded) is kept as it is.
    QSqlQuery update(m_db);
    // With '2030-01-31' stored, '2030-03-01' replaces it and '2029-12-31' does not; an empty value
    // is always replaced, and a text such as 'forever' fails the GLOB and stays.
    update.prepare(
        QStringLiteral("UPDATE accounts SET premium = ? WHERE id = ? AND (premium = '' OR"
                       " (premium GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND premium < ?))"));
    update.addBindValue(until);
    update.addBindValue(accountId);
    update.addBindValue(until);
    if (!update.exec())
        fail(QStringLiteral("granting premium"), update.lastError());
    // Read back because an update that touched no row may mean a later date, a kept text or an
    // unknown id; only the row tells which.
    return accountById(accountId);
}

} // namespace talvex::devbackend
