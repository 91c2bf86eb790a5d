/*
 * Runs the home screen's longer actions as coroutines over the environment's store, controller,
 * prompts, clipboard and shell. Share, other platforms and reset first ask through a Tips prompt
 * and go on only after a yes. The two that open a page then read the stored configuration for its
 * address, while reset wipes the store, leaves the connection and ends the process. Choosing a
 * location stores the selection first and then presses the controller's toggle as often as the
 * connection's state calls for.
 */
#include "ui/home_actions.h"

#include "backend/wire_crypto.h"

#include "connection/app_shell.h"
#include "connection/connection_controller.h"
#include "connection/connection_prompts.h"
#include "connection/home_routines.h"
#include "core/core_process.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "ui/qml_singletons.h"

#include <QDir>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHomeActions, "talvex.home", QtInfoMsg)

namespace talvex {

namespace {

PromptRequest tipsRequest(const QString &message) {
    PromptRequest request;
    request.kind = PromptKind::Tips;
    request.title = Strings().tips();
    request.message = message;
    return request;
}

} // namespace

HomeActions::HomeActions(HomeActionsEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)) {}

HomeActions::~HomeActions() = default;

HomeActions *HomeActions::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<HomeActions>(qmlEngine);
}

void HomeActions::share() {
    m_env.controller.tasks().start(runShare());
}

void HomeActions::otherPlatforms() {
    m_env.controller.tasks().start(runOtherPlatforms());
}

void HomeActions::reset() {
    m_env.controller.tasks().start(runReset());
}

void HomeActions::openMenu() {
    Q_EMIT menuRequested();
}

void HomeActions::screenShown() {
    // The flag is set before the signal goes out, so a slot that calls back into screenShown()
    // cannot emit it a second time.
    if (m_homeShown)
        return;
    m_homeShown = true;
    Q_EMIT homeShown();
}

void HomeActions::requestHome() {
    Q_EMIT homeRequested();
}

QUrl HomeActions::image(const QString &name) const {
    return QUrl::fromLocalFile(QDir(m_env.assetFolder).filePath(QStringLiteral("images/") + name));
}

QUrl HomeActions::icon(const QString &name) const {
    return QUrl::fromLocalFile(
        QDir(m_env.assetFolder).filePath(QStringLiteral("icons/") + name + QStringLiteral(".svg")));
}

std::chrono::milliseconds HomeActions::launchTime(const LocalStore &store) {
    const ReadResult<ServerConfig> config = store.readServerConfig();
    if (!config.hasValue() || config->launchTime <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(config->launchTime);
}

QString HomeActions::shareLink(const QString &appUrl, const std::optional<UserRecord> &user) {
    const QString email = user ? user->email.value_or(QString()) : QString();
    return appUrl + QStringLiteral("?token=&email=") + wire::encodeUriComponent(email);
}

std::optional<ServerConfig> HomeActions::storedConfig() const {
    // The raw text is looked at first so that an absent or empty configuration returns quietly;
    // the warning is kept for text that is there but does not parse into a configuration.
    const ReadResult<QString> text = m_env.store.readServerConfigText();
    if (!text.hasValue() || text->isEmpty())
        return std::nullopt;
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    if (!config.hasValue()) {
        qCWarning(lcHomeActions) << "the stored server configuration cannot be read";
        return std::nullopt;
    }
    return *config;
}

QCoro::Task<> HomeActions::runShare() {
    const std::optional<bool> answer = co_await m_env.prompts.ask(tipsRequest(Strings().shareApp2Friends()));
    // An empty optional also differs from true, so a prompt that ends without an answer stops here
    // just like a refusal.
    if (answer != true)
        co_return;
    const std::optional<ServerConfig> config = storedConfig();
    if (!config || !config->appUrl)
        co_return;
    // The controller's user comes first and the stored record is the fallback. With neither, the
    // link simply ends in "email=".
    std::optional<UserRecord> user = m_env.controller.currentUser();
    if (!user)
        user = m_env.store.readUser();
    const QString link = shareLink(*config->appUrl, user);
    // Copied and announced before the browser is awaited, so the link is on the clipboard however
    // the opening turns out.
    m_env.clipboard.setText(link);
    m_env.prompts.showNotice(Strings().copyDownloadUrl2Clipboard());
    co_await m_env.prompts.openInBrowser(*config->appUrl, link);
}

QCoro::Task<> HomeActions::runOtherPlatforms() {
    const std::optional<bool> answer =
        co_await m_env.prompts.ask(tipsRequest(Strings().useVPNOnOtherPlatform()));
    if (answer != true)
        co_return;
    const std::optional<ServerConfig> config = storedConfig();
    if (!config || !config->pcLinkGuideUrl || config->pcLinkGuideUrl->isEmpty())
        co_return;
    co_await m_env.prompts.openInBrowser(*config->pcLinkGuideUrl, *config->pcLinkGuideUrl);
}

QCoro::Task<> HomeActions::runReset() {
    const std::optional<bool> answer =
        co_await m_env.prompts.ask(tipsRequest(Strings().networkErrorResetVPN()));
    if (answer != true)
        co_return;
    // An incomplete wipe is only logged; leaving the connection and ending the process still
    // follow.
    if (!m_env.store.clearAll())
        qCWarning(lcHomeActions) << "the preferences could not be wiped completely";
    // As on Exit: a running core ends with the system proxy, and without one the proxy is
    // switched off all the same, within the quit deadline.
    co_await m_env.controller.leave();
    // Must come after leave() has been awaited, or the process would end while the core and the
    // proxy are still being shut down.
    m_env.shell.endProcess(0);
}

QCoro::Task<> HomeActions::locationSelected(QList<ServerRecord> servers) {
    ConnectionController &controller = m_env.controller;
    // Read before the new selection overwrites it, since the comparison further down needs the old
    // one.
    const std::optional<QList<ServerRecord>> before = controller.homeState().selectedServers();
    controller.homeState().setSelectedServers(servers);
    // Stays false when the core query throws, so a failed query is handled as no running core and
    // leads to a single toggle.
    bool running = false;
    try {
        running = co_await controller.core().isCoreRunning();
    } catch (const CoreError &error) {
        qCWarning(lcHomeActions).noquote() << "location:" << error.message();
    }
    if (!running) {
        co_await controller.toggleConnection();
        co_return;
    }
    // Connected somewhere else: the connection moves to the new choice, a press to
    // disconnect and one to connect again. The same choice keeps its connection; while an
    // attempt or a disconnect runs, the new choice is used by the next connect.
    if (controller.state() != ConnectionController::State::Connected || before == servers)
        co_return;
    // Example: connected with [A], then [B] is chosen. The first toggle disconnects, the state is
    // Idle and the selection is still [B], so the second connects. Had [C] been chosen during the
    // disconnect, this run would stop after the first toggle.
    qCInfo(lcHomeActions) << "another location was chosen while connected: reconnecting";
    co_await controller.toggleConnection();
    // Only when the disconnect went through and nothing chose again meanwhile.
    if (controller.state() == ConnectionController::State::Idle &&
        controller.homeState().selectedServers() == servers)
        co_await controller.toggleConnection();
}

} // namespace talvex
