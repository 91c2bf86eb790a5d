#include "connection/home_routines.h"

#include "connection/connection_controller.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/incoming_calls.h"

#include <QByteArray>
#include <QClipboard>
#include <QDateTime>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroSignal>

#include <climits>

#include "talvex_build_settings.h"

Q_LOGGING_CATEGORY(lcHome, "talvex.home")

namespace talvex {

AppLifecycle appLifecycleFromQt(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycle::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycle::Inactive;
    case Qt::ApplicationSuspended:
        return AppLifecycle::Paused;
    case Qt::ApplicationHidden:
        break;
    }
    return AppLifecycle::Detached;
}

std::optional<QString> SystemClipboard::text() const {
    if (!m_clipboard) {
        return std::nullopt;
    }
    const QString text = m_clipboard->text();
    if (text.isNull()) {
        return std::nullopt;
    }
    return text;
}

void SystemClipboard::setText(const QString &text) {
    if (m_clipboard) {
        m_clipboard->setText(text);
    }
}

HomeScreenRoutines::HomeScreenRoutines(ConnectionController &controller, HomeEnvironment env, QObject *parent)
    : QObject(parent), m_controller(controller), m_state(controller.homeState()), m_env(std::move(env)),
      m_tasks(new TaskScope(this, "home screen")) {
    connect(m_tasks, &TaskScope::settled, this, &HomeScreenRoutines::settled);
    if (m_env.buildNumber == 0) {
        m_env.buildNumber = build::buildNumber;
    }
}

HomeScreenRoutines::~HomeScreenRoutines() = default;

// ---- life events -------------------------------------------------------------------------

QCoro::Task<> HomeScreenRoutines::onScreenStart() {
    if (m_started) {
        co_return;
    }
    m_started = true;

    // 1. Life-cycle changes and main-window focus arrive here from now on.
    m_env.host.subscribeScreenEvents([this](AppLifecycle lifecycle) { detach(onAppResumed(lifecycle)); },
                                     [this] { detach(onWindowFocus()); });
    // 2. Calls from the native side. "updateVPNStatus" is answered by IncomingCalls itself;
    // the iOS connect installs its listener when it runs.
    if (m_env.incoming) {
        m_env.incoming->setTerminateAction([this] { return m_controller.appTerminate(); });
    }
    // 3. A core left by an earlier run is ended and the system proxy switched off.
    detach(stopLeftCore());
    // 4.
    detach(notificationPermissionPrompt());
    // 5. Agreed: the start continuation; anything else: quit.
    detach(gateAtStart());
    // 6.
    startWatcher();
    // 7.
    detach(logResumeEvent());
}

QCoro::Task<> HomeScreenRoutines::onAppResumed(AppLifecycle lifecycle) {
    if (lifecycle != AppLifecycle::Resumed) {
        co_return;
    }
    // A privacy dialog already on screen answers for this return too.
    if (!m_state.privacyDialogOpen()) {
        detach(gateOnResume());
    }
    detach(logResumeEvent());
}

QCoro::Task<> HomeScreenRoutines::onWindowFocus() {
    // The focus check of the connection controller, with whether a core runs; the locale.
    detach(focusCoreCheck());
    setApplicationLocale(m_env.host.screenLocale());
    // Nothing goes to the backend, and nothing is acted on, before the privacy terms are
    // agreed to (the agreement dialog may be on screen right now).
    if (!privacyAgreed()) {
        co_return;
    }
    // The user (a payment made in the browser shows here), the payment marker, and the
    // server list with the configuration when a minute has passed since the last refresh.
    detach(refreshUser());
    checkPaymentSuccess();
    detach(refreshIfDue());
}

QCoro::Task<> HomeScreenRoutines::startContinuation() {
    // 1, 2.
    detach(refresh(true));
    // 3.
    detach(checkNativeState(true));
    // 4.
    normaliseRoute();
    // 5.
    detach(updatePromptCheck());
    // 6.
    detach(requestTrackingPermission());
    // 7.
    detach(showNews());
    co_return;
}

QCoro::Task<> HomeScreenRoutines::resumeContinuation() {
    // 1, 2. At most once a minute.
    detach(refreshIfDue());
    // 3. Two independent resynchronisations; whichever answers last decides isConnected.
    detach(resyncFromTunnelStatus());
    detach(resyncFromCore());
    // 4.
    detach(updatePromptCheck());
    // 5.
    detach(ratingPromptCheck());
    co_return;
}

QCoro::Task<> HomeScreenRoutines::gateAtStart() {
    const std::optional<bool> agreed = co_await privacyGate();
    if (agreed.value_or(false)) {
        co_await startContinuation();
        co_return;
    }
    // Declined, or closed without an answer: the client does nothing without the agreement.
    co_await quitApplication();
}

QCoro::Task<> HomeScreenRoutines::gateOnResume() {
    const std::optional<bool> agreed = co_await privacyGate();
    if (!agreed) {
        co_return;
    }
    if (*agreed) {
        co_await resumeContinuation();
    } else {
        co_await quitApplication();
    }
}

// ---- privacy and quitting ----------------------------------------------------------------

QCoro::Task<std::optional<bool>> HomeScreenRoutines::privacyGate() {
    const ReadResult<bool> stored = m_env.store.isPrivacyAgreed();
    if (stored.failed()) {
        qCInfo(lcHome) << "the privacy agreement could not be read:" << *stored.error();
    }
    if (stored.valueOr(false)) {
        co_return true;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::PrivacyAgreement;
    prompt.title = strings.privacyPolicy();
    prompt.message = strings.privacyContent();
    prompt.buttons = {strings.agree(), strings.cancel()};
    prompt.dismissible = false;

    m_state.setPrivacyDialogOpen(true);
    std::optional<bool> answer;
    try {
        answer = co_await m_controller.prompts().ask(prompt);
    } catch (...) {
        // The mark is cleared however the dialog closes; a mark left set would keep every
        // later return to the foreground from ever asking again.
        m_state.setPrivacyDialogOpen(false);
        throw;
    }
    m_state.setPrivacyDialogOpen(false);
    if (answer.value_or(false) && !m_env.store.setPrivacyAgreed()) {
        qCWarning(lcHome) << "the privacy agreement could not be stored";
    }
    co_return answer;
}

QCoro::Task<> HomeScreenRoutines::quitApplication() {
    // The controller's quit also ends a core that runs and switches the system proxy off,
    // so the client never leaves the system pointing at a proxy that nobody serves.
    co_await m_controller.quitApplication(m_env.shell);
}

// ---- configuration, server list, route ---------------------------------------------------

void HomeScreenRoutines::storeServerConfig(const ServerConfig &config, bool atStart) {
    const bool newUrls = config.urls && !config.urls->isEmpty();
    if (atStart) {
        bool wiped = false;
        if (config.clearCache) {
            qCInfo(lcHome) << "the server configuration asks for a cache wipe";
            wiped = m_env.store.clearAll();
            if (!wiped) {
                qCWarning(lcHome) << "the preferences could not be wiped";
            }
        }
        m_env.store.saveServerConfig(config);
        m_env.store.saveWatcherSettings(config);
        if (newUrls) {
            m_env.store.saveBaseUrls(*config.urls);
        }
        // The wipe may come after the route was normalised at this start; normalise again
        // so both route keys exist after every agreed start.
        if (wiped) {
            normaliseRoute();
        }
        return;
    }
    if (newUrls) {
        m_env.store.saveBaseUrls(*config.urls);
    }
    m_env.store.saveServerConfig(config);
    m_env.store.saveWatcherSettings(config);
}

void HomeScreenRoutines::normaliseRoute() {
    const ReadResult<QString> route = m_env.store.readRoute();
    if (route.failed()) {
        qCInfo(lcHome) << "the route could not be read:" << *route.error();
        return;
    }
    const QString bypassChina = QString::fromLatin1(routeBypassChina);
    if (route.valueOr(bypassChina) == bypassChina) {
        m_env.store.setRoute(bypassChina);
    }
}

QCoro::Task<> HomeScreenRoutines::refreshConfigAndServerList(bool atStart) {
    // Both requests go out at once (a task starts running when it is created).
    auto fetchList = [](BackendSettings settings) -> QCoro::Task<std::optional<ServerMap>> {
        BackendClient client(std::move(settings));
        co_return co_await client.fetchServerMap();
    };
    QCoro::Task<std::optional<ServerMap>> list = fetchList(backendSettings());

    std::optional<ServerConfig> config;
    {
        BackendClient client(backendSettings());
        config = co_await client.fetchServerConfig();
    }
    if (config) {
        storeServerConfig(*config, atStart);
    } else {
        qCInfo(lcHome) << "the server configuration could not be fetched; the stored one stays";
    }

    const std::optional<ServerMap> map = co_await std::move(list);
    if (map) {
        m_env.store.saveServerMap(*map);
    } else {
        qCInfo(lcHome) << "the server list could not be fetched; the stored one stays";
    }
}

QCoro::Task<> HomeScreenRoutines::refreshIfDue() {
    // One at a time: with no host answering, a refresh walks a long list of base URLs.
    if (m_refreshRunning) {
        co_return;
    }
    const qint64 at = now();
    const bool recent = m_lastRefreshAt && at >= *m_lastRefreshAt && at - *m_lastRefreshAt < refreshSpacingMs;
    // Without a stored configuration (a reset, a first fetch that failed) it is due at once.
    if (recent && m_env.store.readServerConfig().hasValue()) {
        co_return;
    }
    co_await refresh(false);
}

QCoro::Task<> HomeScreenRoutines::refresh(bool atStart) {
    m_lastRefreshAt = now();
    m_refreshRunning = true;
    try {
        co_await refreshConfigAndServerList(atStart);
    } catch (...) {
        m_refreshRunning = false;
        throw;
    }
    m_refreshRunning = false;
}

bool HomeScreenRoutines::privacyAgreed() const {
    return m_env.store.isPrivacyAgreed().valueOr(false);
}

// ---- native state ------------------------------------------------------------------------

QCoro::Task<> HomeScreenRoutines::checkNativeState(bool atStart) {
    const NativeResult<bool> running = co_await m_env.ss.getVpnRunning();
    if (!running.implemented) {
        co_return;
    }
    co_await nativeStateCheck(running.value, atStart);
}

QCoro::Task<> HomeScreenRoutines::nativeStateCheck(bool vpnRunning, bool atStart) {
    m_controller.observeTunnel(vpnRunning);
    if (atStart) {
        detach(ratingPromptCheck());
    }
    if (!vpnRunning) {
        co_return;
    }
    const qint64 at = now();
    if (at - m_state.lastResumeCheckAt() <= resumeTestSpacingMs) {
        co_return;
    }
    m_state.setLastResumeCheckAt(at);
    const ConnectionTestResult result = co_await m_controller.runConnectionTest(m_controller.httpPort(), 1);
    const NativeResult<bool> still = co_await m_env.ss.getVpnRunning();
    if (!still.implemented) {
        co_return;
    }
    if (still.value && result.kind == ConnectionTestResult::Kind::Failed) {
        co_await m_controller.offerReconnect();
    }
}

QCoro::Task<> HomeScreenRoutines::resyncFromTunnelStatus() {
    const NativeResult<int> status = co_await m_env.ss.getSsRunning();
    if (!status.implemented) {
        co_return;
    }
    if (status.value == 0 || status.value == 3) {
        m_controller.observeTunnel(false);
    } else if (status.value == 1 || status.value == 2) {
        m_controller.observeTunnel(true);
    }
    co_await checkNativeState(false);
}

QCoro::Task<> HomeScreenRoutines::resyncFromCore() {
    co_await m_controller.observeCore(co_await m_controller.core().isCoreRunning());
}

QCoro::Task<> HomeScreenRoutines::focusCoreCheck() {
    const bool running = co_await m_controller.core().isCoreRunning();
    co_await m_controller.focusCheck(running);
}

QCoro::Task<> HomeScreenRoutines::stopLeftCore() {
    try {
        co_await m_controller.core().stopCore();
    } catch (const std::exception &error) {
        qCWarning(lcHome).noquote() << "ending a core left by an earlier run:" << error.what();
    }
}

QCoro::Task<> HomeScreenRoutines::logResumeEvent() {
    co_await m_env.desktop.logEvent(QString::fromLatin1(resumeEventName));
}

void HomeScreenRoutines::startWatcher() {
    QTimer &timer = m_state.watcherTimer();
    timer.setSingleShot(false);
    timer.setInterval(static_cast<int>(std::min<qint64>(watcherPeriodMs(), INT_MAX)));
    connect(&timer, &QTimer::timeout, this, [this] {
        // A tick that finds the previous one still running is skipped.
        if (m_watcherTickRunning) {
            return;
        }
        m_watcherTickRunning = true;
        detach([](HomeScreenRoutines *self) -> QCoro::Task<> {
            try {
                co_await self->m_controller.watcherTick();
            } catch (...) {
                self->m_watcherTickRunning = false;
                throw;
            }
            self->m_watcherTickRunning = false;
        }(this));
    });
    timer.start();
}

qint64 HomeScreenRoutines::watcherPeriodMs() const {
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    if (!config.hasValue()) {
        return defaultWatcherPeriodMs;
    }
    // A period of zero or less would run the watcher without pause.
    if (config->watcherLoopTime <= 0) {
        qCWarning(lcHome) << "the stored watcher period" << config->watcherLoopTime
                          << "is not usable; the default is used";
        return defaultWatcherPeriodMs;
    }
    return config->watcherLoopTime;
}

// ---- prompts -----------------------------------------------------------------------------

QCoro::Task<> HomeScreenRoutines::updatePromptCheck() {
    // On the desktop every activation of the window is a return to the foreground; one
    // update prompt on screen answers for all of them.
    if (m_updatePromptOpen) {
        co_return;
    }
    const ReadResult<QString> text = m_env.store.readServerConfigText();
    if (!text.hasValue() || text->isEmpty()) {
        co_return;
    }
    const std::optional<ServerConfig> config = ServerConfig::fromJsonText(text->toUtf8());
    if (!config) {
        qCWarning(lcHome) << "update check: the stored server configuration does not parse";
        co_return;
    }
    if (config->minVersion <= m_env.buildNumber) {
        co_return;
    }
    // Once per start: an answered prompt is not shown again in this run, unless the update is
    // forced, and then not sooner than refreshSpacingMs after the last answer.
    if (m_updateAnsweredAt) {
        const qint64 since = now() - *m_updateAnsweredAt;
        if (!config->forceUpdate || (since >= 0 && since < refreshSpacingMs)) {
            co_return;
        }
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::Update;
    prompt.title = strings.tips();
    prompt.message = strings.newVersion();
    prompt.buttons = {strings.update(), strings.cancel()};
    // A forced update cannot be tapped away; an optional one can.
    prompt.dismissible = !config->forceUpdate;
    m_updatePromptOpen = true;
    std::optional<bool> answer;
    try {
        answer = co_await m_controller.prompts().ask(prompt);
    } catch (...) {
        m_updatePromptOpen = false;
        m_updateAnsweredAt = now();
        throw;
    }
    m_updatePromptOpen = false;
    m_updateAnsweredAt = now();
    if (!answer.value_or(false) || !config->appUrl || config->appUrl->isEmpty()) {
        co_return;
    }
    if (co_await m_controller.prompts().openInBrowser(*config->appUrl, *config->appUrl)) {
        // The new version is being fetched: leave as on any quit, core and proxy included.
        co_await quitApplication();
    }
}

QCoro::Task<> HomeScreenRoutines::ratingPromptCheck() {
    const ReadResult<QString> text = m_env.store.readServerConfigText();
    const ReadResult<qint64> startTime = m_env.store.readStartTime();
    if (!text.hasValue() || text->isEmpty() || !startTime.hasValue()) {
        co_return;
    }
    const std::optional<ServerConfig> config = ServerConfig::fromJsonText(text->toUtf8());
    if (!config) {
        qCWarning(lcHome) << "rating check: the stored server configuration does not parse";
        co_return;
    }
    if (!config->showReviewNotification) {
        co_return;
    }
    const qint64 elapsed = now() - *startTime;
    const NativeResult<int> status = co_await m_env.ss.getSsRunning();
    if (!status.implemented || status.value != 2) {
        co_return;
    }
    if (elapsed < config->reviewNotificationTime) {
        co_return;
    }
    if (m_env.store.isReviewed().valueOr(false)) {
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::Rating;
    prompt.title = strings.tips();
    prompt.message = strings.reviewMsg(elapsed / 1000 / 60);
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_controller.prompts().ask(prompt);
    if (!answer.value_or(false)) {
        co_return;
    }
    const NativeResult<int> jumped = co_await m_env.ss.jumpToReview(false);
    if (!jumped.implemented) {
        co_return;
    }
    if (!m_env.store.setReviewed()) {
        qCWarning(lcHome) << "the answered rating prompt could not be stored";
    }
}

QCoro::Task<> HomeScreenRoutines::notificationPermissionPrompt() {
    const NativeResult<std::optional<int>> permission = co_await m_env.desktop.getNotificationPermission();
    if (!permission.implemented || !permission.value) {
        co_return;
    }
    if (*permission.value == 0) {
        co_await m_env.desktop.requestNotificationPermission(false);
        co_return;
    }
    if (*permission.value != 1) {
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::NotificationPermission;
    prompt.title = strings.notification();
    prompt.message = strings.allowAppSendNotification();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_controller.prompts().ask(prompt);
    if (answer.value_or(false)) {
        co_await m_env.desktop.requestNotificationPermission(true);
    }
}

QCoro::Task<> HomeScreenRoutines::requestTrackingPermission() {
    const NativeResult<int> permission = co_await m_env.desktop.hasIDFAPermission();
    if (permission.implemented && permission.value == 0) {
        co_await m_env.desktop.requestIDFA();
    }
}

QCoro::Task<> HomeScreenRoutines::showNews() {
    std::optional<std::optional<QString>> news;
    {
        BackendClient client(backendSettings());
        news = co_await client.fetchNews();
    }
    const QString text = news.value_or(std::nullopt).value_or(QString());
    if (text.isEmpty()) {
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::News;
    prompt.title = strings.message();
    prompt.message = text;
    prompt.buttons = {strings.ok()};
    co_await m_controller.prompts().ask(prompt);
}

// ---- focus: user and payment -------------------------------------------------------------

QCoro::Task<> HomeScreenRoutines::refreshUser() {
    if (m_userRefreshRunning) {
        co_return;
    }
    const std::optional<UserRecord> before = m_env.store.readUser();
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    if (!before || !before->token || !config.hasValue() || !config->url || config->url->isEmpty()) {
        co_return;
    }
    std::optional<SignInResult> reply;
    m_userRefreshRunning = true;
    try {
        BackendClient client(backendSettings());
        reply = co_await client.signInWithToken(*config->url, *before->token);
    } catch (...) {
        m_userRefreshRunning = false;
        throw;
    }
    m_userRefreshRunning = false;
    if (!reply || !reply->isOk() || !reply->user) {
        co_return;
    }
    // The user may have signed out (or in as someone else) while the request ran; the
    // reply then belongs to nobody and must not sign the old user in again.
    const std::optional<UserRecord> current = m_env.store.readUser();
    if (!current || current->token != before->token) {
        qCInfo(lcHome) << "the signed-in user changed during the refresh; the reply is dropped";
        co_return;
    }
    UserRecord fresh = *reply->user;
    if (!fresh.token) {
        fresh.token = before->token;
    }
    if (fresh.premium && !fresh.premium->isEmpty() && fresh.premium != before->premium) {
        qCInfo(lcHome) << "the user has just become premium; keep-connection is switched on";
        m_env.store.setKeepConnection(true);
    }
    if (!m_env.store.saveUser(fresh)) {
        qCWarning(lcHome) << "the refreshed user could not be stored";
    }
    m_state.setCurrentUser(fresh);
}

void HomeScreenRoutines::checkPaymentSuccess() {
    const QString text = m_env.host.clipboard().text().value_or(QString());
    if (text.isEmpty()) {
        return;
    }
    // The clipboard's content is the user's: only the outcome is logged, never the text.
    bool ascii = true;
    for (const QChar c : text) {
        ascii = ascii && c.unicode() < 0x80;
    }
    if (!ascii) {
        qCDebug(lcHome) << "payment check: the clipboard text is not Base64";
        return;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        qCDebug(lcHome) << "payment check: the clipboard text is not Base64";
        return;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString marker = utf8.decode(*decoded);
    if (utf8.hasError()) {
        qCDebug(lcHome) << "payment check: the clipboard text is not Base64 of UTF-8 text";
        return;
    }
    if (marker != QLatin1String(build::paymentMarker)) {
        return;
    }
    qCInfo(lcHome) << "the payment page reported success";
    m_env.host.showSuccessOverlay(Strings{}.paymentSuccessful(), paymentOverlayDuration);
    // Acted on once: the next focus finds a single space.
    m_env.host.clipboard().setText(QStringLiteral(" "));
    m_env.store.setKeepConnection(true);
}

// ---- helpers -----------------------------------------------------------------------------

void HomeScreenRoutines::detach(QCoro::Task<> task) {
    m_tasks->start(std::move(task));
}

QCoro::Task<> HomeScreenRoutines::whenSettled() {
    co_await m_tasks->whenSettled();
}

int HomeScreenRoutines::runningTasks() const {
    return m_tasks->running();
}

BackendSettings HomeScreenRoutines::backendSettings() const {
    if (m_env.backendSettings) {
        return m_env.backendSettings();
    }
    BackendSettings settings = BackendSettings::fromBuild();
    settings.readStore = [store = &m_env.store] { return readStoreState(*store); };
    return settings;
}

qint64 HomeScreenRoutines::now() const {
    return m_env.nowMs ? m_env.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

} // namespace talvex
