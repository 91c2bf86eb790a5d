// The connect attempt's decisions that end before a working connection: failed and odd
// backend replies, refusals and their dialogs, records of the list form that cannot be
// used, and a failure after the core has started. The backend is a real HTTP server on
// loopback whose replies each case scripts; the core's commands are the macOS ones,
// answered by the recording runner (they cannot run here). The full path with the real
// core is the end-to-end test's.
//
// The failure after the start asks the core's controller on the fixed port 19495, where
// nothing may listen meanwhile (see test_connection_sequence.cmake).

#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "core/core_config.h"
#include "i18n/strings.h"
#include "storage/local_store.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "support/scripted_prompts.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

using Stage = talvex::ConnectFailure::Stage;
Q_DECLARE_METATYPE(std::optional<Stage>)

namespace {

const QByteArray baseYaml = "mode: rule\nlog-level: info\nrules:\n  - GEOIP,CN,DIRECT\n";
const QByteArray profileYaml = "proxies:\n  - {name: First, type: ss, server: 127.0.0.1, port: 9, cipher: "
                               "chacha20-ietf-poly1305, password: x}\nrules:\n  - MATCH,First\n";

// The reply of /api/baseConfig for TEXT.
ScriptedResponse baseConfigReply(const QByteArray &text) {
    return ScriptedHttpServer::json(R"({"code":"ok","body":[{"configBase64":")" + text.toBase64() +
                                    R"("}]})");
}

// What the scripted backend answers; a null text answers 500.
struct BackendScript {
    QByteArray baseConfig = baseYaml;
    QByteArray profile = profileYaml;
    QByteArray connectInfo = "[]";
    QByteArray refusal; // the "error" header of the profile replies, when not null
};

// The attempt's progress reports, which these cases do not look at.
struct NoProgress : ConnectionController::Progress {
    void measuring(bool) override {}
};

struct Fixture {
    explicit Fixture(BackendScript script, std::chrono::milliseconds settle = 0ms)
        : backend([script](const RecordedRequest &request) {
              if (request.target.startsWith("/api/baseConfig")) {
                  return script.baseConfig.isNull() ? ScriptedHttpServer::json("{}", 500)
                                                    : baseConfigReply(script.baseConfig);
              }
              if (request.target.startsWith("/api/clashprofile")) {
                  return script.profile.isNull()
                             ? ScriptedHttpServer::json("{}", 500)
                             : ScriptedHttpServer::enciphered(script.profile, 8, script.refusal);
              }
              if (request.target.startsWith("/api/connectInfoNGDk")) {
                  return ScriptedHttpServer::enciphered(script.connectInfo, 8, script.refusal);
              }
              return ScriptedHttpServer::json("{}", 404);
          }),
          channel(QString::fromLatin1(channel::desktopNative)), paths{temp.path(), QStringLiteral("/")},
          store(temp.filePath(QStringLiteral("preferences.conf")), KeyMaterial::generate()),
          core(Platform::MacOS, paths, runner, DesktopPlugin(channel)),
          controller(state, core, prompts, paths) {
        QVERIFY(temp.isValid());
        QVERIFY(backend.start());
        QVERIFY(store.load());
        ConnectEnvironment environment;
        environment.store = &store;
        environment.backendSettings = [this] {
            BackendSettings settings = BackendSettings::fromBuild();
            settings.builtInBaseUrls = [url = backend.baseUrl()](QDate) {
                return BaseUrlList(QStringList{url});
            };
            settings.readStore = [] { return BackendStoreState{}; };
            settings.timeout = 5s;
            return settings;
        };
        environment.assets = AssetStore(QStringLiteral(TALVEX_ASSET_DIR));
        environment.settleDelay = settle;
        sequence = std::make_unique<ConnectSequence>(controller, environment);
    }

    // Runs one attempt as the connect button starts it; its outcome goes to OUTCOME. The
    // dialog of a refusal is its followUp, shown after the attempt (by the controller).
    bool attempt() {
        NoProgress progress;
        const std::optional<ConnectOutcome> ended = waitWithin(sequence->run(progress), 60s);
        outcome = ended.value_or(ConnectOutcome{});
        return ended.has_value() && (!outcome.followUp || finishedWithin(outcome.followUp(), 60s));
    }
    std::optional<ConnectFailure::Stage> failedAt() const {
        return outcome.failure ? std::optional(outcome.failure->stage) : std::nullopt;
    }
    bool storeConfig(bool listForm, std::optional<QString> payUrl) {
        ServerConfig config;
        config.useConnectInfoNG = listForm;
        config.payUrl = std::move(payUrl);
        return store.saveServerConfig(config);
    }
    QString dataFile(const QString &name) const { return dataFolderFile(paths, name); }
    bool allMet() const { return runner.allExpectationsMet() && prompts.allExpectationsMet(); }
    QList<QByteArray> targets() const {
        QList<QByteArray> list;
        for (const RecordedRequest &request : backend.requests()) {
            const qsizetype query = request.target.indexOf('?');
            list.append(query < 0 ? request.target : request.target.left(query));
        }
        return list;
    }

    // The macOS start of the core, through to handing the core to the system.
    void expectStart(bool chmodStarts = true) {
        const QString corePath = dataFile(QStringLiteral("talvexlabfw"));
        runner.expectRun(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), test::mac::killScript()}, "", 1);
        runner.expectStart(QStringLiteral("chmod"), {QStringLiteral("777"), corePath}, chmodStarts);
        if (!chmodStarts) {
            return;
        }
        runner.expectRun(QStringLiteral("networksetup"), test::mac::listServices(),
                         test::mac::wifiServices());
        runner.expectStart(QStringLiteral("sh"), {QStringLiteral("-c"), test::mac::setLine(),
                                                  QStringLiteral("sh"), QStringLiteral("Wi-Fi")});
        runner.expectStart(corePath, {QStringLiteral("-d"), dataFolderPath(paths), QStringLiteral("-f"),
                                      dataFile(QString::fromLatin1(core::configFileName))});
    }
    void expectCoreRunning(bool running) {
        runner.expectRun(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), test::mac::findScript()},
                         running ? QByteArray("me 42 0.0 /tmp/talvex/talvexlabfw -d\n") : QByteArray(),
                         running ? 0 : 1);
    }
    void expectStop() {
        runner.expectRun(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), test::mac::killScript()}, "", 0);
        runner.expectRun(QStringLiteral("networksetup"), test::mac::listServices(),
                         test::mac::wifiServices());
        runner.expectStart(QStringLiteral("sh"), {QStringLiteral("-c"), test::mac::clearLine(),
                                                  QStringLiteral("sh"), QStringLiteral("Wi-Fi")});
    }

    QTemporaryDir temp{QDir::tempPath() + QStringLiteral("/talvex sequence XXXXXX")};
    ScriptedHttpServer backend;
    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    ScriptedPrompts prompts;
    PathService paths;
    LocalStore store;
    CoreProcess core;
    HomeState state;
    ConnectionController controller;
    std::unique_ptr<ConnectSequence> sequence;
    ConnectOutcome outcome;
};

const QByteArray oneRecord =
    "[{\"core\":\"{\\\"clash\\\":\\\"proxies: [{name: First, type: ss, server: 127.0.0.1, "
    "port: 9, cipher: chacha20-ietf-poly1305, password: x}]\\\"}\"}]";

} // namespace

class TestConnectionSequence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Attempts that end before anything is deployed: nothing asked, nothing started, Idle.
    void attemptEndsQuietly_data() {
        QTest::addColumn<QByteArray>("baseConfig");
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<QList<QByteArray>>("requests");
        QTest::addColumn<Stage>("stage");

        const QList<QByteArray> both{"/api/baseConfig", "/api/clashprofile"};
        QTest::newRow("base configuration request fails")
            << QByteArray() << profileYaml << QList<QByteArray>{"/api/baseConfig"} << Stage::Backend;
        QTest::newRow("base configuration is a list")
            << QByteArray("- a\n- b\n") << profileYaml << QList<QByteArray>{"/api/baseConfig"}
            << Stage::Backend;
        QTest::newRow("base configuration is not YAML")
            << QByteArray("a: [b\n") << profileYaml << QList<QByteArray>{"/api/baseConfig"} << Stage::Backend;
        QTest::newRow("base configuration is empty")
            << QByteArray("") << profileYaml << both << Stage::Backend;
        QTest::newRow("profile request fails") << baseYaml << QByteArray() << both << Stage::Backend;
        QTest::newRow("profile is a list")
            << baseYaml << QByteArray("- a\n") << both << Stage::ProfileRefused;
    }
    void attemptEndsQuietly() {
        QFETCH(QByteArray, baseConfig);
        QFETCH(QByteArray, profile);
        QFETCH(QList<QByteArray>, requests);
        QFETCH(Stage, stage);
        Fixture f(BackendScript{baseConfig, profile, "[]", {}});
        QVERIFY(f.attempt());
        QCOMPARE(f.targets(), requests);
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(stage));
        QVERIFY(!QFile::exists(f.dataFile(QStringLiteral("talvexlabfw"))));
        QVERIFY(f.allMet());
    }

    void withoutALocationTheProfileRequestCarriesMinusOne() {
        Fixture f(BackendScript{"", profileYaml, "[]", {}});
        QVERIFY(f.attempt());
        QCOMPARE(f.backend.requests().size(), 2);
        QVERIFY2(f.backend.requests().at(1).target.endsWith("?requestId=-1"),
                 f.backend.requests().at(1).target.constData());
        QCOMPARE(f.backend.requests().at(1).header("requestId"), QByteArray("-1"));
    }

    void refusals_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<bool>("payUrlStored");
        QTest::addColumn<bool>("userStored");
        QTest::addColumn<int>("dialog"); // -1: none
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("signInPages");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("notices");
        QTest::addColumn<std::optional<Stage>>("failure");

        const std::optional<Stage> told;
        const int signIn = int(PromptKind::SignInRequired);
        const int premium = int(PromptKind::Premium);
        const QString loginFirst = Strings{}.loginFirst();
        const QStringList none;
        QTest::newRow("login, Ok opens the sign-in page")
            << QByteArray("login") << true << false << signIn << true << 1 << none << none << told;
        QTest::newRow("login, Cancel")
            << QByteArray("login") << true << false << signIn << false << 0 << none << none << told;
        QTest::newRow("both words: sign-in only") << QByteArray("premium needs login") << true << true
                                                  << signIn << true << 1 << none << none << told;
        QTest::newRow("premium with a user: the dialog's pay link")
            << QByteArray("premium") << true << true << premium << true << 0
            << QStringList{QStringLiteral("https://pay.example/p?token=t%2F1%20x&email=u%40example.org")}
            << none << told;
        QTest::newRow("premium without a user: sign in first")
            << QByteArray("premium") << true << false << premium << true << 0 << none
            << QStringList{loginFirst} << told;
        QTest::newRow("premium, Cancel")
            << QByteArray("premium") << true << true << premium << false << 0 << none << none << told;
        // No dialog to offer: the failure says what happened and what to do.
        QTest::newRow("premium without a pay page: said")
            << QByteArray("premium") << false << true << -1 << false << 0 << none << none
            << std::optional(Stage::PremiumRequired);
    }
    void refusals() {
        QFETCH(QByteArray, refusal);
        QFETCH(bool, payUrlStored);
        QFETCH(bool, userStored);
        QFETCH(int, dialog);
        QFETCH(bool, answer);
        QFETCH(int, signInPages);
        QFETCH(QStringList, links);
        QFETCH(QStringList, notices);
        QFETCH(std::optional<Stage>, failure);

        Fixture f(BackendScript{baseYaml, profileYaml, "[]", refusal});
        QVERIFY(f.storeConfig(false, payUrlStored
                                         ? std::optional<QString>(QStringLiteral("https://pay.example/p"))
                                         : std::nullopt));
        if (userStored) {
            UserRecord user;
            user.token = QStringLiteral("t/1 x");
            user.email = QStringLiteral("u@example.org");
            QVERIFY(f.store.saveUser(user));
        }
        if (dialog >= 0) {
            f.prompts.expectAsk(PromptKind(dialog), answer);
        }
        for (const QString &notice : notices) {
            f.prompts.expectNotice(notice);
        }
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        // A dialog speaks for itself; no failure is reported on top.
        QCOMPARE(f.failedAt(), failure);
        QCOMPARE(f.prompts.signInPagesOpened, signInPages);
        QCOMPARE(f.prompts.linksOpened, links);
        // A refusal ends the attempt before the core files are deployed.
        QVERIFY(!QFile::exists(f.dataFile(QStringLiteral("talvexlabfw"))));
        QVERIFY(f.allMet());
    }

    // A refusal ends the attempt before its dialog shows: the button is free and Idle
    // while the user reads it. A user who signs in from the sign-in dialog gets the
    // button pressed again; one who does not, does not.
    void aRefusalsDialogComesOnceTheButtonIsFree_data() {
        QTest::addColumn<QByteArray>("refusal");
        QTest::addColumn<bool>("signsIn");
        QTest::addColumn<int>("attempts");
        QTest::newRow("sign in, and signed in: connects again") << QByteArray("login") << true << 2;
        QTest::newRow("sign in, page closed without: stays down") << QByteArray("login") << false << 1;
        QTest::newRow("premium") << QByteArray("premium") << false << 1;
    }
    void aRefusalsDialogComesOnceTheButtonIsFree() {
        QFETCH(QByteArray, refusal);
        QFETCH(bool, signsIn);
        QFETCH(int, attempts);
        Fixture f(BackendScript{baseYaml, profileYaml, "[]", refusal});
        QVERIFY(f.storeConfig(false, QStringLiteral("https://pay.example/p")));
        UserRecord user;
        user.token = QStringLiteral("old");
        QVERIFY(f.store.saveUser(user));
        int made = 0;
        f.controller.setConnectSequence([&f, &made](ConnectionController::Progress &progress) {
            ++made;
            return f.sequence->run(progress);
        });
        QList<std::pair<ConnectionController::State, bool>> whenAsked;
        f.prompts.whenAsked = [&](const PromptRequest &) {
            whenAsked.append({f.controller.state(), f.controller.isBusy()});
        };
        f.prompts.whenSignInOpens = [&] {
            if (signsIn) {
                UserRecord fresh;
                fresh.token = QStringLiteral("new");
                QVERIFY(f.store.saveUser(fresh));
            }
        };
        const PromptKind dialog = refusal == "login" ? PromptKind::SignInRequired : PromptKind::Premium;
        f.expectCoreRunning(false);
        f.prompts.expectAsk(dialog, refusal == "login");
        if (attempts == 2) {
            // The second attempt meets the same refusal; its dialog is cancelled.
            f.expectCoreRunning(false);
            f.prompts.expectAsk(dialog, false);
        }
        QVERIFY(finishedWithin(f.controller.toggleConnection(), 60s));
        QVERIFY(finishedWithin(f.controller.tasks().whenSettled(), 60s));
        QCOMPARE(made, attempts);
        QCOMPARE(whenAsked.size(), attempts);
        for (const auto &[state, busy] : std::as_const(whenAsked)) {
            QCOMPARE(state, ConnectionController::State::Idle);
            QVERIFY(!busy);
        }
        QCOMPARE(f.controller.state(), ConnectionController::State::Idle);
        QVERIFY(!f.controller.hasFailure());
        QVERIFY(f.allMet());
    }

    void otherRefusalsDoNotStopTheAttempt() {
        // List form with no records: the attempt goes on to deploy and then finds nothing to start.
        Fixture f(BackendScript{baseYaml, profileYaml, "[]", "server busy, try later"});
        QVERIFY(f.storeConfig(true, std::nullopt));
        QVERIFY(f.attempt());
        QVERIFY(QFile::exists(f.dataFile(QStringLiteral("talvexlabfw"))));
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(Stage::ProfileRefused));
        QVERIFY(f.prompts.asked().isEmpty());
        QVERIFY(f.allMet());
    }

    void listFormSkipsRecordsItCannotUse() {
        const QByteArray records =
            "[{\"core\":\"not json\"},{\"core\":\"{\\\"other\\\":1}\"},"
            "{\"core\":\"{\\\"clash\\\":\\\"- a list\\\"}\"},{\"core\":\"{\\\"clash\\\":7}\"}]";
        Fixture f(BackendScript{baseYaml, profileYaml, records, {}});
        QVERIFY(f.storeConfig(true, std::nullopt));
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(Stage::ProfileRefused));
        QVERIFY(!QFile::exists(f.dataFile(QString::fromLatin1(core::configFileName))));
        QVERIFY(f.allMet());
    }

    void aCoreThatDoesNotStartLeavesNoFile() {
        Fixture f(BackendScript{});
        f.expectStart(false);
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(Stage::CoreStart));
        QVERIFY(!QFile::exists(f.dataFile(QString::fromLatin1(core::configFileName))));
        QVERIFY(f.allMet());
    }

    void aFailureAfterTheStartEndsTheCore() {
        // The core is handed to the system, but its controller never answers: the attempt
        // ends that core and the system proxy instead of leaving them behind a
        // disconnected screen.
        Fixture f(BackendScript{});
        f.expectStart();
        f.expectCoreRunning(true); // the routing mode asks first, then the controller fails
        f.expectStop();
        f.expectCoreRunning(false);
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        // A select group without the automatic group, say: the user is told, not left guessing.
        QCOMPARE(f.failedAt(), std::optional(Stage::Controller));
        QVERIFY(!QFile::exists(f.dataFile(QString::fromLatin1(core::configFileName))));
        QVERIFY(f.allMet());
    }

    // The list form undoes a record whose core started but whose controller then failed:
    // that core is ended with the system proxy before the attempt ends.
    void listFormUndoesAFailureAfterTheStart() {
        Fixture f(BackendScript{baseYaml, profileYaml, oneRecord, {}});
        QVERIFY(f.storeConfig(true, std::nullopt));
        f.expectStart();
        f.expectCoreRunning(true); // the routing mode asks first, then the controller fails
        f.expectStop();
        f.expectCoreRunning(false);
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(Stage::Controller));
        QVERIFY(f.allMet());
    }

    // The settle ends when the core's controller answers; one that never does (nothing
    // listens on the controller's port here) ends the attempt within the bound, with the
    // core ended and the system proxy off, and says why: a core that exited at once, or
    // a controller that never came up.
    void aCoreThatIsNeverReadyIsUndone_data() {
        QTest::addColumn<bool>("coreStillRuns");
        QTest::addColumn<Stage>("stage");
        QTest::newRow("core exited right after its start") << false << Stage::CoreStart;
        QTest::newRow("controller not up") << true << Stage::Controller;
    }
    void aCoreThatIsNeverReadyIsUndone() {
        QFETCH(bool, coreStillRuns);
        QFETCH(Stage, stage);
        Fixture f(BackendScript{}, 300ms);
        f.expectStart();
        f.expectCoreRunning(coreStillRuns);
        f.expectStop();
        f.expectCoreRunning(false);
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(stage));
        QVERIFY(!QFile::exists(f.dataFile(QString::fromLatin1(core::configFileName))));
        QVERIFY(f.allMet());
    }

    // A data folder that cannot be used (here a file in its place) ends the attempt with
    // its own stage before anything starts.
    void anUnusableDataFolderIsReported() {
        Fixture f(BackendScript{});
        QFile blocker(dataFolderPath(f.paths));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(f.attempt());
        QVERIFY(!f.outcome.connected);
        QCOMPARE(f.failedAt(), std::optional(Stage::DataFolder));
        QVERIFY(f.allMet());
    }
};

QTEST_GUILESS_MAIN(TestConnectionSequence)
#include "test_connection_sequence.moc"
