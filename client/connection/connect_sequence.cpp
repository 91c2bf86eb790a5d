/*
 * Drives one connect press as a chain of coroutines: it collects speed test records, a base
 * configuration and a profile, writes the core's configuration, starts the core, waits for it,
 * sets the routing mode and tests traffic. Steps report trouble by throwing; run() turns the final
 * exception into an outcome and undoes a core that is still started. A Run object in run()'s frame
 * travels by reference through the steps and holds what the attempt has built so far. The
 * controller can move on while a step is suspended, so the steps compare the attempt's serial
 * again around their waits.
 */
#include "connection/connect_sequence.h"

#include "connection/connection_controller.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "i18n/strings.h"
#include "storage/local_store.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QCoroTimer>

Q_DECLARE_LOGGING_CATEGORY(lcConnection)

namespace talvex {

namespace {

std::chrono::milliseconds elapsed(const QElapsedTimer &timer) {
    return std::chrono::milliseconds(timer.elapsed());
}

// Being [[noreturn]], it lets callers use an optional right after an "if (!value) fail(...)"
// without an else. Called inside a catch block, it leaves that block with the new exception, which
// the sibling handlers do not see.
[[noreturn]] void fail(ConnectFailure::Stage stage, const QString &reason) {
    throw ConnectFailed(ConnectFailure{stage, reason});
}

// How often the settle asks the core whether it is ready, and how long one question may take.
constexpr std::chrono::milliseconds readinessPoll{20};
// Also limits the single port check that ends the settle.
constexpr std::chrono::milliseconds readinessRequestTimeout{250};

// Whether something accepts connections on 127.0.0.1:PORT within TIMEOUT.
QCoro::Task<bool> acceptsConnections(int port, std::chrono::milliseconds timeout) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    const bool connected = co_await qCoro(socket).waitForConnected(static_cast<int>(timeout.count()));
    // Drops the probe connection at once, and equally a connect that is still pending when the
    // timeout has passed.
    socket.abort();
    co_return connected;
}

} // namespace

std::optional<YAML::Node> parseYamlMapping(const QString &text, const QString &what) {
    YAML::Node node;
    try {
        node = YAML::Load(text.toStdString());
    } catch (const YAML::Exception &error) {
        // The parser's own exception type ends here, so callers handle CoreError for both kinds of
        // bad text.
        throw CoreError(what + QStringLiteral(" is not valid YAML: ") + QString::fromStdString(error.what()));
    }
    // Must come before the IsMap() check: an empty text loads as a null node, which is no map
    // either and would otherwise be reported as malformed.
    if (!node || node.IsNull()) {
        return std::nullopt;
    }
    if (!node.IsMap()) {
        throw CoreError(what + QStringLiteral(" is not a YAML mapping."));
    }
    return node;
}

// An attempt that the controller has moved on from; it stops where it is.
class AttemptOvertaken : public std::exception {
public:
    const char *what() const noexcept override { return "the attempt was overtaken"; }
};

// Lives in the coroutine frame of run(), so the references the steps hold stay valid across their
// suspensions until run() returns.
struct ConnectSequence::Run {
    // The controller's serial of this attempt.
    quint64 serial = 0;
    // A core of this attempt runs (set as soon as the start succeeded).
    bool coreStarted = false;
    // Both ports are read from the configuration after a successful start; -1 until then.
    int httpPort = -1;
    int socksPort = -1;
    // Shared, because the outcome and the sequence keep the client after this Run is gone.
    std::shared_ptr<ControllerClient> controllerClient;
    std::shared_ptr<ConnectionsMonitor> monitor;
    StageTimes times;
};

ConnectSequence::ConnectSequence(ConnectionController &controller, ConnectEnvironment environment)
    : m_controller(controller), m_env(std::move(environment)) {}

ConnectSequence::~ConnectSequence() = default;

// The callable captures this: the sequence has to outlive both the callable and the coroutine it
// starts.
ConnectionController::Attempt ConnectSequence::attempt() {
    return [this](ConnectionController::Progress &progress) { return run(progress); };
}

// Asks the controller anew on each call; the answer can be outdated after the next suspension, so
// it is not worth storing.
bool ConnectSequence::isCurrent(const Run &run) const {
    return m_controller.currentAttempt() == run.serial;
}

void ConnectSequence::ensureCurrent(const Run &run) const {
    if (!isCurrent(run)) {
        // Deliberately a different type from ConnectFailed: the record loop's handler lets it
        // through, so an overtaken attempt does not go on to its next record.
        throw AttemptOvertaken();
    }
}

QCoro::Task<ConnectOutcome> ConnectSequence::run(ConnectionController::Progress &progress) {
    Run run;
    run.serial = m_controller.currentAttempt();
    ConnectOutcome outcome;
    // The handlers only note the failure here. Undoing a start has to be awaited, and a coroutine
    // cannot co_await inside a catch block, so that work follows after the try.
    std::optional<ConnectFailure> failure;
    try {
        outcome = co_await runSteps(run, progress);
    } catch (const AttemptOvertaken &) {
        failure =
            ConnectFailure{ConnectFailure::Stage::CoreStart, QStringLiteral("the attempt was overtaken")};
    } catch (const ConnectFailed &failed) {
        failure = failed.failure();
    } catch (const std::exception &error) {
        failure = ConnectFailure{ConnectFailure::Stage::CoreStart, QString::fromUtf8(error.what())};
    }
    if (failure) {
        // An overtaken attempt leaves the core alone: whoever overtook it ended it, and a
        // core running now may be the next attempt's.
        if (run.coreStarted && isCurrent(run) && !co_await undoStart(run)) {
            // Only the stage is replaced; the reason still tells the log what failed first.
            failure = ConnectFailure{ConnectFailure::Stage::ProxyStillSet, failure->reason};
        }
        // An overtaken attempt skips undoStart(), so its monitor is closed here. After an undo
        // this is a second close of the same monitor.
        if (run.monitor) {
            run.monitor->close();
        }
        outcome = {};
        outcome.failure = failure;
    } else if (outcome.connected) {
        // The attempt may have been overtaken during its last waits. Then the client and monitor
        // kept from an earlier connection stay as they are, and this run's monitor is closed.
        if (isCurrent(run)) {
            m_controllerClient = run.controllerClient;
            m_monitor = run.monitor;
        } else if (run.monitor) {
            run.monitor->close();
        }
    }
    // Stored for failed attempts too; stages that were not reached stay at zero.
    m_times = run.times;
    co_return outcome;
}

QCoro::Task<ConnectOutcome> ConnectSequence::runSteps(Run &run, ConnectionController::Progress &progress) {
    // Read once, before the first suspension, so a location picked while the attempt runs does not
    // change what this attempt asks for.
    const qint64 locationId = m_controller.homeState().selectedLocationId();

    QElapsedTimer stage;
    stage.start();
    SpeedTestRecords speedTests;
    if (m_env.prepareSpeedTests) {
        speedTests =
            co_await m_env.prepareSpeedTests([&progress](bool active) { progress.measuring(active); });
    }
    // Ends the measuring display even if the speed test did not report its own end, or if there
    // was none to run.
    progress.measuring(false);
    run.times.speedTest = elapsed(stage);
    ensureCurrent(run);

    stage.restart();
    std::optional<QString> baseText;
    {
        // The braces end this client before the next step; the profile request builds its own from
        // settings fetched again.
        BackendClient backend(m_env.backendSettings());
        baseText = co_await backend.fetchBaseConfig();
    }
    ensureCurrent(run);
    if (!baseText) {
        fail(ConnectFailure::Stage::Backend,
             QStringLiteral("no base URL answered the base configuration request"));
    }
    const std::optional<ServerConfig> stored =
        m_env.store ? m_env.store->readServerConfig().value() : std::optional<ServerConfig>();
    std::optional<YAML::Node> base;
    try {
        base = parseYamlMapping(*baseText, QStringLiteral("The base configuration"));
    } catch (const CoreError &error) {
        fail(ConnectFailure::Stage::Backend, error.message());
    }
    // Without a store, or with nothing stored in it, the single form is used.
    const bool listForm = stored && stored->useConnectInfoNG;

    if (!listForm) {
        QString refusal;
        std::optional<QString> profileText;
        {
            BackendClient backend(m_env.backendSettings());
            profileText = co_await backend.fetchClashProfile(locationId, &refusal, speedTests);
        }
        // The stage clock was not restarted after the base request, so this covers both requests:
        // 120 ms for the base and 180 ms for the profile give about 300 ms.
        run.times.backend = elapsed(stage);
        ensureCurrent(run);
        if (!profileText) {
            fail(ConnectFailure::Stage::Backend, QStringLiteral("no base URL answered the profile request"));
        }
        // Looked at before the profile text is parsed, so a refusal leads to its dialog whatever
        // text came with it.
        if (const std::optional<Refusal> kind = refusalOf(refusal)) {
            co_return refused(*kind);
        }
        // An empty base text is tolerated until here so that a refusal is answered first. The list
        // form below makes the same check before it sends its request.
        if (!base) {
            fail(ConnectFailure::Stage::Backend, QStringLiteral("the base configuration is empty"));
        }
        std::optional<YAML::Node> profile;
        try {
            profile = parseYamlMapping(*profileText, QStringLiteral("The profile"));
        } catch (const CoreError &error) {
            fail(ConnectFailure::Stage::ProfileRefused, error.message());
        }
        co_return co_await connectWithProfile(run, *base, profile);
    }

    if (!base) {
        fail(ConnectFailure::Stage::Backend, QStringLiteral("the base configuration is empty"));
    }
    QString refusal;
    // The outer optional is empty when no base URL answered, which fails as Backend. The inner one
    // is empty when an answer carried no list; it becomes an empty list below and fails as
    // ProfileRefused.
    std::optional<std::optional<QList<ConnectInfo>>> records;
    {
        BackendClient backend(m_env.backendSettings());
        records = co_await backend.fetchConnectInfo(locationId, &refusal, speedTests);
    }
    run.times.backend = elapsed(stage);
    ensureCurrent(run);
    if (!records) {
        fail(ConnectFailure::Stage::Backend,
             QStringLiteral("no base URL answered the connection information request"));
    }
    if (const std::optional<Refusal> kind = refusalOf(refusal)) {
        co_return refused(*kind);
    }
    co_return co_await connectWithProfileList(run, *base, records->value_or(QList<ConnectInfo>()));
}

// Matches lower-case words anywhere in the text, sign-in first: "login for premium" gives SignIn,
// while "Premium" with a capital matches nothing.
std::optional<ConnectSequence::Refusal> ConnectSequence::refusalOf(const QString &refusal) {
    if (refusal.contains(QLatin1String("login"))) {
        return Refusal::SignIn;
    }
    if (refusal.contains(QLatin1String("premium"))) {
        return Refusal::Premium;
    }
    // Other refusals are the backend's notes; the attempt goes on.
    return std::nullopt;
}

namespace {

// The sign-in dialog of a refusal; Ok opens the sign-in page, and a user who signs in
// there gets the connect button pressed again.
QCoro::Task<> askToSignIn(ConnectionController *controller, LocalStore *store) {
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::SignInRequired;
    prompt.title = strings.loginFirst();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await controller->prompts().ask(prompt);
    // A dialog that ends without an answer counts as Cancel.
    if (!answer.value_or(false)) {
        co_return;
    }
    const std::optional<UserRecord> before = store ? store->readUser() : std::nullopt;
    co_await controller->prompts().openSignIn();
    const std::optional<UserRecord> after = store ? store->readUser() : std::nullopt;
    // Compares tokens rather than trusting that the page was used. No user before and a token
    // after connects again; the same token before and after, as when the page was just closed,
    // does nothing.
    if (after && after->token && (!before || before->token != after->token)) {
        qCInfo(lcConnection) << "signed in from the refusal's dialog; connecting again";
        co_await controller->toggleConnection();
    }
}

// The premium dialog of a refusal; Ok opens the payment page for the signed-in user.
QCoro::Task<> askToGoPremium(ConnectionController *controller, QString payUrl,
                             std::optional<UserRecord> user) {
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::Premium;
    prompt.title = strings.goPremium();
    prompt.buttons = {strings.ok(), strings.cancel()};
    ConnectionPrompts &prompts = controller->prompts();
    const std::optional<bool> answer = co_await prompts.ask(prompt);
    if (!answer.value_or(false)) {
        co_return;
    }
    // Checked only after Ok, so a user who is not signed in still sees the premium dialog and then
    // gets a notice in place of the payment page.
    if (!user) {
        prompts.showNotice(strings.loginFirst());
        co_return;
    }
    co_await prompts.openInBrowser(
        payUrl, dialogPayLink(payUrl, user->token.value_or(QString()), user->email.value_or(QString())));
}

} // namespace

ConnectOutcome ConnectSequence::refused(Refusal refusal) const {
    ConnectOutcome outcome;
    // The controller outlives the dialogs it runs; this sequence need not.
    ConnectionController *controller = &m_controller;
    LocalStore *store = m_env.store;
    if (refusal == Refusal::SignIn) {
        // The lambda is no coroutine itself: it passes its captures as arguments, which are copied
        // into the dialog coroutine's frame. The dialog therefore keeps working after the outcome
        // and this function object are destroyed.
        outcome.followUp = [controller, store] { return askToSignIn(controller, store); };
        return outcome;
    }
    const std::optional<ServerConfig> config =
        store ? store->readServerConfig().value() : std::optional<ServerConfig>();
    if (!config || !config->payUrl || config->payUrl->isEmpty()) {
        outcome.failure =
            ConnectFailure{ConnectFailure::Stage::PremiumRequired,
                           QStringLiteral("the location needs premium; no payment page is known")};
        return outcome;
    }
    const QString payUrl = *config->payUrl;
    // Read now and captured by value, so the dialog works with the user known at the time of the
    // refusal. The store is not null here, since a configuration was read from it.
    const std::optional<UserRecord> user = store->readUser();
    outcome.followUp = [controller, payUrl, user] { return askToGoPremium(controller, payUrl, user); };
    return outcome;
}

QCoro::Task<> ConnectSequence::startAndConfigure(Run &run, const ConfigMap &map, QString secret) {
    CoreProcess &core = m_controller.core();
    // A missing key, or a value that is not text, gives an empty string.
    const auto textOf = [&map](const char *key) {
        const ConfigValue *value = map.find(QString::fromLatin1(key));
        return value && value->text() ? *value->text() : QString();
    };
    const QString httpPort = textOf("port");
    const QString socksPort = textOf("socks-port");

    QElapsedTimer stage;
    stage.start();
    const bool started = co_await m_controller.startCore(run.serial, httpPort, socksPort);
    run.times.start = elapsed(stage);
    // Comes before the check of the result, so an attempt overtaken during the start ends as
    // overtaken and not as a failed start.
    ensureCurrent(run);
    if (!started) {
        fail(ConnectFailure::Stage::CoreStart, QStringLiteral("the core could not be started"));
    }
    // Set before the next step that can throw. Otherwise a failure in the settle or the routing
    // mode would leave the core running, because run() and the record loop undo only what this
    // flag reports.
    run.coreStarted = true;
    // The text "7890" gives 7890; an empty or non-numeric text gives 0.
    run.httpPort = httpPort.toInt();
    run.socksPort = socksPort.toInt();

    stage.restart();
    run.controllerClient = std::make_shared<ControllerClient>(secret);
    co_await settle(*run.controllerClient, run.httpPort);
    run.times.settle = elapsed(stage);
    ensureCurrent(run);

    stage.restart();
    try {
        if (m_env.store) {
            co_await applyRoutingMode(core, *run.controllerClient, *m_env.store, true);
        } else {
            co_await applyRoutingMode(core, *run.controllerClient, QStringLiteral("bypass_china"), true);
        }
    } catch (const std::exception &error) {
        fail(ConnectFailure::Stage::Controller,
             QStringLiteral("the routing mode could not be applied: ") + QString::fromUtf8(error.what()));
    }
    run.times.routing = elapsed(stage);
    ensureCurrent(run);

    // One monitor per started core; a record that fails closes its own.
    if (run.monitor) {
        run.monitor->close();
    }
    // The callbacks do nothing: the monitor is reached through monitor() once the attempt has
    // connected.
    run.monitor = std::make_shared<ConnectionsMonitor>(
        *run.controllerClient,
        ConnectionsMonitor::Callbacks{[] {}, [](const QString &) {}, [](const QString &) {}});
}

QCoro::Task<> ConnectSequence::settle(ControllerClient &controller, int httpPort) {
    if (m_env.settleDelay <= std::chrono::milliseconds(0)) {
        co_return;
    }
    // Until the controller answers and the automatic group has its first delay result, at
    // most settleDelay; a group whose first result takes longer does not hold the connect.
    QElapsedTimer waited;
    waited.start();
    bool answered = false;
    for (;;) {
        // The remaining time caps each question. With 1500 ms and questions that use their full
        // 250 ms plus the 20 ms pause, they start at 0, 270, 540, 810, 1080 and 1350 ms, and the
        // last one gets only 150 ms.
        const auto left = m_env.settleDelay - std::chrono::milliseconds(waited.elapsed());
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
        const std::optional<bool> ready =
            co_await controller.isReady(std::min(left, readinessRequestTimeout));
        // No value means no answer, false means an answer from a core that is not ready yet. One
        // answer of either kind is enough to pass the check below, even if readiness never came.
        answered = answered || ready.has_value();
        if (ready.value_or(false)) {
            break;
        }
        co_await QCoro::sleepFor(std::min(readinessPoll, left));
    }
    if (!answered) {
        // Tells a dead core from a silent one, so the failure carries the right stage.
        if (!co_await m_controller.core().isCoreRunning()) {
            fail(ConnectFailure::Stage::CoreStart, QStringLiteral("the core exited right after its start"));
        }
        fail(ConnectFailure::Stage::Controller,
             QStringLiteral("the core's controller did not answer within %1 ms")
                 .arg(m_env.settleDelay.count()));
    }
    // Runs after the loop with its own limit, so it can add up to 250 ms to settleDelay.
    if (!co_await acceptsConnections(httpPort, readinessRequestTimeout)) {
        fail(ConnectFailure::Stage::Ports,
             QStringLiteral("nothing accepts connections on the core's HTTP port %1").arg(httpPort));
    }
}

QCoro::Task<ConnectionTestResult> ConnectSequence::testConnection(Run &run) {
    ensureCurrent(run);
    QElapsedTimer stage;
    stage.start();
    ConnectionTestResult result = co_await m_controller.runConnectionTest(run.httpPort, m_env.testTries);
    // A loop, since yet another test can begin between the idle signal and this attempt's own try.
    while (result.kind == ConnectionTestResult::Kind::AlreadyRunning) {
        // Someone else's test (a native-state check, say) is still on screen: wait for it,
        // then measure this core.
        co_await m_controller.whenTestIdle();
        ensureCurrent(run);
        result = co_await m_controller.runConnectionTest(run.httpPort, m_env.testTries);
    }
    // Includes the time spent waiting for someone else's test.
    run.times.test = elapsed(stage);
    ensureCurrent(run);
    // The core is asked about only after a failed test. If it still runs, the failed result goes
    // back to the caller: the single form accepts it, the list form moves on to the next record.
    if (!result.passed() && !co_await m_controller.core().isCoreRunning()) {
        // No traffic because no core: the attempt's core exited (a crash, a configuration
        // it gave up on) and nothing listens on the port the system proxy points at.
        fail(ConnectFailure::Stage::CoreExited, QStringLiteral("the core exited during the connection test"));
    }
    co_return result;
}

QCoro::Task<bool> ConnectSequence::undoStart(Run &run) {
    if (run.monitor) {
        run.monitor->close();
    }
    bool proxyOff = true;
    try {
        // An exception from here is taken to mean that the system proxy may still be set, and it
        // becomes the false result.
        co_await m_controller.stopCore();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "could not end the core after a failed attempt:" << error.what();
        proxyOff = false;
    }
    // Cleared even if the stop failed, so run() does not undo the same start again after the
    // record loop has given up with ProxyStillSet.
    run.coreStarted = false;
    // Checked again because stopping the core suspends; by now the file may belong to a newer
    // attempt.
    if (isCurrent(run)) {
        co_await deleteCoreConfig(m_controller.paths());
    }
    // Only logged; the result speaks of the proxy alone.
    if (co_await m_controller.core().isCoreRunning()) {
        qCWarning(lcConnection) << "the core of a failed attempt still runs";
    }
    co_return proxyOff;
}

QCoro::Task<> ConnectSequence::deployFiles(Run &run) {
    ensureCurrent(run);
    try {
        co_await deployCoreFiles(m_controller.platform(), m_controller.paths(), m_env.assets);
    } catch (const DataFolderError &error) {
        fail(ConnectFailure::Stage::DataFolder, error.message());
    } catch (const CoreError &error) {
        fail(ConnectFailure::Stage::CoreStart, error.message());
    }
    ensureCurrent(run);
}

QCoro::Task<> ConnectSequence::writeAndStart(Run &run, const CoreConfig &config, QString unwritten) {
    const PathService paths = m_controller.paths();
    // The file is the current attempt's: an overtaken one neither writes nor removes it.
    ensureCurrent(run);
    if (!co_await writeCoreConfig(paths, toYamlText(config.map))) {
        fail(ConnectFailure::Stage::CoreStart, unwritten);
    }
    try {
        // The map is passed by reference, so the caller's configuration must stay alive until this
        // await ends; both callers hold it in their own frames.
        co_await startAndConfigure(run, config.map, config.secret);
    } catch (...) {
        // The core read the file when it started, or never will: it is not left behind.
        if (isCurrent(run)) {
            // A handler cannot co_await, but a QCoro task starts running when it is called, so the
            // removal proceeds without being awaited. The exception then goes on unchanged.
            [[maybe_unused]] auto removal = deleteCoreConfig(paths);
        }
        throw;
    }
}

void ConnectSequence::markConnected(const Run &run, ConnectOutcome &outcome) {
    outcome.connected = true;
    outcome.httpPort = run.httpPort;
    outcome.socksPort = run.socksPort;
    outcome.coreController = run.controllerClient;
}

QCoro::Task<ConnectOutcome> ConnectSequence::connectWithProfile(Run &run, YAML::Node base,
                                                                std::optional<YAML::Node> profile) {
    const PathService paths = m_controller.paths();

    // Built before the deploy, so a configuration that cannot be built ends the attempt before any
    // core file is copied.
    const CoreConfig config = buildCoreConfig(base, profile);
    ConnectOutcome outcome;
    outcome.proxyName = config.firstProxyName.value_or(QString());
    QElapsedTimer stage;
    stage.start();
    co_await deployFiles(run);
    run.times.deploy = elapsed(stage);
    co_await writeAndStart(run, config, QStringLiteral("the core's configuration file could not be written"));
    outcome.test = co_await testConnection(run);
    // The core read the file when it started; it is not left in the data folder.
    co_await deleteCoreConfig(paths);
    // A negative test of a running core does not undo the connection: the controller
    // offers the reconnect.
    markConnected(run, outcome);
    co_return outcome;
}

QCoro::Task<ConnectOutcome> ConnectSequence::connectWithProfileList(Run &run, YAML::Node base,
                                                                    QList<ConnectInfo> records) {
    QElapsedTimer stage;
    stage.start();
    // Done once for all records; only the configuration file differs from one record to the next.
    co_await deployFiles(run);
    run.times.deploy = elapsed(stage);

    std::optional<ConnectFailure> last;
    int position = 0;
    // With three records where the first has no "clash" text, the second fails its test and the
    // third passes, the first is skipped with nothing to undo, the second's core is ended, and the
    // third's outcome is returned.
    for (const ConnectInfo &record : records) {
        ++position;
        ConnectOutcome outcome;
        try {
            QJsonParseError parseError;
            // Each record's text is a JSON object whose "clash" member is a string that itself
            // holds the YAML profile.
            const QJsonDocument document = QJsonDocument::fromJson(record.core.toUtf8(), &parseError);
            if (!document.isObject()) {
                fail(ConnectFailure::Stage::ProfileRefused,
                     QStringLiteral("record %1 is not a JSON object").arg(position));
            }
            const QJsonValue clash = document.object().value(QStringLiteral("clash"));
            if (!clash.isString()) {
                fail(ConnectFailure::Stage::ProfileRefused,
                     QStringLiteral("record %1 has no \"clash\" text").arg(position));
            }
            std::optional<YAML::Node> profile;
            std::optional<CoreConfig> config;
            try {
                profile = parseYamlMapping(clash.toString(),
                                           QStringLiteral("The profile of record %1").arg(position));
                config = buildCoreConfig(base, profile);
            } catch (const CoreError &error) {
                // Turns the error into a ConnectFailed, which the outer handler catches, so one
                // bad profile costs one record and not the attempt.
                fail(ConnectFailure::Stage::ProfileRefused,
                     QStringLiteral("record %1: ").arg(position) + error.message());
            }
            outcome.proxyName = config->firstProxyName.value_or(QString());
            co_await writeAndStart(
                run, *config,
                QStringLiteral("record %1: the configuration file was not written").arg(position));
            outcome.test = co_await testConnection(run);
            if (outcome.test->passed()) {
                markConnected(run, outcome);
                co_return outcome;
            }
            // Thrown to the handler just below, which notes it as the latest failure and lets the
            // loop continue.
            fail(ConnectFailure::Stage::ConnectionTest,
                 QStringLiteral("record %1: the connection test failed").arg(position));
        } catch (const ConnectFailed &failed) {
            last = failed.failure();
            qCInfo(lcConnection).noquote() << "record" << position << "failed:" << failed.failure().reason;
        }
        // A core this record started is not left running behind the next record.
        if (run.coreStarted) {
            ensureCurrent(run);
            // Outside the try on purpose: this failure ends the whole attempt, and no further core
            // is started while the proxy setting is in doubt.
            if (!co_await undoStart(run)) {
                fail(ConnectFailure::Stage::ProxyStillSet,
                     QStringLiteral("record %1: the system proxy could not be switched off").arg(position));
            }
        }
        ensureCurrent(run);
    }
    // Still empty only when the list had no records, since a record that does not return leaves
    // its failure here or throws past the loop.
    if (!last) {
        fail(ConnectFailure::Stage::ProfileRefused, QStringLiteral("the service sent no connection records"));
    }
    throw ConnectFailed(*last);
}

} // namespace talvex
