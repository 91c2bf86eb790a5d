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

#include "app/composition_root.h"
#include "backend/backend_client.h"
#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "storage/local_store.h"
#include "system/process_runner.h"

#include "support/app_stand_ins.h"
#include "support/capped_wait.h"
#include "support/child_process.h"
#include "support/devbackend_process.h"
#include "support/keyfile_settings.h"
#include "support/loopback.h"
#include "support/scripted_prompts.h"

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
using talvex::test::freeLoopbackPort;
using talvex::test::portAccepts;
using namespace std::chrono_literals;
using talvex::test::DevBackendProcess;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

constexpr qint64 shadowsocksLocation = 2;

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
class HeadlessScreen : public HomeScreenHost {
public:
    void subscribeScreenEvents(std::function<void(AppLifecycle)>, std::function<void()>) override {}
    Clipboard &clipboard() override { return m_clipboard; }
    void showSuccessOverlay(const QString &, std::chrono::milliseconds) override {}
    QLocale screenLocale() const override { return QLocale(QLocale::English); }

private:
    talvex::test::KeptClipboard m_clipboard;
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
        return QFile::exists(
            dataFolderFile(m_root->options().paths, QString::fromLatin1(core::configFileName)));
    }

    QTemporaryDir m_temp{QDir::tempPath() + QStringLiteral("/talvex e2e XXXXXX")};
    std::unique_ptr<DevBackendProcess> m_backend;
    QProcess m_shadowsocks;
    quint16 m_shadowsocksPort = 0;
    ScriptedPrompts m_prompts;
    HeadlessScreen m_screen;
    RecordingShell m_shell;
    // The client as the application builds it.
    std::unique_ptr<CompositionRoot> m_root;
    int m_attempts = 0;
};

void TestEndToEnd::initTestCase() {
    QVERIFY(m_temp.isValid());
    QVERIFY2(QFile::exists(QStringLiteral(TALVEX_ASSET_DIR "/libs/talvexlabfw")),
             "the build copies the core");
    CompositionOptions options;
    options.platform = Platform::Linux;
    options.storeFile = m_temp.filePath(QStringLiteral("prefs/preferences.conf"));
    options.keyMaterial = KeyMaterial::generate();
    options.environment = test::keyfileSettingsEnvironment(m_temp.filePath(QStringLiteral("config")));
    options.paths = {m_temp.path(), QStringLiteral("/")};
    options.assets = AssetStore(QStringLiteral(TALVEX_ASSET_DIR));
    // The built-in list is the development backend of the moment (it is restarted below).
    options.builtInBaseUrls = [this](QDate) { return BaseUrlList(QStringList{m_backend->httpsBase()}); };
    options.extraCaFile = DevBackendProcess::caFile();
    options.prompts = &m_prompts;
    options.screen = &m_screen;
    options.shell = &m_shell;
    m_root = std::make_unique<CompositionRoot>(std::move(options));
    QVERIFY(m_root->store().isLoaded());
    QVERIFY(finishedWithin(m_root->core().stopCore(), 30s)); // a core left by an earlier run

    // The test line stays long enough to be read after the press has finished.
    m_root->controller().setTestLineLifetime(10min);
    m_root->controller().setConnectSequence([this](ConnectionController::Progress &progress) {
        ++m_attempts;
        return m_root->connectSequence().run(progress);
    });

    startShadowsocks();
    startBackend(false);
}

void TestEndToEnd::cleanupTestCase() {
    if (m_root) {
        finishedWithin(m_root->core().stopCore(), 30s);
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
    m_root->controller().setProbeTemplate(probe);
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
    test::endWithTest(m_shadowsocks);
    m_shadowsocks.start(server, {QStringLiteral("-c"), configFile});
    QVERIFY(m_shadowsocks.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(portAccepts(m_shadowsocksPort), 10000);
}

void TestEndToEnd::fetchAndStoreService() {
    // As a return to the foreground does: the stored base URLs then lead to the new backend.
    const auto config = waitWithin(BackendClient(m_root->backendSettings()).fetchServerConfig(), 60s);
    QVERIFY(config && *config);
    m_root->routines()->storeServerConfig(**config, false);
    const auto map = waitWithin(BackendClient(m_root->backendSettings()).fetchServerMap(), 60s);
    QVERIFY(map && *map);
    QVERIFY(m_root->store().saveServerMap(**map));
}

void TestEndToEnd::selectLocation(qint64 id) {
    const ReadResult<ServerMap> map = m_root->store().readServerMap();
    QVERIFY(map.hasValue());
    for (const auto &[key, servers] : map->locations) {
        for (const ServerRecord &server : servers) {
            if (server.profile.id == id) {
                m_root->state().setSelectedServers(QList<ServerRecord>{server});
                return;
            }
        }
    }
    QFAIL("the stored server list has no such location");
}

void TestEndToEnd::press() {
    QVERIFY(finishedWithin(m_root->controller().toggleConnection(), 120s));
}

QString TestEndToEnd::gsettings(const QString &schema, const QString &key) {
    const auto result = waitWithin(
        m_root->runner().runProcess(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}));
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
    QCOMPARE(m_root->store().isPrivacyAgreed().valueOr(false), false);
    m_prompts.expectAsk(PromptKind::PrivacyAgreement, true);
    QVERIFY(finishedWithin(m_root->routines()->onScreenStart(), 60s));
    QVERIFY(finishedWithin(m_root->routines()->whenSettled(), 120s));
    // The watcher would test the connection in the middle of the later steps; they run its ticks themselves.
    m_root->state().watcherTimer().stop();

    QVERIFY(m_prompts.allExpectationsMet());
    QVERIFY(!m_shell.endedWith);
    QCOMPARE(m_root->store().isPrivacyAgreed().valueOr(false), true);
    const ReadResult<ServerConfig> config = m_root->store().readServerConfig();
    QVERIFY(config.hasValue());
    QCOMPARE(config->useConnectInfoNG, false);
    QVERIFY(m_root->store().readServerMap().hasValue());
    QCOMPARE(m_root->store().readRoute().valueOr(QString()), QStringLiteral("bypass_china"));
}

void TestEndToEnd::connectThroughShadowsocks() {
    selectLocation(shadowsocksLocation);
    QList<ConnectionController::State> states;
    const QMetaObject::Connection recording =
        connect(&m_root->controller(), &ConnectionController::stateChanged, this,
                [this, &states] { states.append(m_root->controller().state()); });
    press();
    disconnect(recording);

    // The speed test measured the development backend's download addresses and kept them.
    using State = ConnectionController::State;
    QCOMPARE(states,
             (QList<State>{State::Connecting, State::SpeedTesting, State::Connecting, State::Connected}));
    const ReadResult<QList<SpeedTestRecord>> records = m_root->store().readSpeedTests();
    QVERIFY(records.hasValue());
    QVERIFY(!records->isEmpty());
    QVERIFY(records->first().downloadTotal.value_or(0) > 0);

    QVERIFY(m_root->controller().isConnected());
    QVERIFY(!m_root->controller().isBusy());
    QCOMPARE(m_root->controller().connectedProxyName(), QStringLiteral("Local Shadowsocks"));
    QCOMPARE(m_root->controller().httpPort(), 11086);
    QCOMPARE(m_root->controller().socksPort(), 11080);
    QCOMPARE(activeHttpPort(), std::optional<int>(11086));
    QVERIFY(waitWithin(m_root->core().isCoreRunning()).value_or(false));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'manual'"));

    // The routing mode of the stored route ("bypass_china" when none is stored) is in force.
    QVERIFY(m_root->connectSequence().controllerClient());
    const auto configs = waitWithin(m_root->connectSequence().controllerClient()->getConfigs());
    QVERIFY(configs);
    QCOMPARE(configs->value(QStringLiteral("mode")).toString(), QStringLiteral("rule"));

    static const QRegularExpression line(QStringLiteral("^HTTPS handshake took \\d+ ms$"));
    QVERIFY2(line.match(m_root->controller().testDetailText()).hasMatch(),
             qPrintable(m_root->controller().testDetailText()));
    // The core has read its configuration; the file (with the controller secret) is gone.
    QVERIFY(!configFileExists());
    QCOMPARE(curlThroughCore(QStringLiteral("/generate_204")), QStringLiteral("204"));
}

void TestEndToEnd::focusSetsTheSystemProxyAgain() {
    // The user (or another program) switched the system proxy off while connected.
    QVERIFY(waitWithin(m_root->runner().runProcess(
        QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                      QStringLiteral("mode"), QStringLiteral("none")})));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));

    // Within a minute of the last focus test: the proxy is set again, no test runs.
    const qint64 last = m_root->state().lastFocusCheckAt();
    m_root->controller().setClock([last] { return last + 30000; });
    QSignalSpy lines(&m_root->controller(), &ConnectionController::testDetailTextChanged);
    QVERIFY(finishedWithin(m_root->controller().focusCheck(true), 60s));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'manual'"));
    QCOMPARE(lines.count(), 0);

    // A minute later the focus tests the connection again, which passes.
    m_root->controller().setClock([last] { return last + ConnectionController::focusTestSpacingMs + 1; });
    QVERIFY(finishedWithin(m_root->controller().focusCheck(true), 60s));
    QCOMPARE(m_root->state().lastFocusCheckAt(), last + ConnectionController::focusTestSpacingMs + 1);
    static const QRegularExpression line(QStringLiteral("^HTTPS handshake took \\d+ ms$"));
    QVERIFY2(line.match(m_root->controller().testDetailText()).hasMatch(),
             qPrintable(m_root->controller().testDetailText()));
    QVERIFY(m_root->controller().isConnected());
    QVERIFY(waitWithin(m_root->core().isCoreRunning()).value_or(false));
    m_root->controller().setClock(m_root->clock());
}

void TestEndToEnd::pressAgainDisconnects() {
    press();
    QVERIFY(!m_root->controller().isConnected());
    QVERIFY(!waitWithin(m_root->core().isCoreRunning()).value_or(true));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));
    QVERIFY(curlThroughCore(QStringLiteral("/generate_204")) != QStringLiteral("204"));
}

void TestEndToEnd::listFormConnectsTheThirdRecord() {
    startBackend(true);
    fetchAndStoreService();
    QCOMPARE(m_root->store().readServerConfig()->useConnectInfoNG, true);
    selectLocation(shadowsocksLocation);
    QSignalSpy tests(&m_root->controller(), &ConnectionController::connectionTestFinished);
    press();

    QVERIFY(m_root->controller().isConnected());
    QVERIFY(!m_root->controller().isBusy());
    // Each record tried named its proxy; the third one stayed.
    QCOMPARE(m_root->controller().connectedProxyName(), QStringLiteral("Local Shadowsocks"));
    QVERIFY2(tests.count() >= 3, "every record was tried");
    QVERIFY(waitWithin(m_root->core().isCoreRunning()).value_or(false));
    // The list form leaves the working record's file in place.
    QVERIFY(configFileExists());
    QCOMPARE(curlThroughCore(QStringLiteral("/generate_204")), QStringLiteral("204"));

    press();
    QVERIFY(!m_root->controller().isConnected());
}

void TestEndToEnd::keepConnectionReconnects() {
    // Back to the single form, connected.
    startBackend(false);
    fetchAndStoreService();
    selectLocation(shadowsocksLocation);
    press();
    QVERIFY(m_root->controller().isConnected());
    QVERIFY(m_root->store().setKeepConnection(true));

    // The upstream goes away: the watcher's test fails, the core is ended and a new
    // attempt starts at once. Its core starts, its test fails too, and the user is
    // offered to disconnect (declined here).
    m_shadowsocks.kill();
    QVERIFY(m_shadowsocks.waitForFinished(5000));
    m_prompts.expectAsk(PromptKind::ConnectionTimeout, false);
    QSignalSpy busy(&m_root->controller(), &ConnectionController::stateChanged);
    const int attemptsBefore = m_attempts;
    QVERIFY(finishedWithin(m_root->controller().watcherTick(), 180s));
    QCOMPARE(m_attempts, attemptsBefore + 1);
    QVERIFY2(busy.count() >= 2, "the new attempt ran");
    QTRY_VERIFY_WITH_TIMEOUT(m_prompts.allExpectationsMet(), 60000);
    QCOMPARE(m_root->controller().testDetailText(), QStringLiteral("Internet Unavailable"));
    // The new attempt's core runs (it is the one the prompt offered to end).
    QVERIFY(m_root->controller().isConnected());
    QVERIFY(waitWithin(m_root->core().isCoreRunning()).value_or(false));
}

void TestEndToEnd::withoutKeepConnectionTheCoreStaysDown() {
    QVERIFY(m_root->store().setKeepConnection(false));
    const int attemptsBefore = m_attempts;
    QVERIFY(finishedWithin(m_root->controller().watcherTick(), 180s));
    QCOMPARE(m_attempts, attemptsBefore);
    QVERIFY(!m_root->controller().isConnected());
    QVERIFY(!waitWithin(m_root->core().isCoreRunning()).value_or(true));
    QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
             QStringLiteral("'none'"));
    QVERIFY(m_prompts.allExpectationsMet());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
