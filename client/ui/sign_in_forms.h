#pragma once

// What the sign-in page decides: the two forms (an existing account, a new one), the checks
// made before anything is sent, the account requests, and what becomes of their replies.
//
//   signIn          nothing happens without a stored configuration with a "url", or with an
//                   empty e-mail or password. Otherwise the progress overlay shows "Logging"
//                   and the login request goes out with the texts exactly as typed (the
//                   e-mail's format is not checked).
//   createAccount   a confirmation that differs from the password gives "Password incorrect";
//                   then, as for signIn, nothing happens without a configuration "url" or with
//                   an empty e-mail or password; an e-mail that does not match the address
//                   pattern gives "Check email address". Otherwise the overlay shows "Creating
//                   account" and the registration request goes out.
//   the reply       "ok" with a user and no refusal text: the user is stored (and shown as
//                   signed in) and signedIn() asks the page to close with "ok". Anything else
//                   signs the stored user out and shows the backend's refusal text in the
//                   notice bar (a generic text when the backend gave none).
//   no reply        (every base URL failed): a notice says the service could not be reached
//                   and what to do; a failed sign-in also signs the stored user out.
//   forgotPassword  opens a mail to the configuration's support address (the build's when it
//                   names none) with the subject "Forgot password" and the body "Tell us your
//                   email".
//
// Passwords are only passed on to the request; they are never logged, and the user record is
// stored without the "password" member a backend may send back.

#include "backend/backend_client.h"
#include "backend/records.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QValidator>
#include <QtQmlIntegration>

#include <QCoroTask>

#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class LocalStore;
class PromptPresenter;
class TaskScope;

struct SignInEnvironment {
    LocalStore &store;
    // The progress overlay, the notice bar and the opening of mailto: links.
    PromptPresenter &prompts;
    // The settings of a fresh BackendClient for one request.
    std::function<BackendSettings()> backendSettings;
    // The signed-in user changed (stored, or signed out): what the screens show follows it.
    std::function<void(const std::optional<UserRecord> &)> userChanged;
};

class SignInForms : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // The password fields keep at most this many characters.
    static constexpr int passwordMaxLength = 16;

    // How one press of a form's button ended.
    enum class Outcome {
        NothingSent,      // no configuration "url", or an empty e-mail or password
        PasswordMismatch, // "Password incorrect"
        InvalidEmail,     // "Check email address"
        SignedIn,         // stored; the page closes with "ok"
        Refused,          // the backend's words in the notice bar
        Unreachable,      // every base URL failed
        Busy,             // a request of the page is still running
    };
    Q_ENUM(Outcome)

    explicit SignInForms(SignInEnvironment env, QObject *parent = nullptr);
    ~SignInForms() override;

    // The instance given to the engine with provideToQml().
    static SignInForms *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // TEXT with every character other than an ASCII letter or digit dropped, cut to
    // passwordMaxLength characters.
    static QString filterPassword(const QString &text);
    // Whether TEXT as a whole is an address the new-account form accepts: word characters
    // (ASCII letters, digits, "_") in dot-, plus- or hyphen-separated runs, "@", then at least
    // two dot- or hyphen-separated runs with a dot among them.
    Q_INVOKABLE static bool isEmailAddress(const QString &text);
    // The forgotten-password mail: "mailto:" SUPPORT with its subject and body.
    static QUrl forgotPasswordLink(const QString &supportAddress);

    // A request of the page runs (the overlay shows).
    bool busy() const { return m_busy; }

    // The forms' buttons (and Enter in their last field), started in this object's task scope.
    Q_INVOKABLE void signIn(const QString &email, const QString &password);
    Q_INVOKABLE void createAccount(const QString &email, const QString &password,
                                   const QString &confirmation);
    Q_INVOKABLE void forgotPassword();

    // The same, awaitable for tests.
    QCoro::Task<Outcome> runSignIn(QString email, QString password);
    QCoro::Task<Outcome> runCreateAccount(QString email, QString password, QString confirmation);
    // True when the mail program took the link.
    bool openForgotPasswordMail();

Q_SIGNALS:
    void busyChanged();
    // A user signed in or registered: the page closes with "ok".
    void signedIn();

private:
    enum class Form { ExistingAccount, NewAccount };

    // The stored configuration's "url"; none when there is no usable one.
    std::optional<QString> preferredUrl() const;
    QCoro::Task<Outcome> send(Form form, QString url, QString email, QString password);
    void setBusy(bool busy);
    void forgetUser();

    SignInEnvironment m_env;
    TaskScope *m_tasks;
    bool m_busy = false;
};

// The password fields' filter: what is typed or pasted keeps only ASCII letters and digits,
// at most SignInForms::passwordMaxLength of them.
class PasswordValidator : public QValidator {
    Q_OBJECT
    QML_ELEMENT
    // The field's own limit, so a character typed into a full field is refused rather than
    // pushing out the last one.
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)

public:
    using QValidator::QValidator;
    int maximumLength() const { return SignInForms::passwordMaxLength; }
    State validate(QString &input, int &position) const override;
};

} // namespace talvex
