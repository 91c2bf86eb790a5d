// The connection controller and the connect attempt with every program real, when things
// go wrong: the core of this build started by the attempt (a child of this process), the
// desktop proxy in a gsettings key file of the test, the service a scripted HTTP server on
// loopback, and the probe's target a second one that the core reaches directly. gsettings
// is found through a small script in front of the real one, which the cases switch to
// fail or to hang: a real program that never ends, not a stand-in.
//
//   a press during the disconnect       queued, and run once the disconnect has ended
//   the core dying in the first test    the attempt fails, the proxy goes off, the user is told
//   two attempts that overlap           the overtaken one leaves the other's core alone
//   a record that cannot be built       skipped; the next record connects
//   a core found running                adopted with the ports its controller tells, or ended
//   Exit, terminate with a hung helper  done within 5 seconds, no core and no helper left
//   a proxy that cannot be switched off said, never "switched off"
//
// Uses the fixed ports 11086, 11080 and 19495 and ends every process of this user named
// "talvexlabfw": ctest runs it alone (see test_connection_faults.cmake).

#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "core/core_process.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/method_channel.h"
#include "system/process_runner.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/keyfile_settings.h"
#include "support/scripted_prompts.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;
using State = ConnectionController::State;
using Stage = ConnectFailure::Stage;

Q_DECLARE_METATYPE(std::optional<Stage>)

namespace {

const QByteArray baseYaml = "mode: rule\nlog-level: warning\nallow-lan: false\n";
// Everything goes out directly: the probe reaches the test's own target through the core.
const QByteArray directProfile = "rules:\n  - MATCH,DIRECT\n";

ScriptedResponse baseConfigReply(const QByteArray &text) {
    return ScriptedHttpServer::json(R"({"code":"ok","body":[{"configBase64":")" + text.toBase64() +
                                    R"("}]})");
}

struct NoProgress : ConnectionController::Progress {
    void measuring(bool) override {}
};

class RecordingShell : public AppShell {
public:
    void closeMainWindow() override { calls.append(QStringLiteral("close")); }
    QCoro::Task<> popNavigator() override {
        calls.append(QStringLiteral("pop"));
        co_return;
    }
    void endProcess(int exitCode) override { calls.append(QStringLiteral("end %1").arg(exitCode)); }
    QStringList calls;
};

bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
}

qint64 parentOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// Cores that are children of this test.
QList<qint64> ownCores() {
    QList<qint64> own;
    for (const qint64 pid : findUserProcesses(QStringLiteral("talvexlabfw"))) {
        if (parentOf(pid) == ::getpid()) {
            own << pid;
        }
    }
    return own;
}

// The one core of this test, once it shows; -1 when none or several.
qint64 onlyCore() {
    QList<qint64> found;
    for (int i = 0; i < 100 && found.isEmpty(); ++i) {
        found = ownCores();
        if (found.isEmpty()) {
            QTest::qWait(50);
        }
    }
    return found.size() == 1 ? found.first() : -1;
}

// One record of the list form around the profile text CLASH.
QJsonObject record(const QString &clash) {
    const QJsonObject core{{QStringLiteral("clash"), clash}};
    return QJsonObject{
        {QStringLiteral("core"), QString::fromUtf8(QJsonDocument(core).toJson(QJsonDocument::Compact))}};
}

struct Fixture {
    Fixture()
        : backend([this](const RecordedRequest &request) {
              if (request.target.startsWith("/api/baseConfig")) {
                  return baseConfigReply(baseYaml);
              }
              if (request.target.startsWith("/api/clashprofile")) {
                  ++profileRequests;
                  return profileReply ? profileReply() : ScriptedHttpServer::enciphered(directProfile, 8);
              }
              if (request.target.startsWith("/api/connectInfoNGDk")) {
                  return ScriptedHttpServer::enciphered(connectInfo, 8);
              }
              return ScriptedHttpServer::json("{}", 404);
          }),
          target([this](const RecordedRequest &) {
              if (onProbe) {
                  onProbe();
              }
              return ScriptedResponse{204, {}, {}, false, false};
          }),
          channel(QString::fromLatin1(channel::desktopNative)), paths{temp.path(), QStringLiteral("/")},
          store(temp.filePath(QStringLiteral("preferences.conf")), KeyMaterial::generate()),
          runner(Platform::Linux, environment()),
          core(Platform::Linux, paths, runner, DesktopPlugin(channel)),
          controller(state, core, prompts, paths) {
        QVERIFY(temp.isValid());
        QVERIFY(backend.start());
        QVERIFY(target.start());
        QVERIFY(store.load());
        controller.setStore(&store);
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(target.baseUrl() + QStringLiteral("/generate_204"));
        probe.attemptTimeout = 5s;
        controller.setProbeTemplate(probe);
        ConnectEnvironment connect;
        connect.store = &store;
        connect.backendSettings = [this] {
            BackendSettings settings = BackendSettings::fromBuild();
            settings.builtInBaseUrls = [url = backend.baseUrl()](QDate) {
                return BaseUrlList(QStringList{url});
            };
            settings.readStore = [] { return BackendStoreState{}; };
            settings.timeout = 60s;
            return settings;
        };
        connect.assets = AssetStore(QStringLiteral(TALVEX_ASSET_DIR));
        sequence = std::make_unique<ConnectSequence>(controller, connect);
        controller.setConnectSequence([this](ConnectionController::Progress &progress) {
            ++attempts;
            return sequence->run(progress);
        });
        finishedWithin(endUserProcesses(QStringLiteral("talvexlabfw"), 300ms));
    }

    ~Fixture() {
        setGsettings(QString());
        onProbe = {};
        finishedWithin(controller.tasks().whenSettled(), 30s);
        try {
            finishedWithin(core.stopCore(), 30s);
        } catch (const std::exception &) {
        }
        finishedWithin(endUserProcesses(QStringLiteral("talvexlabfw"), 300ms));
    }

    // The children's environment: gsettings in a key file of the test, found through the
    // switchable script first.
    QProcessEnvironment environment() {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        const QString bin = temp.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        QFile script(bin + QStringLiteral("/gsettings"));
        if (!real.isEmpty() && script.open(QIODevice::WriteOnly)) {
            const QByteArray folder = temp.path().toUtf8();
            script.write("#!/bin/sh\n"
                         "case \"$(cat '" +
                         folder +
                         "/gsettings-mode' 2>/dev/null)\" in\n"
                         "hang) echo $$ >> '" +
                         folder +
                         "/hung'; exec sleep 60 ;;\n"
                         "fail) echo 'gsettings: refused for this test' >&2; exit 1 ;;\n"
                         "esac\n"
                         "exec '" +
                         real.toUtf8() + "' \"$@\"\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcessEnvironment environment =
            test::keyfileSettingsEnvironment(temp.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("PATH"),
                           bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        return environment;
    }
    static bool haveGsettings() {
        return !QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty();
    }

    // "fail", "hang", or empty for the real gsettings.
    void setGsettings(const QString &mode) {
        QFile file(temp.filePath(QStringLiteral("gsettings-mode")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(mode.toUtf8());
        }
    }
    // The desktop's proxy mode, read with the real gsettings.
    QString proxyMode() {
        QProcess process;
        QProcessEnvironment environment =
            test::keyfileSettingsEnvironment(temp.filePath(QStringLiteral("config")));
        process.setProcessEnvironment(environment);
        process.start(
            QStandardPaths::findExecutable(QStringLiteral("gsettings")),
            {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")});
        if (!process.waitForFinished(10000)) {
            process.kill();
            return QStringLiteral("(gsettings did not answer)");
        }
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    // The helpers the hanging gsettings left, by process id.
    QList<qint64> hungHelpers() {
        QList<qint64> pids;
        QFile file(temp.filePath(QStringLiteral("hung")));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.trimmed().isEmpty()) {
                    pids << line.trimmed().toLongLong();
                }
            }
        }
        return pids;
    }

    bool connect() { return finishedWithin(controller.toggleConnection(), 120s) && controller.isConnected(); }
    bool storeListForm() {
        ServerConfig config;
        config.useConnectInfoNG = true;
        return store.saveServerConfig(config);
    }

    QTemporaryDir temp{QDir::tempPath() + QStringLiteral("/talvex faults XXXXXX")};
    ScriptedHttpServer backend;
    ScriptedHttpServer target;
    std::function<ScriptedResponse()> profileReply;
    std::function<void()> onProbe;
    QByteArray connectInfo = "[]";
    int profileRequests = 0;
    HostMethodChannel channel;
    PathService paths;
    LocalStore store;
    QtProcessRunner runner;
    CoreProcess core;
    HomeState state;
    ScriptedPrompts prompts;
    ConnectionController controller;
    std::unique_ptr<ConnectSequence> sequence;
    int attempts = 0;
};

} // namespace

class TestConnectionFaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(QFile::exists(QStringLiteral(TALVEX_ASSET_DIR "/libs/talvexlabfw")),
                 "the build copies the core");
        if (!Fixture::haveGsettings()) {
            QSKIP("gsettings is not installed");
        }
    }
    void cleanup() { Strings::load(QStringLiteral("en")); }

    // The button reads "Connect" once the disconnect has begun; a press then is not lost:
    // it waits for the disconnect's end (core ended, proxy off) and connects. The button is
    // busy all along.
    void aPressDuringTheDisconnectConnectsAfterIt() {
        Fixture f;
        QVERIFY(f.connect());
        const qint64 first = onlyCore();
        QVERIFY(first > 0);
        QList<bool> busy;
        const auto record = [&] { busy.append(f.controller.isBusy()); };
        QObject::connect(&f.controller, &ConnectionController::busyChanged, &f.controller, record);
        QObject::connect(&f.controller, &ConnectionController::stateChanged, &f.controller, record);

        auto disconnecting = f.controller.toggleConnection();
        QCOMPARE(f.controller.state(), State::Disconnecting);
        QVERIFY(!f.controller.isConnected());
        QVERIFY(finishedWithin(f.controller.toggleConnection(), 1s));
        QVERIFY(f.controller.pressQueued());
        QVERIFY(finishedWithin(std::move(disconnecting), 120s));

        QVERIFY(f.controller.isConnected());
        QCOMPARE(f.attempts, 2);
        const qint64 second = onlyCore();
        QVERIFY(second > 0 && second != first);
        QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));
        QVERIFY(!busy.isEmpty());
        QVERIFY(!busy.last());
        busy.removeLast();
        QVERIFY2(!busy.contains(false), "the button was free before the queued press had run");
    }

    // The core dies while the first connection test runs: no connection is claimed, the
    // system proxy does not stay on the dead port, and the user is told. Keep-connection
    // tries once more (that attempt's core dies too) and stops there.
    void aCoreThatDiesInTheFirstTestEndsTheAttempt_data() {
        QTest::addColumn<bool>("keepConnection");
        QTest::newRow("keep-connection off") << false;
        QTest::newRow("keep-connection on: one more attempt") << true;
    }
    void aCoreThatDiesInTheFirstTestEndsTheAttempt() {
        QFETCH(bool, keepConnection);
        Fixture f;
        QVERIFY(f.store.setKeepConnection(keepConnection));
        f.onProbe = [] {
            for (const qint64 pid : ownCores()) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        };
        QVERIFY(finishedWithin(f.controller.toggleConnection(), 120s));
        QVERIFY(finishedWithin(f.controller.tasks().whenSettled(), 60s));
        QCOMPARE(f.controller.state(), State::Idle);
        QVERIFY(!f.controller.isBusy());
        QVERIFY(f.controller.lastFailure());
        QCOMPARE(f.controller.lastFailure()->stage, Stage::CoreExited);
        QCOMPARE(f.controller.lastFailureText(), Strings{}.connectFailedCoreExited());
        QCOMPARE(f.attempts, keepConnection ? 2 : 1);
        QVERIFY(ownCores().isEmpty());
        QCOMPARE(f.proxyMode(), QStringLiteral("'none'"));
        QVERIFY(f.prompts.asked().isEmpty());
    }

    // Attempt A waits for its profile while a disconnect moves the serial on and attempt B
    // connects. Whatever A's reply then is, A starts no core and undoes nothing: B's core
    // (the same process) and its system proxy stay.
    void overlappingAttemptsKeepTheirOwnState_data() {
        QTest::addColumn<bool>("replyFails");
        QTest::newRow("A's profile arrives late") << false;
        QTest::newRow("A's profile request fails late") << true;
    }
    void overlappingAttemptsKeepTheirOwnState() {
        QFETCH(bool, replyFails);
        Fixture f;
        // A's profile request (the first) waits until the test answers it.
        f.profileReply = [&f] {
            ScriptedResponse reply = ScriptedHttpServer::enciphered(directProfile, 8);
            reply.hang = f.profileRequests == 1;
            return reply;
        };
        NoProgress first;
        NoProgress second;
        auto a = f.sequence->run(first);
        QTRY_COMPARE_WITH_TIMEOUT(f.profileRequests, 1, 30000);
        QVERIFY(finishedWithin(f.controller.disconnect(), 60s));

        const std::optional<ConnectOutcome> b = waitWithin(f.sequence->run(second), 120s);
        QVERIFY(b);
        QVERIFY2(b->connected, b->failure ? qPrintable(b->failure->reason) : "");
        const qint64 core = onlyCore();
        QVERIFY(core > 0);
        QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));

        f.backend.answerHung(replyFails ? ScriptedHttpServer::json("{}", 500)
                                        : ScriptedHttpServer::enciphered(directProfile, 8));
        const std::optional<ConnectOutcome> ended = waitWithin(std::move(a), 120s);
        QVERIFY(ended);
        QVERIFY(!ended->connected);
        QCOMPARE(ownCores(), QList<qint64>{core});
        QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));
        QCOMPARE(f.sequence->controllerClient(), b->coreController.get());
        QCOMPARE(f.profileRequests, 2);
    }

    // List form: a record whose configuration cannot be built is skipped like any other
    // record that fails; the next one connects.
    void aRecordThatCannotBeBuiltIsSkipped_data() {
        QTest::addColumn<QString>("badProfile");
        QTest::newRow("rules not a list") << QStringLiteral("rules: MATCH\n");
        QTest::newRow("first proxy's name not a text")
            << QStringLiteral("proxies:\n  - {name: [a], type: ss}\nrules:\n  - MATCH,DIRECT\n");
    }
    void aRecordThatCannotBeBuiltIsSkipped() {
        QFETCH(QString, badProfile);
        Fixture f;
        QVERIFY(f.storeListForm());
        f.connectInfo =
            QJsonDocument(QJsonArray{record(badProfile), record(QString::fromUtf8(directProfile))})
                .toJson(QJsonDocument::Compact);
        QVERIFY(f.connect());
        QCOMPARE(f.attempts, 1);
        QVERIFY(!f.controller.hasFailure());
        QVERIFY(onlyCore() > 0);
        QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));
        // The list form keeps the connecting record's file.
        QVERIFY(QFile::exists(f.core.configPath()));
    }

    // A core found running while nothing is connected (an earlier run's, say) is taken as
    // the connection only with the ports its controller tells, asked with the secret of
    // the configuration file in the data folder; without that file nothing can be asked,
    // and the core is ended with the system proxy.
    void aFoundCoreIsAdoptedOnlyWithKnownPorts_data() {
        QTest::addColumn<bool>("focus"); // else the resync on resume
        QTest::addColumn<bool>("fileKept");
        QTest::newRow("focus, configuration file there: adopted") << true << true;
        QTest::newRow("focus, no configuration file: ended") << true << false;
        QTest::newRow("resync, configuration file there: adopted") << false << true;
        QTest::newRow("resync, no configuration file: ended") << false << false;
    }
    void aFoundCoreIsAdoptedOnlyWithKnownPorts() {
        QFETCH(bool, focus);
        QFETCH(bool, fileKept);
        Fixture f;
        QVERIFY(finishedWithin(
            deployCoreFiles(Platform::Linux, f.paths, AssetStore(QStringLiteral(TALVEX_ASSET_DIR)))));
        const CoreConfig config =
            buildCoreConfig(YAML::Load(baseYaml.toStdString()), YAML::Load(directProfile.toStdString()));
        QVERIFY(waitWithin(writeCoreConfig(f.paths, toYamlText(config.map))).value_or(false));
        // Started beside the controller, which knows nothing of it.
        QCOMPARE(waitWithin(f.core.startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(true));
        const qint64 core = onlyCore();
        QVERIFY(core > 0);
        ControllerClient asking(config.secret);
        QTRY_VERIFY_WITH_TIMEOUT(waitWithin(asking.isReady(500ms)).value_or(std::nullopt).has_value(), 10000);
        if (!fileKept) {
            QVERIFY(QFile::remove(f.core.configPath()));
        }
        QCOMPARE(f.controller.state(), State::Idle);
        // No connection test on this focus: only what the core is and where the proxy points.
        f.controller.setClock([&f] { return f.state.lastFocusCheckAt(); });

        if (focus) {
            QVERIFY(finishedWithin(f.controller.focusCheck(true), 60s));
        } else {
            QVERIFY(finishedWithin(f.controller.observeCore(true), 60s));
        }

        QVERIFY(!f.controller.isBusy());
        if (fileKept) {
            QCOMPARE(f.controller.state(), State::Connected);
            QCOMPARE(f.controller.httpPort(), 11086);
            QCOMPARE(f.controller.socksPort(), 11080);
            QCOMPARE(activeHttpPort(), std::optional<int>(11086));
            QVERIFY(f.controller.coreController());
            QCOMPARE(ownCores(), QList<qint64>{core});
            QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));
        } else {
            QCOMPARE(f.controller.state(), State::Idle);
            QVERIFY(ownCores().isEmpty());
            QCOMPARE(f.proxyMode(), QStringLiteral("'none'"));
        }
    }

    // Exit and terminate end what they must within five seconds even when the settings
    // tool hangs (and the runner's own limit for it is longer): the core and the hung
    // helper are gone, and no press acts afterwards.
    void leavingEndsInTimeWhateverHangs_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("connected");
        QTest::newRow("Exit, connected") << QStringLiteral("exit") << true;
        QTest::newRow("Exit, no core") << QStringLiteral("exit") << false;
        QTest::newRow("terminate, connected") << QStringLiteral("terminate") << true;
    }
    void leavingEndsInTimeWhateverHangs() {
        QFETCH(QString, how);
        QFETCH(bool, connected);
        Fixture f;
        if (connected) {
            QVERIFY(f.connect());
            QVERIFY(onlyCore() > 0);
        }
        f.setGsettings(QStringLiteral("hang"));
        RecordingShell shell;
        const bool done = how == QLatin1String("exit")
                              ? finishedWithin(f.controller.quitApplication(shell), 5s)
                              : finishedWithin(f.controller.appTerminate(), 5s);
        QVERIFY2(done, "not done within 5 seconds");
        if (how == QLatin1String("exit")) {
            QCOMPARE(shell.calls,
                     (QStringList{QStringLiteral("close"), QStringLiteral("pop"), QStringLiteral("end 0")}));
        }
        QVERIFY(!f.hungHelpers().isEmpty());
        for (const qint64 pid : f.hungHelpers()) {
            QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), "a hung helper outlived the end", 5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(ownCores().isEmpty(), 5000);
        // The client is ending: a press now does nothing.
        const int attempts = f.attempts;
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QCOMPARE(f.attempts, attempts);
    }

    // The system proxy could not be switched off (the settings tool fails, or hangs past
    // the runner's limit) when the user disconnects or the core dies: the user is told so
    // and what to do, never that it was switched off.
    void aProxyLeftOnIsSaid_data() {
        QTest::addColumn<QString>("gsettings");
        QTest::addColumn<bool>("press"); // else the core is killed from outside
        QTest::addColumn<std::optional<Stage>>("failure");
        const std::optional<Stage> none;
        QTest::newRow("works, press") << QString() << true << none;
        QTest::newRow("works, core killed") << QString() << false << std::optional(Stage::CoreStopped);
        QTest::newRow("fails, press")
            << QStringLiteral("fail") << true << std::optional(Stage::ProxyStillSet);
        QTest::newRow("fails, core killed")
            << QStringLiteral("fail") << false << std::optional(Stage::ProxyStillSet);
        QTest::newRow("hangs, press")
            << QStringLiteral("hang") << true << std::optional(Stage::ProxyStillSet);
        QTest::newRow("hangs, core killed")
            << QStringLiteral("hang") << false << std::optional(Stage::ProxyStillSet);
    }
    void aProxyLeftOnIsSaid() {
        QFETCH(QString, gsettings);
        QFETCH(bool, press);
        QFETCH(std::optional<Stage>, failure);
        Fixture f;
        f.runner.setTimeLimit(500ms);
        QVERIFY(f.connect());
        const qint64 core = onlyCore();
        QVERIFY(core > 0);
        f.setGsettings(gsettings);
        if (press) {
            QVERIFY(finishedWithin(f.controller.toggleConnection(), 60s));
        } else {
            QVERIFY(::kill(static_cast<pid_t>(core), SIGKILL) == 0);
            QTRY_COMPARE_WITH_TIMEOUT(f.controller.state(), State::Idle, 20000);
        }
        QVERIFY(finishedWithin(f.controller.tasks().whenSettled(), 30s));
        QCOMPARE(f.controller.state(), State::Idle);
        QVERIFY(ownCores().isEmpty());
        QCOMPARE(f.controller.lastFailure() ? std::optional(f.controller.lastFailure()->stage) : std::nullopt,
                 failure);
        if (!failure) {
            return;
        }
        const QString english = f.controller.lastFailureText();
        QCOMPARE(english, failureMessage(ConnectFailure{*failure, {}}));
        QCOMPARE(english.contains(QStringLiteral("was switched off")), gsettings.isEmpty());
        Strings::load(QStringLiteral("zh"));
        QCOMPARE(f.controller.lastFailureText(), failureMessage(ConnectFailure{*failure, {}}));
        QVERIFY(f.controller.lastFailureText() != english);
        if (!gsettings.isEmpty()) {
            QCOMPARE(f.proxyMode(), QStringLiteral("'manual'"));
        }
    }
};

QTEST_GUILESS_MAIN(TestConnectionFaults)
#include "test_connection_faults.moc"
