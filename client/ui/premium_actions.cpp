/*
 * Carries out a tap on the premium entry as a coroutine that leads either to the browser or to the
 * sign-in page. openPremium() starts it in the task scope; each run reads the configuration and
 * the user from the store again, and reaches the user through PromptPresenter.
 */
#include "ui/premium_actions.h"

#include "connection/async_tasks.h"
#include "connection/pay_links.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_singletons.h"

#include <QLoggingCategory>

#include <optional>

Q_LOGGING_CATEGORY(lcPremium, "talvex.premium", QtInfoMsg)

namespace talvex {

PremiumActions::PremiumActions(PremiumActionsEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_tasks(new TaskScope(this, "premium")) {}

PremiumActions::~PremiumActions() = default;

PremiumActions *PremiumActions::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<PremiumActions>(qmlEngine);
}

void PremiumActions::openPremium() {
    if (m_running)
        return;
    m_tasks->start(runOpenPremium());
}

QCoro::Task<> PremiumActions::runOpenPremium() {
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    // A configuration that could not be read, one without payUrl and one with an empty payUrl all
    // end here, with only a log line.
    if (!config.hasValue() || !config->payUrl || config->payUrl->isEmpty()) {
        qCInfo(lcPremium) << "no payment page is configured";
        co_return;
    }
    const QString payUrl = *config->payUrl;
    const std::optional<UserRecord> user = m_env.store.readUser();
    if (user) {
        const QString link =
            menuPayLink(payUrl, user->token.value_or(QString()), user->email.value_or(QString()),
                        m_env.platform, m_env.version, m_env.versionCode);
        // payUrl decides whether a browser can be used; the longer link is what opens.
        if (co_await m_env.prompts.openInBrowser(payUrl, link))
            Q_EMIT menuCloseRequested();
        co_return;
    }
    const Strings strings;
    m_env.prompts.showNotice(strings.loginFirst());
    m_running = true;
    const bool signedIn = co_await signIn();
    // Cleared before the outcome is tested, so a cancelled sign-in also lets the next tap through.
    m_running = false;
    if (!signedIn)
        co_return;
    Q_EMIT menuCloseRequested();
    m_env.prompts.showNotice(strings.loginSuccess());
}

QCoro::Task<bool> PremiumActions::signIn() {
    // The page's outcome arrives as signInFinished() just before openSignIn() resumes.
    auto signedIn = std::make_shared<std::optional<bool>>();
    // Connected before the page opens, so an outcome that arrives while openSignIn() is still
    // starting is caught.
    const QMetaObject::Connection listening =
        connect(&m_env.prompts, &PromptPresenter::signInFinished, this, [signedIn](bool ok) {
            if (!*signedIn)
                *signedIn = ok;
        });
    co_await m_env.prompts.openSignIn();
    disconnect(listening);
    // If openSignIn() returns without any outcome, for example because no view is connected, that
    // counts as not signed in.
    co_return signedIn->value_or(false);
}

} // namespace talvex
