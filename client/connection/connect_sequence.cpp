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

[[noreturn]] void fail(ConnectFailure::Stage stage, const QString &reason) {
    throw ConnectFailed(ConnectFailure{stage, reason});
}

// How often the settle asks the core whether it is ready, and how long one question may take.
constexpr std::chrono::milliseconds readinessPoll{20};
constexpr std::chrono::milliseconds readinessRequestTimeout{250};

// Whether something accepts connections on 127.0.0.1:PORT within TIMEOUT.
QCoro::Task<bool> acceptsConnections(int port, std::chrono::milliseconds timeout) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    const bool connected = co_await qCoro(socket).waitForConnected(static_cast<int>(timeout.count()));
    socket.abort();
    co_return connected;
}

} // namespace

std::optional<YAML::Node> parseYamlMapping(const QString &text, const QString &what) {
    YAML::Node node;
    try {
        node = YAML::Load(text.toStdString());
    } catch (const YAML::Exception &error) {
        throw CoreError(what + QStringLiteral(" is not valid YAML: ") + QString::fromStdString(error.what()));
    }
    if (!node || node.IsNull()) {
        return std::nullopt;
    }
    if (!node.IsMap()) {
        throw CoreError(what + QStringLiteral(" is not a YAML mapping."));
    }
    return node;
}

ConnectSequence::ConnectSequence(ConnectionController &controller, ConnectEnvironment environment)
    : m_controller(controller), m_env(std::move(environment)) {}

ConnectSequence::~ConnectSequence() = default;

ConnectionController::Attempt ConnectSequence::attempt() {
    return [this](ConnectionController::Progress &progress) { return run(progress); };
}

QCoro::Task<ConnectOutcome> ConnectSequence::run(ConnectionController::Progress &progress) {
    m_times = {};
    m_attempt = m_controller.currentAttempt();
    m_coreStarted = false;
    ConnectOutcome outcome;
    std::optional<ConnectFailure> failure;
    try {
        outcome = co_await runSteps(progress);
    } catch (const ConnectFailed &failed) {
        failure = failed.failure();
    } catch (const std::exception &error) {
        failure = ConnectFailure{ConnectFailure::Stage::CoreStart, QString::fromUtf8(error.what())};
    }
    if (failure) {
        if (m_coreStarted) {
            co_await undoStart();
        }
        outcome = {};
        outcome.failure = failure;
    }
    co_return outcome;
}

QCoro::Task<ConnectOutcome> ConnectSequence::runSteps(ConnectionController::Progress &progress) {
    const qint64 locationId = m_controller.homeState().selectedLocationId();

    QElapsedTimer stage;
    stage.start();
    SpeedTestRecords speedTests;
    if (m_env.prepareSpeedTests) {
        speedTests =
            co_await m_env.prepareSpeedTests([&progress](bool active) { progress.measuring(active); });
    }
    progress.measuring(false);
    m_times.speedTest = elapsed(stage);

    stage.restart();
    std::optional<QString> baseText;
    {
        BackendClient backend(m_env.backendSettings());
        baseText = co_await backend.fetchBaseConfig();
    }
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
    const bool listForm = stored && stored->useConnectInfoNG;

    if (!listForm) {
        QString refusal;
        std::optional<QString> profileText;
        {
            BackendClient backend(m_env.backendSettings());
            profileText = co_await backend.fetchClashProfile(locationId, &refusal, speedTests);
        }
        m_times.backend = elapsed(stage);
        if (!profileText) {
            fail(ConnectFailure::Stage::Backend, QStringLiteral("no base URL answered the profile request"));
        }
        if (co_await handleRefusal(refusal)) {
            co_return ConnectOutcome{};
        }
        if (!base) {
            fail(ConnectFailure::Stage::Backend, QStringLiteral("the base configuration is empty"));
        }
        std::optional<YAML::Node> profile;
        try {
            profile = parseYamlMapping(*profileText, QStringLiteral("The profile"));
        } catch (const CoreError &error) {
            fail(ConnectFailure::Stage::ProfileRefused, error.message());
        }
        co_return co_await connectWithProfile(*base, profile);
    }

    if (!base) {
        fail(ConnectFailure::Stage::Backend, QStringLiteral("the base configuration is empty"));
    }
    QString refusal;
    std::optional<std::optional<QList<ConnectInfo>>> records;
    {
        BackendClient backend(m_env.backendSettings());
        records = co_await backend.fetchConnectInfo(locationId, &refusal, speedTests);
    }
    m_times.backend = elapsed(stage);
    if (!records) {
        fail(ConnectFailure::Stage::Backend,
             QStringLiteral("no base URL answered the connection information request"));
    }
    if (co_await handleRefusal(refusal)) {
        co_return ConnectOutcome{};
    }
    co_return co_await connectWithProfileList(*base, records->value_or(QList<ConnectInfo>()));
}

QCoro::Task<bool> ConnectSequence::handleRefusal(QString refusal) {
    if (refusal.isEmpty()) {
        co_return false;
    }
    if (refusal.contains(QLatin1String("login"))) {
        co_await raiseSignInDialog();
        co_return true;
    }
    if (refusal.contains(QLatin1String("premium"))) {
        co_await raisePremiumDialog();
        co_return true;
    }
    // Other refusals are the backend's notes; the attempt goes on.
    co_return false;
}

QCoro::Task<> ConnectSequence::raiseSignInDialog() {
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::SignInRequired;
    prompt.title = strings.loginFirst();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_controller.prompts().ask(prompt);
    if (answer.value_or(false)) {
        co_await m_controller.prompts().openSignIn();
    }
}

QCoro::Task<> ConnectSequence::raisePremiumDialog() {
    const std::optional<ServerConfig> config =
        m_env.store ? m_env.store->readServerConfig().value() : std::optional<ServerConfig>();
    if (!config || !config->payUrl || config->payUrl->isEmpty()) {
        co_return;
    }
    const QString payUrl = *config->payUrl;
    const std::optional<UserRecord> user = m_env.store->readUser();
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::Premium;
    prompt.title = strings.goPremium();
    prompt.buttons = {strings.ok(), strings.cancel()};
    ConnectionPrompts &prompts = m_controller.prompts();
    const std::optional<bool> answer = co_await prompts.ask(prompt);
    if (!answer.value_or(false)) {
        co_return;
    }
    if (!user) {
        prompts.showNotice(strings.loginFirst());
        co_return;
    }
    co_await prompts.openInBrowser(
        payUrl, dialogPayLink(payUrl, user->token.value_or(QString()), user->email.value_or(QString())));
}

QCoro::Task<> ConnectSequence::startAndConfigure(const ConfigMap &map, QString secret) {
    CoreProcess &core = m_controller.core();
    const auto textOf = [&map](const char *key) {
        const ConfigValue *value = map.find(QString::fromLatin1(key));
        return value && value->text() ? *value->text() : QString();
    };
    const QString httpPort = textOf("port");
    const QString socksPort = textOf("socks-port");

    QElapsedTimer stage;
    stage.start();
    const bool started = co_await m_controller.startCore(m_attempt, httpPort, socksPort);
    m_times.start = elapsed(stage);
    if (!started) {
        fail(ConnectFailure::Stage::CoreStart, QStringLiteral("the core could not be started"));
    }
    m_coreStarted = true;
    m_httpPort = httpPort.toInt();
    m_socksPort = socksPort.toInt();

    stage.restart();
    m_controllerClient = std::make_shared<ControllerClient>(secret);
    co_await settle(*m_controllerClient, m_httpPort);
    m_times.settle = elapsed(stage);

    stage.restart();
    try {
        if (m_env.store) {
            co_await applyRoutingMode(core, *m_controllerClient, *m_env.store, true);
        } else {
            co_await applyRoutingMode(core, *m_controllerClient, QStringLiteral("bypass_china"), true);
        }
    } catch (const std::exception &error) {
        fail(ConnectFailure::Stage::Controller,
             QStringLiteral("the routing mode could not be applied: ") + QString::fromUtf8(error.what()));
    }
    m_times.routing = elapsed(stage);

    // One monitor at a time: a new start replaces (and closes) the previous one.
    m_monitor = std::make_unique<ConnectionsMonitor>(
        *m_controllerClient,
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
        const auto left = m_env.settleDelay - std::chrono::milliseconds(waited.elapsed());
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
        const std::optional<bool> ready =
            co_await controller.isReady(std::min(left, readinessRequestTimeout));
        answered = answered || ready.has_value();
        if (ready.value_or(false)) {
            break;
        }
        co_await QCoro::sleepFor(std::min(readinessPoll, left));
    }
    if (!answered) {
        if (!co_await m_controller.core().isCoreRunning()) {
            fail(ConnectFailure::Stage::CoreStart, QStringLiteral("the core exited right after its start"));
        }
        fail(ConnectFailure::Stage::Controller,
             QStringLiteral("the core's controller did not answer within %1 ms")
                 .arg(m_env.settleDelay.count()));
    }
    if (!co_await acceptsConnections(httpPort, readinessRequestTimeout)) {
        fail(ConnectFailure::Stage::Ports,
             QStringLiteral("nothing accepts connections on the core's HTTP port %1").arg(httpPort));
    }
}

QCoro::Task<ConnectionTestResult> ConnectSequence::testConnection() {
    QElapsedTimer stage;
    stage.start();
    ConnectionTestResult result = co_await m_controller.runConnectionTest(m_httpPort, m_env.testTries);
    while (result.kind == ConnectionTestResult::Kind::AlreadyRunning) {
        // Someone else's test (a native-state check, say) is still on screen: wait for it,
        // then measure this core.
        co_await m_controller.whenTestIdle();
        result = co_await m_controller.runConnectionTest(m_httpPort, m_env.testTries);
    }
    m_times.test = elapsed(stage);
    co_return result;
}

QCoro::Task<> ConnectSequence::undoStart() {
    if (m_monitor) {
        m_monitor->close();
    }
    try {
        co_await m_controller.stopCore();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "could not end the core after a failed attempt:" << error.what();
    }
    m_coreStarted = false;
    co_await deleteCoreConfig(m_controller.paths());
    if (co_await m_controller.core().isCoreRunning()) {
        qCWarning(lcConnection) << "the core of a failed attempt still runs";
    }
}

QCoro::Task<> ConnectSequence::deployFiles() {
    try {
        co_await deployCoreFiles(m_controller.platform(), m_controller.paths(), m_env.assets);
    } catch (const DataFolderError &error) {
        fail(ConnectFailure::Stage::DataFolder, error.message());
    } catch (const CoreError &error) {
        fail(ConnectFailure::Stage::CoreStart, error.message());
    }
}

QCoro::Task<> ConnectSequence::writeAndStart(const CoreConfig &config, QString unwritten) {
    const PathService paths = m_controller.paths();
    if (!co_await writeCoreConfig(paths, toYamlText(config.map))) {
        fail(ConnectFailure::Stage::CoreStart, unwritten);
    }
    try {
        co_await startAndConfigure(config.map, config.secret);
    } catch (...) {
        // The core read the file when it started, or never will: it is not left behind.
        [[maybe_unused]] auto removal = deleteCoreConfig(paths);
        throw;
    }
}

void ConnectSequence::markConnected(ConnectOutcome &outcome) const {
    outcome.connected = true;
    outcome.httpPort = m_httpPort;
    outcome.socksPort = m_socksPort;
    outcome.coreController = m_controllerClient;
}

QCoro::Task<ConnectOutcome> ConnectSequence::connectWithProfile(YAML::Node base,
                                                                std::optional<YAML::Node> profile) {
    const PathService paths = m_controller.paths();

    const CoreConfig config = buildCoreConfig(base, profile);
    ConnectOutcome outcome;
    outcome.proxyName = config.firstProxyName.value_or(QString());
    QElapsedTimer stage;
    stage.start();
    co_await deployFiles();
    m_times.deploy = elapsed(stage);
    co_await writeAndStart(config, QStringLiteral("the core's configuration file could not be written"));
    outcome.test = co_await testConnection();
    // The core read the file when it started; it is not left in the data folder.
    co_await deleteCoreConfig(paths);
    // A negative test does not undo the connection: the controller offers the reconnect.
    markConnected(outcome);
    co_return outcome;
}

QCoro::Task<ConnectOutcome> ConnectSequence::connectWithProfileList(YAML::Node base,
                                                                    QList<ConnectInfo> records) {
    const PathService paths = m_controller.paths();

    QElapsedTimer stage;
    stage.start();
    co_await deployFiles();
    m_times.deploy = elapsed(stage);

    std::optional<ConnectFailure> last;
    int position = 0;
    for (const ConnectInfo &record : records) {
        ++position;
        ConnectOutcome outcome;
        try {
            QJsonParseError parseError;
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
            try {
                profile = parseYamlMapping(clash.toString(),
                                           QStringLiteral("The profile of record %1").arg(position));
            } catch (const CoreError &error) {
                fail(ConnectFailure::Stage::ProfileRefused, error.message());
            }
            const CoreConfig config = buildCoreConfig(base, profile);
            outcome.proxyName = config.firstProxyName.value_or(QString());
            co_await writeAndStart(
                config, QStringLiteral("record %1: the configuration file was not written").arg(position));
            outcome.test = co_await testConnection();
            if (outcome.test->passed()) {
                markConnected(outcome);
                co_return outcome;
            }
            fail(ConnectFailure::Stage::ConnectionTest,
                 QStringLiteral("record %1: the connection test failed").arg(position));
        } catch (const ConnectFailed &failed) {
            last = failed.failure();
            qCInfo(lcConnection).noquote() << "record" << position << "failed:" << failed.failure().reason;
        }
        // A core this record started is not left running behind the next record.
        if (m_coreStarted) {
            co_await undoStart();
        }
    }
    if (!last) {
        fail(ConnectFailure::Stage::ProfileRefused, QStringLiteral("the service sent no connection records"));
    }
    throw ConnectFailed(*last);
}

} // namespace talvex
