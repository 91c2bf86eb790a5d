// The connection controller's connect button, disconnect, connection test and offer to
// reconnect. The Windows host and the macOS programs are recording stand-ins (they
// cannot run here); the probe goes through a real HTTP proxy port on loopback.

#include "connection/connection_controller.h"
#include "i18n/strings.h"
#include "storage/local_store.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "support/scripted_prompts.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <stdexcept>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

QString macClearLine() {
    return test::mac::clearLine();
}

// The user name contains a space on purpose, and so does the macOS folder below, so a path that is
// not quoted properly gives a different command and fails.
const QString windowsTemp = QStringLiteral("C:\\Users\\Li Lei\\AppData\\Local\\Temp");
// Must stay below windowsTemp: globals of one file are initialised in the order of their
// definition. The quotes are part of the expected command line.
const QString setter = QStringLiteral("\"") + windowsTemp + QStringLiteral("\\talvex\\sysproxy64.exe\"");
const QString windowsKill = QStringLiteral("taskkill /im talvexlabfw.exe /f");
const QString macTemp = QStringLiteral("/var/folders/x y/T");
const QString macKill = test::mac::killScript();
const QString macFind = test::mac::findScript();
const QStringList macList = test::mac::listServices();
const QByteArray macServices = test::mac::wifiServices();

// The shape of a runCommand answer: a map whose "output" entry holds the raw bytes the command
// printed.
MethodReply output(const QByteArray &bytes) {
    return MethodReply::value(QVariantMap{{QStringLiteral("output"), bytes}});
}

// What a scripted connect attempt ends with.
enum class AttemptEnd { Connects, ConnectsTestFails, Fails, Refused };

// Both connected ends carry the same proxy and ports and differ only in the result of the first
// test. Fails carries a stage and a reason.
ConnectOutcome outcomeOf(AttemptEnd end) {
    ConnectOutcome outcome;
    switch (end) {
    case AttemptEnd::Connects:
    case AttemptEnd::ConnectsTestFails:
        outcome.connected = true;
        outcome.proxyName = QStringLiteral("jp-1");
        outcome.httpPort = 11086;
        outcome.socksPort = 11080;
        outcome.test =
            end == AttemptEnd::Connects ? ConnectionTestResult::ok(42) : ConnectionTestResult::failed();
        break;
    case AttemptEnd::Fails:
        outcome.failure =
            ConnectFailure{ConnectFailure::Stage::CoreStart, QStringLiteral("the core did not start")};
        break;
    // Neither connected nor failed: the controller must return to Idle without reporting a
    // failure.
    case AttemptEnd::Refused:
        break;
    }
    return outcome;
}

using State = ConnectionController::State;

// The controller over a core whose commands go to recording stand-ins. Its connect
// attempt is scripted: it may report measuring, wait at a gate of its own and ends as
// told.
struct Fixture {
    explicit Fixture(Platform platform)
        : channel(QString::fromLatin1(channel::desktopNative)),
          paths(platform == Platform::Windows ? PathService{windowsTemp, QStringLiteral("\\")}
                                              : PathService{macTemp, QStringLiteral("/")}),
          core(platform, paths, runner, DesktopPlugin(channel)), controller(state, core, prompts, paths) {
        // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so
        // the closure must stay alive while an attempt waits at its gate.
        controller.setConnectSequence(
            [this](ConnectionController::Progress &progress) -> QCoro::Task<ConnectOutcome> {
                // Taken once at the start, because a later attempt may raise the counter while
                // this one waits. It also serves as the index into gates, which fits only if
                // holdAttempts was set before the first attempt.
                const int number = attempts++;
                busyDuringAttempt = controller.isBusy();
                // Reporting true moves the controller to SpeedTesting and false moves it back to
                // Connecting, which is why a measured attempt announces Connecting twice.
                if (attemptMeasures)
                    progress.measuring(true);
                if (holdAttempts) {
                    // The timer is created but not started, so the attempt waits until a test
                    // starts it. Holding it by pointer keeps its address when the vector grows
                    // during the wait.
                    gates.push_back(std::make_unique<QTimer>());
                    gates.back()->setSingleShot(true);
                    co_await qCoro(gates.at(number).get(), &QTimer::timeout);
                }
                if (attemptMeasures)
                    progress.measuring(false);
                // Thrown only after the measuring has ended. The table expects the controller to
                // turn the exception into a CoreStart failure, just like an attempt that reports
                // one.
                if (attemptThrows)
                    throw CoreError(QStringLiteral("the core could not be started"));
                ConnectOutcome outcome = outcomeOf(attemptEnd);
                // Replaces the fixed port of outcomeOf, so that a test can lead the connection to
                // a port it listens on itself.
                if (outcome.connected)
                    outcome.httpPort = httpPort;
                co_return outcome;
            });
        // Connected in the constructor, so the list also gets the states passed on the way to a
        // starting state; reach() clears those.
        QObject::connect(&controller, &ConnectionController::stateChanged, &controller,
                         [this] { states.append(controller.state()); });
    }

    // Reports calls that were expected but did not come. It has to be asked after the tasks have
    // finished, or a call still to come counts as missing.
    bool allMet() const {
        return channel.allExpectationsMet() && runner.allExpectationsMet() && prompts.allExpectationsMet();
    }

    // The answers of isCoreRunning and a full stop, as the platform's stand-ins give them.
    void expectCoreRunning(bool running) {
        // Windows recognises the core by its program name in the task list. On macOS the find
        // script prints the matching process and exits with 0, or prints nothing and exits with 1.
        if (core.platform() == Platform::Windows) {
            channel.expect(
                "runCommand", "tasklist.exe",
                output(running ? "Image Name\nexplorer.exe\ntalvexlabfw.exe 4242\n" : "Image Name\n"));
        } else {
            runner.expectRun("/bin/sh", {"-c", macFind},
                             running ? QByteArray("me 42 0.0 /var/folders/T/talvex/talvexlabfw -d\n")
                                     : QByteArray(),
                             running ? 0 : 1);
        }
    }
    // The system proxy switched off (macOS: every service; Windows: the setter's two lines).
    void expectProxyOff() {
        if (core.platform() == Platform::Windows) {
            channel.expect("runCommand", setter + QStringLiteral(" global 127.0.0.1:80"), output(""));
            channel.expect("runCommand", setter + QStringLiteral(" off"), output(""));
        } else {
            runner.expectRun("networksetup", macList, macServices);
            // With "sh -c", the first word after the script becomes $0 and the next one $1. The
            // second "sh" is therefore only a name, and the service reaches the script as its
            // first argument.
            runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        }
    }
    // A full stop ends the core and then switches the system proxy off. On macOS the kill script's
    // exit code 123 does not break this off: the proxy commands are still expected.
    void expectStop() {
        if (core.platform() == Platform::Windows) {
            channel.expect("runCommand", windowsKill, output(""));
        } else {
            runner.expectRun("/bin/sh", {"-c", macKill}, "", 123);
        }
        expectProxyOff();
    }

    // Brings the controller to FROM through the events that lead there, then forgets the
    // states it passed.
    bool reach(State from) {
        // On the desktop platforms a starting state is reached by a real press, which first asks
        // whether a core runs and is told no. On the mobile ones a tunnel report is enough.
        switch (from) {
        case State::Idle:
            break;
        case State::Connected:
            if (core.platform() == Platform::Android || core.platform() == Platform::IOS) {
                controller.observeTunnel(true);
                break;
            }
            expectCoreRunning(false);
            if (!finishedWithin(controller.toggleConnection()))
                return false;
            break;
        case State::SpeedTesting:
        case State::Connecting:
            // SpeedTesting and Connecting differ only in whether the held attempt has reported
            // that it is measuring.
            attemptMeasures = from == State::SpeedTesting;
            holdAttempts = true;
            expectCoreRunning(false);
            // The task is kept because the press is still waiting at the gate. releaseHeld() lets
            // it finish before the fixture goes away.
            held = controller.toggleConnection();
            break;
        // Not supported as a starting state: the script can hold a connect attempt but not a
        // disconnect.
        case State::Disconnecting:
            return false;
        }
        // From here on the list holds only what the tested event announces.
        states.clear();
        return controller.state() == from;
    }
    // Lets every held attempt end and waits for the press that started the first.
    bool releaseHeld() {
        // A timer of 0 ms fires on the next turn of the event loop, which runs in finishedWithin
        // below. The attempts therefore go on there, not inside this loop.
        for (const auto &gate : gates)
            gate->start(0);
        // Without a held press this succeeds at once. The optional still counts as filled after
        // the move, so the function may be called only once unless held is reset.
        return !held || finishedWithin(std::move(*held));
    }

    // Members are built in this order, whatever the initialiser list says. core uses channel,
    // runner and paths, and controller uses state, core, prompts and paths, so the controller must
    // stay below all of them.
    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    ScriptedPrompts prompts;
    PathService paths;
    CoreProcess core;
    HomeState state;
    ConnectionController controller;
    QList<State> states;
    int attempts = 0;
    bool busyDuringAttempt = false;
    bool attemptMeasures = false;
    bool attemptThrows = false;
    bool holdAttempts = false;
    AttemptEnd attemptEnd = AttemptEnd::Connects;
    int httpPort = 11086;
    std::vector<std::unique_ptr<QTimer>> gates;
    std::optional<QCoro::Task<>> held;
};

// A loopback port that accepts connections and never answers: a probe through it waits
// until its own time limit.
struct SilentProxy {
    SilentProxy() {
        // Without a port argument the system picks a free one, so parallel runs do not collide;
        // port() tells which.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // Takes over the waiting connections without reading from them. The sockets are
            // children of the server, so they stay open until it is destroyed, and the list does
            // not own them.
            while (QTcpSocket *socket = server.nextPendingConnection())
                held.append(socket);
        });
    }
    int port() const { return server.serverPort(); }
    QTcpServer server;
    QList<QTcpSocket *> held;
};

} // namespace

// Has to stand outside any namespace, because the macro specialises a template of Qt's own. It
// makes the type usable as a column of the test data.
Q_DECLARE_METATYPE(std::optional<talvex::ConnectFailure::Stage>)

class TestConnectionController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The transition table: from a state, one event on one platform, to a state through
    // the announced states. Every command the event causes is expected by the stand-ins;
    // any other call fails the row.
    void transitions_data() {
        // failure holds the stage the event must leave behind, or nothing when none may be
        // reported. A user's own disconnect belongs to the second kind.
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<State>("from");
        QTest::addColumn<QString>("event");
        QTest::addColumn<State>("to");
        QTest::addColumn<QList<State>>("announced");
        QTest::addColumn<std::optional<ConnectFailure::Stage>>("failure");

        using L = QList<State>;
        const std::optional<ConnectFailure::Stage> none;
        // The event is plain text that transitions() takes apart by its beginning and end.
        // Changing the wording in a row can therefore change what gets scripted.
        const auto add = [](const char *name, Platform platform, State from, const char *event, State to,
                            L announced, std::optional<ConnectFailure::Stage> failure) {
            QTest::newRow(name) << platform << from << QString::fromLatin1(event) << to << announced
                                << failure;
        };
        // Both desktop platforms must go through the same states. Only the commands differ, and
        // the helpers of Fixture choose those.
        for (Platform platform : {Platform::Windows, Platform::MacOS}) {
            const bool windows = platform == Platform::Windows;
            const auto named = [windows](const char *row) {
                // The static list keeps the bytes alive: without it the returned pointer would
                // refer to a temporary that is gone when the lambda returns.
                static QList<QByteArray> names;
                names.append(QByteArray(windows ? "windows: " : "macos: ") + row);
                return names.last().constData();
            };
            add(named("idle, press: connects"), platform, State::Idle, "press, attempt connects",
                State::Connected, L{State::Connecting, State::Connected}, none);
            add(named("idle, press: measures, then connects"), platform, State::Idle,
                "press, attempt measures and connects", State::Connected,
                L{State::Connecting, State::SpeedTesting, State::Connecting, State::Connected}, none);
            add(named("idle, press: attempt fails"), platform, State::Idle, "press, attempt fails",
                State::Idle, L{State::Connecting, State::Idle}, ConnectFailure::Stage::CoreStart);
            add(named("idle, press: attempt throws"), platform, State::Idle, "press, attempt throws",
                State::Idle, L{State::Connecting, State::Idle}, ConnectFailure::Stage::CoreStart);
            add(named("idle, press: refused"), platform, State::Idle, "press, attempt refused", State::Idle,
                L{State::Connecting, State::Idle}, none);
            add(named("connected, press: disconnects"), platform, State::Connected, "press, core up",
                State::Idle, L{State::Disconnecting, State::Idle}, none);
            add(named("connected, press, core gone: proxy off"), platform, State::Connected,
                "press, core gone", State::Idle, L{State::Disconnecting, State::Idle},
                ConnectFailure::Stage::CoreStopped);
            // A press during an attempt waits for it (pressesDuringAnAttemptAreQueued).
            add(named("connecting, press: queued"), platform, State::Connecting, "press, queued",
                State::Connecting, L{}, none);
            add(named("speed testing, press: queued"), platform, State::SpeedTesting, "press, queued",
                State::SpeedTesting, L{}, none);
            // The focus check is told that the core is gone, while the watcher in the next row
            // asks for itself. Both have to end in the same states and the same failure.
            add(named("connected, focus: core gone"), platform, State::Connected, "focus, core gone",
                State::Idle, L{State::Disconnecting, State::Idle}, ConnectFailure::Stage::CoreStopped);
            add(named("connected, watcher: core gone"), platform, State::Connected, "watcher, core gone",
                State::Idle, L{State::Disconnecting, State::Idle}, ConnectFailure::Stage::CoreStopped);
            // Nothing here tells the found core's ports (no secret of it is known): it is ended
            // rather than taken as connected with unknown ports.
            add(named("idle, resync: a core of unknown ports is ended"), platform, State::Idle,
                "resync, core up", State::Idle, L{}, none);
            add(named("idle, focus: a core of unknown ports is ended"), platform, State::Idle,
                "focus, core up", State::Idle, L{}, none);
            add(named("connecting, resync/watcher/focus: skipped"), platform, State::Connecting,
                "periodic checks", State::Connecting, L{}, none);
        }
        // Only macOS has these rows, because the failure is scripted as a networksetup that cannot
        // be started. When the stop fails, the controller asks for the core again, and the answer
        // decides between Connected and Idle.
        add("macos: connected, press, stop fails, core still up", Platform::MacOS, State::Connected,
            "press, stop fails", State::Connected, L{State::Disconnecting, State::Connected}, none);
        // The core is gone, but the system proxy may still point at it: the user is told.
        add("macos: connected, press, stop fails, core gone", Platform::MacOS, State::Connected,
            "press, stop fails, core gone", State::Idle, L{State::Disconnecting, State::Idle},
            ConnectFailure::Stage::ProxyStillSet);
        add("android: idle, press: tunnel up", Platform::Android, State::Idle, "mobile press, up",
            State::Connected, L{State::Connecting, State::Connected}, none);
        // An unchanged tunnel counts as neither success nor error: the press ends in Idle and
        // reports no failure.
        add("android: idle, press: nothing known", Platform::Android, State::Idle, "mobile press, unchanged",
            State::Idle, L{State::Connecting, State::Idle}, none);
        add("android: connected, press: tunnel down", Platform::Android, State::Connected,
            "mobile press, down", State::Idle, L{State::Disconnecting, State::Idle}, none);
        // A change that comes from outside goes straight to its end state. Disconnecting is
        // announced only when the controller does the disconnecting itself.
        add("ios: connected, tunnel reported down", Platform::IOS, State::Connected, "tunnel down",
            State::Idle, L{State::Idle}, none);
        add("ios: idle, tunnel reported up", Platform::IOS, State::Idle, "tunnel up", State::Connected,
            L{State::Connected}, none);
        // The scripted report would say Up, so staying in Idle shows that the mobile toggle has no
        // effect on this platform.
        add("other platforms: press does nothing", Platform::Other, State::Idle, "mobile press, up",
            State::Idle, L{}, none);
    }
    void transitions() {
        QFETCH(Platform, platform);
        QFETCH(State, from);
        QFETCH(QString, event);
        QFETCH(State, to);
        QFETCH(QList<State>, announced);
        QFETCH(std::optional<ConnectFailure::Stage>, failure);
        Fixture f(platform);
        QVERIFY(f.reach(from));
        // The toggle below captures this by reference, so the branches may still change it before
        // the press. It must live until the press has finished.
        TunnelReport report = TunnelReport::Up;
        f.controller.setMobileToggle([&report]() -> QCoro::Task<TunnelReport> { co_return report; });

        if (event == QLatin1String("press, core gone")) {
            // The core went away unnoticed: the press finds none, and the proxy goes off.
            f.expectCoreRunning(false);
            f.expectStop();
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        } else if (event.startsWith(QLatin1String("press, attempt"))) {
            f.attemptMeasures = event.contains(QLatin1String("measures"));
            f.attemptThrows = event.endsWith(QLatin1String("throws"));
            // An attempt that throws also lands on Connects here, which does no harm: the
            // exception comes before the outcome is built.
            f.attemptEnd = event.endsWith(QLatin1String("fails"))     ? AttemptEnd::Fails
                           : event.endsWith(QLatin1String("refused")) ? AttemptEnd::Refused
                                                                      : AttemptEnd::Connects;
            f.expectCoreRunning(false);
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        } else if (event == QLatin1String("press, queued")) {
            // The task of a queued press finishes at once, although the attempt it waits for is
            // still held.
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
            QVERIFY(f.controller.pressQueued());
            QVERIFY(f.controller.isBusy());
            // Once the attempt has connected, the queued press disconnects.
            f.expectCoreRunning(true);
            f.expectStop();
        } else if (event == QLatin1String("press, core up")) {
            f.expectCoreRunning(true);
            if (to == State::Idle)
                f.expectStop();
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        } else if (event.startsWith(QLatin1String("press, stop fails"))) {
            // The kill script runs, but networksetup does not start, so switching the proxy off
            // fails. The last question for the core gets the answer that belongs to the row's end
            // state.
            f.expectCoreRunning(true);
            f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
            f.runner.expectRunNotStarted("networksetup", macList);
            f.expectCoreRunning(to == State::Connected);
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        } else if (event == QLatin1String("focus, core gone")) {
            // No question for the core is expected: focusCheck gets the answer as its argument,
            // unlike watcherTick below.
            f.expectStop();
            QVERIFY(finishedWithin(f.controller.focusCheck(false)));
        } else if (event == QLatin1String("watcher, core gone")) {
            f.expectCoreRunning(false);
            f.expectStop();
            QVERIFY(finishedWithin(f.controller.watcherTick()));
        } else if (event == QLatin1String("resync, core up")) {
            // Only the stop is expected. The core is already reported as running, and the
            // controller stays in Idle without announcing anything.
            f.expectStop();
            QVERIFY(finishedWithin(f.controller.observeCore(true)));
        } else if (event == QLatin1String("focus, core up")) {
            f.expectStop();
            QVERIFY(finishedWithin(f.controller.focusCheck(true)));
        } else if (event == QLatin1String("periodic checks")) {
            // Nothing may be asked of the core while an attempt runs.
            QVERIFY(finishedWithin(f.controller.observeCore(false)));
            QVERIFY(finishedWithin(f.controller.watcherTick()));
            QVERIFY(finishedWithin(f.controller.focusCheck(false)));
            // A tunnel report is ignored as well while an attempt runs; it must not turn
            // Connecting into Connected.
            f.controller.observeTunnel(true);
        } else if (event.startsWith(QLatin1String("mobile press"))) {
            report = event.endsWith(QLatin1String("up"))     ? TunnelReport::Up
                     : event.endsWith(QLatin1String("down")) ? TunnelReport::Down
                                                             : TunnelReport::Unchanged;
            // The report was set just above and is read when the press runs the toggle.
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        } else if (event.startsWith(QLatin1String("tunnel"))) {
            f.controller.observeTunnel(event.endsWith(QLatin1String("up")));
        } else {
            // A row with a misspelt event fails here instead of passing without having done
            // anything.
            QFAIL(qPrintable(event));
        }

        // Checked before the held attempts are released, so the rows that start in Connecting or
        // SpeedTesting still see the state during the attempt.
        QCOMPARE(f.controller.state(), to);
        QCOMPARE(f.states, announced);
        // Comparing the presence first ensures that there is a failure whose stage can be read
        // below.
        QCOMPARE(f.controller.lastFailure().has_value(), failure.has_value());
        if (failure) {
            QCOMPARE(f.controller.lastFailure()->stage, *failure);
            QVERIFY(!f.controller.lastFailureText().isEmpty());
        }
        // Lets a held attempt end, and with it the disconnect of a queued press. Only then can
        // allMet() find the calls that this press was expected to make.
        QVERIFY(f.releaseHeld());
        QVERIFY(f.allMet());
    }

    // A press while an attempt runs is queued: once the attempt has ended it runs, unless
    // the connection is then already what the press asked for (a press while connecting
    // asks for it down); a second press withdraws the first. Nothing is asked of the core
    // while the press waits.
    void pressesDuringAnAttemptAreQueued_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<bool>("attemptConnects");
        QTest::addColumn<bool>("disconnectsAfter");
        QTest::newRow("one press: disconnects once connected") << 1 << true << true;
        QTest::newRow("two presses: the second withdraws the first") << 2 << true << false;
        QTest::newRow("three presses: one stays queued") << 3 << true << true;
        // The press asked for the connection to be down, and after the failed attempt it is. It is
        // dropped without a command and must not start a new attempt.
        QTest::newRow("one press, the attempt fails: already down") << 1 << false << false;
    }
    void pressesDuringAnAttemptAreQueued() {
        QFETCH(int, presses);
        QFETCH(bool, attemptConnects);
        QFETCH(bool, disconnectsAfter);
        Fixture f(Platform::MacOS);
        f.attemptEnd = attemptConnects ? AttemptEnd::Connects : AttemptEnd::Fails;
        QVERIFY(f.reach(State::Connecting));
        // Created after the starting state is reached, so it counts only the changes from the
        // presses onwards.
        QSignalSpy busy(&f.controller, &ConnectionController::busyChanged);
        for (int i = 0; i < presses; ++i)
            QVERIFY(finishedWithin(f.controller.toggleConnection()));
        // Each press toggles the queue, so an odd number leaves one waiting: three presses queue,
        // withdraw and queue again.
        QCOMPARE(f.controller.pressQueued(), presses % 2 == 1);
        QVERIFY(f.allMet()); // the presses asked nothing yet
        if (disconnectsAfter) {
            f.expectCoreRunning(true);
            f.expectStop();
        }
        QVERIFY(f.releaseHeld());
        // A queued press may disconnect or be dropped, but it does not start a second attempt
        // here.
        QCOMPARE(f.attempts, 1);
        // Idle has two causes: the queued press disconnected, or the attempt failed. Connected
        // remains only when the attempt succeeded and no press was left.
        QCOMPARE(f.controller.state(), disconnectsAfter || !attemptConnects ? State::Idle : State::Connected);
        QVERIFY(!f.controller.isBusy());
        QVERIFY(!f.controller.pressQueued());
        QVERIFY(busy.count() > 0);
        QVERIFY(f.allMet());
    }

    // Connected is announced with everything the screen shows already in place.
    void connectedIsAnnouncedComplete() {
        Fixture f(Platform::MacOS);
        ServerRecord chosen;
        chosen.profile.name = QStringLiteral("Tokyo");
        f.state.setSelectedServers(QList<ServerRecord>{chosen});
        // Before a connection the label shows the chosen server. Once connected, it shows the name
        // of the proxy in use, jp-1.
        QCOMPARE(f.controller.locationLabel(), QStringLiteral("Tokyo"));
        const Strings strings{};
        QCOMPARE(f.controller.statusText(), strings.disconnect());
        QString label;
        QString detail;
        int httpPort = 0;
        // The values are copied inside the handler. Had the controller announced the state first
        // and filled in the rest afterwards, the copies would be old or empty even though a later
        // look finds them right.
        QObject::connect(&f.controller, &ConnectionController::stateChanged, &f.controller, [&] {
            if (f.controller.isConnected()) {
                label = f.controller.locationLabel();
                detail = f.controller.testDetailText();
                httpPort = f.controller.httpPort();
            }
        });
        f.expectCoreRunning(false);
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QCOMPARE(label, QStringLiteral("jp-1"));
        QCOMPARE(detail, strings.httpsHandshakeTs(42));
        QCOMPARE(httpPort, 11086);
        // The port is also published through the free function activeHttpPort(), which must agree
        // with the controller.
        QCOMPARE(activeHttpPort(), std::optional<int>(11086));
        QCOMPARE(f.controller.statusText(), strings.connected());
        QCOMPARE(f.controller.dotColor(), QColor::fromRgba(0xFF44D7B6));
        // The same colour as the dot, with an alpha of 0x80, about half opaque.
        QCOMPARE(f.controller.dotFillColor(), QColor::fromRgba(0x8044D7B6));
        QVERIFY(!f.controller.isBusy());
        QVERIFY(f.allMet());
    }

    // The home screen's rules, drawn from the state: the status word and dot, the test
    // line and the location label.
    void viewRules_data() {
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("green");
        const Strings strings{};
        QTest::newRow("idle, nothing chosen")
            << State::Idle << false << strings.disconnect() << QString() << strings.location() << false;
        QTest::newRow("idle, a location chosen")
            << State::Idle << true << strings.disconnect() << QString() << QStringLiteral("Tokyo") << false;
        // The status word follows the connection, not the activity: while measuring it still reads
        // as it does when idle, and only the detail line changes.
        QTest::newRow("measuring") << State::SpeedTesting << true << strings.disconnect()
                                   << strings.networkAnalytics() << QStringLiteral("Tokyo") << false;
        QTest::newRow("connected: the proxy's name")
            << State::Connected << true << strings.connected() << strings.httpsHandshakeTs(42)
            << QStringLiteral("jp-1") << true;
    }
    void viewRules() {
        QFETCH(State, state);
        QFETCH(bool, chosen);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(QString, label);
        QFETCH(bool, green);
        Fixture f(Platform::MacOS);
        if (chosen) {
            ServerRecord record;
            record.profile.name = QStringLiteral("Tokyo");
            f.state.setSelectedServers(QList<ServerRecord>{record});
        }
        QVERIFY(f.reach(state));
        QCOMPARE(f.controller.statusText(), status);
        QCOMPARE(f.controller.testDetailText(), detail);
        QCOMPARE(f.controller.locationLabel(), label);
        // Only the connected row expects this colour; for the others it is enough that the dot has
        // a different one.
        QCOMPARE(f.controller.dotColor() == QColor::fromRgba(0xFF44D7B6), green);
        // Needed for the measuring row, whose attempt is still held. For the other rows it returns
        // at once.
        QVERIFY(f.releaseHeld());
    }

    // Every view value is a property QML can read and bind.
    void viewPropertiesAreReadOnlyAndNotified() {
        Fixture f(Platform::MacOS);
        const QMetaObject *meta = f.controller.metaObject();
        for (const char *name :
             {"state", "isConnected", "isBusy", "pressQueued", "isTesting", "statusText", "dotColor",
              "testDetailText", "connectedProxyName", "httpPort", "socksPort", "locationLabel",
              "hasSelectedServers", "signedIn", "currentUserEmail", "hasFailure", "lastFailureText"}) {
            // An unknown name gives index -1 and with it an invalid property, so a renamed
            // property fails with its name in the message.
            const QMetaProperty property = meta->property(meta->indexOfProperty(name));
            QVERIFY2(property.isValid(), name);
            QVERIFY2(!property.isWritable(), name);
            // Without a notify signal a QML binding would read the value once and then go stale.
            QVERIFY2(property.hasNotifySignal(), name);
            QVERIFY2(property.read(&f.controller).isValid(), name);
        }
    }

    // A disconnect from elsewhere (talvex-connect's Ctrl-C) overtakes an attempt: its end
    // changes nothing, and a press made meanwhile connects once it has ended, with the
    // button busy throughout.
    void anOvertakenAttemptLeavesTheNextOneBusy() {
        Fixture f(Platform::Windows);
        QVERIFY(f.reach(State::Connecting));
        // A disconnect during an attempt goes straight to the stop. Unlike a press, it does not
        // ask first whether a core runs.
        f.expectStop();
        QVERIFY(finishedWithin(f.controller.disconnect()));
        QCOMPARE(f.controller.state(), State::Idle);
        // The overtaken attempt is still in flight.
        QVERIFY(f.controller.isBusy());
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QVERIFY(f.controller.pressQueued());
        // Belongs to the queued press: before it starts the second attempt it asks for the core,
        // like any other connecting press.
        f.expectCoreRunning(false);
        f.gates.at(0)->start(0);
        // Runs the event loop until the second attempt has begun. The attempt counts itself and
        // creates its gate in one go, so gate 1 exists once this returns.
        QTRY_COMPARE(f.attempts, 2);
        // The first attempt was scripted to connect, yet its outcome must not show: the state
        // belongs to the second one by now.
        QCOMPARE(f.controller.state(), State::Connecting);
        QVERIFY(f.controller.isBusy());
        f.gates.at(1)->start(0);
        // The task of the first press is done only now, with the second attempt connected.
        // Resetting held afterwards drops the task that has been moved from.
        QVERIFY(finishedWithin(std::move(*f.held)));
        f.held.reset();
        QCOMPARE(f.controller.state(), State::Connected);
        QVERIFY(!f.controller.isBusy());
        QVERIFY(f.allMet());
    }

    void offerReconnect_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("coreRunning");
        // An empty optional means that the prompt was dismissed without a choice, or, in the rows
        // without a core, that it is not shown.
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<bool>("disconnects");
        QTest::newRow("idle, no core: nothing asked") << false << false << std::optional<bool>() << false;
        QTest::newRow("Ok disconnects") << true << true << std::optional<bool>(true) << true;
        QTest::newRow("Cancel keeps it") << true << true << std::optional<bool>(false) << false;
        QTest::newRow("dismissed keeps it") << true << true << std::optional<bool>() << false;
        // Connected on screen with no core behind it: dropped as a gone core, not left up.
        QTest::newRow("connected, no core: dropped") << true << false << std::optional<bool>() << true;
    }
    void offerReconnect() {
        QFETCH(bool, connected);
        QFETCH(bool, coreRunning);
        QFETCH(std::optional<bool>, answer);
        QFETCH(bool, disconnects);
        Fixture f(Platform::MacOS);
        if (connected)
            QVERIFY(f.reach(State::Connected));
        // The first step is to ask for the core, in every state; the prompt appears only if one
        // runs.
        f.expectCoreRunning(coreRunning);
        if (coreRunning)
            f.prompts.expectAsk(PromptKind::ConnectionTimeout, answer);
        if (disconnects) {
            // After Ok the disconnect asks for the core once more before it stops it. When the
            // core was found gone, that second question is left out.
            if (coreRunning)
                f.expectCoreRunning(true);
            f.expectStop();
        }
        QVERIFY(finishedWithin(f.controller.offerReconnect()));
        QVERIFY(f.allMet());
        if (coreRunning) {
            const Strings strings{};
            QCOMPARE(f.prompts.asked().first().title, strings.vpnDisconnect());
            QCOMPARE(f.prompts.asked().first().message, strings.vpnReconnect());
        }
        QCOMPARE(f.controller.isConnected(), connected && !disconnects);
        // Only the lost core counts as a failure. A disconnect that the user confirmed leaves
        // none.
        QCOMPARE(f.controller.lastFailure().has_value(), connected && !coreRunning);
        if (connected && !coreRunning)
            QCOMPARE(f.controller.lastFailure()->stage, ConnectFailure::Stage::CoreStopped);
        // The one attempt is the one that reach() made: confirming the prompt disconnects but does
        // not connect again by itself.
        QCOMPARE(f.attempts, connected ? 1 : 0);
    }

    // A connect whose first test fails stays connected and offers the reconnect once
    // Connected is announced (so that Ok could disconnect); Cancel keeps the connection.
    void aFailedFirstTestOffersTheReconnect() {
        Fixture f(Platform::MacOS);
        f.attemptEnd = AttemptEnd::ConnectsTestFails;
        // The first answer is for the press, which must find no core to start an attempt. The
        // second is for the offer made after the failed test, which asks only when a core runs.
        f.expectCoreRunning(false);
        f.expectCoreRunning(true);
        f.prompts.expectAsk(PromptKind::ConnectionTimeout, false);
        State whenAsked = State::Idle;
        QObject::connect(&f.controller, &ConnectionController::stateChanged, &f.controller,
                         [&] { whenAsked = f.controller.state(); });
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        // The offer goes on in a task of its own after the press has finished. Without this wait
        // the prompt could still be open when the expectations are checked.
        QVERIFY(finishedWithin(f.controller.tasks().whenSettled()));
        QCOMPARE(whenAsked, State::Connected);
        QCOMPARE(f.controller.state(), State::Connected);
        QCOMPARE(f.controller.testDetailText(), QStringLiteral("Internet Unavailable"));
        QCOMPARE(f.controller.lastTestResult(), std::optional(ConnectionTestResult::failed()));
        QCOMPARE(f.states, (QList<State>{State::Connecting, State::Connected}));
        QVERIFY(f.allMet());
    }

    // A real HTTP proxy port on loopback answers the probe: the line shows the handshake
    // time and is cleared after its lifetime; a test started meanwhile answers
    // AlreadyRunning at once and changes nothing.
    void connectionTestSucceeds() {
        ScriptedHttpServer proxy([](const RecordedRequest &) {
            return ScriptedResponse{204, {}, {}, false, false};
        });
        QVERIFY(proxy.start());
        Fixture f(Platform::MacOS);
        QVERIFY(f.reach(State::Connected));
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(QStringLiteral("http://probe.test/generate_204"));
        probe.attemptTimeout = std::chrono::seconds(5);
        // The template holds the URL and the time limit; the proxy port comes with each call of
        // runConnectionTest.
        f.controller.setProbeTemplate(probe);
        // Shortened so that the clearing of the line falls within the five seconds the last check
        // waits.
        f.controller.setTestLineLifetime(std::chrono::milliseconds(300));
        const Strings strings{};

        // The task starts running at the call, so the waiting text is already there on the next
        // line, and the second call finds a test in progress.
        auto running = f.controller.runConnectionTest(proxy.port(), 2);
        QCOMPARE(f.controller.testDetailText(), strings.waitingResponse());
        QCOMPARE(waitWithin(f.controller.runConnectionTest(proxy.port(), 2)),
                 std::optional(ConnectionTestResult::alreadyRunning()));
        QCOMPARE(f.controller.testDetailText(), strings.waitingResponse());

        const std::optional<ConnectionTestResult> result = waitWithin(std::move(running));
        QVERIFY(result.has_value());
        QCOMPARE(result->kind, ConnectionTestResult::Kind::Ok);
        QVERIFY(result->ms >= 0);
        QCOMPARE(f.controller.testDetailText(), strings.httpsHandshakeTs(result->ms));
        QVERIFY(!proxy.requests().isEmpty());
        // The request line carries the full URL, which shows that the probe went through the port
        // as a proxy. The host name therefore need not resolve.
        QCOMPARE(proxy.requests().first().target, QByteArray("http://probe.test/generate_204"));
        QTRY_VERIFY_WITH_TIMEOUT(f.controller.testDetailText().isEmpty(), 5000);
    }

    void connectionTestFails() {
        Fixture f(Platform::MacOS);
        QVERIFY(f.reach(State::Connected));
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(QStringLiteral("http://probe.test/generate_204"));
        probe.attemptTimeout = std::chrono::seconds(5);
        f.controller.setProbeTemplate(probe);
        // Nothing listens on this port, so the connection is refused and the test fails without
        // waiting for its time limit.
        const int closedPort = QUrl(ScriptedHttpServer::closedPortUrl()).port();
        QCOMPARE(waitWithin(f.controller.runConnectionTest(closedPort, 1)),
                 std::optional(ConnectionTestResult::failed()));
        QCOMPARE(f.controller.testDetailText(), QStringLiteral("Internet Unavailable"));
    }

    // The user disconnects while the watcher's test is still waiting: the failed test
    // that follows belongs to a connection that is gone and must not reconnect it, even
    // with keep-connection on.
    void aDisconnectDuringTheWatcherTestIsNotUndone() {
        QTemporaryDir dir;
        LocalStore store(dir.filePath(QStringLiteral("preferences.conf")));
        QVERIFY(store.load());
        QVERIFY(store.setKeepConnection(true));
        // Declared before the fixture, like the store, and so destroyed after it: both outlive the
        // controller that uses them.
        SilentProxy silent;
        Fixture f(Platform::MacOS);
        f.controller.setStore(&store);
        // The connection's HTTP port is the silent one, so the watcher's test waits there.
        f.httpPort = silent.port();
        QVERIFY(f.reach(State::Connected));
        ProbeRequest probe;
        probe.platform = Platform::MacOS;
        probe.url = QUrl(QStringLiteral("http://probe.test/generate_204"));
        // The silent port lets an attempt run into this limit, so a short one keeps the test
        // quick. It still leaves time for the disconnect below while the probe waits.
        probe.attemptTimeout = std::chrono::milliseconds(300);
        f.controller.setProbeTemplate(probe);

        f.expectCoreRunning(true);
        auto watcher = f.controller.watcherTick();
        // The watcher found the core and its test now waits on the proxy port.
        QTRY_VERIFY_WITH_TIMEOUT(f.controller.testRunning(), 5000);
        // These two belong to the press, not to the watcher, whose own question was answered
        // above.
        f.expectCoreRunning(true);
        f.expectStop();
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QCOMPARE(f.controller.state(), State::Idle);
        // The failed test reaches the watcher only here. The long limit leaves room for repeated
        // attempts, each of which waits for its own time limit.
        QVERIFY(finishedWithin(std::move(watcher), std::chrono::seconds(30)));
        QCOMPARE(f.controller.state(), State::Idle);
        // Together with the Idle state this shows that the watcher, despite keep-connection,
        // started no second attempt.
        QCOMPARE(f.attempts, 1);
        QVERIFY(f.allMet());
    }

    // The tray's Exit: window closed first, the core ended and the system proxy switched
    // off (also when no core runs: the proxy may still point at a dead port), the
    // navigator closed, the process ended with 0.
    void quitApplication_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("coreRunning");
        QTest::newRow("Windows, connected") << Platform::Windows << true;
        QTest::newRow("Windows, no core") << Platform::Windows << false;
        QTest::newRow("macOS, connected") << Platform::MacOS << true;
        QTest::newRow("macOS, no core") << Platform::MacOS << false;
    }
    void quitApplication() {
        QFETCH(Platform, platform);
        QFETCH(bool, coreRunning);
        Fixture f(platform);
        f.expectCoreRunning(coreRunning);
        if (coreRunning) {
            f.expectStop();
        } else {
            // Without a core there is nothing to kill, so only the proxy commands may come.
            f.expectProxyOff();
        }
        // Records the calls in one list, so that their order can be compared and not just their
        // presence. popNavigator must be a coroutine, because the controller waits for it.
        struct Shell : AppShell {
            QStringList calls;
            void closeMainWindow() override { calls.append(QStringLiteral("close")); }
            QCoro::Task<> popNavigator() override {
                calls.append(QStringLiteral("pop"));
                co_return;
            }
            void endProcess(int exitCode) override { calls.append(QStringLiteral("end %1").arg(exitCode)); }
        } shell;
        QVERIFY(finishedWithin(f.controller.quitApplication(shell)));
        QCOMPARE(shell.calls,
                 (QStringList{QStringLiteral("close"), QStringLiteral("pop"), QStringLiteral("end 0")}));
        QVERIFY(f.allMet());
    }

    // "appTerminate": Windows only switches the proxy off natively (the host owns the
    // core); macOS ends a running core and switches the proxy off in any case.
    void appTerminate_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("coreRunning");
        QTest::newRow("Windows") << Platform::Windows << true;
        QTest::newRow("macOS, connected") << Platform::MacOS << true;
        QTest::newRow("macOS, no core") << Platform::MacOS << false;
    }
    void appTerminate() {
        QFETCH(Platform, platform);
        QFETCH(bool, coreRunning);
        Fixture f(platform);
        if (platform == Platform::Windows) {
            // One native call is all that may happen: a task list or kill command would be
            // unexpected and fail the test. This branch does not look at coreRunning, so one row
            // is enough for Windows.
            f.channel.expect("nativeSetProxyOff", {}, MethodReply::value(0));
        } else {
            f.expectCoreRunning(coreRunning);
            if (coreRunning) {
                f.expectStop();
            } else {
                f.expectProxyOff();
            }
        }
        QVERIFY(finishedWithin(f.controller.appTerminate()));
        QVERIFY(f.allMet());
    }
};

QTEST_GUILESS_MAIN(TestConnectionController)
#include "test_connection_controller.moc"
