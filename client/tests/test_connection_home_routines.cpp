// The home screen's start, resume and focus routines. The backend is the real development
// backend (talvex-devbackend on free loopback ports, one per data file); the preferences
// store is a real INI file in a temporary folder; the clipboard is the toolkit's (offscreen
// platform). The native channels and the macOS commands cannot run here: they are
// recording stand-ins that fail on any call they were not told to expect. The screen
// itself (overlay, event subscriptions) and the application shell are recording doubles.

#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/incoming_calls.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/devbackend_process.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "support/scripted_prompts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroSignal>
#include <QCoroTimer>

#include <map>
#include <memory>

using namespace talvex;
using talvex::test::DevBackendProcess;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

QString macClearLine() {
    return test::mac::clearLine();
}

const qint64 fixedNow = 1765800000000;
const QString macKill = test::mac::killScript();
const QString macFind = test::mac::findScript();
const QStringList macList = test::mac::listServices();
const QByteArray macServices = test::mac::wifiServices();
const QString newsText = QStringLiteral("Maintenance tonight: connections may drop for a minute.");
const QStringList quitCalls{QStringLiteral("close window"), QStringLiteral("pop navigator"),
                            QStringLiteral("end process 0")};

MethodReply answer(QVariant value) {
    return MethodReply::value(std::move(value));
}
MethodReply missing() {
    return MethodReply::notImplemented();
}
MethodReply platformError() {
    return MethodReply::error(QStringLiteral("error"), QStringLiteral("the native side failed"));
}

// The data files of the backends: one small location, the configuration members of the
// variant, the news text; the premium account only where a test signs in.
QString dataFileText(const QString &configLines, const QString &news, bool withAccounts) {
    QString text = QStringLiteral("config:\n");
    if (!configLines.contains(QLatin1String("minVersion")))
        text += QStringLiteral("  minVersion: 74\n");
    text += QStringLiteral("  watcherLoopTime: 45000\n"
                           "  testRetryTimes: 4\n"
                           "  appUrl: \"${HTTPS_BASE}/app\"\n"
                           "  payUrl: \"${HTTPS_BASE}/pay\"\n"
                           "  supportEmail: support@talvex.test\n");
    for (const QString &line : configLines.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    text += QStringLiteral("baseConfig:\n"
                           "  mode: rule\n"
                           "locations:\n"
                           "  - key: Direct\n"
                           "    servers:\n"
                           "      - id: 1\n"
                           "        access: free\n"
                           "        serverName: Direct exit\n"
                           "        profile:\n"
                           "          name: Direct exit\n"
                           "        clash:\n"
                           "          proxy-groups:\n"
                           "            - name: auto\n"
                           "              type: url-test\n"
                           "              proxies: [DIRECT]\n"
                           "              url: \"${HTTP_BASE}/generate_204\"\n"
                           "              interval: 300\n"
                           "            - name: Proxy\n"
                           "              type: select\n"
                           "              proxies: [auto, DIRECT]\n"
                           "          rules:\n"
                           "            - MATCH,Proxy\n");
    text += QStringLiteral("news: \"%1\"\n").arg(news);
    if (withAccounts)
        text += QStringLiteral("accounts:\n"
                               "  - email: premium@talvex.test\n"
                               "    password: premiumpass1\n"
                               "    premium: \"2099-12-31\"\n");
    return text;
}

// Dialogs answered from the script; the privacy dialog can be held open until released.
class HoldingPrompts : public ScriptedPrompts {
public:
    HoldingPrompts() { release.setSingleShot(true); }
    QCoro::Task<std::optional<bool>> ask(PromptRequest request) override {
        if (request.kind == PromptKind::PrivacyAgreement) {
            ++privacyDialogs;
            if (holdPrivacy)
                co_await qCoro(&release, &QTimer::timeout);
        }
        if (request.kind == PromptKind::Update && holdUpdate)
            co_await qCoro(&release, &QTimer::timeout);
        co_return co_await ScriptedPrompts::ask(std::move(request));
    }

    bool holdPrivacy = false;
    bool holdUpdate = false;
    int privacyDialogs = 0;
    QTimer release;
};

// The screen around the routines: event subscriptions and overlays are recorded; the
// clipboard is the toolkit's.
class RecordingHost : public HomeScreenHost {
public:
    void subscribeScreenEvents(std::function<void(AppLifecycle)> onLifecycle,
                               std::function<void()> onFocus) override {
        ++subscriptions;
        lifecycle = std::move(onLifecycle);
        focus = std::move(onFocus);
    }
    Clipboard &clipboard() override { return m_clipboard; }
    void showSuccessOverlay(const QString &text, std::chrono::milliseconds duration) override {
        overlays.append(text + QStringLiteral(" for %1 ms").arg(duration.count()));
    }
    QLocale screenLocale() const override { return locale; }

    int subscriptions = 0;
    std::function<void(AppLifecycle)> lifecycle;
    std::function<void()> focus;
    QStringList overlays;
    QLocale locale{QLocale::English, QLocale::UnitedStates};

private:
    SystemClipboard m_clipboard{QGuiApplication::clipboard()};
};

class RecordingShell : public AppShell {
public:
    void closeMainWindow() override { calls.append(QStringLiteral("close window")); }
    QCoro::Task<> popNavigator() override {
        calls.append(QStringLiteral("pop navigator"));
        co_return;
    }
    void endProcess(int exitCode) override { calls.append(QStringLiteral("end process %1").arg(exitCode)); }

    QStringList calls;
};

// The routines wired as the home screen wires them, against one backend.
struct Fixture {
    Fixture(DevBackendProcess &backend, Platform platform = Platform::Android)
        : process(backend), httpBase(backend.httpBase()),
          httpsBase(backend.httpsBase()), builtIn{backend.httpsBase()},
          core(platform, PathService{QStringLiteral("/var/folders/x y/T"), QStringLiteral("/")}, runner,
               DesktopPlugin(desktop)),
          controller(state, core, prompts,
                     PathService{QStringLiteral("/var/folders/x y/T"), QStringLiteral("/")}) {
        store.load();
        controller.setStore(&store);
        // The connection test asks the backend's probe address directly (no core runs, so
        // httpPort is -1).
        setProbe(httpBase + QStringLiteral("/generate_204"));
        controller.setClock([this] { return clock; });
        routines = std::make_unique<HomeScreenRoutines>(
            controller, HomeEnvironment{store, host, shell, DesktopPlugin(desktop), SsPlugin(ss), &incoming,
                                        [this] { return backendSettings(); }, [this] { return clock; }, 103});
    }
    ~Fixture() {
        // Nothing the routines started may outlive the objects it uses; a dialog still held
        // by a failed test is let go first.
        prompts.release.start(0);
        if (routines->runningTasks() > 0 &&
            !finishedWithin(routines->whenSettled(), std::chrono::seconds(60)))
            qFatal("home screen tasks still run after a minute");
    }

    void setProbe(const QString &url) {
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(url);
        probe.extraCaFile = DevBackendProcess::caFile();
        probe.attemptTimeout = std::chrono::seconds(5);
        controller.setProbeTemplate(probe);
    }

    // A fresh request sequence: the candidates are the stored base URLs, else builtIn (this
    // backend over HTTPS unless a test says otherwise).
    BackendSettings backendSettings() {
        ++backendSequences;
        BackendSettings s = BackendSettings::fromBuild();
        s.readStore = [this] {
            BackendStoreState state = readStoreState(store);
            state.installationId = QStringLiteral("0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11");
            return state;
        };
        s.builtInBaseUrls = [this](QDate) { return BaseUrlList(builtIn); };
        s.languageCode = [] { return QStringLiteral("en"); };
        s.extraCaFile = DevBackendProcess::caFile();
        // The tests count the requests the backend gets: a slow (sanitizer) build must not
        // have a second candidate asked while the first is still answering.
        s.race.stagger = std::chrono::seconds(5);
        return s;
    }

    bool settle() { return finishedWithin(routines->whenSettled(), std::chrono::seconds(60)); }
    bool allMet() const {
        return desktop.allExpectationsMet() && ss.allExpectationsMet() && runner.allExpectationsMet() &&
               prompts.allExpectationsMet();
    }
    // Whether KEY is in the INI file itself (reads with defaults cannot tell).
    bool iniHas(const char *key) const {
        QSettings ini(iniPath, QSettings::IniFormat);
        return ini.contains(QString::fromLatin1(key));
    }
    void storeConfig(const std::function<void(ServerConfig &)> &edit) {
        ServerConfig config;
        edit(config);
        QVERIFY(store.saveServerConfig(config));
    }

    // The backend's log counts the requests it answered.
    DevBackendProcess &process;
    QString httpBase;
    QString httpsBase;
    QStringList builtIn;
    RecordingMethodChannel desktop{QString::fromLatin1(channel::desktopNative)};
    RecordingMethodChannel ss{QString::fromLatin1(channel::shadowsocks)};
    RecordingProcessRunner runner;
    HoldingPrompts prompts;
    CoreProcess core;
    HomeState state;
    ConnectionController controller;
    QTemporaryDir dir;
    QString iniPath = dir.filePath(QStringLiteral("preferences.conf"));
    LocalStore store{iniPath, KeyMaterial::generate()};
    RecordingHost host;
    RecordingShell shell;
    IncomingCalls incoming{desktop, ss};
    qint64 clock = fixedNow;
    int backendSequences = 0;
    std::unique_ptr<HomeScreenRoutines> routines;
};

// The native answers of a platform without the mobile methods, tracking or notification
// permission, for a start whose privacy agreement is already stored.
void expectAgreedStart(Fixture &f) {
    f.desktop.expect("getNotificationPermission", {}, missing());
    f.ss.expect("GET_VPN_RUNNING", {}, missing());
    f.desktop.expect("hasIDFAPermission", {}, missing());
    f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
}
// The same for a return to the foreground.
void expectAgreedResume(Fixture &f) {
    f.ss.expect("GET_SS_RUNNING", {}, missing());
    f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
}
bool runAgreed(Fixture &f, bool atStart) {
    if (atStart) {
        expectAgreedStart(f);
        return finishedWithin(f.routines->onScreenStart()) && f.settle();
    }
    expectAgreedResume(f);
    return finishedWithin(f.routines->onAppResumed(AppLifecycle::Resumed)) && f.settle();
}

QString base64(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

Q_DECLARE_METATYPE(MethodReply)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestConnectionHomeRoutines : public QObject {
    Q_OBJECT

private:
    // The backend serving VARIANT's data file, started at its first use.
    DevBackendProcess &backend(const QString &variant) {
        auto found = m_backends.find(variant);
        if (found != m_backends.end())
            return *found->second;
        QString config;
        QString news;
        bool accounts = false;
        if (variant == QLatin1String("plain"))
            accounts = true;
        else if (variant == QLatin1String("news"))
            news = newsText;
        else if (variant == QLatin1String("clearCache"))
            config = QStringLiteral("clearCache: true");
        else if (variant == QLatin1String("noUrls"))
            config = QStringLiteral("urls: []");
        else if (variant == QLatin1String("update"))
            config = QStringLiteral("minVersion: 104");
        else if (variant == QLatin1String("forcedUpdate"))
            config = QStringLiteral("minVersion: 104\nforceUpdate: true");
        // The update backends serve the premium account too.
        accounts = accounts || variant == QLatin1String("update") || variant == QLatin1String("forcedUpdate");
        const QString path = m_dataDir.filePath(variant + QStringLiteral(".yaml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(dataFileText(config, news, accounts).toUtf8()) < 0)
            qFatal("cannot write the data file");
        file.close();
        auto process = std::make_unique<DevBackendProcess>();
        if (!process->start(path))
            qFatal("%s", qPrintable(process->errorText()));
        return *m_backends.emplace(variant, std::move(process)).first->second;
    }

    // A sign-in token of the premium account of the fixture's backend (one with accounts).
    QString premiumToken(Fixture &f) {
        QString &token = m_premiumTokens[f.httpsBase];
        if (token.isEmpty()) {
            BackendClient client(f.backendSettings());
            QString refusal;
            const auto reply = waitWithin(client.signIn(f.httpsBase, QStringLiteral("premium@talvex.test"),
                                                        QStringLiteral("premiumpass1"), &refusal));
            if (reply && *reply && (*reply)->isOk() && (*reply)->user && (*reply)->user->token)
                token = *(*reply)->user->token;
        }
        return token;
    }
    // The premium account signed in, with a stored configuration naming ACCOUNTURL.
    void signInPremium(Fixture &f, const QString &accountUrl, int minVersion = 74, bool forceUpdate = false) {
        const QString token = premiumToken(f);
        QVERIFY(!token.isEmpty());
        f.storeConfig([&](ServerConfig &c) {
            c.url = accountUrl;
            c.minVersion = minVersion;
            c.forceUpdate = forceUpdate;
        });
        UserRecord user;
        user.token = token;
        user.email = QStringLiteral("premium@talvex.test");
        user.premium = QStringLiteral("2099-12-31");
        QVERIFY(f.store.saveUser(user));
    }

    QTemporaryDir m_dataDir;
    std::map<QString, std::unique_ptr<DevBackendProcess>> m_backends;
    std::map<QString, QString> m_premiumTokens;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dataDir.isValid());
        QVERIFY(QGuiApplication::clipboard());
    }

    // A first start declined (or the dialog closed without an answer): the window is closed
    // and the process ends with 0; nothing is fetched or stored. Everything else the start
    // does still happens: the left core ended, the events subscribed, the watcher, the log.
    void firstStartWithoutAgreementQuits_data() {
        QTest::addColumn<std::optional<bool>>("privacyAnswer");
        QTest::newRow("Cancel") << std::optional<bool>(false);
        QTest::newRow("closed without an answer") << std::optional<bool>();
    }
    void firstStartWithoutAgreementQuits() {
        QFETCH(std::optional<bool>, privacyAnswer);
        Fixture f(backend(QStringLiteral("plain")), Platform::MacOS);
        // A core of an earlier run is ended and the proxy switched off.
        f.runner.expectRun("/bin/sh", {"-c", macKill}, "", 123);
        f.runner.expectRun("networksetup", macList, macServices);
        f.runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        f.desktop.expect("getNotificationPermission", {}, missing());
        f.prompts.expectAsk(PromptKind::PrivacyAgreement, privacyAnswer);
        // The quit asks whether a core runs, to end it with the proxy; without one the
        // proxy is still switched off.
        f.runner.expectRun("/bin/sh", {"-c", macFind}, "", 1);
        f.runner.expectRun("networksetup", macList, macServices);
        f.runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));

        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QVERIFY(f.settle());

        QCOMPARE(f.shell.calls, quitCalls);
        QCOMPARE(f.backendSequences, 0);
        QCOMPARE(f.store.isPrivacyAgreed().value(), std::optional<bool>(false));
        QVERIFY(!f.iniHas("key_server_config"));
        QVERIFY(!f.state.privacyDialogOpen());
        const PromptRequest privacy = f.prompts.asked().first();
        const Strings strings{};
        QCOMPARE(privacy.title, strings.privacyPolicy());
        QCOMPARE(privacy.message, strings.privacyContent());
        QCOMPARE(privacy.buttons, (QStringList{strings.agree(), strings.cancel()}));
        QVERIFY(!privacy.dismissible);
        QCOMPARE(f.host.subscriptions, 1);
        QVERIFY(f.state.watcherTimer().isActive());
        QCOMPARE(f.state.watcherTimer().interval(), 300000);

        // The native host's terminate request reaches the controller (macOS: ends a running
        // core; without one it still switches the proxy off).
        f.runner.expectRun("/bin/sh", {"-c", macFind}, "", 1);
        f.runner.expectRun("networksetup", macList, macServices);
        f.runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        const auto reply = waitWithin(f.desktop.deliverIncoming(QStringLiteral("appTerminate")));
        QVERIFY(reply && reply->isValue());
        // A second start does nothing.
        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QCOMPARE(f.host.subscriptions, 1);
        QVERIFY(f.allMet());
    }

    // Agree: the agreement is stored, the configuration and the server list arrive and are
    // stored, the route is normalised (both keys), the news is shown; the permission and
    // tracking questions go to the native side.
    void firstStartAgreed() {
        Fixture f(backend(QStringLiteral("news")));
        f.desktop.expect("getNotificationPermission", {}, answer(0));
        f.desktop.expect("requestNotificationPermission", false, answer(true));
        f.prompts.expectAsk(PromptKind::PrivacyAgreement, true);
        f.ss.expect("GET_VPN_RUNNING", {}, missing());
        f.desktop.expect("hasIDFAPermission", {}, answer(0));
        f.desktop.expect("requestIDFA", {}, answer(3));
        f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
        f.prompts.expectAsk(PromptKind::News, true);

        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QVERIFY(f.settle());

        QVERIFY(f.allMet());
        QVERIFY(f.shell.calls.isEmpty());
        QCOMPARE(f.store.isPrivacyAgreed().value(), std::optional<bool>(true));
        const ReadResult<ServerConfig> config = f.store.readServerConfig();
        QVERIFY(config.hasValue());
        QCOMPARE(config->url, std::optional<QString>(f.httpsBase));
        QCOMPARE(f.store.read(preferences::watcherLoopTime).value(), std::optional<qint64>(45000));
        QCOMPARE(f.store.read(preferences::testRetryTimes).value(), std::optional<qint64>(4));
        QCOMPARE(f.store.readBaseUrls().value(),
                 std::optional<QStringList>(QStringList{f.httpsBase, f.httpBase}));
        const ReadResult<ServerMap> map = f.store.readServerMap();
        QVERIFY(map.hasValue());
        QCOMPARE(map->locations.size(), 1);
        QCOMPARE(map->locations.first().first, QStringLiteral("Direct"));
        QVERIFY(f.iniHas("key_route"));
        QVERIFY(f.iniHas("bypass-lan-china"));
        QCOMPARE(f.store.read(preferences::bypassLanChina).value(), std::optional<bool>(true));
        const PromptRequest news = f.prompts.asked().last();
        QCOMPARE(news.title, Strings{}.message());
        QCOMPARE(news.message, newsText);
        QCOMPARE(news.buttons, QStringList{Strings{}.ok()});
        // No configuration was stored when the start began: the watcher waits 5 minutes.
        QCOMPARE(f.state.watcherTimer().interval(), 300000);
    }

    // A route of "all" is left alone; the default one is written with its companion key.
    void routeNormalisation() {
        Fixture f(backend(QStringLiteral("plain")));
        f.routines->normaliseRoute();
        QCOMPARE(f.store.readRoute().value(), std::optional<QString>(QStringLiteral("bypass_china")));
        QVERIFY(f.iniHas("key_route") && f.iniHas("bypass-lan-china"));
        QVERIFY(f.store.setRoute(QStringLiteral("all")));
        f.routines->normaliseRoute();
        QCOMPARE(f.store.readRoute().value(), std::optional<QString>(QStringLiteral("all")));
        QCOMPARE(f.store.read(preferences::bypassLanChina).value(), std::optional<bool>(false));
    }

    // Returning to the foreground while the start's privacy dialog is open opens no second
    // one; the dialog's Cancel then quits. Other life-cycle states are ignored.
    void resumeWhilePrivacyDialogOpen() {
        Fixture f(backend(QStringLiteral("plain")));
        f.prompts.holdPrivacy = true;
        f.desktop.expect("getNotificationPermission", {}, missing());
        f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
        f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
        f.prompts.expectAsk(PromptKind::PrivacyAgreement, false);

        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QVERIFY(f.state.privacyDialogOpen());
        QVERIFY(f.host.lifecycle);
        f.host.lifecycle(AppLifecycle::Resumed);
        f.host.lifecycle(AppLifecycle::Inactive);
        f.host.lifecycle(AppLifecycle::Paused);
        f.host.lifecycle(AppLifecycle::Detached);
        QCOMPARE(f.prompts.privacyDialogs, 1);

        f.prompts.release.start(0);
        QVERIFY(f.settle());
        QCOMPARE(f.prompts.privacyDialogs, 1);
        QVERIFY(!f.state.privacyDialogOpen());
        QCOMPARE(f.shell.calls, quitCalls);
        QVERIFY(f.allMet());
    }

    // The privacy dialog on a return to the foreground: Agree runs the resume continuation,
    // Cancel quits, closing it without an answer changes nothing.
    void privacyOnResume_data() {
        QTest::addColumn<std::optional<bool>>("privacyAnswer");
        QTest::newRow("Agree") << std::optional<bool>(true);
        QTest::newRow("Cancel") << std::optional<bool>(false);
        QTest::newRow("closed without an answer") << std::optional<bool>();
    }
    void privacyOnResume() {
        QFETCH(std::optional<bool>, privacyAnswer);
        Fixture f(backend(QStringLiteral("plain")));
        f.controller.observeTunnel(true);
        f.prompts.expectAsk(PromptKind::PrivacyAgreement, privacyAnswer);
        if (privacyAnswer == true)
            f.ss.expect("GET_SS_RUNNING", {}, missing());
        f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));

        QVERIFY(finishedWithin(f.routines->onAppResumed(AppLifecycle::Resumed)));
        QVERIFY(f.settle());

        QVERIFY(f.allMet());
        QVERIFY(!f.state.privacyDialogOpen());
        QCOMPARE(f.store.isPrivacyAgreed().value(), std::optional<bool>(privacyAnswer == true));
        QCOMPARE(f.shell.calls, privacyAnswer == false ? quitCalls : QStringList());
        QCOMPARE(f.backendSequences, privacyAnswer == true ? 2 : 0);
        QCOMPARE(f.store.readServerConfig().hasValue(), privacyAnswer == true);
        // The resume asked whether a core runs (none on this platform).
        QCOMPARE(f.controller.isConnected(), privacyAnswer != true);
    }

    // clearCache wipes every preference at start (agreement and user included) before the
    // configuration is stored; the same flag on a return to the foreground wipes nothing.
    void cacheWipe_data() {
        QTest::addColumn<bool>("atStart");
        QTest::newRow("at start: wiped") << true;
        QTest::newRow("on resume: kept") << false;
    }
    void cacheWipe() {
        QFETCH(bool, atStart);
        Fixture f(backend(QStringLiteral("clearCache")));
        QVERIFY(f.store.setPrivacyAgreed());
        UserRecord user;
        user.token = QStringLiteral("a token");
        user.email = QStringLiteral("someone@talvex.test");
        QVERIFY(f.store.saveUser(user));
        QVERIFY(f.store.setKeepConnection(true));
        QVERIFY(f.store.setReviewed());

        QVERIFY(runAgreed(f, atStart));

        QVERIFY(f.allMet());
        QCOMPARE(f.store.isPrivacyAgreed().value(), std::optional<bool>(!atStart));
        QCOMPARE(f.store.readUser().has_value(), !atStart);
        QCOMPARE(f.store.isKeepConnection(), !atStart);
        QCOMPARE(f.store.isReviewed().value(), std::optional<bool>(!atStart));
        // What the start stored after the wipe is there.
        const ReadResult<ServerConfig> config = f.store.readServerConfig();
        QVERIFY(config.hasValue());
        QVERIFY(config->clearCache);
        QCOMPARE(f.store.read(preferences::watcherLoopTime).value(), std::optional<qint64>(45000));
        QVERIFY(f.store.readServerMap().hasValue());
        QVERIFY(f.store.readBaseUrls().hasValue());
        if (atStart) {
            QVERIFY(f.iniHas("key_route"));
            QVERIFY(f.iniHas("bypass-lan-china"));
        }
    }

    // A configuration with an empty urls list leaves the stored base URLs as they were, at
    // start and on resume; a list with entries replaces them. The configuration is only ever
    // asked of HTTPS hosts: with a stored list of plain-HTTP hosts alone, the built-in HTTPS
    // host answers (plainHttpPlantsNothing shows what a plain-HTTP host would have planted).
    void baseUrls_data() {
        QTest::addColumn<bool>("atStart");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("overHttps");
        QTest::addColumn<bool>("replaced");
        for (bool atStart : {true, false}) {
            const char *form = atStart ? "start" : "resume";
            QTest::addRow("%s, empty urls: kept", form)
                << atStart << QStringLiteral("noUrls") << true << false;
            QTest::addRow("%s, urls over HTTPS: replaced", form)
                << atStart << QStringLiteral("plain") << true << true;
            QTest::addRow("%s, stored hosts plain HTTP only: the built-in HTTPS host's list", form)
                << atStart << QStringLiteral("plain") << false << true;
        }
    }
    void baseUrls() {
        QFETCH(bool, atStart);
        QFETCH(QString, variant);
        QFETCH(bool, overHttps);
        QFETCH(bool, replaced);
        Fixture f(backend(variant));
        QVERIFY(f.store.setPrivacyAgreed());
        const QString stored = overHttps ? f.httpsBase : f.httpBase;
        QVERIFY(f.store.saveBaseUrls({stored}));

        QVERIFY(runAgreed(f, atStart));

        QVERIFY(f.allMet());
        QVERIFY(f.store.readServerConfig().hasValue());
        const QStringList expected = replaced ? QStringList{f.httpsBase, f.httpBase} : QStringList{stored};
        QCOMPARE(f.store.readBaseUrls().value(), std::optional<QStringList>(expected));
    }

    // At each focus the signed-in user is signed in again with the stored token. A user who
    // has just become premium gets keep-connection switched on; an unchanged premium value
    // leaves it alone. Without a backend url in the configuration nothing is refreshed.
    void focusRefreshesUser_data() {
        QTest::addColumn<std::optional<QString>>("storedPremium");
        QTest::addColumn<bool>("configHasUrl");
        QTest::addColumn<bool>("refreshed");
        QTest::addColumn<bool>("keepConnection");
        QTest::newRow("became premium") << std::optional<QString>() << true << true << true;
        QTest::newRow("premium unchanged")
            << std::optional<QString>(QStringLiteral("2099-12-31")) << true << true << false;
        QTest::newRow("no url in the configuration") << std::optional<QString>() << false << false << false;
    }
    void focusRefreshesUser() {
        QFETCH(std::optional<QString>, storedPremium);
        QFETCH(bool, configHasUrl);
        QFETCH(bool, refreshed);
        QFETCH(bool, keepConnection);
        Fixture f(backend(QStringLiteral("plain")));
        QVERIFY(f.store.setPrivacyAgreed());
        const QString token = premiumToken(f);
        QVERIFY(!token.isEmpty());
        f.storeConfig([&](ServerConfig &c) {
            if (configHasUrl)
                c.url = f.httpsBase;
        });
        UserRecord user;
        user.token = token;
        user.email = QStringLiteral("premium@talvex.test");
        user.premium = storedPremium;
        QVERIFY(f.store.saveUser(user));
        QGuiApplication::clipboard()->setText(QString());
        f.host.locale = QLocale(QLocale::Chinese, QLocale::China);
        f.controller.observeTunnel(true);
        const int before = f.backendSequences;

        QVERIFY(finishedWithin(f.routines->onWindowFocus()));
        QVERIFY(f.settle());

        QVERIFY(f.allMet());
        QCOMPARE(f.store.isKeepConnection(), keepConnection);
        QCOMPARE(f.state.currentUser().has_value(), refreshed);
        const std::optional<UserRecord> stored = f.store.readUser();
        QVERIFY(stored);
        QCOMPARE(stored->premium,
                 refreshed ? std::optional<QString>(QStringLiteral("2099-12-31")) : storedPremium);
        if (refreshed)
            QCOMPARE(f.state.currentUser()->premium, std::optional<QString>(QStringLiteral("2099-12-31")));
        // The user, and the first refresh of the configuration with the server list.
        QCOMPARE(f.backendSequences - before, refreshed ? 3 : 2);
        // The server list was fetched and stored; the locale and the focus check applied.
        QVERIFY(f.store.readServerMap().hasValue());
        QVERIFY(applicationLocale());
        QCOMPARE(applicationLocale()->language(), QLocale::Chinese);
        QVERIFY(!f.controller.isConnected());
        QVERIFY(f.host.overlays.isEmpty());
    }

    // A user who signs out while the refresh runs stays signed out.
    void signOutDuringRefreshWins() {
        Fixture f(backend(QStringLiteral("plain")));
        QVERIFY(f.store.setPrivacyAgreed());
        const QString token = premiumToken(f);
        f.storeConfig([&](ServerConfig &c) { c.url = f.httpsBase; });
        UserRecord user;
        user.token = token;
        QVERIFY(f.store.saveUser(user));
        QGuiApplication::clipboard()->setText(QString());

        QVERIFY(finishedWithin(f.routines->onWindowFocus()));
        QVERIFY(f.store.removeUser());
        QVERIFY(f.settle());

        QCOMPARE(f.store.readUser(), std::nullopt);
        QCOMPARE(f.state.currentUser(), std::nullopt);
        QVERIFY(!f.store.isKeepConnection());
    }

    // The payment page's Base64 marker on the clipboard is acted on once: overlay, clipboard
    // replaced by a space, keep-connection on. Anything else is ignored.
    void paymentSuccess_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<bool>("success");
        QTest::newRow("Base64 marker") << base64("tvPaySuccess") << true;
        QTest::newRow("plain marker") << QStringLiteral("tvPaySuccess") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("a single space") << QStringLiteral(" ") << false;
        QTest::newRow("not Base64") << QStringLiteral("***") << false;
        QTest::newRow("Base64 of another text") << base64("tvPayFailure") << false;
        QTest::newRow("Base64 of bytes that are not UTF-8") << base64("\xff\xfe\xfd") << false;
        QTest::newRow("not ASCII") << QStringLiteral("dHZQYXlTdWNjZXNz\u00e9") << false;
    }
    void paymentSuccess() {
        QFETCH(QString, clipboard);
        QFETCH(bool, success);
        Fixture f(backend(QStringLiteral("plain")));
        QGuiApplication::clipboard()->setText(clipboard);

        f.routines->checkPaymentSuccess();
        QCOMPARE(f.host.overlays,
                 success ? QStringList{QStringLiteral("Payment Successful for 5000 ms")} : QStringList());
        QCOMPARE(QGuiApplication::clipboard()->text(), success ? QStringLiteral(" ") : clipboard);
        QCOMPARE(f.store.isKeepConnection(), success);

        // The next focus finds nothing to act on.
        f.routines->checkPaymentSuccess();
        QCOMPARE(f.host.overlays.size(), success ? 1 : 0);
    }

    // The focus routine runs the payment check.
    void focusActsOnPaymentMarker() {
        Fixture f(backend(QStringLiteral("plain")));
        QVERIFY(f.store.setPrivacyAgreed());
        QGuiApplication::clipboard()->setText(base64("tvPaySuccess"));
        QVERIFY(finishedWithin(f.routines->onWindowFocus()));
        QVERIFY(f.settle());
        QCOMPARE(f.host.overlays.size(), 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral(" "));
        QVERIFY(f.store.isKeepConnection());
    }

    // The watcher period: the stored configuration's watcherLoopTime, else 5 minutes.
    void watcherPeriod_data() {
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<qint64>("period");
        QTest::newRow("nothing stored") << QString() << qint64(300000);
        QTest::newRow("configuration") << QStringLiteral("{\"watcherLoopTime\": 45000}") << qint64(45000);
        QTest::newRow("configuration without the member: its default")
            << QStringLiteral("{\"url\": \"https://b.test\"}") << qint64(60000);
        QTest::newRow("not a configuration")
            << QStringLiteral("{\"watcherLoopTime\": \"soon\"}") << qint64(300000);
        QTest::newRow("zero would spin") << QStringLiteral("{\"watcherLoopTime\": 0}") << qint64(300000);
    }
    void watcherPeriod() {
        QFETCH(QString, storedText);
        QFETCH(qint64, period);
        Fixture f(backend(QStringLiteral("plain")));
        if (!storedText.isNull())
            QVERIFY(f.store.saveServerConfigText(storedText));
        QCOMPARE(f.routines->watcherPeriodMs(), period);
    }

    // The update prompt: only for a minVersion above the build number (103).
    void updatePrompt_data() {
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<std::optional<bool>>("dialogAnswer");
        QTest::addColumn<bool>("launcherOpens");
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<bool>("quits");
        const QString app = QStringLiteral(", \"appUrl\": \"https://get.talvex.test/app\"}");
        const std::optional<bool> ok = true;
        const std::optional<bool> cancel = false;
        QTest::newRow("103: none") << (QStringLiteral("{\"minVersion\": 103") + app) << ok << true << false
                                   << false << false;
        QTest::newRow("104, Cancel") << (QStringLiteral("{\"minVersion\": 104") + app) << cancel << true
                                     << true << true << false;
        QTest::newRow("104 forced: cannot be tapped away")
            << (QStringLiteral("{\"minVersion\": 104, \"forceUpdate\": true") + app) << cancel << true << true
            << false << false;
        QTest::newRow("104, Update: opens the download and quits")
            << (QStringLiteral("{\"minVersion\": 104") + app) << ok << true << true << true << true;
        QTest::newRow("104, Update, the launcher refuses")
            << (QStringLiteral("{\"minVersion\": 104") + app) << ok << false << true << true << false;
        QTest::newRow("104, Update, no appUrl")
            << QStringLiteral("{\"minVersion\": 104}") << ok << true << true << true << false;
        QTest::newRow("nothing stored") << QString() << ok << true << false << false << false;
        QTest::newRow("not a configuration")
            << QStringLiteral("{\"minVersion\": \"104\"}") << ok << true << false << false << false;
    }
    void updatePrompt() {
        QFETCH(QString, storedText);
        QFETCH(std::optional<bool>, dialogAnswer);
        QFETCH(bool, launcherOpens);
        QFETCH(bool, prompted);
        QFETCH(bool, dismissible);
        QFETCH(bool, quits);
        Fixture f(backend(QStringLiteral("plain")));
        if (!storedText.isNull())
            QVERIFY(f.store.saveServerConfigText(storedText));
        if (prompted)
            f.prompts.expectAsk(PromptKind::Update, dialogAnswer);
        f.prompts.browserAnswer = launcherOpens;

        QVERIFY(finishedWithin(f.routines->updatePromptCheck()));

        QVERIFY(f.allMet());
        if (prompted) {
            const PromptRequest asked = f.prompts.asked().first();
            const Strings strings{};
            QCOMPARE(asked.title, strings.tips());
            QCOMPARE(asked.message, strings.newVersion());
            QCOMPARE(asked.buttons, (QStringList{strings.update(), strings.cancel()}));
            QCOMPARE(asked.dismissible, dismissible);
        }
        QCOMPARE(f.prompts.linksOpened,
                 quits ? QStringList{QStringLiteral("https://get.talvex.test/app")} : QStringList());
        QCOMPARE(f.shell.calls, quits ? quitCalls : QStringList());
    }

    // On the desktop every activation of the window counts as a return to the foreground;
    // an update prompt still on screen answers for the later ones instead of stacking.
    void updatePromptsDoNotStack() {
        Fixture f(backend(QStringLiteral("plain")));
        QVERIFY(f.store.saveServerConfigText(QStringLiteral("{\"minVersion\": 104}")));
        f.prompts.holdUpdate = true;
        f.prompts.expectAsk(PromptKind::Update, false);
        auto first = f.routines->updatePromptCheck();
        QVERIFY(finishedWithin(f.routines->updatePromptCheck()));
        QVERIFY(finishedWithin(f.routines->updatePromptCheck()));
        f.prompts.release.start(0);
        QVERIFY(finishedWithin(std::move(first)));
        QVERIFY(f.allMet());
        QCOMPARE(f.prompts.asked().size(), 1);
        // Once answered, an optional update is not asked again in this run.
        f.prompts.holdUpdate = false;
        f.clock += 24 * 3600 * 1000;
        QVERIFY(finishedWithin(f.routines->updatePromptCheck()));
        QCOMPARE(f.prompts.asked().size(), 1);
        QVERIFY(f.allMet());
    }

    // Before "Agree" nothing goes to the backend: focusing the window and returning to it
    // while the agreement dialog shows send no request (not the server list, not the stored
    // user's token) and act on nothing (not a payment marker on the clipboard). After Agree
    // the start's requests go out.
    void nothingSentBeforeAgreement() {
        Fixture f(backend(QStringLiteral("plain")));
        signInPremium(f, f.httpsBase);
        QGuiApplication::clipboard()->setText(base64("tvPaySuccess"));
        f.prompts.holdPrivacy = true;
        f.desktop.expect("getNotificationPermission", {}, missing());
        f.prompts.expectAsk(PromptKind::PrivacyAgreement, true);
        for (int i = 0; i < 3; ++i)
            f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
        const int before = int(f.process.requestLog().size());

        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QVERIFY(f.state.privacyDialogOpen());
        for (int i = 0; i < 2; ++i) {
            f.host.focus();
            f.host.lifecycle(AppLifecycle::Resumed);
        }
        // Everything but the waiting agreement has run to its end.
        QTRY_COMPARE_WITH_TIMEOUT(f.routines->runningTasks(), 1, 30000);
        QCOMPARE(f.process.requestLog().mid(before), QStringList());
        QVERIFY(f.host.overlays.isEmpty());
        QVERIFY(!f.store.isKeepConnection());

        f.ss.expect("GET_VPN_RUNNING", {}, missing());
        f.desktop.expect("hasIDFAPermission", {}, missing());
        f.prompts.release.start(0);
        QVERIFY(f.settle());
        QVERIFY(f.allMet());
        const QStringList sent = f.process.requestLog().mid(before);
        QVERIFY2(sent.contains(QStringLiteral("GET /api/config 200")), qPrintable(sent.join(u',')));
        QVERIFY2(sent.contains(QStringLiteral("GET /api/getVpsListV2 200")), qPrintable(sent.join(u',')));
    }

    // On the desktop every activation of the window is a return to the foreground and a
    // focus. The update prompt is asked once per start (a forced one again, a minute after
    // its answer at the earliest); each activation signs the user in again (a payment made
    // in the browser shows at once) but fetches the configuration and the server list at
    // most once a minute, unless no configuration is stored.
    void activationsDoNotNag_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional update") << QStringLiteral("update") << false;
        QTest::newRow("forced update") << QStringLiteral("forcedUpdate") << true;
    }
    void activationsDoNotNag() {
        QFETCH(QString, variant);
        QFETCH(bool, forced);
        Fixture f(backend(variant));
        QVERIFY(f.store.setPrivacyAgreed());
        signInPremium(f, f.httpsBase, 104, forced);
        QGuiApplication::clipboard()->setText(QString());
        const auto count = [&f](const char *path) {
            return f.process.requestCount(QString::fromLatin1(path));
        };
        const int config0 = count("/api/config");
        const int list0 = count("/api/getVpsListV2");
        const int token0 = count("/api/login/token");

        // The start asks; Cancel.
        expectAgreedStart(f);
        f.prompts.expectAsk(PromptKind::Update, false);
        QVERIFY(finishedWithin(f.routines->onScreenStart()));
        QVERIFY(f.settle());
        QVERIFY(f.allMet());
        QCOMPARE(count("/api/config") - config0, 1);
        QCOMPARE(count("/api/getVpsListV2") - list0, 1);

        const auto activate = [&f] {
            f.ss.expect("GET_SS_RUNNING", {}, missing());
            f.desktop.expect("logEvent", QStringLiteral("onResume"), answer(true));
            f.host.lifecycle(AppLifecycle::Resumed);
            f.host.focus();
            return f.settle();
        };
        // Three activations within the minute: the user each time, nothing else.
        for (int i = 1; i <= 3; ++i) {
            f.clock += 10000;
            QVERIFY(activate());
            QCOMPARE(count("/api/login/token") - token0, i);
        }
        QCOMPARE(count("/api/config") - config0, 1);
        QCOMPARE(count("/api/getVpsListV2") - list0, 1);
        QCOMPARE(f.prompts.asked().size(), 1);

        // A minute after the start: one refresh; a forced update asks again.
        f.clock += 31000;
        if (forced)
            f.prompts.expectAsk(PromptKind::Update, false);
        QVERIFY(activate());
        QCOMPARE(count("/api/config") - config0, 2);
        QCOMPARE(count("/api/getVpsListV2") - list0, 2);
        QCOMPARE(f.prompts.asked().size(), forced ? 2 : 1);

        // Right after that: nothing but the user again.
        f.clock += 1000;
        QVERIFY(activate());
        QCOMPARE(count("/api/config") - config0, 2);
        QCOMPARE(count("/api/getVpsListV2") - list0, 2);
        QCOMPARE(count("/api/login/token") - token0, 5);
        QCOMPARE(f.prompts.asked().size(), forced ? 2 : 1);

        // With no configuration stored (a reset) the refresh is due at once.
        QVERIFY(f.store.remove("key_server_config"));
        f.clock += 1000;
        QVERIFY(activate());
        QCOMPARE(count("/api/config") - config0, 3);
        QVERIFY(f.store.readServerConfig().hasValue());
        QVERIFY(f.allMet());
        QVERIFY(f.shell.calls.isEmpty());
    }

    // A host on the path answering plain HTTP (here a scripted one, listed before the real
    // backend's plain-HTTP port) offers a configuration that points the account address, the
    // base URLs, the payment and download pages and the support address at itself, asks for
    // a wipe and a forced update, and accepts any sign-in. None of it is stored or used: the
    // configuration comes from the backend over HTTPS, nothing is wiped, and the stored
    // user's token goes to the backend over HTTPS, also when a stored configuration (left by
    // an older version) still names the plain-HTTP host as the account address.
    void plainHttpPlantsNothing_data() {
        QTest::addColumn<bool>("plantedAlreadyStored");
        QTest::newRow("configuration offered at start") << false;
        QTest::newRow("stored account address over plain HTTP") << true;
    }
    void plainHttpPlantsNothing() {
        QFETCH(bool, plantedAlreadyStored);
        Fixture f(backend(QStringLiteral("plain")));
        ScriptedHttpServer planted([](const RecordedRequest &) { return ScriptedResponse{}; });
        QVERIFY(planted.start());
        const QByteArray self = planted.baseUrl().toUtf8();
        planted.setResponder([self](const RecordedRequest &request) {
            if (request.target == "/api/config")
                return ScriptedHttpServer::json(
                    R"({"url":")" + self + R"(","urls":[")" + self + R"("],"payUrl":")" + self +
                    R"(/pay","appUrl":")" + self +
                    R"(/app","supportEmail":"help@planted.test","minVersion":999,)"
                    R"("forceUpdate":true,"clearCache":true})");
            if (request.target.startsWith("/api/login/") || request.target.startsWith("/api/register/"))
                return ScriptedHttpServer::json(R"({"code":"ok","body":{"id":1,"token":"planted",)"
                                                R"("email":"premium@talvex.test","premium":"2099-12-31"}})");
            return ScriptedHttpServer::json("{}", 404);
        });
        QVERIFY(f.store.setPrivacyAgreed());
        signInPremium(f, plantedAlreadyStored ? planted.baseUrl() : f.httpsBase);
        QVERIFY(f.store.saveBaseUrls({planted.baseUrl(), f.httpBase}));
        f.builtIn = {planted.baseUrl(), f.httpBase, f.httpsBase};
        QGuiApplication::clipboard()->setText(QString());
        const int token0 = f.process.requestCount(QStringLiteral("/api/login/token"));

        if (!plantedAlreadyStored)
            QVERIFY(runAgreed(f, true));
        QVERIFY(finishedWithin(f.routines->onWindowFocus()));
        QVERIFY(f.settle());

        QVERIFY(f.allMet());
        QVERIFY(f.prompts.asked().isEmpty());
        for (const RecordedRequest &request : planted.requests())
            QVERIFY2(request.target != "/api/config" && !request.target.startsWith("/api/login/") &&
                         !request.target.startsWith("/api/register/"),
                     request.target.constData());
        const ReadResult<ServerConfig> config = f.store.readServerConfig();
        QVERIFY(config.hasValue());
        QCOMPARE(config->url, std::optional<QString>(f.httpsBase));
        QCOMPARE(config->payUrl, std::optional<QString>(f.httpsBase + QStringLiteral("/pay")));
        QCOMPARE(config->appUrl, std::optional<QString>(f.httpsBase + QStringLiteral("/app")));
        QCOMPARE(config->supportEmail, std::optional<QString>(QStringLiteral("support@talvex.test")));
        QCOMPARE(config->minVersion, 74);
        QVERIFY(!config->clearCache);
        QCOMPARE(f.store.readBaseUrls().value(),
                 std::optional<QStringList>(QStringList{f.httpsBase, f.httpBase}));
        QCOMPARE(f.store.isPrivacyAgreed().value(), std::optional<bool>(true));
        QCOMPARE(f.process.requestCount(QStringLiteral("/api/login/token")) - token0, 1);
        const std::optional<UserRecord> user = f.store.readUser();
        QVERIFY(user && user->token && *user->token != QStringLiteral("planted"));
        QVERIFY(f.state.currentUser() && f.state.currentUser()->token == user->token);
    }

    // The rating prompt: configuration on, tunnel status 2, at least reviewNotificationTime
    // since the connection came up, not answered before.
    void ratingPrompt_data() {
        QTest::addColumn<bool>("showReview");
        QTest::addColumn<qint64>("minutesAgo");  // -1: no start time stored
        QTest::addColumn<MethodReply>("status"); // invalid value: not asked
        QTest::addColumn<std::optional<bool>>("dialogAnswer");
        QTest::addColumn<MethodReply>("jump"); // invalid value: not asked
        QTest::addColumn<bool>("prompted");
        QTest::addColumn<bool>("reviewed");
        const MethodReply none = answer(QVariant());
        const std::optional<bool> ok = true;
        QTest::newRow("9 minutes: none") << true << qint64(9) << answer(2) << ok << none << false << false;
        QTest::newRow("10 minutes, Ok: reviewed")
            << true << qint64(10) << answer(2) << ok << answer(0) << true << true;
        QTest::newRow("10 minutes, Cancel")
            << true << qint64(10) << answer(2) << std::optional<bool>(false) << none << true << false;
        QTest::newRow("10 minutes, Ok, review error still counts")
            << true << qint64(10) << answer(2) << ok << platformError() << true << true;
        QTest::newRow("10 minutes, Ok, no review on this platform")
            << true << qint64(10) << answer(2) << ok << missing() << true << false;
        QTest::newRow("tunnel status 1") << true << qint64(60) << answer(1) << ok << none << false << false;
        QTest::newRow("tunnel status error")
            << true << qint64(60) << platformError() << ok << none << false << false;
        QTest::newRow("tunnel status not provided")
            << true << qint64(60) << missing() << ok << none << false << false;
        QTest::newRow("prompt switched off") << false << qint64(60) << none << ok << none << false << false;
        QTest::newRow("no start time") << true << qint64(-1) << none << ok << none << false << false;
    }
    void ratingPrompt() {
        QFETCH(bool, showReview);
        QFETCH(qint64, minutesAgo);
        QFETCH(MethodReply, status);
        QFETCH(std::optional<bool>, dialogAnswer);
        QFETCH(MethodReply, jump);
        QFETCH(bool, prompted);
        QFETCH(bool, reviewed);
        Fixture f(backend(QStringLiteral("plain")));
        f.storeConfig([&](ServerConfig &c) {
            c.showReviewNotification = showReview;
            c.reviewNotificationTime = 600000;
        });
        if (minutesAgo >= 0)
            QVERIFY(f.store.saveStartTime(fixedNow - minutesAgo * 60000));
        const auto asked = [](const MethodReply &reply) {
            return !(reply.isValue() && !reply.result().isValid());
        };
        if (asked(status))
            f.ss.expect("GET_SS_RUNNING", {}, status);
        if (prompted)
            f.prompts.expectAsk(PromptKind::Rating, dialogAnswer);
        if (asked(jump))
            f.ss.expect("JUMP_TO_REVIEW", false, jump);

        QVERIFY(finishedWithin(f.routines->ratingPromptCheck()));

        QVERIFY(f.allMet());
        if (prompted) {
            QCOMPARE(f.prompts.asked().first().title, Strings{}.tips());
            QCOMPARE(
                f.prompts.asked().first().message,
                QStringLiteral("VPN is running 10 minutes.\nWant to give us a 5 star rating right away?"));
        }
        QCOMPARE(f.store.isReviewed().value(), std::optional<bool>(reviewed));
    }

    // After Ok the prompt never returns, also after a restart (a new store over the same file).
    void ratingNeverAgainAfterOk() {
        Fixture f(backend(QStringLiteral("plain")));
        f.storeConfig([](ServerConfig &c) {
            c.showReviewNotification = true;
            c.reviewNotificationTime = 600000;
        });
        QVERIFY(f.store.saveStartTime(fixedNow - 3600000));
        f.ss.expect("GET_SS_RUNNING", {}, answer(2));
        f.prompts.expectAsk(PromptKind::Rating, true);
        f.ss.expect("JUMP_TO_REVIEW", false, answer(0));
        QVERIFY(finishedWithin(f.routines->ratingPromptCheck()));
        f.ss.expect("GET_SS_RUNNING", {}, answer(2));
        QVERIFY(finishedWithin(f.routines->ratingPromptCheck()));
        QVERIFY(f.allMet());

        LocalStore restarted(f.iniPath);
        QVERIFY(restarted.load());
        QCOMPARE(restarted.isReviewed().value(), std::optional<bool>(true));
        QCOMPARE(f.prompts.asked().size(), 1);
    }

    // The notification-permission prompt: 1 asks, 0 requests without asking, others nothing.
    void notificationPermission_data() {
        QTest::addColumn<MethodReply>("permission");
        QTest::addColumn<std::optional<bool>>("dialogAnswer"); // nothing: no dialog expected
        QTest::addColumn<QVariant>("request");                 // invalid: no request
        QTest::newRow("1, Ok") << answer(1) << std::optional<bool>(true) << QVariant(true);
        QTest::newRow("1, Cancel") << answer(1) << std::optional<bool>(false) << QVariant();
        QTest::newRow("0: requested without a dialog")
            << answer(0) << std::optional<bool>() << QVariant(false);
        QTest::newRow("2: nothing") << answer(2) << std::optional<bool>() << QVariant();
        QTest::newRow("no answer") << answer(QVariant()) << std::optional<bool>() << QVariant();
        QTest::newRow("platform error") << platformError() << std::optional<bool>() << QVariant();
        QTest::newRow("not provided") << missing() << std::optional<bool>() << QVariant();
    }
    void notificationPermission() {
        QFETCH(MethodReply, permission);
        QFETCH(std::optional<bool>, dialogAnswer);
        QFETCH(QVariant, request);
        Fixture f(backend(QStringLiteral("plain")));
        f.desktop.expect("getNotificationPermission", {}, permission);
        if (dialogAnswer)
            f.prompts.expectAsk(PromptKind::NotificationPermission, dialogAnswer);
        if (request.isValid())
            f.desktop.expect("requestNotificationPermission", request, answer(true));

        QVERIFY(finishedWithin(f.routines->notificationPermissionPrompt()));

        QVERIFY(f.allMet());
        if (dialogAnswer) {
            const Strings strings{};
            QCOMPARE(f.prompts.asked().first().title, strings.notification());
            QCOMPARE(f.prompts.asked().first().message, strings.allowAppSendNotification());
        }
    }

    // The native-state check: isConnected follows the VPN answer; at most one connection
    // test per 30 seconds; a failed test with the VPN still up offers to reconnect.
    void nativeStateCheck_data() {
        QTest::addColumn<bool>("vpnRunning");
        QTest::addColumn<qint64>("sinceLastTest");
        QTest::addColumn<bool>("probePasses");
        QTest::addColumn<MethodReply>("secondAnswer"); // invalid value: no test
        QTest::addColumn<bool>("offered");
        const MethodReply none = answer(QVariant());
        QTest::newRow("VPN down: no test") << false << qint64(60000) << true << none << false;
        QTest::newRow("exactly 30 s since the last test: none")
            << true << qint64(30000) << true << none << false;
        QTest::newRow("30.001 s, test passes") << true << qint64(30001) << true << answer(true) << false;
        QTest::newRow("test fails, VPN still up: offer")
            << true << qint64(60000) << false << answer(true) << true;
        QTest::newRow("test fails, VPN gone") << true << qint64(60000) << false << answer(false) << false;
        QTest::newRow("test fails, error counts as down")
            << true << qint64(60000) << false << platformError() << false;
        QTest::newRow("test fails, second ask not provided")
            << true << qint64(60000) << false << missing() << false;
    }
    void nativeStateCheck() {
        QFETCH(bool, vpnRunning);
        QFETCH(qint64, sinceLastTest);
        QFETCH(bool, probePasses);
        QFETCH(MethodReply, secondAnswer);
        QFETCH(bool, offered);
        const bool tested = !(secondAnswer.isValue() && !secondAnswer.result().isValid());
        Fixture f(backend(QStringLiteral("plain")), Platform::MacOS);
        if (!probePasses)
            f.setProbe(ScriptedHttpServer::closedPortUrl() + QStringLiteral("/generate_204"));
        f.controller.observeTunnel(!vpnRunning);
        f.state.setLastResumeCheckAt(fixedNow - sinceLastTest);
        if (tested)
            f.ss.expect("GET_VPN_RUNNING", {}, secondAnswer);
        if (offered) {
            f.runner.expectRun("/bin/sh", {"-c", macFind},
                               "me 42 0.0 /var/folders/T/talvex/talvexlabfw -d\n");
            f.prompts.expectAsk(PromptKind::ConnectionTimeout, false);
        }

        QVERIFY(finishedWithin(f.routines->nativeStateCheck(vpnRunning, false), std::chrono::seconds(30)));

        QVERIFY(f.allMet());
        QCOMPARE(f.controller.isConnected(), vpnRunning);
        QCOMPARE(f.state.lastResumeCheckAt(), tested ? fixedNow : fixedNow - sinceLastTest);
        if (tested)
            QCOMPARE(f.controller.testDetailText() == QLatin1String(internetUnavailableText), !probePasses);
    }

    // Two checks 10 s apart run one test; 31 s later the next one runs.
    void nativeStateCheckSpacing() {
        Fixture f(backend(QStringLiteral("plain")));
        f.ss.expect("GET_VPN_RUNNING", {}, answer(true));
        f.ss.expect("GET_VPN_RUNNING", {}, answer(true));
        f.ss.expect("GET_VPN_RUNNING", {}, answer(true));
        f.ss.expect("GET_VPN_RUNNING", {}, answer(true));
        f.ss.expect("GET_VPN_RUNNING", {}, answer(true));
        QVERIFY(finishedWithin(f.routines->checkNativeState(false), std::chrono::seconds(30)));
        QCOMPARE(f.state.lastResumeCheckAt(), fixedNow);
        f.clock += 10000;
        QVERIFY(finishedWithin(f.routines->checkNativeState(false), std::chrono::seconds(30)));
        QCOMPARE(f.state.lastResumeCheckAt(), fixedNow);
        f.clock += 21000;
        QVERIFY(finishedWithin(f.routines->checkNativeState(false), std::chrono::seconds(30)));
        QCOMPARE(f.state.lastResumeCheckAt(), fixedNow + 31000);
        QVERIFY(f.allMet());
        QVERIFY(f.controller.isConnected());
    }

    // On resume the tunnel status sets isConnected before the native-state check.
    void tunnelStatusOnResume_data() {
        QTest::addColumn<MethodReply>("status");
        QTest::addColumn<bool>("before");
        QTest::addColumn<bool>("after");
        QTest::newRow("0: down") << answer(0) << true << false;
        QTest::newRow("3: down") << answer(3) << true << false;
        QTest::newRow("1: up") << answer(1) << false << true;
        QTest::newRow("2: up") << answer(2) << false << true;
        QTest::newRow("7: unchanged, up") << answer(7) << true << true;
        QTest::newRow("7: unchanged, down") << answer(7) << false << false;
        QTest::newRow("error counts as 0") << platformError() << true << false;
        QTest::newRow("not provided: unchanged") << missing() << true << true;
    }
    void tunnelStatusOnResume() {
        QFETCH(MethodReply, status);
        QFETCH(bool, before);
        QFETCH(bool, after);
        Fixture f(backend(QStringLiteral("plain")));
        f.controller.observeTunnel(before);
        f.ss.expect("GET_SS_RUNNING", {}, status);
        // The check that follows ends here on a platform without the VPN query.
        if (!status.isNotImplemented())
            f.ss.expect("GET_VPN_RUNNING", {}, missing());
        QVERIFY(finishedWithin(f.routines->resyncFromTunnelStatus()));
        QVERIFY(f.allMet());
        QCOMPARE(f.controller.isConnected(), after);
    }
};

QTEST_MAIN(TestConnectionHomeRoutines)
#include "test_connection_home_routines.moc"
