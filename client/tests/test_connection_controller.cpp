// The connection controller's connect button, disconnect, connection test and offer to
// reconnect. The Windows host and the macOS programs are recording stand-ins (they
// cannot run here); the probe goes through a real HTTP proxy port on loopback.

#include "connection/connection_controller.h"
#include "i18n/strings.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "support/scripted_prompts.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QSignalSpy>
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

const QString windowsTemp = QStringLiteral("C:\\Users\\Li Lei\\AppData\\Local\\Temp");
const QString setter = QStringLiteral("\"") + windowsTemp + QStringLiteral("\\talvex\\sysproxy64.exe\"");
const QString windowsKill = QStringLiteral("taskkill /im talvexlabfw.exe /f");
const QString macTemp = QStringLiteral("/var/folders/x y/T");
const QString macKill = test::mac::killScript();
const QString macFind = test::mac::findScript();
const QStringList macList = test::mac::listServices();
const QByteArray macServices = test::mac::wifiServices();

MethodReply output(const QByteArray &bytes) {
    return MethodReply::value(QVariantMap{{QStringLiteral("output"), bytes}});
}

// The controller over a core whose commands go to recording stand-ins.
struct Fixture {
    explicit Fixture(Platform platform)
        : channel(QString::fromLatin1(channel::desktopNative)),
          paths(platform == Platform::Windows ? PathService{windowsTemp, QStringLiteral("\\")}
                                              : PathService{macTemp, QStringLiteral("/")}),
          core(platform, paths, runner, DesktopPlugin(channel)), controller(state, core, prompts, paths) {
        controller.setConnectSequence([this]() -> QCoro::Task<> {
            ++attempts;
            busyDuringAttempt = state.isBusy();
            if (attemptFails)
                throw CoreError(QStringLiteral("the core could not be started"));
            if (holdAttempt)
                co_await qCoro(&release, &QTimer::timeout);
        });
        release.setSingleShot(true);
    }

    bool allMet() const {
        return channel.allExpectationsMet() && runner.allExpectationsMet() && prompts.allExpectationsMet();
    }

    // The answers of isCoreRunning and a full stop, as the platform's stand-ins give them.
    void expectCoreRunning(bool running) {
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
    void expectStop() {
        if (core.platform() == Platform::Windows) {
            channel.expect("runCommand", windowsKill, output(""));
            channel.expect("runCommand", setter + QStringLiteral(" global 127.0.0.1:80"), output(""));
            channel.expect("runCommand", setter + QStringLiteral(" off"), output(""));
        } else {
            runner.expectRun("/bin/sh", {"-c", macKill}, "", 123);
            runner.expectRun("networksetup", macList, macServices);
            runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        }
    }

    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    ScriptedPrompts prompts;
    PathService paths;
    CoreProcess core;
    HomeState state;
    ConnectionController controller;
    int attempts = 0;
    bool busyDuringAttempt = false;
    bool attemptFails = false;
    bool holdAttempt = false;
    QTimer release;
};

} // namespace

class TestConnectionController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void toggleConnection_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("coreRunning");
        QTest::addColumn<bool>("attemptStarts");
        QTest::addColumn<bool>("disconnects");

        for (Platform platform : {Platform::Windows, Platform::MacOS}) {
            const char *name = platform == Platform::Windows ? "windows" : "macos";
            QTest::addRow("%s: idle, no core: connects", name) << platform << false << false << true << false;
            QTest::addRow("%s: busy, no core: ignored", name) << platform << true << false << false << false;
            QTest::addRow("%s: idle, core: disconnects", name) << platform << false << true << false << true;
        }
        // Windows disconnects even during an attempt; macOS (and Linux with it) ignores the press.
        QTest::newRow("windows: busy, core: disconnects")
            << Platform::Windows << true << true << false << true;
        QTest::newRow("macos: busy, core: ignored") << Platform::MacOS << true << true << false << false;
    }
    void toggleConnection() {
        QFETCH(Platform, platform);
        QFETCH(bool, busy);
        QFETCH(bool, coreRunning);
        QFETCH(bool, attemptStarts);
        QFETCH(bool, disconnects);
        Fixture f(platform);
        f.state.setIsBusy(busy);
        f.state.setIsConnected(coreRunning);
        f.state.setConnectedProxyName(QStringLiteral("jp-1"));
        f.expectCoreRunning(coreRunning);
        if (disconnects)
            f.expectStop();

        QVERIFY(finishedWithin(f.controller.toggleConnection()));

        QVERIFY(f.allMet());
        QCOMPARE(f.attempts, attemptStarts ? 1 : 0);
        if (attemptStarts) {
            QVERIFY(f.busyDuringAttempt);
            QVERIFY(f.state.connectedProxyName().isEmpty());
        }
        // A disconnect leaves isBusy and the proxy name alone.
        QCOMPARE(f.state.isBusy(), busy);
        QCOMPARE(f.state.isConnected(), coreRunning && !disconnects);
        if (!attemptStarts)
            QCOMPARE(f.state.connectedProxyName(), QStringLiteral("jp-1"));
    }

    void secondPressDuringAttemptIsIgnored() {
        Fixture f(Platform::MacOS);
        f.holdAttempt = true;
        f.expectCoreRunning(false);
        f.expectCoreRunning(false);
        auto first = f.controller.toggleConnection();
        QVERIFY(f.state.isBusy());
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        f.release.start(0);
        QVERIFY(finishedWithin(std::move(first)));
        QCOMPARE(f.attempts, 1);
        QVERIFY(!f.state.isBusy());
        QVERIFY(f.allMet());
    }

    void failedAttemptClearsBusy() {
        Fixture f(Platform::MacOS);
        f.attemptFails = true;
        f.expectCoreRunning(false);
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QCOMPARE(f.attempts, 1);
        QVERIFY(!f.state.isBusy());
        QVERIFY(f.allMet());
    }

    // The system proxy could not be switched off after the kill: the state follows
    // whether a core still runs instead of claiming a clean disconnect.
    void failedStopLeavesStateTruthful_data() {
        QTest::addColumn<bool>("stillRunning");
        QTest::newRow("core gone") << false;
        QTest::newRow("core still running") << true;
    }
    void failedStopLeavesStateTruthful() {
        QFETCH(bool, stillRunning);
        Fixture f(Platform::MacOS);
        f.state.setIsConnected(true);
        f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
        f.runner.expectRunNotStarted("networksetup", macList);
        f.expectCoreRunning(stillRunning);
        QVERIFY(finishedWithin(f.controller.disconnect()));
        QCOMPARE(f.state.isConnected(), stillRunning);
        QVERIFY(f.allMet());
    }

    void offerReconnect_data() {
        QTest::addColumn<bool>("coreRunning");
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<bool>("disconnects");
        QTest::newRow("no core: nothing asked") << false << std::optional<bool>() << false;
        QTest::newRow("Ok disconnects") << true << std::optional<bool>(true) << true;
        QTest::newRow("Cancel keeps it") << true << std::optional<bool>(false) << false;
        QTest::newRow("dismissed keeps it") << true << std::optional<bool>() << false;
    }
    void offerReconnect() {
        QFETCH(bool, coreRunning);
        QFETCH(std::optional<bool>, answer);
        QFETCH(bool, disconnects);
        Fixture f(Platform::MacOS);
        f.state.setIsConnected(coreRunning);
        f.expectCoreRunning(coreRunning);
        if (coreRunning)
            f.prompts.expectAsk(PromptKind::ConnectionTimeout, answer);
        if (disconnects) {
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
        QCOMPARE(f.state.isConnected(), coreRunning && !disconnects);
        QCOMPARE(f.attempts, 0);
    }

    // A real HTTP proxy port on loopback answers the probe: the line shows the handshake
    // time and is cleared after its lifetime; a test started meanwhile answers 0 at once.
    void connectionTestSucceeds() {
        ScriptedHttpServer proxy([](const RecordedRequest &) {
            return ScriptedResponse{204, {}, {}, false, false};
        });
        QVERIFY(proxy.start());
        Fixture f(Platform::Linux);
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(QStringLiteral("http://probe.test/generate_204"));
        probe.attemptTimeout = std::chrono::seconds(5);
        f.controller.setProbeTemplate(probe);
        f.controller.setTestLineLifetime(std::chrono::milliseconds(300));
        const Strings strings{};

        auto running = f.controller.runConnectionTest(proxy.port(), 2);
        QCOMPARE(f.state.testDetailText(), strings.waitingResponse());
        QCOMPARE(waitWithin(f.controller.runConnectionTest(proxy.port(), 2)), std::optional<int>(0));
        QCOMPARE(f.state.testDetailText(), strings.waitingResponse());

        const std::optional<int> result = waitWithin(std::move(running));
        QVERIFY(result.has_value());
        QVERIFY(*result >= 0);
        QCOMPARE(f.state.testDetailText(), strings.httpsHandshakeTs(*result));
        QVERIFY(!proxy.requests().isEmpty());
        QCOMPARE(proxy.requests().first().target, QByteArray("http://probe.test/generate_204"));
        QTRY_VERIFY_WITH_TIMEOUT(f.state.testDetailText().isEmpty(), 5000);
    }

    void connectionTestFails() {
        Fixture f(Platform::Linux);
        ProbeRequest probe;
        probe.platform = Platform::Linux;
        probe.url = QUrl(QStringLiteral("http://probe.test/generate_204"));
        probe.attemptTimeout = std::chrono::seconds(5);
        f.controller.setProbeTemplate(probe);
        const int closedPort = QUrl(ScriptedHttpServer::closedPortUrl()).port();
        QCOMPARE(waitWithin(f.controller.runConnectionTest(closedPort, 1)), std::optional<int>(-1));
        QCOMPARE(f.state.testDetailText(), QStringLiteral("Internet Unavailable"));
    }

    void mobilePressesGoToTheNativeSide_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("mobileToggles");
        QTest::newRow("Android") << Platform::Android << 1;
        QTest::newRow("iOS") << Platform::IOS << 1;
        QTest::newRow("other platforms: nothing") << Platform::Other << 0;
    }
    void mobilePressesGoToTheNativeSide() {
        QFETCH(Platform, platform);
        QFETCH(int, mobileToggles);
        Fixture f(platform);
        int toggles = 0;
        f.controller.setMobileToggle([&toggles]() -> QCoro::Task<> {
            ++toggles;
            co_return;
        });
        QVERIFY(finishedWithin(f.controller.toggleConnection()));
        QCOMPARE(toggles, mobileToggles);
        QCOMPARE(f.attempts, 0);
        QVERIFY(f.allMet());
    }

    // The tray's Exit: window closed first, a running core ended with the proxy, the
    // navigator closed, the process ended with 0.
    void quitApplication_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("coreRunning");
        QTest::newRow("Windows, connected") << Platform::Windows << true;
        QTest::newRow("macOS, connected") << Platform::MacOS << true;
        QTest::newRow("macOS, no core") << Platform::MacOS << false;
    }
    void quitApplication() {
        QFETCH(Platform, platform);
        QFETCH(bool, coreRunning);
        Fixture f(platform);
        f.state.setIsConnected(coreRunning);
        f.expectCoreRunning(coreRunning);
        if (coreRunning) {
            f.expectStop();
        }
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
    // core); macOS ends a running core with the proxy.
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
            f.channel.expect("nativeSetProxyOff", {}, MethodReply::value(0));
        } else {
            f.expectCoreRunning(coreRunning);
            if (coreRunning) {
                f.expectStop();
            }
        }
        QVERIFY(finishedWithin(f.controller.appTerminate()));
        QVERIFY(f.allMet());
    }
};

QTEST_GUILESS_MAIN(TestConnectionController)
#include "test_connection_controller.moc"
