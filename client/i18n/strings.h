#pragma once

// The user-visible texts of screens, dialogs, notices and the tray menu, in English ("en")
// and Simplified Chinese ("zh"), keyed by message id, and the choice of language from the
// operating system's preferred locales.
//
// Lookups follow the current language, which load() sets. A language without a table, or
// an id missing from the current table, gives the English text.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace talvex {

// clang-format off
// The message ids whose entry is a fixed text.
#define TALVEX_TEXT_MESSAGE_IDS(X) \
    X(agree) \
    X(allowAppSendNotification) \
    X(appWillUseIdfa) \
    X(bypassChina) \
    X(cancel) \
    X(checkEmailAddress) \
    X(confirmation) \
    X(connect) \
    X(connectFailedBackend) \
    X(connectFailedConnectionTest) \
    X(connectFailedController) \
    X(connectFailedCoreExited) \
    X(connectFailedCoreStart) \
    X(connectFailedDataFolder) \
    X(connectFailedNetworkTest) \
    X(connectFailedPorts) \
    X(connectFailedPremium) \
    X(connectFailedProfileRefused) \
    X(connected) \
    X(connectionDropped) \
    X(connectionLost) \
    X(contactUs) \
    X(copyDownloadUrl2Clipboard) \
    X(copyTerminalCommand) \
    X(creatingAccount) \
    X(disconnect) \
    X(downloadSpeed) \
    X(emailAddress) \
    X(emailBody) \
    X(emailSubject) \
    X(existingAccount) \
    X(exit) \
    X(forgotPassword) \
    X(goPremium) \
    X(idfaDesc) \
    X(keepAlwaysOff) \
    X(keepAlwaysOn) \
    X(keepConnection) \
    X(location) \
    X(logging) \
    X(login) \
    X(loginFailed) \
    X(loginFirst) \
    X(loginOrRegister) \
    X(loginSuccess) \
    X(logout) \
    X(mainTitle) \
    X(menu) \
    X(message) \
    X(networkAnalytics) \
    X(networkErrorResetVPN) \
    X(newAccount) \
    X(newVersion) \
    X(notification) \
    X(ok) \
    X(otherPlatforms) \
    X(password) \
    X(passwordIncorrect) \
    X(paymentSuccessful) \
    X(privacyContent) \
    X(privacyPolicy) \
    X(renewPremium) \
    X(reset) \
    X(review) \
    X(route) \
    X(routeAll) \
    X(routeMode) \
    X(share) \
    X(shareApp2Friends) \
    X(show) \
    X(signUp) \
    X(speedLastMinute) \
    X(testingConnection) \
    X(tips) \
    X(update) \
    X(uploadSpeed) \
    X(useVPNOnOtherPlatform) \
    X(virtualLocation) \
    X(vpnDisconnect) \
    X(vpnReconnect) \
    X(waitingResponse) \
    X(watchAdAccelerated) \
    X(back) \
    X(showPassword) \
    X(hidePassword) \
    X(signInUnreachable) \
    X(signUpUnreachable) \
    X(signUpFailed) \
    X(systemProxyStillSet) \
    X(connecting) \
    X(disconnecting) \
    X(notConnected) \
    X(closeNotice) \
    X(terminalCommandCopied) \
    X(terminalCommandNeedsConnection)

// The message ids whose entry formats one whole number.
#define TALVEX_FORMATTED_MESSAGE_IDS(X) \
    X(httpsHandshakeTs) \
    X(reviewMsg)
// clang-format on

enum class MessageId {
#define TALVEX_MESSAGE_ENUMERATOR(id) id,
    TALVEX_TEXT_MESSAGE_IDS(TALVEX_MESSAGE_ENUMERATOR) TALVEX_FORMATTED_MESSAGE_IDS(TALVEX_MESSAGE_ENUMERATOR)
#undef TALVEX_MESSAGE_ENUMERATOR
};

// Every message id, fixed texts first, then the two formatters.
const QList<MessageId> &allMessageIds();
// The id as written in the tables, e.g. "mainTitle".
QString messageIdName(MessageId id);
std::optional<MessageId> messageIdFromName(const QString &name);
// True for httpsHandshakeTs and reviewMsg, whose texts hold "%1" where the number goes.
bool isFormatter(MessageId id);

// One language's texts. A formatter's text holds "%1" where its number goes.
using StringTable = QHash<MessageId, QString>;

// The two built-in tables. The English table also holds the default texts.
const StringTable &englishTable();
const StringTable &chineseTable();

class Strings {
public:
    // The languages the application declares, in order: "en", then "zh".
    static QStringList supportedLanguages();
    // True when the locale's language code is "en" or "zh"; country and script do not matter.
    static bool isSupported(const QString &locale);
    // The lowercase language code of a locale name such as "zh-Hant-TW", "en_US.UTF-8" or "fr".
    static QString languageCode(const QString &locale);
    // "language_COUNTRY" when the locale names a country, else the language code alone:
    // "zh-Hant-TW" -> "zh_TW", "en-US" -> "en_US", "zh-Hans" -> "zh".
    static QString localeName(const QString &locale);
    // The first of the preferred locales (most preferred first) whose language is supported,
    // as a locale name; "en" when none is or the list is empty.
    static QString chooseLocale(const QStringList &preferredLocales);

    // Makes the table for the locale ready (when there is one) and makes the locale the
    // current language.
    static Strings load(const QString &locale);
    // The current language: the locale name of the last load, "en_US" before any.
    static QString currentLanguage();
    // The table a language name resolves to: the name itself, its canonical form, then its
    // language code alone ("zh_TW" -> "zh"). Null when there is none. Built at first use.
    static const StringTable *findTable(const QString &languageName);
    // Adds a language table (the built-in "en" and "zh" are always there).
    static void registerTable(const QString &languageName, std::function<StringTable()> makeTable);

    // The text of an id in the current language. A formatter's text still holds "%1".
    QString text(MessageId id) const;
    // A formatter's text with the number in plain decimal digits.
    QString format(MessageId id, qint64 number) const;

    // One accessor per message id, named by the id.
#define TALVEX_MESSAGE_ACCESSOR(id)                                                                          \
    QString id() const {                                                                                     \
        return text(MessageId::id);                                                                          \
    }
    TALVEX_TEXT_MESSAGE_IDS(TALVEX_MESSAGE_ACCESSOR)
#undef TALVEX_MESSAGE_ACCESSOR
    // "HTTPS handshake took <milliseconds> ms"
    QString httpsHandshakeTs(qint64 milliseconds) const {
        return format(MessageId::httpsHandshakeTs, milliseconds);
    }
    // "VPN is running <minutes> minutes.\nWant to give us a 5 star rating right away?"
    QString reviewMsg(qint64 minutes) const {
        return format(MessageId::reviewMsg, minutes);
    }
};

} // namespace talvex
