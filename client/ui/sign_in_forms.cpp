/*
 * Carries a press of a sign-in or registration button through its checks, one backend request and
 * the handling of the reply. signIn and createAccount start coroutines in the task scope; both
 * paths meet in send, which makes the request and applies the answer to the stored user, the
 * notice bar and the page. m_busy is shared by both forms: it is tested first and set at the start
 * of send with no suspension in between, so a second press cannot start a parallel request. The
 * password filter is static, which lets the field's validator use it without an instance.
 */
#include "ui/sign_in_forms.h"

#include "connection/async_tasks.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_singletons.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>

#include "talvex_build_settings.h"

Q_LOGGING_CATEGORY(lcSignIn, "talvex.signin", QtInfoMsg)

namespace talvex {

namespace {

bool isAsciiLetterOrDigit(QChar c) {
    // The ranges are spelled out because QChar's own letter test accepts letters of other scripts,
    // such as "é".
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

} // namespace

SignInForms::SignInForms(SignInEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_tasks(new TaskScope(this, "sign-in")) {}

SignInForms::~SignInForms() = default;

SignInForms *SignInForms::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<SignInForms>(qmlEngine);
}

QString SignInForms::filterPassword(const QString &text) {
    QString kept;
    kept.reserve(qMin(text.size(), qsizetype(passwordMaxLength)));
    for (const QChar c : text) {
        // The limit counts kept characters, not read ones: "ab-cd" gives "abcd", and the hyphen
        // uses up none of the allowance.
        if (kept.size() == passwordMaxLength)
            break;
        if (isAsciiLetterOrDigit(c))
            kept.append(c);
    }
    return kept;
}

bool SignInForms::isEmailAddress(const QString &text) {
    // Anchored at both ends of the whole text ("$" alone would let a final line break through);
    // the runs are split by mandatory separators, so matching stays fast on long input.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Za-z0-9_]+([-+.][A-Za-z0-9_]+)*@[A-Za-z0-9_]+([-.][A-Za-z0-9_]+)*)"
                       R"(\.[A-Za-z0-9_]+([-.][A-Za-z0-9_]+)*)")));
    return pattern.match(text).hasMatch();
}

QUrl SignInForms::forgotPasswordLink(const QString &supportAddress) {
    QUrl link;
    link.setScheme(QStringLiteral("mailto"));
    link.setPath(supportAddress);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Forgot password"));
    query.addQueryItem(QStringLiteral("body"), QStringLiteral("Tell us your email"));
    link.setQuery(query);
    return link;
}

std::optional<QString> SignInForms::preferredUrl() const {
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    // The order matters: the configuration may be read only after hasValue, and the url only once
    // it is known to be set. An empty url counts as none, so callers test just the optional.
    if (!config.hasValue() || !config->url || config->url->isEmpty())
        return std::nullopt;
    return *config->url;
}

void SignInForms::setBusy(bool busy) {
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void SignInForms::forgetUser() {
    // A failed removal is only logged; userChanged still gets nullopt, so the screens show nobody
    // signed in.
    if (!m_env.store.removeUser())
        qCWarning(lcSignIn) << "the stored user could not be removed";
    if (m_env.userChanged)
        m_env.userChanged(std::nullopt);
}

void SignInForms::signIn(const QString &email, const QString &password) {
    // The lambda captures nothing and takes its values as parameters, since a coroutine copies
    // parameters into its frame, while captures would die with the temporary lambda at the first
    // suspension.
    m_tasks->start([](SignInForms *self, QString e, QString p) -> QCoro::Task<> {
        co_await self->runSignIn(std::move(e), std::move(p));
    }(this, email, password));
}

void SignInForms::createAccount(const QString &email, const QString &password, const QString &confirmation) {
    m_tasks->start([](SignInForms *self, QString e, QString p, QString c) -> QCoro::Task<> {
        co_await self->runCreateAccount(std::move(e), std::move(p), std::move(c));
    }(this, email, password, confirmation));
}

void SignInForms::forgotPassword() {
    openForgotPasswordMail();
}

bool SignInForms::openForgotPasswordMail() {
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    // A failed read, a missing address and an empty one all fall back to the build's address.
    const QString support = config.hasValue() && config->supportEmail && !config->supportEmail->isEmpty()
                                ? *config->supportEmail
                                : QString::fromUtf8(build::supportEmail);
    const QUrl link = forgotPasswordLink(support);
    if (!m_env.prompts.openExternally(link)) {
        qCInfo(lcSignIn) << "no mail program took the forgotten-password mail";
        return false;
    }
    return true;
}

QCoro::Task<SignInForms::Outcome> SignInForms::runSignIn(QString email, QString password) {
    if (m_busy)
        co_return Outcome::Busy;
    const std::optional<QString> url = preferredUrl();
    if (!url || email.isEmpty() || password.isEmpty())
        co_return Outcome::NothingSent;
    co_return co_await send(Form::ExistingAccount, *url, std::move(email), std::move(password));
}

QCoro::Task<SignInForms::Outcome> SignInForms::runCreateAccount(QString email, QString password,
                                                                QString confirmation) {
    if (m_busy)
        co_return Outcome::Busy;
    // Compared before the configuration is read, so a mismatch is reported even when nothing could
    // be sent. Two empty passwords are equal and end as NothingSent below.
    if (password != confirmation) {
        m_env.prompts.showNotice(Strings().passwordIncorrect());
        co_return Outcome::PasswordMismatch;
    }
    const std::optional<QString> url = preferredUrl();
    if (!url || email.isEmpty() || password.isEmpty())
        co_return Outcome::NothingSent;
    if (!isEmailAddress(email)) {
        m_env.prompts.showNotice(Strings().checkEmailAddress());
        co_return Outcome::InvalidEmail;
    }
    co_return co_await send(Form::NewAccount, *url, std::move(email), std::move(password));
}

// Callers have already checked m_busy and the empty fields. The texts are taken by value so that
// the coroutine's frame owns them while the request is suspended.
QCoro::Task<SignInForms::Outcome> SignInForms::send(Form form, QString url, QString email, QString password) {
    setBusy(true);
    m_env.prompts.setProgress(true, form == Form::ExistingAccount ? Strings().logging()
                                                                  : Strings().creatingAccount());
    // Set before the suspension: it turns null if this object is destroyed meanwhile, and no
    // member may be touched after the request until it has been tested.
    const QPointer<SignInForms> alive(this);
    QString refusal;
    std::optional<SignInResult> reply;
    {
        // The client lives only for this block, while refusal and reply are declared outside it
        // because they are read after it is gone.
        BackendClient backend(m_env.backendSettings());
        if (form == Form::ExistingAccount)
            reply = co_await backend.signIn(url, email, password, &refusal);
        else
            reply = co_await backend.registerAccount(url, email, password, &refusal);
    }
    password.clear();
    // The application went away while the request ran.
    if (!alive)
        co_return Outcome::Unreachable;
    // Cleared before the reply is examined, so each outcome below leaves the forms usable again.
    m_env.prompts.setProgress(false);
    setBusy(false);

    if (!reply) {
        qCInfo(lcSignIn) << "no base URL answered the account request";
        // A failed registration leaves the stored user alone: nothing about it was refused.
        if (form == Form::ExistingAccount) {
            forgetUser();
            m_env.prompts.showNotice(Strings().signInUnreachable());
        } else {
            m_env.prompts.showNotice(Strings().signUpUnreachable());
        }
        co_return Outcome::Unreachable;
    }

    // An "ok" reply without a user, or one that comes with a refusal text, is handled as a refusal
    // further down.
    if (reply->isOk() && reply->user && refusal.isEmpty()) {
        UserRecord user = *reply->user;
        // The account's password has no business in the preferences.
        user.password.reset();
        if (m_env.store.saveUser(user)) {
            if (m_env.userChanged)
                m_env.userChanged(user);
            // Emitted last, so the user is stored and userChanged has run before the page closes.
            Q_EMIT signedIn();
            co_return Outcome::SignedIn;
        }
        qCWarning(lcSignIn) << "the signed-in user could not be stored";
        // A user stored earlier is dropped too, so the failed save does not leave a previous
        // account shown as signed in.
        forgetUser();
        m_env.prompts.showNotice(Strings().loginFailed());
        co_return Outcome::Refused;
    }

    qCInfo(lcSignIn) << "the account request was refused with the code" << reply->code;
    // This holds for both forms: a refused registration signs out the stored user, unlike one that
    // got no answer.
    forgetUser();
    if (!refusal.isEmpty())
        m_env.prompts.showNotice(refusal);
    else
        m_env.prompts.showNotice(form == Form::ExistingAccount ? Strings().loginFailed()
                                                               : Strings().signUpFailed());
    co_return Outcome::Refused;
}

QValidator::State PasswordValidator::validate(QString &input, int &position) const {
    const QString kept = SignInForms::filterPassword(input);
    if (kept != input) {
        // The cursor stays after what was kept of the text before it.
        position = int(SignInForms::filterPassword(input.left(position)).size());
        input = kept;
    }
    // Unwanted characters are removed rather than answered with Invalid, which would reject the
    // whole edit and lose a paste over one stray character.
    return Acceptable;
}

} // namespace talvex
