// One press from profile to a tested proxy, with every program real: the development
// backend (free ports, its own data file), shadowsocks-libev's ss-server as the upstream
// of the Shadowsocks location, our core deployed from the build's assets into a scratch
// temporary folder (with a space in its path), and the desktop proxy in a gsettings key
// file of the test. The connection state is driven as the home screen drives it.
//
// The test functions run in order and share the servers:
//   firstStart (the home screen's start: privacy agreed, configuration and server list stored)
//   -> connectThroughShadowsocks -> pressAgainDisconnects -> listFormConnectsTheThirdRecord
//   -> keepConnectionReconnects -> withoutKeepConnectionTheCoreStaysDown
//
// Uses the fixed ports 11086, 11080 and 19495 and ends every process of this user named
// "talvexlabfw": ctest runs it alone (see test_end_to_end.cmake).

#include "backend/backend_client.h"
#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "connection/speed_test.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "storage/local_store.h"
#include "system/desktop_native_host.h"
#include "system/incoming_calls.h"
#include "system/method_channel.h"
#include "system/native_calls.h"

#include "support/capped_wait.h"
#include "support/devbackend_process.h"
#include "support/keyfile_settings.h"
#include "support/scripted_prompts.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::DevBackendProcess;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

constexpr qint64 shadowsocksLocation = 2;

quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool portAccepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

// The shipped data file with the list form switched on or off.
QString writeDataFile(const QString &folder, bool listForm) {
    QFile shipped(DevBackendProcess::defaultDataFile());
    if (!shipped.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString text = QString::fromUtf8(shipped.readAll());
    text.replace(QRegularExpression(QStringLiteral("useConnectInfoNG: \\w+")),
                 listForm ? QStringLiteral("useConnectInfoNG: true")
                          : QStringLiteral("useConnectInfoNG: false"));
    const QString path =
        folder + (listForm ? QStringLiteral("/service-list.yaml") : QStringLiteral("/service.yaml"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        return {};
    }
    return path;
}

// The screen around the routines: no display here, so events are not delivered and the
// clipboard is a plain text.
class HeadlessScreen : public HomeScreenHost, public Clipboard {
public:
    void subscribeScreenEvents(std::function<void(AppLifecycle)>, std::function<void()>) override {}
    Clipboard &clipboard() override { return *this; }
    void showSuccessOverlay(const QString &, std::chrono::milliseconds) override {}
    QLocale screenLocale() const override { return QLocale(QLocale::English); }
    std::optional<QString> text() const override { return m_text; }
    void setText(const QString &text) override { m_text = text; }

private:
    std::optional<QString> m_text;
};

// Records what the routines ask of the application; the process is never ended.
class RecordingShell : public AppShell {
public:
    void closeMainWindow() override { ++windowsClosed; }
    QCoro::Task<> popNavigator() override { co_return; }
    void endProcess(int exitCode) override { endedWith = exitCode; }

    int windowsClosed = 0;
    std::optional<int> endedWith;
};

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void firstStart();
    void connectThroughShadowsocks();
    void focusSetsTheSystemProxyAgain();
    void pressAgainDisconnects();
    void listFormConnectsTheThirdRecord();
    void keepConnectionReconnects();
    void withoutKeepConnectionTheCoreStaysDown();

private:
    void startBackend(bool listForm);
    void startShadowsocks();
    // Fetches the server configuration and list as a start does and stores them.
    void fetchAndStoreService();
    void selectLocation(qint64 id);
    void press();
    QString gsettings(const QString &schema, const QString &key);
    // curl through the core's HTTP port to the backend's HTTPS origin: the status code.
    QString curlThroughCore(const QString &path);
    bool configFileExists() const {
        return QFile::exists(dataFolderFile(m_paths, QString::fromLatin1(core::configFileName)));
    }

    QTemporaryDir m_temp{QDir::tempPath() + QStringLiteral("/talvex e2e XXXXXX")};
    QProcessEnvironment m_environment;
    std::unique_ptr<QtProcessRunner> m_runner;
    HostMethodChannel m_channel{QString::fromLatin1(channel::desktopNative)};
    std::unique_ptr<DesktopNativeHost> m_host;
    std::unique_ptr<DesktopPlugin> m_desktop;
    PathService m_paths;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<DevBackendProcess> m_backend;
    QProcess m_shadowsocks;
    quint16 m_shadowsocksPort = 0;
    std::unique_ptr<CoreProcess> m_core;
    HomeState m_state;
    ScriptedPrompts m_prompts;
    std::unique_ptr<ConnectionController> m_controller;
    std::unique_ptr<ConnectSequence> m_sequence;
    std::function<BackendSettings()> m_backendSettings;
    HostMethodChannel m_ssChannel{QString::fromLatin1(channel::shadowsocks)};
    std::unique_ptr<IncomingCalls> m_incoming;
    HeadlessScreen m_screen;
    RecordingShell m_shell;
    std::unique_ptr<HomeScreenRoutines> m_routines;
    int m_attempts = 0;
};

void TestEndToEnd::initTestCase() {
    QVERIFY(m_temp.isValid());
    QVERIFY2(QFile::exists(QStringLiteral(TALVEX_ASSET_DIR "/libs/talvexlabfw")),
             "the build copies the core");
    m_environment = test::keyfileSettingsEnvironment(m_temp.filePath(QStringLiteral("config")));
    m_runner = std::make_unique<QtProcessRunner>(m_environment);
    m_paths = {m_temp.path(), QStringLiteral("/")};
    // The Linux native host answers the client's native calls ("getLocalIp" for the speed test).
    m_host = std::make_unique<DesktopNativeHost>(Platform::Linux, *m_runner, m_channel);
    m_desktop = std::make_unique<DesktopPlugin>(m_channel);

    m_store = std::make_unique<LocalStore>(m_temp.filePath(QStringLiteral("prefs/preferences.conf")),
                                           KeyMaterial::generate());
    QVERIFY(m_store->load());

    m_core = std::make_unique<CoreProcess>(Platform::Linux, m_paths, *m_runner, DesktopPlugin(m_channel));
    QVERIFY(finishedWithin(m_core->stopCore(), 30s)); // a core left by an earlier run

    m_controller = std::make_unique<ConnectionController>(m_state, *m_core, m_prompts, m_paths);
    m_controller->setStore(m_store.get());
    // The test line stays long enough to be read after the press has finished.
    m_controller->setTestLineLifetime(10min);

    startShadowsocks();
    startBackend(false);

    ConnectEnvironment environment;
    environment.store = m_store.get();
    m_backendSettings = [this] {
        BackendSettings settings = BackendSettings::fromBuild();
        const QString base = m_backend->httpsBase();
        settings.builtInBaseUrls = [base](QDate) { return BaseUrlList(QStringList{base}); };
        settings.readStore = [this] { return readStoreState(*m_store); };
        settings.extraCaFile = DevBackendProcess::caFile();
        return settings;
    };
    environment.backendSettings = m_backendSettings;
    environment.assets = AssetStore(QStringLiteral(TALVEX_ASSET_DIR));
    environment.prepareSpeedTests =
        [this, settings = environment.backendSettings](std::function<void(bool)> measuring) {
            return prepareSpeedTests(SpeedTestEnvironment{*m_store, *m_desktop, settings,
                                                          [] { return QDateTime::currentMSecsSinceEpoch(); },
                                                          DevBackendProcess::caFile()},
                                     std::move(measuring));
        };
    m_sequence = std::make_unique<ConnectSequence>(*m_controller, environment);
    m_controller->setConnectSequence([this](ConnectionController::Progress &progress) {
        ++m_attempts;
        return m_sequence->run(progress);
    });

    m_incoming = std::make_unique<IncomingCalls>(m_channel, m_ssChannel);
    m_routines = std::make_unique<HomeScreenRoutines>(*m_controller, HomeEnvironment{*m_store,
                                                                                     m_screen,
                                                                                     m_shell,
                                                                                     DesktopPlugin(m_channel),
                                                                                     SsPlugin(m_ssChannel),
                                                                                     m_incoming.get(),
                                                                                     m_backendSettings,
                                                                                     {},
                                                                                     0});
}

void TestEndToEnd::cleanupTestCase() {
    if (m_core) {
        finishedWithin(m_core->stopCore(), 30s);
    }
    if (m_shadowsocks.state() != QProcess::NotRunning) {
        m_shadowsocks.kill();
        m_shadowsocks.waitForFinished(5000);
    }
}

void TestEndToEnd::startBackend(bool listForm) {
    const QString dataFile = writeDataFile(m_temp.path(), listForm);
    QVERIFY(!dataFile.isEmpty());
    m_backend = std::make_unique<DevBackendProcess>();
    QVERIFY2(m_backend->start(dataFile,
                              {QStringLiteral("--shadowsocks-port"), QString::number(m_shadowsocksPort)}),
             qPrintable(m_backend->errorText()));
    // The core's health checks and the probe go to this backend.
    ProbeRequest probe;
    probe.url = QUrl(m_backend->httpsBase() + QStringLiteral("/generate_204"));
    probe.extraCaFile = DevBackendProcess::caFile();
    probe.platform = Platform::Linux;
    m_controller->setProbeTemplate(probe);
}

void TestEndToEnd::startShadowsocks() {
    if (m_shadowsocksPort == 0) {
        m_shadowsocksPort = freeLoopbackPort();
    }
    const QString configFile = m_temp.filePath(QStringLiteral("ss-server.json"));
    const DevBackendProcess::Exit written = DevBackendProcess::runToExit(
        {QStringLiteral("--data"), DevBackendProcess::defaultDataFile(), QStringLiteral("--shadowsocks-port"),
         QString::number(m_shadowsocksPort), QStringLiteral("--write-shadowsocks-config"), configFile});
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.standardError));
    const QString server = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
    QVERIFY2(!server.isEmpty(), "ss-server (shadowsocks-libev) is needed");
    m_shadowsocks.start(server, {QStringLiteral("-c"), configFile});
    QVERIFY(m_shadowsocks.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(portAccepts(m_shadowsocksPort), 10000);
}

void TestEndToEnd::fetchAndStoreService() {
    // As a return to the foreground does: the stored base URLs then lead to the new backend.
    const auto config = waitWithin(BackendClient(m_backendSettings()).fetchServerConfig(), 60s);
    QVERIFY(config && *config);
    m_routines->storeServerConfig(**config, false);
    const auto map = waitWithin(BackendClient(m_backendSettings()).fetchServerMap(), 60s);
    QVERIFY(map && *map);
    QVERIFY(m_store->saveServerMap(**map));
}

void TestEndToEnd::selectLocation(qint64 id) {
    const ReadResult<ServerMap> map = m_store->readServerMap();
    QVERIFY(map.hasValue());
    for (const auto &[key, servers] : map->locations) {
        for (const ServerRecord &server : servers) {
            if (server.profile.id == id) {
                m_state.setSelectedServers(QList<ServerRecord>{server});
                return;
            }
        }
    }
    QFAIL("the stored server list has no such location");
}

void TestEndToEnd::press() {
    QVERIFY(finishedWithin(m_controller->toggleConnection(), 120s));
}

QString TestEndToEnd::gsettings(const QString &schema, const QString &key) {
    const auto result =
        waitWithin(m_runner->runProcess(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}));
    return result ? result->outputText().trimmed() : QString();
}

QString TestEndToEnd::curlThroughCore(const QString &path) {
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--max-time"),
                QStringLiteral("20"), QStringLiteral("--cacert"), DevBackendProcess::caFile(),
                QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:11086"),
                m_backend->httpsBase() + path});
    if (!curl.waitForFinished(30000)) {
        curl.kill();
        return QStringLiteral("curl did not finish");
    }
    return QString::fromUtf8(curl.readAllStandardOutput()) + QString::fromUtf8(curl.readAllStandardError());
}

void TestEndToEnd::firstStart() {
    QCOMPARE(m_store->isPrivacyAgreed().valueOr(false), false);
    m_prompts.expectAsk(PromptKind::PrivacyAgreement, true);
    QVERIFY(finishedWithin(m_routines->onScreenStart(), 60s));
    QVERIFY(finishedWithin(m_routines->whenSettled(), 120s));
    // The watcher would test the connection in the middle of the later steps; they run its ticks themselves.
    m_state.watcherTimer().stop();

    QVERIFY(m_prompts.allExpectationsMet());
    QVERIFY(!m_shell.endedWith);
    QCOMPARE(m_store->isPrivacyAgreed().valueOr(false), true);
    const ReadResult<ServerConfig> config = m_store->readServerConfig();
    QVERIFY(config.hasValue());
    QCOMPARE(config->useConnectInfoNG, false);
    QVERIFY(m_store->readServerMap().hasValue());
    QCOMPARE(m_store->readRoute().valueOr(QString()), QStringLiteral("bypass_china"));
}

void TestEndToEnd::connectThroughShadowsocks() {
    selectLocation(shadowsocksLocation);
    QList<ConnectionController::State> states;
    const QMetaObject::Connection recording =
        connect(m_controller.get(), &ConnectionController::stateChanged, this,
                [this, &states] { states.append(m_controller->state()); });
    press();
    disconnect(recording);

    // The speed test measured the development backend's download addresses and kept them.
    using State = ConnectionController::State;
    QCOMPARE(states,
             (QList<State>{State::Connecting, State::SpeedTesting, State::Connecting, State::Connected}));
    const ReadResult<QList<SpeedTestRecord>> records = m_store->readSpeedTests();
    QVERIFY(records.hasValue());
    QVERIFY(!records->isEmpty());
    QVERIFY(records->first().downloadTotal.value_or(0) > 0);

    QVERIFY(m_controller->isConnected());
    QVERIFY(!m_controller->isBusy());
    QCOMPARE(m_controller->connectedProxyName(), QStringLiteral("Local Shadowsocks"));
    QCOMPARE(m_controller->httpPort(), 11086);
    QCOMPARE(m_controller->socksPort(), 11080);
    QCOMPARE(activeHttpPort(), std::optional<int>(11086));
    QVERIFY(waitWithin(m_core->isCoreRunning()).value_or(false));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'manual'"));

    // The routing mode of the stored route ("bypass_china" when none is stored) is in force.
    QVERIFY(m_sequence->controllerClient());
    const auto configs = waitWithin(m_sequence->controllerClient()->getConfigs());
    QVERIFY(configs);
    QCOMPARE(configs->value(QStringLiteral("mode")).toString(), QStringLiteral("rule"));

    static const QRegularExpression line(QStringLiteral("^HTTPS handshake took \\d+ ms$"));
    QVERIFY2(line.match(m_controller->testDetailText()).hasMatch(),
             qPrintable(m_controller->testDetailText()));
    // The core has read its configuration; the file (with the controller secret) is gone.
    QVERIFY(!configFileExists());
    QCOMPARE(curlThroughCore(QStringLiteral("/generate_204")), QStringLiteral("204"));
}

void TestEndToEnd::focusSetsTheSystemProxyAgain() {
    // The user (or another program) switched the system proxy off while connected.
    QVERIFY(waitWithin(m_runner->runProcess(QStringLiteral("gsettings"),
                                            {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                             QStringLiteral("mode"), QStringLiteral("none")})));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));

    // Within a minute of the last focus test: the proxy is set again, no test runs.
    const qint64 last = m_state.lastFocusCheckAt();
    m_controller->setClock([last] { return last + 30000; });
    QSignalSpy lines(m_controller.get(), &ConnectionController::testDetailTextChanged);
    QVERIFY(finishedWithin(m_controller->focusCheck(true), 60s));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'manual'"));
    QCOMPARE(lines.count(), 0);

    // A minute later the focus tests the connection again, which passes.
    m_controller->setClock([last] { return last + ConnectionController::focusTestSpacingMs + 1; });
    QVERIFY(finishedWithin(m_controller->focusCheck(true), 60s));
    QCOMPARE(m_state.lastFocusCheckAt(), last + ConnectionController::focusTestSpacingMs + 1);
    static const QRegularExpression line(QStringLiteral("^HTTPS handshake took \\d+ ms$"));
    QVERIFY2(line.match(m_controller->testDetailText()).hasMatch(),
             qPrintable(m_controller->testDetailText()));
    QVERIFY(m_controller->isConnected());
    QVERIFY(waitWithin(m_core->isCoreRunning()).value_or(false));
    m_controller->setClock({});
}

void TestEndToEnd::pressAgainDisconnects() {
    press();
    QVERIFY(!m_controller->isConnected());
    QVERIFY(!waitWithin(m_core->isCoreRunning()).value_or(true));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));
    QVERIFY(curlThroughCore(QStringLiteral("/generate_204")) != QStringLiteral("204"));
}

void TestEndToEnd::listFormConnectsTheThirdRecord() {
    startBackend(true);
    fetchAndStoreService();
    QCOMPARE(m_store->readServerConfig()->useConnectInfoNG, true);
    selectLocation(shadowsocksLocation);
    QSignalSpy tests(m_controller.get(), &ConnectionController::connectionTestFinished);
    press();

    QVERIFY(m_controller->isConnected());
    QVERIFY(!m_controller->isBusy());
    // Each record tried named its proxy; the third one stayed.
    QCOMPARE(m_controller->connectedProxyName(), QStringLiteral("Local Shadowsocks"));
    QVERIFY2(tests.count() >= 3, "every record was tried");
    QVERIFY(waitWithin(m_core->isCoreRunning()).value_or(false));
    // The list form leaves the working record's file in place.
    QVERIFY(configFileExists());
    QCOMPARE(curlThroughCore(QStringLiteral("/generate_204")), QStringLiteral("204"));

    press();
    QVERIFY(!m_controller->isConnected());
}

void TestEndToEnd::keepConnectionReconnects() {
    // Back to the single form, connected.
    startBackend(false);
    fetchAndStoreService();
    selectLocation(shadowsocksLocation);
    press();
    QVERIFY(m_controller->isConnected());
    QVERIFY(m_store->setKeepConnection(true));

    // The upstream goes away: the watcher's test fails, the core is ended and a new
    // attempt starts at once. Its core starts, its test fails too, and the user is
    // offered to disconnect (declined here).
    m_shadowsocks.kill();
    QVERIFY(m_shadowsocks.waitForFinished(5000));
    m_prompts.expectAsk(PromptKind::ConnectionTimeout, false);
    QSignalSpy busy(m_controller.get(), &ConnectionController::stateChanged);
    const int attemptsBefore = m_attempts;
    QVERIFY(finishedWithin(m_controller->watcherTick(), 180s));
    QCOMPARE(m_attempts, attemptsBefore + 1);
    QVERIFY2(busy.count() >= 2, "the new attempt ran");
    QTRY_VERIFY_WITH_TIMEOUT(m_prompts.allExpectationsMet(), 60000);
    QCOMPARE(m_controller->testDetailText(), QStringLiteral("Internet Unavailable"));
    // The new attempt's core runs (it is the one the prompt offered to end).
    QVERIFY(m_controller->isConnected());
    QVERIFY(waitWithin(m_core->isCoreRunning()).value_or(false));
}

void TestEndToEnd::withoutKeepConnectionTheCoreStaysDown() {
    QVERIFY(m_store->setKeepConnection(false));
    const int attemptsBefore = m_attempts;
    QVERIFY(finishedWithin(m_controller->watcherTick(), 180s));
    QCOMPARE(m_attempts, attemptsBefore);
    QVERIFY(!m_controller->isConnected());
    QVERIFY(!waitWithin(m_core->isCoreRunning()).value_or(true));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));
    QVERIFY(m_prompts.allExpectationsMet());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
