#include "connection/connection_controller.h"

#include "ui/qml_singletons.h"

#include "i18n/strings.h"
#include "storage/local_store.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcConnection, "talvex.connection")

namespace talvex {

ConnectionController *ConnectionController::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<ConnectionController>(qmlEngine);
}

void ConnectionController::press() {
    m_tasks->start(toggleConnection());
}

namespace {

const QColor connectedColor = QColor::fromRgba(0xFF44D7B6);
const QColor connectedFill = QColor::fromRgba(0x8044D7B6);
const QColor disconnectedColor = QColor::fromRgba(0xFFE46767);
const QColor disconnectedFill = QColor::fromRgba(0x80E46767);

bool isMobile(Platform platform) {
    return platform == Platform::Android || platform == Platform::IOS;
}

} // namespace

// The controller's side of the attempt's progress reports.
class ConnectionController::AttemptProgress : public Progress {
public:
    AttemptProgress(ConnectionController &controller, quint64 attempt)
        : m_controller(controller), m_attempt(attempt) {}
    void measuring(bool active) override {
        if (m_controller.m_attemptSerial != m_attempt) {
            return;
        }
        const State now = m_controller.m_state;
        if (active && now == State::Connecting) {
            m_controller.transition(State::SpeedTesting);
        } else if (!active && now == State::SpeedTesting) {
            m_controller.transition(State::Connecting);
        }
    }

private:
    ConnectionController &m_controller;
    quint64 m_attempt;
};

ConnectionController::ConnectionController(HomeState &state, CoreProcess &core, ConnectionPrompts &prompts,
                                           PathService paths, QObject *parent)
    : QObject(parent), m_home(state), m_core(core), m_prompts(prompts), m_paths(std::move(paths)),
      m_queue(new SerialQueue(this)), m_tasks(new TaskScope(this, "connection")) {
    connect(&m_home, &HomeState::selectedServersChanged, this, &ConnectionController::locationLabelChanged);
    connect(&m_home, &HomeState::currentUserChanged, this, &ConnectionController::currentUserChanged);
    // The core's own exit (Linux) is acted on from the event loop, not inside QProcess's signal.
    m_core.setExitHandler([self = QPointer<ConnectionController>(this)] {
        QTimer::singleShot(0, self, [self] {
            if (self) {
                qCInfo(lcConnection) << "the core exited by itself";
                self->m_tasks->start(self->observeCore(false));
            }
        });
    });
}

ConnectionController::~ConnectionController() {
    m_core.setExitHandler({});
}

// ---- state ---------------------------------------------------------------------------------

template <typename Fn> void ConnectionController::changing(Fn &&fn) {
    const QString detail = testDetailText();
    const QString label = locationLabel();
    const QString status = statusText();
    fn();
    if (status != statusText()) {
        Q_EMIT viewTextsChanged();
    }
    if (detail != testDetailText()) {
        Q_EMIT testDetailTextChanged();
    }
    if (label != locationLabel()) {
        Q_EMIT locationLabelChanged();
    }
}

void ConnectionController::transition(State to) {
    if (to == m_state) {
        return;
    }
    qCDebug(lcConnection) << "state" << m_state << "->" << to;
    changing([&] {
        if (to == State::Connected) {
            ++m_connection;
        }
        if (to != State::Connected) {
            m_coreController.reset();
        }
        m_state = to;
        Q_EMIT stateChanged();
    });
}

void ConnectionController::retranslate() {
    Q_EMIT viewTextsChanged();
    Q_EMIT testDetailTextChanged();
    Q_EMIT locationLabelChanged();
}

void ConnectionController::setFailure(std::optional<ConnectFailure> failure) {
    if (failure == m_lastFailure) {
        return;
    }
    if (failure) {
        qCWarning(lcConnection).noquote()
            << "connect failure at" << failureStageName(failure->stage) << ":" << failure->reason;
    }
    m_lastFailure = std::move(failure);
    Q_EMIT lastFailureChanged();
}

void ConnectionController::setTestLine(bool running, std::optional<ConnectionTestResult> result) {
    changing([&] {
        m_testRunning = running;
        m_testResult = result;
        ++m_testSerial;
    });
}

void ConnectionController::showTestResult(const ConnectionTestResult &result) {
    setTestLine(false, result);
    if (result.passed()) {
        // Cleared only if still shown, so a test started meanwhile keeps its own line.
        const quint64 shown = m_testSerial;
        QTimer::singleShot(m_testLineLifetime, this, [this, shown] {
            if (m_testSerial == shown) {
                setTestLine(false, std::nullopt);
            }
        });
    }
}

QString ConnectionController::statusText() const {
    const Strings strings{};
    return isConnected() ? strings.connected() : strings.disconnect();
}

QColor ConnectionController::dotColor() const {
    return isConnected() ? connectedColor : disconnectedColor;
}

QColor ConnectionController::dotFillColor() const {
    return isConnected() ? connectedFill : disconnectedFill;
}

QString ConnectionController::testDetailText() const {
    const Strings strings{};
    switch (m_state) {
    case State::Idle:
    case State::Disconnecting:
        return QString();
    case State::SpeedTesting:
        return strings.networkAnalytics();
    case State::Connecting:
    case State::Connected:
        break;
    }
    if (m_testRunning) {
        return strings.waitingResponse();
    }
    if (!m_testResult) {
        return QString();
    }
    switch (m_testResult->kind) {
    case ConnectionTestResult::Kind::Ok:
        return strings.httpsHandshakeTs(m_testResult->ms);
    case ConnectionTestResult::Kind::Failed:
        return QString::fromLatin1(internetUnavailableText);
    case ConnectionTestResult::Kind::AlreadyRunning:
        break;
    }
    return QString();
}

QString ConnectionController::locationLabel() const {
    if (isConnected() && !m_proxyName.isEmpty()) {
        return m_proxyName;
    }
    const std::optional<QList<ServerRecord>> servers = m_home.selectedServers();
    if (servers && !servers->isEmpty()) {
        return servers->first().profile.name.value_or(QString());
    }
    return Strings{}.location();
}

bool ConnectionController::hasSelectedServers() const {
    const std::optional<QList<ServerRecord>> servers = m_home.selectedServers();
    return servers && !servers->isEmpty();
}

QString ConnectionController::currentUserEmail() const {
    const std::optional<UserRecord> user = m_home.currentUser();
    return user ? user->email.value_or(QString()) : QString();
}

QString ConnectionController::lastFailureText() const {
    return m_lastFailure ? failureMessage(*m_lastFailure) : QString();
}

bool ConnectionController::checksMayRun() const {
    return !m_pressDeciding && (m_state == State::Idle || m_state == State::Connected);
}

qint64 ConnectionController::now() const {
    return m_nowMs ? m_nowMs() : QDateTime::currentMSecsSinceEpoch();
}

bool ConnectionController::keepConnection() const {
    return m_store && m_store->isKeepConnection();
}

// ---- presses -------------------------------------------------------------------------------

QCoro::Task<> ConnectionController::toggleConnection() {
    const Platform where = platform();
    if (isMobile(where)) {
        co_await runMobileToggle();
        co_return;
    }
    if (!isDesktop(where)) {
        co_return;
    }
    if (m_pressDeciding || m_state == State::Disconnecting) {
        qCDebug(lcConnection) << "press ignored: the previous press is still being handled";
        co_return;
    }
    m_pressDeciding = true;
    const bool running = co_await m_core.isCoreRunning();
    m_pressDeciding = false;

    if (running) {
        // Windows disconnects even during an attempt; macOS and Linux ignore the press then.
        if (isBusy() && platform() != Platform::Windows) {
            qCDebug(lcConnection) << "press ignored: a connect attempt is busy";
            co_return;
        }
        co_await disconnect();
        co_return;
    }
    if (isBusy()) {
        qCDebug(lcConnection) << "press ignored: a connect attempt is busy";
        co_return;
    }
    if (m_state == State::Connected) {
        // The screen said connected, but the core is gone: the press learns it.
        qCInfo(lcConnection) << "press: the core is gone";
        co_await coreGone();
        co_return;
    }
    co_await runConnectAttempt();
}

QCoro::Task<> ConnectionController::runConnectAttempt() {
    const quint64 attempt = ++m_attemptSerial;
    setFailure(std::nullopt);
    changing([&] {
        m_proxyName.clear();
        Q_EMIT connectionInfoChanged();
    });
    transition(State::Connecting);
    ConnectOutcome outcome;
    try {
        if (!m_attempt) {
            throw ConnectFailed({ConnectFailure::Stage::CoreStart, QStringLiteral("no connect sequence")});
        }
        AttemptProgress progress(*this, attempt);
        outcome = co_await m_attempt(progress);
    } catch (const ConnectFailed &failed) {
        outcome = {};
        outcome.failure = failed.failure();
    } catch (const std::exception &error) {
        outcome = {};
        outcome.failure = ConnectFailure{ConnectFailure::Stage::CoreStart, QString::fromUtf8(error.what())};
    }
    finishAttempt(attempt, outcome);
    if (m_attemptSerial != attempt) {
        co_return;
    }
    if (outcome.connected && outcome.test && outcome.test->kind == ConnectionTestResult::Kind::Failed) {
        // Not awaited: the prompt stays up while the attempt ends.
        m_tasks->start(offerReconnect());
    } else if (!outcome.connected && outcome.failure &&
               outcome.failure->stage == ConnectFailure::Stage::ConnectionTest) {
        co_await offerReconnect();
    }
}

void ConnectionController::finishAttempt(quint64 attempt, const ConnectOutcome &outcome) {
    if (attempt != m_attemptSerial) {
        // A disconnect overtook this attempt; it decided the state already.
        qCInfo(lcConnection) << "an overtaken connect attempt ended; its outcome is dropped";
        return;
    }
    if (outcome.connected) {
        if (outcome.test && outcome.test->kind != ConnectionTestResult::Kind::AlreadyRunning &&
            !m_testRunning && m_testResult != outcome.test) {
            showTestResult(*outcome.test);
        }
        changing([&] {
            m_proxyName = outcome.proxyName;
            m_httpPort = outcome.httpPort;
            m_socksPort = outcome.socksPort;
            Q_EMIT connectionInfoChanged();
        });
        setActivePorts(m_httpPort, m_socksPort);
        transition(State::Connected);
        // Set after the transition, which drops the client of every earlier connection.
        m_coreController = outcome.coreController;
        return;
    }
    setFailure(outcome.failure);
    transition(State::Idle);
}

QCoro::Task<> ConnectionController::runMobileToggle() {
    if (!m_mobileToggle || isBusy()) {
        co_return;
    }
    const State before = m_state;
    const quint64 attempt = ++m_attemptSerial;
    setFailure(std::nullopt);
    transition(before == State::Connected ? State::Disconnecting : State::Connecting);
    TunnelReport report = TunnelReport::Unchanged;
    try {
        report = co_await m_mobileToggle();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "mobile connect button failed:" << error.what();
    }
    if (attempt != m_attemptSerial) {
        co_return;
    }
    switch (report) {
    case TunnelReport::Up:
        transition(State::Connected);
        break;
    case TunnelReport::Down:
        transition(State::Idle);
        break;
    case TunnelReport::Unchanged:
        transition(before);
        break;
    }
}

QCoro::Task<> ConnectionController::disconnect() {
    // Overtakes a running attempt: its outcome no longer decides anything.
    ++m_attemptSerial;
    transition(State::Disconnecting);
    try {
        co_await stopCore();
        transition(State::Idle);
        co_return;
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "disconnect:" << error.message();
    }
    // The core may still run; the state says what is true rather than what was wanted.
    transition(co_await m_core.isCoreRunning() ? State::Connected : State::Idle);
}

QCoro::Task<bool> ConnectionController::startCore(quint64 attempt, QString httpPort, QString socksPort) {
    const SerialQueue::Turn turn = co_await m_queue->next();
    if (attempt != m_attemptSerial) {
        qCInfo(lcConnection) << "core start refused: its attempt was overtaken by a disconnect";
        co_return false;
    }
    co_return co_await m_core.startCore(httpPort, socksPort);
}

QCoro::Task<> ConnectionController::stopCore() {
    const SerialQueue::Turn turn = co_await m_queue->next();
    co_await m_core.stopCore();
}

QCoro::Task<> ConnectionController::proxyOffOnly() {
    const SerialQueue::Turn turn = co_await m_queue->next();
    if (!co_await m_core.systemProxy().clearSystemProxy()) {
        qCWarning(lcConnection) << "the system proxy could not be switched off";
    }
}

// ---- the connection test -------------------------------------------------------------------

QCoro::Task<ConnectionTestResult> ConnectionController::runConnectionTest(int httpPort, int tries) {
    if (m_testRunning) {
        co_return ConnectionTestResult::alreadyRunning();
    }
    setTestLine(true, std::nullopt);

    // Two workers probe at once; the first answer wins and the other is stopped.
    ProbeRequest request = m_probe;
    request.attempts = std::max(tries, 1);
    request.httpPort = httpPort;
    request.socksPort = m_socksPort;
    request.temporaryDirectory = m_paths.temporaryDirectory;
    const int ms = co_await firstOfProbes(request, 2);

    const ConnectionTestResult result =
        ms >= 0 ? ConnectionTestResult::ok(ms) : ConnectionTestResult::failed();
    showTestResult(result);
    Q_EMIT connectionTestFinished();
    co_return result;
}

QCoro::Task<> ConnectionController::whenTestIdle() {
    while (m_testRunning) {
        co_await qCoro(this, &ConnectionController::connectionTestFinished);
    }
}

// ---- after a test, and periodic checks -----------------------------------------------------

QCoro::Task<> ConnectionController::offerReconnect() {
    if (!co_await m_core.isCoreRunning()) {
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::ConnectionTimeout;
    prompt.title = strings.vpnDisconnect();
    prompt.message = strings.vpnReconnect();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_prompts.ask(prompt);
    if (answer.value_or(false)) {
        co_await toggleConnection();
    }
}

QCoro::Task<> ConnectionController::dropAndMaybeReconnect() {
    transition(State::Disconnecting);
    try {
        co_await stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "ending the core after a failed test:" << error.message();
    }
    setFailure(ConnectFailure{ConnectFailure::Stage::ConnectionTest,
                              QStringLiteral("a periodic connection test failed")});
    transition(State::Idle);
    if (keepConnection()) {
        // No core runs now, so the press connects.
        co_await toggleConnection();
    } else {
        // Shows nothing while no core runs: the connection stays down.
        co_await offerReconnect();
    }
}

QCoro::Task<> ConnectionController::coreGone() {
    transition(State::Disconnecting);
    try {
        // Ends what may be left and, above all, points the system proxy away from the dead port.
        co_await stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote()
            << "switching the proxy off after the core went:" << error.message();
    }
    setFailure(
        ConnectFailure{ConnectFailure::Stage::CoreStopped, QStringLiteral("the core is no longer running")});
    transition(State::Idle);
    if (keepConnection()) {
        co_await toggleConnection();
    }
}

QCoro::Task<> ConnectionController::observeCore(bool running) {
    if (!checksMayRun()) {
        co_return;
    }
    if (running && m_state == State::Idle) {
        transition(State::Connected);
    } else if (!running && m_state == State::Connected) {
        co_await coreGone();
    }
}

void ConnectionController::observeTunnel(bool up) {
    if (!checksMayRun()) {
        return;
    }
    transition(up ? State::Connected : State::Idle);
}

QCoro::Task<> ConnectionController::watcherTick() {
    if (m_state != State::Connected || m_pressDeciding) {
        co_return;
    }
    const quint64 connection = m_connection;
    const auto stillSame = [this, connection] {
        return m_state == State::Connected && m_connection == connection && !m_pressDeciding;
    };
    try {
        const bool running = co_await m_core.isCoreRunning();
        if (!stillSame()) {
            co_return;
        }
        if (!running) {
            qCInfo(lcConnection) << "watcher: the core is gone";
            co_await coreGone();
            co_return;
        }
        const ConnectionTestResult result = co_await runConnectionTest(m_httpPort, watcherTries);
        if (result.kind != ConnectionTestResult::Kind::Failed || !stillSame()) {
            co_return;
        }
        qCInfo(lcConnection) << "watcher: the connection test failed; ending the core";
        co_await dropAndMaybeReconnect();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "watcher tick failed:" << error.what();
    }
}

QCoro::Task<> ConnectionController::focusCheck(bool coreRunning) {
    if (!checksMayRun()) {
        co_return;
    }
    if (!coreRunning) {
        if (m_state == State::Connected) {
            qCInfo(lcConnection) << "focus check: the core is gone";
            co_await coreGone();
        }
        co_return;
    }
    transition(State::Connected);
    const quint64 connection = m_connection;
    const auto stillSame = [this, connection] {
        return m_state == State::Connected && m_connection == connection && !m_pressDeciding;
    };
    {
        const SerialQueue::Turn turn = co_await m_queue->next();
        const QString httpPort = QString::number(m_httpPort);
        if (stillSame() && !co_await m_core.systemProxy().isSystemProxySet(httpPort) && stillSame()) {
            qCInfo(lcConnection) << "the system proxy no longer points at the core; setting it again";
            co_await m_core.systemProxy().setSystemProxy(httpPort, QString::number(m_socksPort));
        }
    }
    const qint64 at = now();
    if (at - m_home.lastFocusCheckAt() < focusTestSpacingMs || !stillSame()) {
        co_return;
    }
    m_home.setLastFocusCheckAt(at);
    const ConnectionTestResult result = co_await runConnectionTest(m_httpPort, focusTries);
    if (result.kind == ConnectionTestResult::Kind::Failed && stillSame()) {
        qCInfo(lcConnection) << "focus check: the connection test failed; ending the core";
        co_await dropAndMaybeReconnect();
    }
}

QCoro::Task<> ConnectionController::applyRoutingMode(bool force) {
    if (m_state != State::Connected || !m_coreController) {
        co_return;
    }
    const std::shared_ptr<ControllerClient> client = m_coreController;
    if (m_store) {
        co_await talvex::applyRoutingMode(m_core, *client, *m_store, force);
    } else {
        co_await talvex::applyRoutingMode(m_core, *client, QStringLiteral("bypass_china"), force);
    }
}

// ---- leaving -------------------------------------------------------------------------------

QCoro::Task<> ConnectionController::quitApplication(AppShell &shell) {
    shell.closeMainWindow();
    ++m_attemptSerial;
    try {
        if (co_await m_core.isCoreRunning()) {
            co_await stopCore();
        } else {
            co_await proxyOffOnly();
        }
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "quit:" << error.message();
    }
    co_await shell.popNavigator();
    shell.endProcess(0);
}

QCoro::Task<> ConnectionController::appTerminate() {
    ++m_attemptSerial;
    try {
        if (platform() == Platform::Windows) {
            const SerialQueue::Turn turn = co_await m_queue->next();
            co_await m_core.stopCore(true);
        } else if (co_await m_core.isCoreRunning()) {
            co_await stopCore();
        } else {
            co_await proxyOffOnly();
        }
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "terminate:" << error.message();
    }
}

} // namespace talvex
