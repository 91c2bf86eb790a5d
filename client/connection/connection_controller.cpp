/*
 * Drives the VPN connection as a state machine: presses, watcher ticks, focus checks and the
 * core's own exit each lead to a coroutine that starts or stops the core and then moves the state.
 * Apart from leaving, desktop work that changes the connection runs inside runOperation, which
 * admits one operation at a time, holds at most one queued press and starts dialogs afterwards.
 * Since state can change during any co_await, m_attemptSerial marks overtaken attempts and
 * m_connection marks checks begun on an earlier connection. Core starts, ordinary stops and system
 * proxy changes take turns on m_queue.
 */
#include "connection/connection_controller.h"

#include "ui/qml_singletons.h"

#include "i18n/strings.h"
#include "storage/local_store.h"

#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcConnection, "talvex.connection")

namespace talvex {

ConnectionController *ConnectionController::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<ConnectionController>(qmlEngine);
}

// Returns as soon as the coroutine first waits; the rest of the toggle runs on in m_tasks, so the
// outcome reaches the view through signals, not through this call.
void ConnectionController::press() {
    m_tasks->start(toggleConnection());
}

namespace {

// fromRgba reads 0xAARRGGBB, so each fill is its colour with alpha 0x80 (128 of 255, about half)
// instead of 0xFF. Change a colour and its fill together.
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
    // Moves only between Connecting and SpeedTesting. A late report therefore cannot pull the
    // state out of Connected or Disconnecting, and a report from an attempt whose serial has been
    // passed does nothing.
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
    // locationLabel() falls back to the first selected server, so a new selection can change the
    // label without any state change here.
    connect(&m_home, &HomeState::selectedServersChanged, this, &ConnectionController::locationLabelChanged);
    connect(&m_home, &HomeState::currentUserChanged, this, &ConnectionController::currentUserChanged);
    // The core's own exit (Linux) is acted on from the event loop, not inside QProcess's signal.
    m_core.setExitHandler([self = QPointer<ConnectionController>(this)] {
        QTimer::singleShot(0, self, [self] {
            // The controller may be destroyed between the core's exit and this pass of the event
            // loop; the QPointer is null then and nothing is started.
            if (self) {
                qCInfo(lcConnection) << "the core exited by itself";
                self->m_tasks->start(self->noticeCoreGone());
            }
        });
    });
}

// The core is handed in, not owned, so it must still exist at this point. Clearing the handler
// keeps it from calling back on behalf of a controller that is gone.
ConnectionController::~ConnectionController() {
    m_core.setExitHandler({});
}

// ---- state ---------------------------------------------------------------------------------

template <typename Fn> void ConnectionController::changing(Fn &&fn) {
    // Takes the derived texts before fn runs and compares them afterwards, so a signal goes out
    // only for a text that really differs. fn has to make its changes synchronously; whatever is
    // altered after it returns goes unnoticed here.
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

// The one place that assigns m_state. Asking for the current state is a no-op: no signal is sent
// and the connection number stays as it is.
void ConnectionController::transition(State to) {
    if (to == m_state) {
        return;
    }
    qCDebug(lcConnection) << "state" << m_state << "->" << to;
    changing([&] {
        // Numbers each entry into Connected. If a connection drops and comes back while a check
        // waits, the state reads Connected both times, but the number has gone from, say, 3 to 4,
        // and the check knows its result belongs to the old one.
        if (to == State::Connected) {
            ++m_connection;
        }
        // The client belongs to the connection being left, and applyRoutingMode does nothing
        // without it. m_startedCore keeps its own reference, so a core that still runs can be
        // recognised later.
        if (to != State::Connected) {
            m_coreController.reset();
        }
        m_state = to;
        Q_EMIT stateChanged();
    });
    updateBusy();
}

// Emits without comparing, because changing() could not see a change of language: its texts before
// and after would both be read in the new one.
void ConnectionController::retranslate() {
    Q_EMIT viewTextsChanged();
    Q_EMIT testDetailTextChanged();
    Q_EMIT locationLabelChanged();
}

// nullopt clears the failure. Setting an equal one again neither logs nor signals. The log line
// has to come before the move, after which the parameter's content can no longer be relied on.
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

// Raises m_testSerial on every call, even with equal values, so a timer set for an earlier line
// can tell that the line has been replaced.
void ConnectionController::setTestLine(bool running, std::optional<ConnectionTestResult> result) {
    changing([&] {
        m_testRunning = running;
        m_testResult = result;
        ++m_testSerial;
    });
}

// A passed result disappears after m_testLineLifetime, while a failed one stays until the next
// setTestLine. Example: a result is shown as serial 7, then a new test makes it 8; the first timer
// compares 8 with 7 and leaves the new line alone.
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

// The state decides first, then a running test, then the stored result. A result kept from before
// is thus hidden while Idle or Disconnecting, and SpeedTesting covers both other sources.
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
    // Says only that another test was under way, which is no result to show.
    case ConnectionTestResult::Kind::AlreadyRunning:
        break;
    }
    return QString();
}

// Falls back in order: the connected proxy's name, the first selected server's name, the general
// text. The proxy name counts only while connected, so a leftover name does not show after a
// disconnect.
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

// No selection at all and an empty selection give the same answer.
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

// Keeps checks away while an operation is changing the core or the state is in between; a core
// seen running or gone at such a moment says nothing about where things will settle.
bool ConnectionController::checksMayRun() const {
    return !m_operation && !m_leaving && (m_state == State::Idle || m_state == State::Connected);
}

// m_nowMs replaces the clock when set and has to count milliseconds since the epoch too, since
// focusCheck compares the value with a stored one.
qint64 ConnectionController::now() const {
    return m_nowMs ? m_nowMs() : QDateTime::currentMSecsSinceEpoch();
}

bool ConnectionController::keepConnection() const {
    return m_store && m_store->isKeepConnection();
}

// ---- operations and presses ---------------------------------------------------------------

// The operation in flight, for as long as this lives.
class ConnectionController::OperationScope {
public:
    explicit OperationScope(ConnectionController &controller) : m_controller(controller) {
        m_controller.m_operation = true;
        m_controller.updateBusy();
    }
    // Runs on every way out, exceptions included, so m_operation cannot stay set. It also discards
    // a queued press, which is why runOperation has to deal with queued presses before the scope
    // closes.
    ~OperationScope() {
        m_controller.m_operation = false;
        m_controller.m_pressQueued = false;
        m_controller.updateBusy();
    }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    ConnectionController &m_controller;
};

// One signal covers both the busy flag and the queued press, so both are compared with what was
// last announced.
void ConnectionController::updateBusy() {
    const bool busy = isBusy();
    if (busy == m_busyShown && m_pressQueued == m_queuedShown) {
        return;
    }
    m_busyShown = busy;
    m_queuedShown = m_pressQueued;
    Q_EMIT busyChanged();
}

void ConnectionController::setPressQueued(bool queued) {
    m_pressQueued = queued;
    updateBusy();
}

// A desktop press during an operation is never run at once: the first is queued, a second
// withdraws it, a third queues again. Mobile has a separate path that does not queue.
QCoro::Task<> ConnectionController::toggleConnection() {
    const Platform where = platform();
    if (isMobile(where)) {
        co_await runMobileToggle();
        co_return;
    }
    if (!isDesktop(where)) {
        co_return;
    }
    if (m_leaving) {
        qCInfo(lcConnection) << "press ignored: the client is ending";
        co_return;
    }
    if (m_operation) {
        // While connecting, m_headingConnected is true, so the press recorded below asks to
        // disconnect. The wish is stored now because the heading may have changed by the time the
        // press is handled.
        if (m_pressQueued) {
            qCInfo(lcConnection) << "press: the queued press is withdrawn";
            setPressQueued(false);
        } else {
            // The press asks for the opposite of where the operation in flight leads.
            m_queuedWantsConnection = !m_headingConnected;
            qCInfo(lcConnection) << "press queued until the operation in flight has ended; it asks to"
                                 << (m_queuedWantsConnection ? "connect" : "disconnect");
            setPressQueued(true);
        }
        co_return;
    }
    co_await runOperation([this] { return onePress(); });
}

// Callers must check that no operation is running and must not suspend between that check and this
// call; the inner of two scopes would clear m_operation while the outer still works. The function
// is taken by value so that it lives in the coroutine's frame across each wait.
QCoro::Task<> ConnectionController::runOperation(std::function<QCoro::Task<>()> first) {
    {
        const OperationScope operation(*this);
        // An exception also ends the loop over queued presses; the scope then discards a press
        // still waiting, and the follow-ups below are started all the same.
        try {
            co_await first();
            co_await settleCoreExit();
            while (m_pressQueued && !m_leaving) {
                // Cleared before the press runs, so a further press made meanwhile is queued as a
                // new one instead of withdrawing this one.
                setPressQueued(false);
                // onePress only toggles, so the wish has to be compared first. Example: a press
                // during connecting asks to disconnect, then the attempt fails; the connection is
                // already down, and running the press would start a new attempt.
                if (isConnected() == m_queuedWantsConnection) {
                    qCInfo(lcConnection) << "the queued press is dropped: the connection is already"
                                         << (isConnected() ? "up" : "down");
                    break;
                }
                qCInfo(lcConnection) << "the queued press runs";
                co_await onePress();
                co_await settleCoreExit();
            }
        } catch (const std::exception &error) {
            qCWarning(lcConnection).noquote() << "an operation failed:" << error.what();
        }
    }
    // Dialogs about what happened come once the button is free; they may press it.
    for (auto &next : std::exchange(m_afterOperation, {})) {
        // The exchange has emptied the member already, so an operation started by a follow-up
        // collects its own list instead of growing the one being walked.
        m_tasks->start(next());
    }
}

// The core itself decides the direction, not the state on screen: a running core is ended even if
// the state says Idle. The heading is set before the first wait because a press arriving during it
// reads that value.
QCoro::Task<> ConnectionController::onePress() {
    m_headingConnected = !isConnected();
    setFailure(std::nullopt);
    const bool running = co_await m_core.isCoreRunning();
    // leave() may have begun during the wait and then takes care of the core itself.
    if (m_leaving) {
        co_return;
    }
    if (running) {
        co_await disconnect();
        co_return;
    }
    if (m_state == State::Connected) {
        // The screen said connected, but the core is gone: the press learns it.
        qCInfo(lcConnection) << "press: the core is gone";
        co_await coreGone();
        co_return;
    }
    co_await runConnectAttempt(false);
}

// Runs inside an operation, which later starts the follow-ups pushed here. automatic marks an
// attempt that a kept connection started by itself.
QCoro::Task<> ConnectionController::runConnectAttempt(bool automatic) {
    if (m_leaving) {
        co_return;
    }
    // Suppose this attempt is number 4 and a disconnect raises the serial to 5 while it waits: the
    // comparison after the wait then fails and the outcome is dropped. startCore makes the same
    // comparison before it starts anything.
    const quint64 attempt = ++m_attemptSerial;
    m_headingConnected = true;
    setFailure(std::nullopt);
    changing([&] {
        m_proxyName.clear();
        Q_EMIT connectionInfoChanged();
    });
    transition(State::Connecting);
    ConnectOutcome outcome;
    try {
        // Without a connect sequence the attempt fails through the same catch as a real start
        // failure, so state and failure end up consistent.
        if (!m_attempt) {
            throw ConnectFailed({ConnectFailure::Stage::CoreStart, QStringLiteral("no connect sequence")});
        }
        // A local in the coroutine's frame, so the reference handed to the sequence stays valid
        // across the wait, but not beyond it.
        AttemptProgress progress(*this, attempt);
        outcome = co_await m_attempt(progress);
    } catch (const ConnectFailed &failed) {
        outcome = {};
        outcome.failure = failed.failure();
    } catch (const std::exception &error) {
        outcome = {};
        outcome.failure = ConnectFailure{ConnectFailure::Stage::CoreStart, QString::fromUtf8(error.what())};
    }
    if (attempt != m_attemptSerial) {
        // A disconnect (or the client's end) overtook this attempt; it decided the state already.
        qCInfo(lcConnection) << "an overtaken connect attempt ended; its outcome is dropped";
        co_return;
    }
    if (outcome.connected) {
        finishConnected(outcome);
        // A failed test does not undo the connection: the state stays Connected and the user is
        // asked.
        if (outcome.test && outcome.test->kind == ConnectionTestResult::Kind::Failed) {
            // After the operation, not awaited: the prompt stays up while the user reads it.
            // It finds out itself when the core has gone meanwhile.
            m_afterOperation.push_back([this] { return offerReconnect(); });
        }
        co_return;
    }
    // Set before the move to Idle, so whoever reacts to stateChanged can already read the failure.
    setFailure(outcome.failure);
    transition(State::Idle);
    // A refusal's dialog comes once the button is free again; it may press it.
    if (outcome.followUp) {
        m_afterOperation.push_back(outcome.followUp);
    }
    if (!outcome.failure) {
        co_return;
    }
    if (outcome.failure->stage == ConnectFailure::Stage::ConnectionTest) {
        // Shows nothing unless a core still runs (the list form ends every record's core).
        m_afterOperation.push_back([this] { return offerReconnect(); });
    } else if (outcome.failure->stage == ConnectFailure::Stage::CoreExited && !automatic &&
               keepConnection()) {
        // Keep-connection tries once more; an attempt it started does not retry itself.
        qCInfo(lcConnection) << "keep-connection: the attempt's core exited; connecting once more";
        // At most one retry follows: the inner call has automatic set and does not come back here
        // if its core exits as well. It stays within the same operation, so the button remains
        // busy throughout.
        co_await runConnectAttempt(true);
    }
}

void ConnectionController::finishConnected(const ConnectOutcome &outcome) {
    // Shows the attempt's test only if it is a real result, no other test owns the line and it is
    // not on display already; showing it twice would restart its lifetime.
    if (outcome.test && outcome.test->kind != ConnectionTestResult::Kind::AlreadyRunning && !m_testRunning &&
        m_testResult != outcome.test) {
        showTestResult(*outcome.test);
    }
    changing([&] {
        m_proxyName = outcome.proxyName;
        m_httpPort = outcome.httpPort;
        m_socksPort = outcome.socksPort;
        Q_EMIT connectionInfoChanged();
    });
    // The ports are in place before the transition, so listeners to stateChanged find the new
    // connection's values.
    setActivePorts(m_httpPort, m_socksPort);
    transition(State::Connected);
    // Set after the transition, which drops the client of every earlier connection.
    m_coreController = outcome.coreController;
    // Kept after the connection ends, since identifyFoundCore tries this client first. An outcome
    // without a client leaves the earlier one in place.
    if (outcome.coreController) {
        m_startedCore = outcome.coreController;
    }
}

// A press while busy is ignored, not queued. The earlier state is remembered because an Unchanged
// report, which an exception also leaves standing, has to lead back to it: from Connected through
// Disconnecting to Connected again.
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
    // Something else, such as leave(), raised the serial during the wait, so this report no longer
    // decides the state.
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

ConnectFailure ConnectionController::proxyStillSet(const QString &reason) {
    return ConnectFailure{ConnectFailure::Stage::ProxyStillSet, reason};
}

// Has three endings. The stop succeeds: Idle. It throws but the core is gone: Idle with a
// ProxyStillSet failure. It throws and the core still runs: back to Connected.
QCoro::Task<> ConnectionController::disconnect() {
    // Overtakes a running attempt: its outcome no longer decides anything.
    ++m_attemptSerial;
    m_headingConnected = false;
    transition(State::Disconnecting);
    // Carries the message out of the handler, because C++ does not allow co_await inside a catch
    // block and the core has to be asked again.
    QString problem;
    try {
        co_await stopCore();
        transition(State::Idle);
        co_return;
    } catch (const CoreError &error) {
        problem = error.message();
        qCWarning(lcConnection).noquote() << "disconnect:" << problem;
    }
    // The core may still run; the state says what is true rather than what was wanted.
    const bool running = co_await m_core.isCoreRunning();
    if (!running) {
        // Ended, but the system proxy may point at the dead port: the user has to know.
        setFailure(proxyStillSet(QStringLiteral("disconnect: ") + problem));
    }
    transition(running ? State::Connected : State::Idle);
}

// The serial is compared after the turn is granted, not before: a disconnect can overtake the
// attempt while it waits in the queue. Returns false in that case. The ports are taken by value
// because the caller's strings might not last through the wait.
QCoro::Task<bool> ConnectionController::startCore(quint64 attempt, QString httpPort, QString socksPort) {
    const SerialQueue::Turn turn = co_await m_queue->next();
    if (attempt != m_attemptSerial) {
        qCInfo(lcConnection) << "core start refused: its attempt was overtaken";
        co_return false;
    }
    co_return co_await m_core.startCore(httpPort, socksPort);
}

// Makes no serial check, unlike startCore: a stop stays wanted whoever asked for it. The turn is
// held until the core's stop has finished, and a CoreError passes on to the caller.
QCoro::Task<> ConnectionController::stopCore() {
    const SerialQueue::Turn turn = co_await m_queue->next();
    co_await m_core.stopCore();
}

QCoro::Task<> ConnectionController::stopOrProxyOff() {
    // Decided in the turn: a start or stop queued before this one has had its effect.
    const SerialQueue::Turn turn = co_await m_queue->next();
    // Calls the core directly. This class's own stopCore() would wait for a second turn behind the
    // one held here.
    if (co_await m_core.isCoreRunning()) {
        co_await m_core.stopCore();
        co_return;
    }
    // No core, but the system proxy may still point at a dead port.
    if (co_await m_core.systemProxy().switchOffSystemProxy() == ProxyClear::Failed) {
        throw CoreError(QStringLiteral("The system proxy could not be switched off."));
    }
}

// ---- the connection test -------------------------------------------------------------------

QCoro::Task<ConnectionTestResult> ConnectionController::runConnectionTest(int httpPort, int tries) {
    // One test at a time: a second caller gets AlreadyRunning at once and the line of the first
    // stays untouched. The flag is set before the first wait, so no other call can slip in
    // between.
    if (m_testRunning) {
        co_return ConnectionTestResult::alreadyRunning();
    }
    setTestLine(true, std::nullopt);

    // Two workers probe at once; the first answer wins and the other is stopped.
    ProbeRequest request = m_probe;
    // Works on a copy, so m_probe keeps its settings. A tries value of 0 or less becomes 1.
    request.attempts = std::max(tries, 1);
    request.httpPort = httpPort;
    request.socksPort = m_socksPort;
    request.temporaryDirectory = m_paths.temporaryDirectory;
    const int ms = co_await firstOfProbes(request, 2);

    // A negative time means that no probe got an answer; 0 ms still counts as passed.
    const ConnectionTestResult result =
        ms >= 0 ? ConnectionTestResult::ok(ms) : ConnectionTestResult::failed();
    // Has to precede the signal: it clears m_testRunning, and a waiter in whenTestIdle that still
    // found the flag set would go back to waiting for a signal already sent.
    showTestResult(result);
    Q_EMIT connectionTestFinished();
    co_return result;
}

QCoro::Task<> ConnectionController::whenTestIdle() {
    // A loop, because another listener may have started the next test before this coroutine
    // resumes.
    while (m_testRunning) {
        co_await qCoro(this, &ConnectionController::connectionTestFinished);
    }
}

// ---- after a test, and periodic checks -----------------------------------------------------

QCoro::Task<> ConnectionController::offerReconnect() {
    // Asks the core afresh, since this usually starts after an operation and the core may have
    // ended since.
    if (!co_await m_core.isCoreRunning()) {
        if (m_state == State::Connected) {
            // Nothing to offer: the connection on screen has no core behind it.
            qCInfo(lcConnection) << "reconnect offer: the core is gone";
            co_await noticeCoreGone();
        }
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::ConnectionTimeout;
    prompt.title = strings.vpnDisconnect();
    prompt.message = strings.vpnReconnect();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_prompts.ask(prompt);
    // A prompt that ends without an answer counts as a refusal.
    if (answer.value_or(false)) {
        co_await toggleConnection();
    }
}

// Belongs inside runOperation. The serial is raised so that nothing from an earlier attempt can
// still act, and the failure starts as TrafficStopped but gives way to ProxyStillSet when the stop
// throws.
QCoro::Task<> ConnectionController::dropAndMaybeReconnect() {
    m_headingConnected = false;
    ++m_attemptSerial;
    transition(State::Disconnecting);
    std::optional<ConnectFailure> failure = ConnectFailure{
        ConnectFailure::Stage::TrafficStopped, QStringLiteral("a periodic connection test failed")};
    try {
        co_await stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "ending the core after a failed test:" << error.message();
        failure = proxyStillSet(QStringLiteral("after a failed test: ") + error.message());
    }
    setFailure(failure);
    transition(State::Idle);
    if (keepConnection() && !m_leaving) {
        // No core runs now, so this connects.
        co_await runConnectAttempt(true);
    } else {
        // Shows nothing while no core runs: the connection stays down.
        co_await offerReconnect();
    }
}

// Reached only from within an operation, so the reconnect below is covered by the same busy state
// and its follow-ups are collected there. Unlike dropAndMaybeReconnect, it shows no prompt when
// the connection is not kept.
QCoro::Task<> ConnectionController::coreGone() {
    m_headingConnected = false;
    ++m_attemptSerial;
    transition(State::Disconnecting);
    std::optional<ConnectFailure> failure =
        ConnectFailure{ConnectFailure::Stage::CoreStopped, QStringLiteral("the core is no longer running")};
    try {
        // Ends what may be left and, above all, points the system proxy away from the dead port.
        co_await stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote()
            << "switching the proxy off after the core went:" << error.message();
        failure = proxyStillSet(QStringLiteral("the core went: ") + error.message());
    }
    setFailure(failure);
    transition(State::Idle);
    if (keepConnection() && !m_leaving) {
        co_await runConnectAttempt(true);
    }
}

// May be called more than once for the same exit: after the first handling the state has left
// Connected, so a repeat returns without effect.
QCoro::Task<> ConnectionController::noticeCoreGone() {
    if (m_operation) {
        // The operation in flight looks at it when it ends (it may be ending this core itself).
        m_exitNoticed = true;
        co_return;
    }
    if (m_state != State::Connected || m_leaving) {
        co_return;
    }
    co_await runOperation([this] { return coreGone(); });
}

QCoro::Task<> ConnectionController::settleCoreExit() {
    // The exchange clears the note whatever follows, so an exit seen during this operation cannot
    // affect a later one.
    if (!std::exchange(m_exitNoticed, false) || m_state != State::Connected || m_leaving) {
        co_return;
    }
    // The note alone is not enough: the operation may have ended one core and started another, in
    // which case a core runs and nothing is to be done. The state is read again because it may
    // have changed during the wait.
    if (!co_await m_core.isCoreRunning() && m_state == State::Connected) {
        qCInfo(lcConnection) << "the core exited while an operation ran";
        co_await coreGone();
    }
}

// With the heading at false, a press made meanwhile asks to connect. If the core is adopted,
// runOperation finds the connection up and drops that press instead of ending the core.
QCoro::Task<> ConnectionController::adoptFoundCore() {
    m_headingConnected = false;
    const auto found = co_await identifyFoundCore();
    if (m_state != State::Idle || m_leaving) {
        co_return;
    }
    if (found) {
        qCInfo(lcConnection) << "a running core was found; its controller tells the ports"
                             << found->second.http << found->second.socks;
        // The core tells its ports but not which server it uses, so the name is cleared and
        // locationLabel() falls back to the selection.
        changing([&] {
            m_proxyName.clear();
            m_httpPort = found->second.http;
            m_socksPort = found->second.socks;
            Q_EMIT connectionInfoChanged();
        });
        setActivePorts(m_httpPort, m_socksPort);
        transition(State::Connected);
        m_coreController = found->first;
        co_return;
    }
    // A core whose ports nobody can tell: the system proxy cannot be pointed at it, and a
    // test of it would test nothing. It is ended with the system proxy.
    qCWarning(lcConnection) << "a running core does not tell its ports; ending it";
    try {
        co_await stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "ending a found core:" << error.message();
        setFailure(proxyStillSet(QStringLiteral("ending a found core: ") + error.message()));
    }
}

QCoro::Task<std::optional<std::pair<std::shared_ptr<ControllerClient>, CorePorts>>>
ConnectionController::identifyFoundCore() {
    // Tries at most two clients in order: the one from the last connection made here, then the one
    // named by the configuration file. The first that answers with usable ports wins.
    std::vector<std::shared_ptr<ControllerClient>> candidates;
    if (m_startedCore) {
        candidates.push_back(m_startedCore);
    }
    QFile file(m_core.configPath());
    if (file.open(QIODevice::ReadOnly)) {
        // Reads no more than 1 << 20 bytes (1,048,576). A text that names no controller simply
        // adds no candidate.
        if (auto named = controllerFromConfigText(QString::fromUtf8(file.read(1 << 20)))) {
            candidates.push_back(std::make_shared<ControllerClient>(std::move(*named)));
        }
    }
    for (const std::shared_ptr<ControllerClient> &client : candidates) {
        try {
            // The timeout applies to each candidate, so two silent ones take twice as long. An
            // answer without ports also moves on to the next.
            const QJsonObject configs = co_await client->getConfigs(adoptionTimeout);
            if (const std::optional<CorePorts> ports = corePortsFromConfigs(configs)) {
                co_return std::make_pair(client, *ports);
            }
        } catch (const ControllerError &) {
            // Not this core's secret, or no controller there: the next one, if any.
        }
    }
    co_return std::nullopt;
}

// Acts only where the observation contradicts the state: a core running while Idle is adopted or
// ended, a missing one while Connected is handled as gone.
QCoro::Task<> ConnectionController::observeCore(bool running) {
    if (!checksMayRun()) {
        co_return;
    }
    if (running && m_state == State::Idle) {
        co_await runOperation([this] { return adoptFoundCore(); });
    } else if (!running && m_state == State::Connected) {
        co_await noticeCoreGone();
    }
}

// Sets the state straight from the tunnel, with no operation around it. A report that matches the
// current state changes nothing.
void ConnectionController::observeTunnel(bool up) {
    if (!checksMayRun()) {
        return;
    }
    transition(up ? State::Connected : State::Idle);
}

QCoro::Task<> ConnectionController::watcherTick() {
    if (m_state != State::Connected || m_operation || m_leaving) {
        co_return;
    }
    const quint64 connection = m_connection;
    // To be asked again after each wait. Besides the state it compares the connection number, so a
    // result measured on one connection cannot end the next.
    const auto stillSame = [this, connection] {
        return m_state == State::Connected && m_connection == connection && !m_operation && !m_leaving;
    };
    try {
        const bool running = co_await m_core.isCoreRunning();
        if (!stillSame()) {
            co_return;
        }
        if (!running) {
            qCInfo(lcConnection) << "watcher: the core is gone";
            co_await noticeCoreGone();
            co_return;
        }
        // Runs outside an operation, so the user can still press during the test; the check that
        // follows then discards the result.
        const ConnectionTestResult result = co_await runConnectionTest(m_httpPort, watcherTries);
        if (result.kind != ConnectionTestResult::Kind::Failed || !stillSame()) {
            co_return;
        }
        qCInfo(lcConnection) << "watcher: the connection test failed; ending the core";
        co_await runOperation([this] { return dropAndMaybeReconnect(); });
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "watcher tick failed:" << error.what();
    }
}

// Goes in steps: settle whether there is a core, repair the system proxy, then test the connection
// if the last such test is long enough ago.
QCoro::Task<> ConnectionController::focusCheck(bool coreRunning) {
    if (!checksMayRun()) {
        co_return;
    }
    if (!coreRunning) {
        if (m_state == State::Connected) {
            qCInfo(lcConnection) << "focus check: the core is gone";
            co_await noticeCoreGone();
        }
        co_return;
    }
    if (m_state == State::Idle) {
        co_await runOperation([this] { return adoptFoundCore(); });
        // Adoption can end the core instead of taking it over, and then there is nothing to test.
        if (!checksMayRun() || m_state != State::Connected) {
            co_return;
        }
    }
    // Taken after a possible adoption, which itself raises the number by entering Connected.
    const quint64 connection = m_connection;
    const auto stillSame = [this, connection] {
        return m_state == State::Connected && m_connection == connection && !m_operation && !m_leaving;
    };
    {
        // The turn keeps starts and stops out while the proxy is read and set, and the block
        // releases it before the test. stillSame is asked both after waiting for the turn and
        // after reading the proxy, so it is not pointed at the port of a connection that has
        // ended.
        const SerialQueue::Turn turn = co_await m_queue->next();
        const QString httpPort = QString::number(m_httpPort);
        if (stillSame() && !co_await m_core.systemProxy().isSystemProxySet(httpPort) && stillSame()) {
            qCInfo(lcConnection) << "the system proxy no longer points at the core; setting it again";
            co_await m_core.systemProxy().setSystemProxy(httpPort, QString::number(m_socksPort));
        }
    }
    const qint64 at = now();
    // A gap of exactly focusTestSpacingMs is enough for a new test; anything shorter ends the
    // check here, after the proxy repair.
    if (at - m_home.lastFocusCheckAt() < focusTestSpacingMs || !stillSame()) {
        co_return;
    }
    // Stamped before the test, not after, so a focus change during it does not ask for another
    // one.
    m_home.setLastFocusCheckAt(at);
    const ConnectionTestResult result = co_await runConnectionTest(m_httpPort, focusTries);
    if (result.kind == ConnectionTestResult::Kind::Failed && stillSame()) {
        qCInfo(lcConnection) << "focus check: the connection test failed; ending the core";
        co_await runOperation([this] { return dropAndMaybeReconnect(); });
    }
}

QCoro::Task<> ConnectionController::applyRoutingMode(bool force) {
    if (m_state != State::Connected || !m_coreController) {
        co_return;
    }
    // A reference of its own: transition() resets the member if the connection ends during the
    // wait, and the client must outlive the call.
    const std::shared_ptr<ControllerClient> client = m_coreController;
    // The talvex:: prefix is needed in both calls, since this method's own name hides the free
    // function. Without a store a fixed mode is used.
    if (m_store) {
        co_await talvex::applyRoutingMode(m_core, *client, *m_store, force);
    } else {
        co_await talvex::applyRoutingMode(m_core, *client, QStringLiteral("bypass_china"), force);
    }
}

// ---- leaving -------------------------------------------------------------------------------

QCoro::Task<> ConnectionController::endForLeaving() {
    try {
        co_await stopOrProxyOff();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "leaving:" << error.message();
    }
}

// m_leaving goes first and is not reset here: from then on desktop presses are ignored and checks
// start nothing. The work then gets m_quitDeadline before it is cut short.
QCoro::Task<> ConnectionController::leave() {
    m_leaving = true;
    setPressQueued(false);
    // Overtakes a running attempt: it starts no core from now on.
    ++m_attemptSerial;
    m_headingConnected = false;
    auto ended = std::make_shared<bool>(false);
    // Takes its values as parameters, not captures. Parameters are copied into the coroutine's
    // frame, whereas captures would die with the temporary lambda while the coroutine still waits.
    auto leaving = [](ConnectionController *self, std::shared_ptr<bool> done) -> QCoro::Task<> {
        co_await self->endForLeaving();
        *done = true;
    }(this, ended);
    if (!co_await endsWithin(*m_tasks, std::move(leaving), m_quitDeadline)) {
        qCWarning(lcConnection) << "the core and the system proxy were not done within"
                                << m_quitDeadline.count() << "ms; ending what is left at once";
        // Takes no turn on m_queue, because the stop that ran out of time may still be holding it.
        m_core.endNow();
        // What was cut short unwinds once its programs are gone; it gets a moment for that,
        // so that nothing is left half done in memory when the client ends.
        for (int tick = 0; tick < 10 && !*ended; ++tick) {
            // Ten rounds of 50 ms make at most 500 ms, and fewer once the flag is set. Each round
            // waits in the event loop, which the cut-off coroutine needs in order to finish.
            QTimer pause;
            pause.setSingleShot(true);
            pause.start(50);
            co_await qCoro(&pause, &QTimer::timeout);
        }
    }
}

// The window closes first, so the user does not watch the shutdown, and the process ends only
// after leave() has dealt with the core and the proxy.
QCoro::Task<> ConnectionController::quitApplication(AppShell &shell) {
    shell.closeMainWindow();
    co_await leave();
    co_await shell.popNavigator();
    shell.endProcess(0);
}

QCoro::Task<> ConnectionController::appTerminate() {
    if (platform() != Platform::Windows) {
        co_await leave();
        co_return;
    }
    // The host owns the core; only the system proxy is switched off, natively.
    m_leaving = true;
    setPressQueued(false);
    ++m_attemptSerial;
    // Waits its turn like other stops but, unlike leave(), sets no deadline of its own.
    try {
        const SerialQueue::Turn turn = co_await m_queue->next();
        co_await m_core.stopCore(true);
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "terminate:" << error.message();
    }
}

} // namespace talvex
