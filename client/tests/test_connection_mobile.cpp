// The connect button on Android and iOS. The native VPN plugins cannot run here, so both
// channels are recording stand-ins that fail on any call they were not told to expect;
// the mobile profile comes from the real development backend.

#include "connection/mobile_connection.h"

#include "support/recording_process_runner.h"

#include "support/capped_wait.h"
#include "support/devbackend_process.h"
#include "support/recording_method_channel.h"
#include "support/scripted_prompts.h"

#include <QCoroSignal>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

// One scripted native call and the reply it gets. It holds no arguments, so a test whose script
// contains INIT_SS has to add that call's "null" argument itself, as iosMissingMethodFails does.
struct Step {
    QString method;
    MethodReply reply;
};
using Script = QList<Step>;

MethodReply answer(QVariant value) {
    return MethodReply::value(std::move(value));
}
// An error reply is a different case from notImplemented(): an erroring step mostly counts as a
// negative answer and the press goes on to settle its state, while a missing method ends the whole
// iOS connect with an error notice.
MethodReply platformError() {
    return MethodReply::error(QStringLiteral("error"), QStringLiteral("the VPN service failed"));
}

// The clock given to the connection. It never moves, so iosConnect can compare the stored start
// time for equality instead of allowing a tolerance.
const qint64 fixedNow = 1765800000000;
const QString errorNotice = QString::fromLatin1(mobileConnectErrorText);
const QString notSupportedNotice = QString::fromLatin1(iosNotSupportedText);

// Both plugins over recording channels, the controller, a store in a temporary folder and
// IncomingCalls on the ss channel, as the home screen wires them. Presses go through the
// controller, which owns the state.
struct Fixture {
    // The callbacks below capture this, so a Fixture has to stay where it was built; the tests
    // create it as a local and pass it on by reference only.
    explicit Fixture(QString backendBase, Platform platform = Platform::IOS)
        : backendBase(std::move(backendBase)), paths{dir.path(), QStringLiteral("/")},
          core(platform, paths, runner, DesktopPlugin(desktop)), controller(state, core, prompts, paths) {
        store.load();
        // Single shot, because a repeating timer started with 0 would keep firing on each pass of
        // the event loop after it had released the press.
        gate.setSingleShot(true);
        // The values are matched by position, so their order has to follow the environment's
        // fields. The 20 ms is the wait before the status is read back: short enough for a quick
        // test, yet long enough for iosPressWithTunnel to look at the state before it ends.
        connection = std::make_unique<MobileConnection>(MobileConnectionEnvironment{
            state,
            prompts,
            store,
            ClashPlugin(clash),
            SsPlugin(ss),
            &incoming,
            [this] { return backendSettings(); },
            [this]() -> QCoro::Task<std::optional<QList<SpeedTestRecord>>> {
                // Counted before the possible wait, so a press held at the gate already shows up
                // as one run.
                ++speedTestRuns;
                // Sampled at the moment the connect asks for the records, which proves that busy
                // is set before this step and not only around the native calls.
                busyDuringSpeedTest = controller.isBusy();
                if (holdSpeedTest)
                    co_await qCoro(&gate, &QTimer::timeout);
                co_return speedTests;
            },
            [] { return fixedNow; },
            std::chrono::milliseconds(20),
            [this](bool up) { controller.observeTunnel(up); },
        });
        // Joins the two halves: a press on the controller now runs the Android or iOS path of the
        // connection, and the connection reports back through observeTunnel.
        controller.setMobileToggle(connection->toggle(platform));
    }
    // QCoro tasks start at once, so by the time this returns the press has run up to its first
    // real wait. Tests that keep the task rely on this to look at the state halfway.
    QCoro::Task<> press() { return controller.toggleConnection(); }
    // Uses the same entry point as the connection's own reports, so the state is set without any
    // native call that would need an expectation.
    void startConnected() { controller.observeTunnel(true); }

    // Settings that lead to the one given address: the stored list holds only backendBase and the
    // built-in list is empty, so a failing address has no second one from here to fall back on.
    BackendSettings backendSettings() const {
        BackendSettings s = BackendSettings::fromBuild();
        BackendStoreState stored;
        stored.baseUrls = QStringList{backendBase};
        stored.installationId = QStringLiteral("0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11");
        // Captured by copy, since the function is called after this local is gone.
        s.readStore = [stored] { return stored; };
        s.builtInBaseUrls = [](QDate) { return BaseUrlList(); };
        s.languageCode = [] { return QStringLiteral("en"); };
        return s;
    }

    // Passes empty arguments for each step, which suits the Clash scripts; INIT_SS is expected
    // with an argument and cannot go through here.
    void expect(RecordingMethodChannel &channel, const Script &script) {
        for (const Step &step : script)
            channel.expect(step.method, {}, step.reply);
    }
    // A location whose profile id the backend knows.
    void selectLocation(qint64 id) {
        ServerRecord record;
        record.profile.id = id;
        state.setSelectedServers(QList<ServerRecord>{record});
    }
    // Gives nullopt when no start time has been written, which is how the tests check that a path
    // leaves it alone.
    std::optional<qint64> storedStartTime() const { return store.readStartTime().value(); }
    // The channels fail by themselves on a call that was not expected; this catches the reverse,
    // an expected call or notice that never came. The desktop channel is left out because no test
    // scripts it.
    bool allMet() const {
        return clash.allExpectationsMet() && ss.allExpectationsMet() && prompts.allExpectationsMet();
    }

    QString backendBase;
    RecordingMethodChannel clash{QString::fromLatin1(channel::clash)};
    RecordingMethodChannel ss{QString::fromLatin1(channel::shadowsocks)};
    RecordingMethodChannel desktop{QString::fromLatin1(channel::desktopNative)};
    ScriptedPrompts prompts;
    // Members are built in the order they are declared, so the folder has to come before store and
    // paths, which take their locations from it. In the same way desktop and ss precede incoming,
    // and state, prompts, paths and core precede controller.
    QTemporaryDir dir;
    LocalStore store{dir.filePath(QStringLiteral("preferences.conf"))};
    HomeState state;
    IncomingCalls incoming{desktop, ss};
    PathService paths;
    RecordingProcessRunner runner;
    CoreProcess core;
    ConnectionController controller;
    // Holds the speed test step while holdSpeedTest is set, until a test starts the timer.
    QTimer gate;
    bool holdSpeedTest = false;
    int speedTestRuns = 0;
    bool busyDuringSpeedTest = false;
    std::optional<QList<SpeedTestRecord>> speedTests;
    // Declared last so that it is destroyed first, while the state, store and channels it was
    // built with still exist.
    std::unique_ptr<MobileConnection> connection;
};

// The calls of one iOS connect from the profile on, up to the status read-back.
void expectTunnelStart(Fixture &f, int statusAfter) {
    // The argument is the four-letter string "null", not an empty value.
    f.ss.expect("INIT_SS", QStringLiteral("null"), answer(true));
    f.ss.expect("START_VPN_REQUEST_ACTIVITY", {}, answer(true));
    f.ss.expect("GET_SS_RUNNING", {}, answer(statusAfter));
}

} // namespace

// Both types are used as data columns, which QTest keeps through the meta-type system. The macro
// has to stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(MethodReply)
Q_DECLARE_METATYPE(Script)

class TestConnectionMobile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs this once before the tests and skips them if it fails, so they can all take
    // httpBase() for granted.
    void initTestCase() { QVERIFY2(m_backend.start(), qPrintable(m_backend.errorText())); }

    // Each step runs only after the previous answered true; a platform error counts as false.
    void androidPress_data() {
        // connectedBefore is the opposite of connectedAfter in each row except "stop refused,
        // still running", so a press that forgot to report its result would be noticed.
        QTest::addColumn<bool>("connectedBefore");
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("connectedAfter");

        // These builders let a row read as the sequence of calls it expects. A script that ends
        // early also states that no later step may run, since a further call would have no
        // expectation.
        const auto get = [](MethodReply r) { return Step{QStringLiteral("GET_CLASH_RUNNING"), r}; };
        const auto stop = [](MethodReply r) { return Step{QStringLiteral("STOP_CLASH_SERVICE"), r}; };
        const auto vpn = [](MethodReply r) { return Step{QStringLiteral("START_VPN_REQUEST_ACTIVITY"), r}; };
        const auto test = [](MethodReply r) { return Step{QStringLiteral("INIT_TEST_CLASH"), r}; };
        const auto start = [](MethodReply r) { return Step{QStringLiteral("START_CLASH_SERVICE"), r}; };
        const MethodReply yes = answer(true);
        const MethodReply no = answer(false);

        QTest::newRow("running: stopped") << true << Script{get(yes), stop(yes)} << false;
        // A stop that is not confirmed is checked, not assumed.
        QTest::newRow("running: stop refused, still running")
            << true << Script{get(yes), stop(no), get(yes)} << true;
        // The error alone does not decide: the second query answers false, and that clears
        // isConnected.
        QTest::newRow("running: stop error, service gone")
            << true << Script{get(yes), stop(platformError()), get(no)} << false;
        QTest::newRow("not running: all granted")
            << false << Script{get(no), vpn(yes), test(yes), start(yes)} << true;
        // The failed query counts as not running, so the press goes on to start the service rather
        // than stop it.
        QTest::newRow("running query error: starts")
            << false << Script{get(platformError()), vpn(yes), test(yes), start(yes)} << true;
        // The controller believes it is connected, but the native answer picks the direction: the
        // press tries to start, is refused, and leaves isConnected false.
        QTest::newRow("permission refused") << true << Script{get(no), vpn(no)} << false;
        QTest::newRow("permission error") << true << Script{get(no), vpn(platformError())} << false;
        QTest::newRow("core test fails") << true << Script{get(no), vpn(yes), test(no)} << false;
        QTest::newRow("core test error") << true << Script{get(no), vpn(yes), test(platformError())} << false;
        QTest::newRow("service refused") << true << Script{get(no), vpn(yes), test(yes), start(no)} << false;
        QTest::newRow("service error")
            << true << Script{get(no), vpn(yes), test(yes), start(platformError())} << false;
    }
    void androidPress() {
        QFETCH(bool, connectedBefore);
        QFETCH(Script, script);
        QFETCH(bool, connectedAfter);
        Fixture f(m_backend.httpBase(), Platform::Android);
        if (connectedBefore)
            f.startConnected();
        // Only the Clash channel gets a script, so a call on the ss channel would fail the test.
        f.expect(f.clash, script);

        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.allMet());
        QCOMPARE(f.controller.isConnected(), connectedAfter);
        // The press's busy state ends with the press, whatever happened.
        QVERIFY(!f.controller.isBusy());
        // Holds for the rows that end connected too: the Android press does not write the start
        // time.
        QCOMPARE(f.storedStartTime(), std::nullopt);
    }

    // A tunnel exists: the native side toggles it and the status is read back after the
    // delay.
    void iosPressWithTunnel_data() {
        // status is the answer to the opening query; 1, 2 and 3 all lead to the toggle, while 0
        // starts a new connect and is covered by iosConnect. A statusAfter of -1 is this table's
        // own mark for a platform error on the read-back.
        QTest::addColumn<bool>("connectedBefore");
        QTest::addColumn<int>("status");
        QTest::addColumn<MethodReply>("toggleReply");
        QTest::addColumn<int>("statusAfter");
        QTest::addColumn<bool>("connectedAfter");
        QTest::newRow("connected, turned off") << true << 2 << answer(true) << 0 << false;
        QTest::newRow("connecting, comes up") << false << 1 << answer(true) << 2 << true;
        // The toggle's reply does not decide the outcome. It answers false here, yet the read-back
        // of 2 makes the state connected.
        QTest::newRow("toggle refused, comes up") << false << 2 << answer(false) << 2 << true;
        QTest::newRow("toggle error, stays up") << false << 2 << platformError() << 2 << true;
        // A read-back of 1 does not clear the connected state set beforehand.
        QTest::newRow("disconnecting: left as it was") << true << 3 << answer(true) << 1 << true;
        QTest::newRow("status read error: reads as 0") << true << 2 << answer(true) << -1 << false;
    }
    void iosPressWithTunnel() {
        QFETCH(bool, connectedBefore);
        QFETCH(int, status);
        QFETCH(MethodReply, toggleReply);
        QFETCH(int, statusAfter);
        QFETCH(bool, connectedAfter);
        Fixture f(m_backend.httpBase());
        if (connectedBefore)
            f.startConnected();
        f.ss.expect("GET_SS_RUNNING", {}, answer(status));
        f.ss.expect("START_VPN_REQUEST_ACTIVITY", {}, toggleReply);
        // The last call expected, even for a read-back of 0 or 1: unlike a new connect, the toggle
        // path does not follow up with GET_VPN_RUNNING.
        f.ss.expect("GET_SS_RUNNING", {}, statusAfter < 0 ? platformError() : answer(statusAfter));

        auto press = f.press();
        // Before the delay has passed: toggled, busy, not read back yet.
        QCOMPARE(f.ss.calls().size(), 2);
        QVERIFY(f.controller.isBusy());
        QVERIFY(finishedWithin(std::move(press)));
        QVERIFY(f.allMet());
        QVERIFY(!f.controller.isBusy());
        QCOMPARE(f.controller.isConnected(), connectedAfter);
        QCOMPARE(f.speedTestRuns, 0);
        // A tunnel that comes up through the toggle leaves the start time unwritten; only the
        // new-connect path stores it.
        QCOMPARE(f.storedStartTime(), std::nullopt);
    }

    // A press while a connect is busy asks nothing and changes nothing.
    void iosPressWhileBusyDoesNothing() {
        Fixture f(m_backend.httpBase());
        f.holdSpeedTest = true;
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        // Runs up to the gate before returning: one status query made, one speed test run begun,
        // busy set.
        auto first = f.press();
        QCOMPARE(f.speedTestRuns, 1);
        QVERIFY(f.controller.isBusy());
        QVERIFY(finishedWithin(f.press()));
        QCOMPARE(f.ss.calls().size(), 1);
        QCOMPARE(f.speedTestRuns, 1);
        QVERIFY(f.controller.isBusy());
        // Queued only now, so that a tunnel call made by the second press would have found no
        // expectation.
        expectTunnelStart(f, 2);
        // The first press is already waiting for the timeout, so the signal cannot be missed. It
        // fires once finishedWithin lets the event loop run.
        f.gate.start(0);
        QVERIFY(finishedWithin(std::move(first)));
        QVERIFY(f.allMet());
        QVERIFY(f.controller.isConnected());
    }

    // No tunnel and not busy: profile, INIT_SS with "null", VPN request, status after the
    // delay, and GET_VPN_RUNNING when the status is not 2.
    void iosConnect_data() {
        QTest::addColumn<qint64>("location");
        QTest::addColumn<bool>("connectedBefore");
        QTest::addColumn<int>("statusAfter");
        QTest::addColumn<std::optional<MethodReply>>("vpnRunning");
        QTest::addColumn<bool>("connectedAfter");
        // An empty value means GET_VPN_RUNNING must not be called at all, which differs from
        // calling it and getting false.
        const std::optional<MethodReply> notAsked;
        // Location 2 has a mobile profile, 1 answers a JSON null, -1 (none chosen) the default server.
        QTest::newRow("status 2") << qint64(2) << false << 2 << notAsked << true;
        QTest::newRow("status 2, null profile") << qint64(1) << false << 2 << notAsked << true;
        QTest::newRow("status 0, VPN not running")
            << qint64(-1) << true << 0 << std::optional(answer(false)) << false;
        // The second query can overrule the status: 0 with a running VPN still ends connected.
        QTest::newRow("status 0, VPN running")
            << qint64(2) << false << 0 << std::optional(answer(true)) << true;
        // An error on the second query proves nothing either way, so the earlier true is kept, but
        // no start time is stored.
        QTest::newRow("status 3, VPN query error: unchanged")
            << qint64(2) << true << 3 << std::optional(platformError()) << true;
        QTest::newRow("status 1, VPN running")
            << qint64(2) << false << 1 << std::optional(answer(true)) << true;
    }
    void iosConnect() {
        QFETCH(qint64, location);
        QFETCH(bool, connectedBefore);
        QFETCH(int, statusAfter);
        QFETCH(std::optional<MethodReply>, vpnRunning);
        QFETCH(bool, connectedAfter);
        Fixture f(m_backend.httpBase());
        if (location >= 0)
            f.selectLocation(location);
        if (connectedBefore)
            f.startConnected();
        SpeedTestRecord record;
        record.analyticTs = fixedNow - 1000;
        record.downloadTotal = 1048576;
        record.localIp = QStringLiteral("192.168.1.20");
        f.speedTests = QList<SpeedTestRecord>{record};
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        expectTunnelStart(f, statusAfter);
        if (vpnRunning)
            f.ss.expect("GET_VPN_RUNNING", {}, *vpnRunning);

        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.allMet());
        QCOMPARE(f.speedTestRuns, 1);
        QVERIFY(f.busyDuringSpeedTest);
        QVERIFY(!f.controller.isBusy());
        QCOMPARE(f.controller.isConnected(), connectedAfter);
        // The start time is stored exactly when this connect found the tunnel up.
        const bool foundUp = statusAfter == 2 || (vpnRunning && vpnRunning->result() == QVariant(true));
        // connectedAfter could not stand in for foundUp. In the row with status 3 and a query
        // error the state stays connected from before, yet this connect did not see the tunnel up,
        // so nothing is stored.
        QCOMPARE(f.storedStartTime(), foundUp ? std::optional<qint64>(fixedNow) : std::nullopt);
    }

    // After a connect, "updateVPNStatus" pushes go to the reporter: 0 and 3 clear
    // isConnected, 1 and 2 set it; a negative status is answered with the permission error.
    void statusReporterFollowsPushes() {
        Fixture f(m_backend.httpBase());
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        expectTunnelStart(f, 2);
        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.controller.isConnected());

        // The connect leaves the state true, so each of the first four pushes flips it and shows
        // its own effect. The 7 is a status outside the known ones and must not clear the state.
        const QList<std::pair<int, bool>> pushes{{3, false}, {1, true}, {0, false}, {2, true}, {7, true}};
        for (const auto &[status, connected] : pushes) {
            const auto reply = waitWithin(f.ss.deliverIncoming("updateVPNStatus", status));
            QVERIFY(reply && reply->isValue());
            QVERIFY2(f.controller.isConnected() == connected, qPrintable(QString::number(status)));
        }
        const auto refused = waitWithin(f.ss.deliverIncoming("updateVPNStatus", -1));
        QVERIFY(refused && refused->isError());
        QCOMPARE(refused->platformError().code, QStringLiteral("error"));
        QCOMPARE(refused->platformError().message, QStringLiteral("失败"));
        QCOMPARE(refused->platformError().details, QVariant(QStringLiteral("No vpn permission")));
        // The refused push changed nothing: the state is still true from the 2 and the 7 before
        // it.
        QVERIFY(f.controller.isConnected());
        QVERIFY(f.allMet());
    }

    // A failed profile request: the notice at the failure and again at the end, and no
    // native call after the status query.
    void iosProfileRequestFails() {
        // Listening briefly gets a free port from the system; once it is closed, nothing answers
        // there and the profile request fails quickly instead of waiting for a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString unreachable = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Fixture f(unreachable);
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        f.prompts.expectNotice(errorNotice, true);
        // The same text twice on purpose: each expectation covers one notice, so a connect that
        // showed it once would leave allMet false.
        f.prompts.expectNotice(errorNotice, true);
        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.allMet());
        QCOMPARE(f.speedTestRuns, 1);
        QVERIFY(!f.controller.isBusy());
        QVERIFY(!f.controller.isConnected());
        QCOMPARE(f.storedStartTime(), std::nullopt);
    }

    // INIT_SS refused (or failed): the not-supported notice, no VPN request and no
    // reporter, but the status is still read back.
    void iosInitRefused_data() {
        QTest::addColumn<MethodReply>("initReply");
        QTest::newRow("false") << answer(false);
        QTest::newRow("platform error") << platformError();
    }
    void iosInitRefused() {
        QFETCH(MethodReply, initReply);
        Fixture f(m_backend.httpBase());
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        f.ss.expect("INIT_SS", QStringLiteral("null"), initReply);
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        // The read-back gave 0, so the usual second question follows even though no tunnel was
        // requested.
        f.ss.expect("GET_VPN_RUNNING", {}, answer(false));
        f.prompts.expectNotice(notSupportedNotice, true);
        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.allMet());
        QVERIFY(!f.controller.isBusy());
        QVERIFY(!f.controller.isConnected());
        // No reporter was installed: a push changes nothing.
        const auto reply = waitWithin(f.ss.deliverIncoming("updateVPNStatus", 2));
        QVERIFY(reply && reply->isValue());
        QVERIFY(!f.controller.isConnected());
    }

    // A native method the platform lacks fails the connect: busy cleared, one notice.
    void iosMissingMethodFails_data() {
        // Each row lets the connect get one call further before a method turns out to be missing,
        // so every native step after the opening query is covered.
        QTest::addColumn<Script>("script");
        const Step init{QStringLiteral("INIT_SS"), answer(true)};
        const Step vpn{QStringLiteral("START_VPN_REQUEST_ACTIVITY"), answer(true)};
        const MethodReply missing = MethodReply::notImplemented();
        QTest::newRow("INIT_SS") << Script{{QStringLiteral("INIT_SS"), missing}};
        QTest::newRow("START_VPN_REQUEST_ACTIVITY") << Script{init, {vpn.method, missing}};
        QTest::newRow("GET_SS_RUNNING") << Script{init, vpn, {QStringLiteral("GET_SS_RUNNING"), missing}};
        QTest::newRow("GET_VPN_RUNNING") << Script{init,
                                                   vpn,
                                                   {QStringLiteral("GET_SS_RUNNING"), answer(0)},
                                                   {QStringLiteral("GET_VPN_RUNNING"), missing}};
    }
    void iosMissingMethodFails() {
        QFETCH(Script, script);
        Fixture f(m_backend.httpBase());
        f.ss.expect("GET_SS_RUNNING", {}, answer(0));
        // Fixture::expect cannot be used here, because INIT_SS needs its "null" argument while the
        // other steps have none.
        for (const Step &step : script)
            f.ss.expect(step.method,
                        step.method == QLatin1String("INIT_SS") ? QVariant(QStringLiteral("null"))
                                                                : QVariant(),
                        step.reply);
        // One notice here, against two for a failed profile request.
        f.prompts.expectNotice(errorNotice, true);
        QVERIFY(finishedWithin(f.press()));
        QVERIFY(f.allMet());
        QVERIFY(!f.controller.isBusy());
        QVERIFY(!f.controller.isConnected());
    }

private:
    // One backend process serves all tests; each Fixture brings its own store, state and channels,
    // so no connection state carries over between them.
    talvex::test::DevBackendProcess m_backend;
};

// Runs with a QCoreApplication, which supplies the event loop that the timers, network requests
// and coroutines need, without a display.
QTEST_GUILESS_MAIN(TestConnectionMobile)
#include "test_connection_mobile.moc"
