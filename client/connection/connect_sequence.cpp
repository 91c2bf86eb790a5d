#include "connection/connect_sequence.h"

#include "backend/wire_crypto.h"
#include "connection/connection_controller.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "i18n/strings.h"
#include "storage/local_store.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

#include <QCoroSignal>

Q_DECLARE_LOGGING_CATEGORY(lcConnection)

namespace talvex {

namespace {

std::chrono::milliseconds elapsed(const QElapsedTimer &timer) {
    return std::chrono::milliseconds(timer.elapsed());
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

QString dialogPayLink(const QString &payUrl, const QString &token, const QString &email) {
    return payUrl + QStringLiteral("?token=") + wire::encodeUriComponent(token) + QStringLiteral("&email=") +
           email;
}

ConnectSequence::ConnectSequence(ConnectionController &controller, ConnectEnvironment environment)
    : m_controller(controller), m_env(std::move(environment)) {}

ConnectSequence::~ConnectSequence() = default;

QCoro::Task<> ConnectSequence::run() {
    m_times = {};
    HomeState &state = m_controller.state();
    try {
        co_await runSteps();
    } catch (const std::exception &error) {
        // The user sees the button's label again; what went wrong is for the log.
        qCWarning(lcConnection).noquote() << "connect attempt failed:" << error.what();
        state.setIsBusy(false);
        state.setIsConnected(false);
    }
}

QCoro::Task<> ConnectSequence::runSteps() {
    HomeState &state = m_controller.state();
    const qint64 locationId = state.selectedLocationId();

    QElapsedTimer stage;
    stage.start();
    SpeedTestRecords speedTests;
    if (m_env.prepareSpeedTests) {
        speedTests = co_await m_env.prepareSpeedTests();
    }
    m_times.speedTest = elapsed(stage);

    stage.restart();
    std::optional<QString> baseText;
    {
        BackendClient backend(m_env.backendSettings());
        baseText = co_await backend.fetchBaseConfig();
    }
    if (!baseText) {
        throw CoreError(QStringLiteral("no base URL answered the base configuration request"));
    }
    const std::optional<ServerConfig> stored =
        m_env.store ? m_env.store->readServerConfig().value() : std::optional<ServerConfig>();
    const std::optional<YAML::Node> base =
        parseYamlMapping(*baseText, QStringLiteral("The base configuration"));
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
            throw CoreError(QStringLiteral("no base URL answered the profile request"));
        }
        if (co_await handleRefusal(refusal)) {
            co_return;
        }
        if (!base) {
            qCInfo(lcConnection) << "the base configuration is empty; nothing to connect";
            state.setIsBusy(false);
            co_return;
        }
        const std::optional<YAML::Node> profile =
            parseYamlMapping(*profileText, QStringLiteral("The profile"));
        co_await connectWithProfile(*base, profile);
        co_return;
    }

    if (base) {
        QString refusal;
        std::optional<std::optional<QList<ConnectInfo>>> records;
        {
            BackendClient backend(m_env.backendSettings());
            records = co_await backend.fetchConnectInfo(locationId, &refusal, speedTests);
        }
        m_times.backend = elapsed(stage);
        if (!records) {
            throw CoreError(QStringLiteral("no base URL answered the connection information request"));
        }
        if (co_await handleRefusal(refusal)) {
            co_return;
        }
        if (*records) {
            co_await connectWithProfileList(*base, **records);
        }
    }
    state.setIsBusy(false);
}

QCoro::Task<bool> ConnectSequence::handleRefusal(QString refusal) {
    if (refusal.isEmpty()) {
        co_return false;
    }
    HomeState &state = m_controller.state();
    if (refusal.contains(QLatin1String("login"))) {
        state.setIsBusy(false);
        co_await raiseSignInDialog();
        co_return true;
    }
    if (refusal.contains(QLatin1String("premium"))) {
        state.setIsBusy(false);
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

QCoro::Task<bool> ConnectSequence::startAndConfigure(const ConfigMap &map, QString secret) {
    HomeState &state = m_controller.state();
    CoreProcess &core = m_controller.core();
    const auto textOf = [&map](const char *key) {
        const ConfigValue *value = map.find(QString::fromLatin1(key));
        return value && value->text() ? *value->text() : QString();
    };
    const QString httpPort = textOf("port");
    const QString socksPort = textOf("socks-port");

    QElapsedTimer stage;
    stage.start();
    const bool started = co_await core.startCore(httpPort, socksPort);
    m_times.start = elapsed(stage);
    if (!started) {
        co_return false;
    }
    state.setIsConnected(true);
    state.setSocksPort(socksPort.toInt());
    state.setHttpPort(httpPort.toInt());
    setActivePorts(httpPort.toInt(), socksPort.toInt());

    stage.restart();
    {
        // A precise timer: a coarse one may fire up to 5% early and cut the core's settle short.
        QTimer settle;
        settle.setTimerType(Qt::PreciseTimer);
        settle.setSingleShot(true);
        settle.start(m_env.settleDelay);
        co_await qCoro(&settle, &QTimer::timeout);
    }
    m_times.settle = elapsed(stage);

    stage.restart();
    m_controllerClient = std::make_unique<ControllerClient>(secret);
    if (m_env.store) {
        co_await applyRoutingMode(core, *m_controllerClient, *m_env.store, true);
    } else {
        co_await applyRoutingMode(core, *m_controllerClient, QStringLiteral("bypass_china"), true);
    }
    m_times.routing = elapsed(stage);

    // One monitor at a time: a new start replaces (and closes) the previous one.
    m_monitor = std::make_unique<ConnectionsMonitor>(
        *m_controllerClient,
        ConnectionsMonitor::Callbacks{[] {}, [](const QString &) {}, [](const QString &) {}});
    co_return true;
}

QCoro::Task<> ConnectSequence::undoStart() {
    if (m_monitor) {
        m_monitor->close();
    }
    try {
        co_await m_controller.core().stopCore();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "could not end the core after a failed attempt:" << error.what();
    }
    co_await deleteCoreConfig(m_controller.paths());
    m_controller.state().setIsConnected(co_await m_controller.core().isCoreRunning());
}

QCoro::Task<> ConnectSequence::connectWithProfile(YAML::Node base, std::optional<YAML::Node> profile) {
    HomeState &state = m_controller.state();
    const PathService paths = m_controller.paths();

    const CoreConfig config = buildCoreConfig(base, profile);
    if (config.firstProxyName) {
        state.setConnectedProxyName(*config.firstProxyName);
    }
    QElapsedTimer stage;
    stage.start();
    co_await deployCoreFiles(m_controller.platform(), paths, m_env.assets);
    const bool written = co_await writeCoreConfig(paths, toYamlText(config.map));
    m_times.deploy = elapsed(stage);

    bool started = false;
    if (written) {
        // The busy mark stays until the core's start has been decided, so a second press
        // in the meantime cannot start a second attempt.
        bool failed = false;
        try {
            started = co_await startAndConfigure(config.map, config.secret);
            state.setIsBusy(false);
            if (started) {
                stage.restart();
                const int result = co_await m_controller.runConnectionTest(state.httpPort(), m_env.testTries);
                m_times.test = elapsed(stage);
                if (result < 0) {
                    // Not awaited: the prompt stays up while the attempt ends.
                    m_controller.offerReconnectDetached();
                }
            }
        } catch (const std::exception &error) {
            qCWarning(lcConnection).noquote()
                << "connect attempt failed after the core start:" << error.what();
            failed = true;
        }
        if (failed) {
            co_await undoStart();
            throw CoreError(QStringLiteral("the connected core could not be configured"));
        }
    }
    state.setIsBusy(false);
    // The core read the file when it started; it is not left in the data folder.
    co_await deleteCoreConfig(paths);
}

QCoro::Task<bool> ConnectSequence::connectWithProfileList(YAML::Node base, QList<ConnectInfo> records) {
    HomeState &state = m_controller.state();
    const PathService paths = m_controller.paths();

    QElapsedTimer stage;
    stage.start();
    co_await deployCoreFiles(m_controller.platform(), paths, m_env.assets);
    m_times.deploy = elapsed(stage);

    int position = 0;
    for (const ConnectInfo &record : records) {
        ++position;
        bool started = false;
        bool failed = false;
        try {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(record.core.toUtf8(), &parseError);
            if (!document.isObject()) {
                throw CoreError(QStringLiteral("record %1 is not a JSON object").arg(position));
            }
            const QJsonValue clash = document.object().value(QStringLiteral("clash"));
            if (!clash.isString()) {
                throw CoreError(QStringLiteral("record %1 has no \"clash\" text").arg(position));
            }
            const std::optional<YAML::Node> profile =
                parseYamlMapping(clash.toString(), QStringLiteral("The profile of record %1").arg(position));
            const CoreConfig config = buildCoreConfig(base, profile);
            if (config.firstProxyName) {
                state.setConnectedProxyName(*config.firstProxyName);
            }
            if (!co_await writeCoreConfig(paths, toYamlText(config.map))) {
                qCInfo(lcConnection) << "record" << position << ": the configuration file was not written";
                continue;
            }
            started = co_await startAndConfigure(config.map, config.secret);
            if (!started) {
                qCInfo(lcConnection) << "record" << position << ": the core did not start";
                co_await deleteCoreConfig(paths);
                continue;
            }
            stage.restart();
            const int result = co_await m_controller.runConnectionTest(state.httpPort(), m_env.testTries);
            m_times.test = elapsed(stage);
            if (result > 0) {
                co_return true;
            }
            qCInfo(lcConnection) << "record" << position << ": the connection test failed";
            m_monitor->close();
            co_await m_controller.core().stopCore();
            co_await deleteCoreConfig(paths);
        } catch (const std::exception &error) {
            qCWarning(lcConnection).noquote() << "record" << position << "failed:" << error.what();
            failed = true;
        }
        if (failed && started) {
            // A core this record started is not left running behind the next record.
            co_await undoStart();
        }
    }
    state.setIsConnected(false);
    co_await m_controller.offerReconnect();
    co_return false;
}

} // namespace talvex
