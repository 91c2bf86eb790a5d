/*
 * Checks the method calls that pass between the client and its native side, in both directions.
 * Outgoing calls run through the plugins against recording channels that are given one scripted
 * reply, and the test compares what the caller ends up with. Incoming calls are delivered straight
 * into a host channel, where IncomingCalls answers them. The last group joins a plugin and
 * DesktopNativeHost on one channel, so that a call travels from plugin to host and back, with a
 * recording runner in place of real processes. In each test the expectation or handler has to be
 * in place before the call is made.
 */
#include "support/capped_wait.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "system/desktop_native_host.h"
#include "system/incoming_calls.h"
#include "system/native_calls.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace talvex;
using talvex::test::waitWithin;

// The getLocalIp table has a column of this type, and QTest handles column data through Qt's
// metatype system. The macro specialises a global template, so it has to stay outside every
// namespace.
Q_DECLARE_METATYPE(MethodReply)

namespace {

// One outgoing operation reduced to what the caller sees: whether the method exists,
// and the value used (an invalid QVariant for "nothing").
struct Outcome {
    bool implemented = true;
    QVariant value;
};

// This overload is the more specialised one and therefore wins for optionals. An empty optional
// becomes an invalid QVariant and a filled one is unwrapped, so optional 2 compares equal to
// QVariant(2). The general overload below would wrap the optional itself, and no comparison with a
// plain value would match.
template <typename T> QVariant toVariant(const std::optional<T> &value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}
template <typename T> QVariant toVariant(const T &value) {
    return QVariant::fromValue(value);
}

// Brings results of different T to one type, so that a single table can hold all the operations.
// The task is taken by value and so lives in this coroutine's frame until the awaited result has
// arrived.
template <typename T> QCoro::Task<Outcome> outcomeOf(QCoro::Task<NativeResult<T>> call) {
    const NativeResult<T> result = co_await call;
    co_return Outcome{result.implemented, toVariant(result.value)};
}

// Members are initialised in the order they are declared, so the channels have to stay above the
// plugins built from them. Each test row creates its own set, which keeps expectations from
// leaking into the next row.
struct Channels {
    RecordingMethodChannel desktop{QString::fromLatin1(channel::desktopNative)};
    RecordingMethodChannel clash{QString::fromLatin1(channel::clash)};
    RecordingMethodChannel ss{QString::fromLatin1(channel::shadowsocks)};
    DesktopPlugin desktopPlugin{desktop};
    ClashPlugin clashPlugin{clash};
    SsPlugin ssPlugin{ss};
};

// One row of the table of outgoing operations. The method and argument are what the channel should
// receive, with an invalid QVariant meaning no argument.
struct Operation {
    char const *channel;
    QString method;
    QVariant argument;
    // Receives the channels as a parameter and captures nothing, because the table is built once
    // while every row runs against a new Channels object.
    std::function<QCoro::Task<Outcome>(Channels &)> call;
    // What the caller gets when the native side answers with a platform error.
    QVariant fallback;
    // A good reply of the native side and the value the caller gets from it.
    QVariant reply;
};

const QVariantMap commandOutput{{QStringLiteral("output"), QByteArray("done")}};

// Built on the first call and shared afterwards. Keys must be unique, since a std::map silently
// drops a second entry with the same key and its rows would vanish. START_VPN_REQUEST_ACTIVITY
// exists on two channels, hence the prefixes "clash " and "ss " in the keys, while the method
// field keeps the bare name. In every entry the good reply differs from the fallback, for example
// 0 against -1 for requestIDFA, so a fallback can't pass for a used reply.
const std::map<QString, Operation> &operations() {
    static const std::map<QString, Operation> table{
        {"runCommand",
         {channel::desktopNative, "runCommand", "tasklist.exe",
          [](Channels &c) { return outcomeOf(c.desktopPlugin.runCommandLine("tasklist.exe")); }, QVariant(),
          commandOutput}},
        {"startClashProcess",
         {channel::desktopNative, "startClashProcess", "core -d dir",
          [](Channels &c) { return outcomeOf(c.desktopPlugin.startClashProcess("core -d dir")); }, QVariant(),
          QVariantMap{}}},
        {"nativeSetProxyOff",
         {channel::desktopNative, "nativeSetProxyOff", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.nativeSetProxyOff()); }, QVariant(), 0}},
        {"logEvent",
         {channel::desktopNative, "logEvent", "onResume",
          [](Channels &c) { return outcomeOf(c.desktopPlugin.logEvent("onResume")); }, QVariant(), true}},
        {"isWifi",
         {channel::desktopNative, "isWifi", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.isWifi()); }, false, true}},
        {"isMobileData",
         {channel::desktopNative, "isMobileData", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.isMobileData()); }, false, true}},
        {"getNotificationPermission",
         {channel::desktopNative, "getNotificationPermission", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.getNotificationPermission()); }, QVariant(), 2}},
        {"requestNotificationPermission",
         {channel::desktopNative, "requestNotificationPermission", true,
          [](Channels &c) { return outcomeOf(c.desktopPlugin.requestNotificationPermission(true)); },
          QVariant(), true}},
        {"hasIDFAPermission",
         {channel::desktopNative, "hasIDFAPermission", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.hasIDFAPermission()); }, -1, 3}},
        {"requestIDFA",
         {channel::desktopNative, "requestIDFA", QVariant(),
          [](Channels &c) { return outcomeOf(c.desktopPlugin.requestIDFA()); }, -1, 0}},
        {"GET_CLASH_RUNNING",
         {channel::clash, "GET_CLASH_RUNNING", QVariant(),
          [](Channels &c) { return outcomeOf(c.clashPlugin.getClashRunning()); }, false, true}},
        {"clash START_VPN_REQUEST_ACTIVITY",
         {channel::clash, "START_VPN_REQUEST_ACTIVITY", QVariant(),
          [](Channels &c) { return outcomeOf(c.clashPlugin.startVpnRequestActivity()); }, false, true}},
        {"INIT_TEST_CLASH",
         {channel::clash, "INIT_TEST_CLASH", QVariant(),
          [](Channels &c) { return outcomeOf(c.clashPlugin.initTestClash()); }, false, true}},
        {"START_CLASH_SERVICE",
         {channel::clash, "START_CLASH_SERVICE", QVariant(),
          [](Channels &c) { return outcomeOf(c.clashPlugin.startClashService()); }, false, true}},
        {"STOP_CLASH_SERVICE",
         {channel::clash, "STOP_CLASH_SERVICE", QVariant(),
          [](Channels &c) { return outcomeOf(c.clashPlugin.stopClashService()); }, false, true}},
        {"GET_SS_RUNNING",
         {channel::shadowsocks, "GET_SS_RUNNING", QVariant(),
          [](Channels &c) { return outcomeOf(c.ssPlugin.getSsRunning()); }, 0, 2}},
        {"GET_VPN_RUNNING",
         {channel::shadowsocks, "GET_VPN_RUNNING", QVariant(),
          [](Channels &c) { return outcomeOf(c.ssPlugin.getVpnRunning()); }, false, true}},
        {"ss START_VPN_REQUEST_ACTIVITY",
         {channel::shadowsocks, "START_VPN_REQUEST_ACTIVITY", QVariant(),
          [](Channels &c) { return outcomeOf(c.ssPlugin.startVpnRequestActivity()); }, false, true}},
        {"INIT_SS",
         {channel::shadowsocks, "INIT_SS", "{\"server\":\"x\"}",
          [](Channels &c) { return outcomeOf(c.ssPlugin.initSs("{\"server\":\"x\"}")); }, false, true}},
        {"JUMP_TO_REVIEW",
         {channel::shadowsocks, "JUMP_TO_REVIEW", false,
          [](Channels &c) { return outcomeOf(c.ssPlugin.jumpToReview(false)); }, -1, 1}},
    };
    return table;
}

// Compares the text, not the pointers, as equal string constants need not share an address. Any
// name other than the two tested here ends at the desktop channel, so a further channel needs its
// own branch, or its expectations would be set on the wrong object.
RecordingMethodChannel &channelNamed(Channels &channels, const char *name) {
    if (QLatin1String(name) == QLatin1String(channel::clash)) {
        return channels.clash;
    }
    if (QLatin1String(name) == QLatin1String(channel::shadowsocks)) {
        return channels.ss;
    }
    return channels.desktop;
}

} // namespace

// QTest runs each slot once per row of the slot with the same name plus "_data". The class has no
// data members, so rows and tests share nothing through it.
class TestMethodChannels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every outgoing operation: the good reply is used; a platform error gives the
    // fixed fallback; a missing method is reported to the caller; a reply of another
    // type counts as nothing.
    void outgoingCalls_data() {
        // Only the key travels through the row, and the test looks the operation up again. This
        // avoids having to make Operation, with its std::function, a metatype.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("answer");
        // Crosses 20 operations with 4 answers, giving 80 rows with names such as "isWifi /
        // error". A new table entry gets all four cases without further code.
        for (const auto &[name, operation] : operations()) {
            for (const char *answer : {"value", "error", "not implemented", "wrong type"}) {
                QTest::newRow(qPrintable(name + " / " + answer)) << name << QString::fromLatin1(answer);
            }
        }
    }
    void outgoingCalls() {
        QFETCH(QString, operation);
        QFETCH(QString, answer);
        const Operation &op = operations().at(operation);
        Channels channels;
        RecordingMethodChannel &channel = channelNamed(channels, op.channel);
        MethodReply reply = MethodReply::value(op.reply);
        if (answer == "error") {
            reply = MethodReply::error("ERR", "native failure", "details");
        } else if (answer == "not implemented") {
            reply = MethodReply::notImplemented();
        } else if (answer == "wrong type") {
            // None of the operations in the table returns text, so this reply is wrong for each of
            // them. A lenient conversion would show up in the bool rows: QVariant turns this text
            // into true, while the fallback there is false.
            reply = MethodReply::value(QStringLiteral("unexpected text"));
        }
        // Has to come before the call below, and on the channel of the same Channels object that
        // the call is given.
        channel.expect(op.method, op.argument, reply);

        const auto outcome = waitWithin(op.call(channels));
        QVERIFY(outcome);
        QVERIFY(channel.allExpectationsMet());
        if (answer == "value") {
            QVERIFY(outcome->implemented);
            QCOMPARE(outcome->value, op.reply);
        } else if (answer == "not implemented") {
            // Only the flag is checked here. Whatever value comes along with a missing method is
            // left open by this test.
            QVERIFY(!outcome->implemented);
        } else {
            // Covers both "error" and "wrong type": the method exists but gave nothing usable. For
            // hasIDFAPermission both must arrive as implemented with the value -1.
            QVERIFY(outcome->implemented);
            QCOMPARE(outcome->value, op.fallback);
        }
    }

    // Kept apart from the big table because this reply is text, so the "wrong type" answer used
    // there would be a valid one here. The result also has no implemented flag: a missing handler
    // looks the same to the caller as an error or an empty reply.
    void getLocalIpYieldsNothingOnEveryFailure_data() {
        QTest::addColumn<MethodReply>("reply");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("address") << MethodReply::value("192.168.1.20") << QVariant("192.168.1.20");
        QTest::newRow("error") << MethodReply::error("E", "no network") << QVariant();
        QTest::newRow("missing handler") << MethodReply::notImplemented() << QVariant();
        QTest::newRow("nothing") << MethodReply::value() << QVariant();
    }
    void getLocalIpYieldsNothingOnEveryFailure() {
        QFETCH(MethodReply, reply);
        QFETCH(QVariant, expected);
        Channels channels;
        channels.desktop.expect("getLocalIp", {}, reply);
        const auto address = waitWithin(channels.desktopPlugin.getLocalIp());
        // Two levels are involved: this checks that the wait delivered a result, while the next
        // line compares the address inside it, which may itself be empty.
        QVERIFY(address);
        QCOMPARE(toVariant(*address), expected);
        QVERIFY(channels.desktop.allExpectationsMet());
    }

    // Both 1 and 2 count as connected. A test for non-zero would be wrong for 3, and a comparison
    // with 1 would be wrong for 2.
    void tunnelStatusMeaning() {
        QCOMPARE(isTunnelConnected(0), false);
        QCOMPARE(isTunnelConnected(1), true);
        QCOMPARE(isTunnelConnected(2), true);
        QCOMPARE(isTunnelConnected(3), false);
    }

    // ---- incoming calls ----

    void withoutHandlersIncomingCallsAreNotImplemented() {
        // With nothing attached to it, the channel answers "not implemented" in both directions
        // instead of leaving the caller waiting.
        HostMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        const auto reply = waitWithin(desktop.deliverIncoming("appTerminate"));
        QVERIFY(reply);
        QVERIFY(reply->isNotImplemented());
        const auto outgoing = waitWithin(desktop.invoke("anything"));
        QVERIFY(outgoing && outgoing->isNotImplemented());
    }

    void appTerminateAnswersAfterTheActionFinished() {
        HostMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        HostMethodChannel ss(QString::fromLatin1(channel::shadowsocks));
        IncomingCalls incoming(desktop, ss);
        QStringList steps;
        // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so
        // the closure has to exist until the action has finished. The list it refers to belongs to
        // the test function and outlives the wait below.
        incoming.setTerminateAction([&steps]() -> QCoro::Task<> {
            steps << "stop started";
            // The pause makes the action really suspend. Without it both steps would be done
            // before control returned, and a handler that answers without awaiting the action
            // would pass too.
            QTimer timer;
            timer.start(20);
            co_await timer;
            steps << "stop finished";
        });
        const auto reply = waitWithin(desktop.deliverIncoming("appTerminate", "ignored"));
        QVERIFY(reply);
        QVERIFY(reply->isValue());
        // Success that carries nothing: the reply is a value, but its content is an invalid
        // QVariant.
        QVERIFY(!reply->result().isValid());
        // Read straight after the reply. Had the answer been sent early, the list would hold only
        // "stop started".
        QCOMPARE(steps, (QStringList{"stop started", "stop finished"}));

        const auto other = waitWithin(desktop.deliverIncoming("somethingElse"));
        QVERIFY(other && other->isNotImplemented());
    }

    // The kind is stored as an int, which needs no metatype for the enum. The heard column is a
    // list, so a status delivered twice fails as well as one not delivered: 2 must give exactly
    // {2}, and -1 must give an empty list along with an error.
    void updateVpnStatus_data() {
        QTest::addColumn<QVariant>("status");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QList<int>>("heard");
        QTest::newRow("0") << QVariant(0) << int(MethodReply::Kind::Value) << QList<int>{0};
        QTest::newRow("2") << QVariant(2) << int(MethodReply::Kind::Value) << QList<int>{2};
        QTest::newRow("3") << QVariant(3) << int(MethodReply::Kind::Value) << QList<int>{3};
        QTest::newRow("-1") << QVariant(-1) << int(MethodReply::Kind::Error) << QList<int>{};
    }
    void updateVpnStatus() {
        QFETCH(QVariant, status);
        QFETCH(int, kind);
        QFETCH(QList<int>, heard);
        HostMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        HostMethodChannel ss(QString::fromLatin1(channel::shadowsocks));
        IncomingCalls incoming(desktop, ss);
        QList<int> first;
        QList<int> listener;
        incoming.setVpnStatusListener([&first](int value) { first << value; });
        // The iOS connect path installs a new listener each time; only the latest hears.
        incoming.setVpnStatusListener([&listener](int value) { listener << value; });
        const auto reply = waitWithin(ss.deliverIncoming("updateVPNStatus", status));
        QVERIFY(reply);
        QCOMPARE(int(reply->kind()), kind);
        QCOMPARE(listener, heard);
        QVERIFY(first.isEmpty());
        // The kind has already been compared, so only the -1 row gets this far. Code, message and
        // details are all compared exactly, and changing any of them in the handler breaks this
        // test.
        if (reply->isError()) {
            QCOMPARE(reply->platformError().code, "error");
            QCOMPARE(reply->platformError().message, QStringLiteral("失败"));
            QCOMPARE(reply->platformError().details, QVariant("No vpn permission"));
        }
    }

    void updateVpnStatusWithoutListenerIsAnswered() {
        HostMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        HostMethodChannel ss(QString::fromLatin1(channel::shadowsocks));
        IncomingCalls incoming(desktop, ss);
        // A status that nobody listens for is still answered with a value, so the native side
        // doesn't see a failure merely because no listener was set.
        const auto reply = waitWithin(ss.deliverIncoming("updateVPNStatus", 1));
        QVERIFY(reply && reply->isValue());
        // Handlers belong to one channel each: appTerminate is answered on the desktop channel and
        // stays unknown on this one.
        const auto other = waitWithin(ss.deliverIncoming("appTerminate"));
        QVERIFY(other && other->isNotImplemented());
    }

    void handlersGoAwayWithIncomingCalls() {
        HostMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        HostMethodChannel ss(QString::fromLatin1(channel::shadowsocks));
        { IncomingCalls incoming(desktop, ss); }
        // The inner scope has ended the IncomingCalls object while both channels live on. Its
        // handler must have gone with it, otherwise this call would reach a destroyed object.
        const auto reply = waitWithin(desktop.deliverIncoming("appTerminate"));
        QVERIFY(reply && reply->isNotImplemented());
    }

    // ---- the desktop native host ----

    void linuxHostAnswersTheDesktopQueries() {
        RecordingProcessRunner runner; // nothing may run
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        // Host and plugin share one channel, so each plugin call below is answered by the host. No
        // interface list is passed, so the answers depend on the machine running the test.
        DesktopNativeHost host(Platform::Linux, runner, channel);
        DesktopPlugin plugin(channel);

        // The first IPv4 address besides loopback, as QNetworkInterface lists them.
        std::optional<QString> expected;
        // Works out the expected address on the spot instead of fixing one. On a machine without
        // such an address it stays empty, and the comparison below then requires the host to
        // report nothing.
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                expected = address.toString();
                break;
            }
        }
        const auto address = waitWithin(plugin.getLocalIp());
        QVERIFY(address);
        QCOMPARE(*address, expected);
        if (expected) {
            QVERIFY(!QHostAddress(**address).isLoopback());
        }

        const auto logged = waitWithin(plugin.logEvent("onResume"));
        QVERIFY(logged && logged->implemented);
        QCOMPARE(logged->value, true);

        const auto wifi = waitWithin(plugin.isWifi());
        QVERIFY(wifi && wifi->implemented);
        // The expectation comes from the same helper applied to the machine's own interfaces, so
        // the test holds with or without Wi-Fi. Which links count is checked with made-up
        // interfaces in networkTypeFromInterfaces.
        QCOMPARE(wifi->value, hasWifiLink(systemInterfaces()));
        const auto mobile = waitWithin(plugin.isMobileData());
        QVERIFY(mobile && mobile->implemented);
        QCOMPARE(mobile->value, hasMobileDataLink(systemInterfaces()));

        // Windows-only and mobile methods are absent here.
        for (const QString method :
             {"runCommand", "startClashProcess", "nativeSetProxyOff", "getNotificationPermission",
              "requestNotificationPermission", "hasIDFAPermission", "requestIDFA"}) {
            // Goes to the channel directly and not through the plugin, so that the raw reply can
            // be inspected.
            const auto reply = waitWithin(channel.invoke(method));
            QVERIFY(reply);
            QVERIFY2(reply->isNotImplemented(), qPrintable(method));
        }
        QVERIFY(runner.calls().isEmpty());
    }

    void networkTypeFromInterfaces_data() {
        QTest::addColumn<QList<InterfaceSummary>>("interfaces");
        QTest::addColumn<bool>("wifi");
        QTest::addColumn<bool>("mobile");
        using I = QNetworkInterface;
        QTest::newRow("none") << QList<InterfaceSummary>{} << false << false;
        QTest::newRow("ethernet") << QList<InterfaceSummary>{{"eth0", I::Ethernet, true}} << false << false;
        QTest::newRow("active wifi") << QList<InterfaceSummary>{{"wlan0", I::Wifi, true}} << true << false;
        // Differs from the row above only in the last field: an inactive Wi-Fi interface doesn't
        // count.
        QTest::newRow("wifi down") << QList<InterfaceSummary>{{"wlan0", I::Wifi, false}} << false << false;
        // The modem has the type Unknown and still counts as mobile data, while the inactive
        // loopback next to it changes nothing.
        QTest::newRow("cellular modem")
            << QList<InterfaceSummary>{{"wwan0", I::Unknown, true}, {"lo", I::Loopback, false}} << false
            << true;
        // The two answers are independent of each other, so one active link of each sort makes
        // both true.
        QTest::newRow("both") << QList<InterfaceSummary>{{"wlp2s0", I::Wifi, true},
                                                         {"wwp0s20u4", I::Ieee80216, true}}
                              << true << true;
    }
    void networkTypeFromInterfaces() {
        QFETCH(QList<InterfaceSummary>, interfaces);
        QFETCH(bool, wifi);
        QFETCH(bool, mobile);
        RecordingProcessRunner runner;
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        // The fourth argument replaces the machine's interface list with the one from the row. The
        // lambda holds its own copy.
        DesktopNativeHost host(Platform::Linux, runner, channel, [interfaces] { return interfaces; });
        DesktopPlugin plugin(channel);
        QCOMPARE(waitWithin(plugin.isWifi())->value, wifi);
        QCOMPARE(waitWithin(plugin.isMobileData())->value, mobile);
    }

    void windowsHostRunsCommandLinesWithoutAShell() {
        RecordingProcessRunner runner;
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        // The platform is an argument and the runner only records, so the Windows behaviour can be
        // tested on any system.
        DesktopNativeHost host(Platform::Windows, runner, channel);
        DesktopPlugin plugin(channel);

        runner.expectRun("tasklist.exe", {}, "talvexlabfw.exe  1234 Console\r\n");
        const auto listed = waitWithin(plugin.runCommandLine("tasklist.exe"));
        QVERIFY(listed && listed->implemented && listed->value);
        // The output is handed over as raw bytes, with the \r\n line ending unchanged.
        QCOMPARE(listed->value->value("output").toByteArray(),
                 QByteArray("talvexlabfw.exe  1234 Console\r\n"));
        QCOMPARE(listed->value->value("exitCode").toInt(), 0);

        // A program that exits non-zero still answers its output; one that cannot
        // start is a platform error, which the caller sees as nothing.
        runner.expectRun("taskkill", {"/im", "talvexlabfw.exe", "/f"}, "not found", 128);
        const auto killed = waitWithin(plugin.runCommandLine("taskkill /im talvexlabfw.exe /f"));
        QVERIFY(killed && killed->value);
        QCOMPARE(killed->value->value("exitCode").toInt(), 128);
        runner.expectRunNotStarted("missing.exe", {"x"});
        const auto missing = waitWithin(plugin.runCommandLine("missing.exe x"));
        // The method exists although the program could not start, so the flag stays true and only
        // the value is missing.
        QVERIFY(missing && missing->implemented);
        QVERIFY(!missing->value);

        // The space in the folder name is the point of this case. Each quoted part of the command
        // line must arrive as one piece without its quotes, giving the program and exactly four
        // arguments. Splitting at every space would break the paths apart.
        const QString core = "C:\\Users\\Ann Lee\\Temp\\talvex\\talvexlabfw.exe";
        runner.expectStart(core, {"-d", "C:\\Users\\Ann Lee\\Temp\\talvex", "-f",
                                  "C:\\Users\\Ann Lee\\Temp\\talvex\\clashConfig.yaml"});
        const auto started =
            waitWithin(plugin.startClashProcess("\"C:\\Users\\Ann Lee\\Temp\\talvex\\talvexlabfw.exe\" -d "
                                                "\"C:\\Users\\Ann Lee\\Temp\\talvex\" -f "
                                                "\"C:\\Users\\Ann Lee\\Temp\\talvex\\clashConfig.yaml\""));
        QVERIFY(started && started->implemented && started->value);

        // The last argument makes the start fail. The command line is just the quoted program, so
        // the argument list has to be empty.
        runner.expectStart(core, {}, false);
        const auto notStarted = waitWithin(plugin.startClashProcess(quoteWindowsArgumentForTest(core)));
        QVERIFY(notStarted && notStarted->implemented && !notStarted->value);

        // Switching the proxy off means writing 0 to the current user's ProxyEnable value. The key
        // contains a space and is still a single argument, and /f makes reg overwrite the value
        // without asking.
        runner.expectRun("reg",
                         {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                          "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"},
                         {});
        const auto off = waitWithin(plugin.nativeSetProxyOff());
        QVERIFY(off && off->implemented);
        QCOMPARE(off->value, 0);

        // A line of blanks names no program, so it must give an error. No run is expected from the
        // runner for it.
        const auto empty = waitWithin(channel.invoke("runCommand", "   "));
        QVERIFY(empty && empty->isError());
        QVERIFY(runner.allExpectationsMet());
    }

private:
    // Adds quotes but escapes nothing, so it suits only paths that contain no quote and don't end
    // in a backslash.
    static QString quoteWindowsArgumentForTest(const QString &path) { return '"' + path + '"'; }
};

// Creates a QCoreApplication, which provides the event handling that timers and awaited calls need
// without requiring a display.
QTEST_GUILESS_MAIN(TestMethodChannels)
#include "test_method_channels.moc"
