/*
 * Checks the commands by which SystemProxy sets, clears and reads back the proxy on Windows, macOS
 * and Linux, and that it runs nothing on other platforms or for a bad port. Windows command lines
 * pass through DesktopPlugin to a method channel, while macOS programs go to the process runner;
 * in most of these tests both ends are doubles with scripted expectations. Such a test scripts the
 * calls, runs an operation under waitWithin(), compares the answer and asks whether the
 * expectations were met. The Linux tests run the installed tools against a scratch folder instead.
 */
#include "support/capped_wait.h"
#include "support/keyfile_settings.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "system/desktop_native_host.h"
#include "system/system_proxy.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include "talvex_build_settings.h"

using namespace talvex;
using talvex::test::waitWithin;

namespace {

// The line already holds port 11086 for HTTP and 11080 for SOCKS, so tests that expect it must
// pass those two ports.
QString macSetLine() {
    return test::mac::setLine();
}
QString macClearLine() {
    return test::mac::clearLine();
}

// The blank in this folder makes quoting necessary: without the quotes in the two constants below,
// splitting the command line would cut the tool path in two.
const QString windowsFolder = QStringLiteral("C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\talvex");
const QString quotedSetter =
    QStringLiteral("\"C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\talvex\\sysproxy64.exe\"");
const QString quotedReader =
    QStringLiteral("\"C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\talvex\\sysproxy_lan.exe\"");
const QString bypass =
    QStringLiteral("localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
                   "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;"
                   "172.30.*;172.31.*;192.168.*");

// The last entry comes from the build settings, so the expected text follows the configured host.
QString macBypass() {
    return QStringLiteral("192.168.0.0/16、10.0.0.0/8、172.16.0.0/12、127.0.0.1、localhost、*.local、") +
           QString::fromUtf8(build::timestampHost);
}

// With sh -c, the word after the line becomes $0 and the next one $1. The service name thus
// reaches the line as a parameter and is not parsed as shell code.
QStringList shellFor(const QString &line, const QString &service) {
    return {QStringLiteral("-c"), line, QStringLiteral("sh"), service};
}

// First line of the listing; the parser must drop it, or it would be treated as a service.
const QString heading = QStringLiteral("An asterisk (*) denotes that a network service is disabled.\n");
const QString networksetup = QStringLiteral("networksetup");
const QStringList listArguments{QStringLiteral("-listallnetworkservices")};

// Shape of a runCommand reply: raw bytes under "output", still undecoded because the Windows tool
// prints in the system code page.
QVariantMap outputMap(const QByteArray &output) {
    return {{QStringLiteral("output"), output}};
}

// A Windows or macOS system proxy whose commands all go to recording doubles.
struct Recorded {
    explicit Recorded(Platform platform)
        : desktop(QString::fromLatin1(channel::desktopNative)),
          proxy(platform, runner, DesktopPlugin(desktop), windowsFolder, QStringLiteral("\\")) {}
    // Members are initialised in declaration order, so proxy must stay last: its initialiser uses
    // runner and desktop.
    RecordingProcessRunner runner;
    RecordingMethodChannel desktop;
    SystemProxy proxy;
};

// gsettings and kwriteconfig confined to a scratch folder: the keyfile backend writes
// under XDG_CONFIG_HOME, and no session bus is reachable.
QProcessEnvironment scratchDesktopEnvironment(const QString &folder) {
    QProcessEnvironment environment = test::keyfileSettingsEnvironment(folder);
    environment.insert(QStringLiteral("HOME"), folder);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Removed as well because D-Bus clients can look for the bus socket there when no address is
    // set.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    return environment;
}

QStringList readLines(const QString &path) {
    QFile file(path);
    // A missing file gives an empty list, so looking for a line in it ends as an ordinary test
    // failure.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

// Lets MethodReply travel through QVariant, on which the test table columns rely. The macro has to
// stand outside the namespaces.
Q_DECLARE_METATYPE(MethodReply)

class TestSystemProxy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- Windows: the proxy tools through "runCommand" ----

    void windowsSet_data() {
        QTest::addColumn<MethodReply>("reply");
        QTest::addColumn<bool>("expected");
        QTest::newRow("tool ran") << MethodReply::value(outputMap({})) << true;
        // A failure inside the host is not the setting's concern: the command was issued.
        QTest::newRow("platform error swallowed") << MethodReply::error("RUN_FAILED", "no such file") << true;
        QTest::newRow("no host for runCommand") << MethodReply::notImplemented() << false;
    }
    void windowsSet() {
        QFETCH(MethodReply, reply);
        QFETCH(bool, expected);
        Recorded recorded(Platform::Windows);
        // The expected text is the whole command line. The SOCKS port 11080 is passed in below but
        // does not appear here.
        recorded.desktop.expect("runCommand", quotedSetter + " global 127.0.0.1:11086 " + bypass, reply);
        const auto set = waitWithin(recorded.proxy.setSystemProxy("11086", "11080"));
        // An operation that does not finish in time gives an empty optional, so this has to come
        // before the dereference.
        QVERIFY(set);
        QCOMPARE(*set, expected);
        QVERIFY(recorded.desktop.allExpectationsMet());
    }

    // On macOS the core-start variant treats failures and missing services differently; on Windows
    // it must issue the identical line.
    void windowsSetForCoreStartIsTheSameCommand() {
        Recorded recorded(Platform::Windows);
        recorded.desktop.expect("runCommand", quotedSetter + " global 127.0.0.1:11086 " + bypass,
                                MethodReply::value(outputMap({})));
        QCOMPARE(waitWithin(recorded.proxy.setSystemProxyForCoreStart("11086", "11080")), true);
        QVERIFY(recorded.desktop.allExpectationsMet());
    }

    void windowsClearRunsTwoCommandsInOrder() {
        Recorded recorded(Platform::Windows);
        recorded.desktop.expect("runCommand", quotedSetter + " global 127.0.0.1:80",
                                MethodReply::value(outputMap({})));
        recorded.desktop.expect("runCommand", quotedSetter + " off", MethodReply::error("E", "tool failed"));
        QCOMPARE(waitWithin(recorded.proxy.clearSystemProxy()), true);
        QVERIFY(recorded.desktop.allExpectationsMet());
    }

    void windowsCheck_data() {
        QTest::addColumn<MethodReply>("reply");
        QTest::addColumn<bool>("expected");
        QTest::newRow("same port, line break")
            << MethodReply::value(outputMap("127.0.0.1:11086\r\n")) << true;
        QTest::newRow("other port") << MethodReply::value(outputMap("127.0.0.1:8080")) << false;
        QTest::newRow("no colon") << MethodReply::value(outputMap("proxy disabled\r\n")) << false;
        QTest::newRow("empty output") << MethodReply::value(outputMap({})) << false;
        QTest::newRow("map without output") << MethodReply::value(QVariantMap{}) << false;
        QTest::newRow("nothing") << MethodReply::value() << false;
        // Unlike setting, the check does not forgive a host error: without output there is no port
        // to compare.
        QTest::newRow("platform error") << MethodReply::error("RUN_FAILED", "gone") << false;
        QTest::newRow("not implemented") << MethodReply::notImplemented() << false;
        // The reader prints in the system code page; a Chinese heading comes as GBK bytes.
        QStringEncoder gbk("GBK");
        const QByteArray chinese = gbk.encode(QStringLiteral("代理服务器:11086\r\n"));
        // Stops here if this Qt build offers no GBK codec or the text could not be encoded, since
        // the row would otherwise carry wrong bytes.
        QVERIFY(gbk.isValid() && !gbk.hasError());
        QTest::newRow("GBK heading, same port") << MethodReply::value(outputMap(chinese)) << true;
        // The bracketed note after the port is part of the compared text, which then no longer
        // equals 11086.
        const QByteArray chinesePort = gbk.encode(QStringLiteral("127.0.0.1:11086（已启用）"));
        QTest::newRow("GBK text after the port") << MethodReply::value(outputMap(chinesePort)) << false;
        QTest::newRow("broken GBK bytes") << MethodReply::value(outputMap("\x81:11086\xff")) << false;
    }
    void windowsCheck() {
        QFETCH(MethodReply, reply);
        QFETCH(bool, expected);
        Recorded recorded(Platform::Windows);
        recorded.desktop.expect("runCommand", quotedReader + " show", reply);
        QCOMPARE(waitWithin(recorded.proxy.isSystemProxySet("11086")), expected);
        QVERIFY(recorded.desktop.allExpectationsMet());
    }

    // The quoted tool paths reach the program unchanged through the Windows host, which
    // splits command lines without a shell: a temporary folder with spaces still works.
    void windowsToolPathsWithSpacesReachTheHostIntact() {
        // Two runners keep the routes apart: hostRunner stands behind the channel's host, while
        // unused goes to SystemProxy directly and expects nothing. A Windows command that went
        // round the channel would land in unused.
        RecordingProcessRunner hostRunner;
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        // Nothing names host again, but it links the channel to hostRunner and must live as long
        // as the calls below.
        DesktopNativeHost host(Platform::Windows, hostRunner, channel);
        RecordingProcessRunner unused;
        SystemProxy proxy(Platform::Windows, unused, DesktopPlugin(channel), windowsFolder,
                          QStringLiteral("\\"));

        // These paths carry no quotes: the host's splitting consumes them and hands the program
        // over as one word, blank included.
        const QString setter = windowsFolder + QStringLiteral("\\sysproxy64.exe");
        const QString reader = windowsFolder + QStringLiteral("\\sysproxy_lan.exe");
        hostRunner.expectRun(setter, {"global", "127.0.0.1:11086", bypass}, {});
        hostRunner.expectRun(reader, {"show"}, "127.0.0.1:11086\r\n");
        hostRunner.expectRun(setter, {"global", "127.0.0.1:80"}, {});
        hostRunner.expectRun(setter, {"off"}, {});
        QCOMPARE(waitWithin(proxy.setSystemProxy("11086", "11080")), true);
        QCOMPARE(waitWithin(proxy.isSystemProxySet("11086")), true);
        QCOMPARE(waitWithin(proxy.clearSystemProxy()), true);
        QVERIFY(hostRunner.allExpectationsMet());
    }

    void windowsCommandLineQuotingRoundTrips_data() {
        QTest::addColumn<QStringList>("words");
        QTest::newRow("plain") << QStringList{"C:\\talvex\\talvexlabfw.exe", "-d", "C:\\talvex"};
        QTest::newRow("spaces") << QStringList{"C:\\Users\\Ann Lee\\Temp\\talvex\\talvexlabfw.exe", "-f",
                                               "C:\\Users\\Ann Lee\\Temp\\talvex\\clashConfig.yaml"};
        // A backslash right before the closing quote would turn it into a literal quote, so this
        // word has to end in two backslashes once quoted.
        QTest::newRow("trailing backslash") << QStringList{"C:\\Temp dir\\", "x"};
        QTest::newRow("quotes and backslashes") << QStringList{"a\"b", "c\\\"d", "\\\\server\\share"};
        // Without a pair of quotes the empty word would vanish between two blanks, leaving just
        // "tool" and "end".
        QTest::newRow("empty argument") << QStringList{"tool", "", "end"};
        QTest::newRow("tabs and unicode") << QStringList{"C:\\用户\\临时\tfolder", "ü"};
    }
    void windowsCommandLineQuotingRoundTrips() {
        QFETCH(QStringList, words);
        QStringList quoted;
        for (const QString &word : words) {
            quoted << quoteWindowsArgument(word);
        }
        QCOMPARE(splitWindowsCommandLine(quoted.join(' ')), words);
    }

    void windowsCommandLineSplitting_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("fixed kill command")
            << "taskkill /im talvexlabfw.exe /f" << QStringList{"taskkill", "/im", "talvexlabfw.exe", "/f"};
        QTest::newRow("runs of blanks") << "  tasklist.exe   " << QStringList{"tasklist.exe"};
        QTest::newRow("quoted group") << "\"C:\\A B\\x.exe\" show" << QStringList{"C:\\A B\\x.exe", "show"};
        // After C++ has removed its own escapes the line reads say \"hi\". The escaped quotes
        // become characters of the word and open no group.
        QTest::newRow("escaped quote") << "say \\\"hi\\\"" << QStringList{"say", "\"hi\""};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void windowsCommandLineSplitting() {
        QFETCH(QString, line);
        QFETCH(QStringList, words);
        QCOMPARE(splitWindowsCommandLine(line), words);
    }

    // ---- macOS: networksetup ----

    void macServiceListing_data() {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QStringList>("services");
        QTest::newRow("two services") << heading + "Wi-Fi\nThunderbolt Bridge\n"
                                      << QStringList{"Wi-Fi", "Thunderbolt Bridge"};
        // The asterisk of a disabled service stays part of its name. Empty lines are dropped, and
        // the last line counts even without a line break.
        QTest::newRow("disabled keeps asterisk")
            << heading + "*USB LAN\n\nWi-Fi" << QStringList{"*USB LAN", "Wi-Fi"};
        QTest::newRow("heading only") << heading << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
    }
    void macServiceListing() {
        QFETCH(QString, listing);
        QFETCH(QStringList, services);
        QCOMPARE(parseNetworkServices(listing), services);
    }

    void macBypassArgumentIsOneTextJoinedByIdeographicCommas() {
        QCOMPARE(macBypassArgument(), macBypass());
        QVERIFY(macBypassArgument().endsWith(QString::fromUtf8(build::timestampHost)));
    }

    void macSetStartsOneShellPerServiceWithTheNameAsParameter() {
        Recorded recorded(Platform::MacOS);
        // Quotes, a command substitution, a semicolon and backquotes: pasted into the shell line,
        // this name would run commands. The expected arguments hold it unchanged.
        const QString odd = QStringLiteral("Office \"LAN\" $(touch x); `id`");
        // expectRun scripts a program run for its output, expectStart one that is merely started
        // and answers whether that worked.
        recorded.runner.expectRun(networksetup, listArguments, (heading + "Wi-Fi\n" + odd + "\n").toUtf8());
        recorded.runner.expectStart("sh", shellFor(macSetLine(), "Wi-Fi"));
        recorded.runner.expectStart("sh", shellFor(macSetLine(), odd));
        QCOMPARE(waitWithin(recorded.proxy.setSystemProxy("11086", "11080")), true);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    void macSetFailures_data() {
        QTest::addColumn<bool>("forCoreStart");
        QTest::addColumn<bool>("expected");
        QTest::newRow("setSystemProxy goes on with the next service") << false << true;
        QTest::newRow("core start ends at the first failure") << true << false;
    }
    void macSetFailures() {
        QFETCH(bool, forCoreStart);
        QFETCH(bool, expected);
        Recorded recorded(Platform::MacOS);
        recorded.runner.expectRun(networksetup, listArguments, (heading + "Ethernet\nWi-Fi\n").toUtf8());
        // The trailing false makes this start fail. setSystemProxy() must go on to Wi-Fi and still
        // answer true; for the core start no further call is scripted, so going on would fail the
        // test.
        recorded.runner.expectStart("sh", shellFor(macSetLine(), "Ethernet"), false);
        if (!forCoreStart) {
            recorded.runner.expectStart("sh", shellFor(macSetLine(), "Wi-Fi"));
        }
        const auto set = forCoreStart
                             ? waitWithin(recorded.proxy.setSystemProxyForCoreStart("11086", "11080"))
                             : waitWithin(recorded.proxy.setSystemProxy("11086", "11080"));
        // An empty optional after a timeout equals neither true nor false, so it cannot pass for
        // the expected false.
        QCOMPARE(set, expected);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    void macSetWithoutServices_data() {
        QTest::addColumn<QByteArray>("listing");
        QTest::newRow("empty output") << QByteArray();
        QTest::newRow("heading only") << heading.toUtf8();
    }
    void macSetWithoutServices() {
        QFETCH(QByteArray, listing);
        {
            // A plain set has no fallback: when the listing succeeds but names no service, it
            // starts nothing and answers false.
            Recorded recorded(Platform::MacOS);
            recorded.runner.expectRun(networksetup, listArguments, listing);
            QCOMPARE(waitWithin(recorded.proxy.setSystemProxy("11086", "11080")), false);
            QVERIFY(recorded.runner.allExpectationsMet());
        }
        // Starting the core falls back to "Wi-Fi", one networksetup call per setting.
        Recorded recorded(Platform::MacOS);
        recorded.runner.expectRun(networksetup, listArguments, listing);
        // Addresses and the bypass list come first, the three switches to "on" last. In this
        // fallback networksetup is called directly with an argument list, without a shell.
        recorded.runner.expectStart(networksetup, {"-setwebproxy", "Wi-Fi", "127.0.0.1", "11086"});
        recorded.runner.expectStart(networksetup, {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "11086"});
        recorded.runner.expectStart(networksetup, {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "11080"});
        recorded.runner.expectStart(networksetup, {"-setproxybypassdomains", "Wi-Fi", macBypass()});
        recorded.runner.expectStart(networksetup, {"-setwebproxystate", "Wi-Fi", "on"});
        recorded.runner.expectStart(networksetup, {"-setsecurewebproxystate", "Wi-Fi", "on"});
        recorded.runner.expectStart(networksetup, {"-setsocksfirewallproxystate", "Wi-Fi", "on"});
        QCOMPARE(waitWithin(recorded.proxy.setSystemProxyForCoreStart("11086", "11080")), true);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    void macListingFailureFailsEveryOperation() {
        Recorded recorded(Platform::MacOS);
        // Four operations follow and each asks for the services anew, hence four listings. A
        // failed listing is not the same as an empty one: with exit code 4 the core start does not
        // fall back to Wi-Fi.
        for (int i = 0; i < 4; ++i) {
            recorded.runner.expectRun(networksetup, listArguments, "error", 4);
        }
        QCOMPARE(waitWithin(recorded.proxy.setSystemProxy("11086", "11080")), false);
        QCOMPARE(waitWithin(recorded.proxy.setSystemProxyForCoreStart("11086", "11080")), false);
        QCOMPARE(waitWithin(recorded.proxy.clearSystemProxy()), false);
        QCOMPARE(waitWithin(recorded.proxy.isSystemProxySet("11086")), false);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    void macClear() {
        {
            Recorded recorded(Platform::MacOS);
            recorded.runner.expectRun(networksetup, listArguments,
                                      (heading + "Wi-Fi\nMy \"Net\"\n").toUtf8());
            // A failed start for the first service neither ends the loop nor changes the answer,
            // so the second one is still switched off.
            recorded.runner.expectStart("sh", shellFor(macClearLine(), "Wi-Fi"), false);
            recorded.runner.expectStart("sh", shellFor(macClearLine(), "My \"Net\""));
            QCOMPARE(waitWithin(recorded.proxy.clearSystemProxy()), true);
            QVERIFY(recorded.runner.allExpectationsMet());
        }
        // With no service listed, clearing falls back to Wi-Fi as the core start does, and unlike
        // setSystemProxy().
        Recorded recorded(Platform::MacOS);
        recorded.runner.expectRun(networksetup, listArguments, heading.toUtf8());
        recorded.runner.expectStart(networksetup, {"-setwebproxystate", "Wi-Fi", "off"});
        recorded.runner.expectStart(networksetup, {"-setsecurewebproxystate", "Wi-Fi", "off"});
        recorded.runner.expectStart(networksetup, {"-setsocksfirewallproxystate", "Wi-Fi", "off"});
        QCOMPARE(waitWithin(recorded.proxy.clearSystemProxy()), true);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    // One row per service list; each service's "-getsecurewebproxy" answer is scripted
    // as "exit code|output". The check stops at the first service that fails it.
    void macCheck_data() {
        QTest::addColumn<QStringList>("answers");
        // How many services are asked before the answer is settled; smaller than the number of
        // answers when a service ends the check early.
        QTest::addColumn<int>("queried");
        QTest::addColumn<bool>("expected");
        const QString on =
            QStringLiteral("0|Enabled: Yes\nServer: 127.0.0.1\nPort: 11086\nAuthenticated Proxy "
                           "Enabled: 0\n");
        QTest::newRow("all set") << QStringList{on, on} << 2 << true;
        // The second service is scripted as correct but must not be asked, because the disabled
        // proxy on the first settles the answer.
        QTest::newRow("Enabled No with matching port")
            << QStringList{"0|Enabled: No\nServer: 127.0.0.1\nPort: 11086\n", on} << 1 << false;
        QTest::newRow("other port") << QStringList{on, "0|Enabled: Yes\nPort: 8080\n"} << 2 << false;
        QTest::newRow("missing Enabled counts as Yes")
            << QStringList{"0|Server: 127.0.0.1\nPort: 11086"} << 1 << true;
        QTest::newRow("missing Port") << QStringList{"0|Enabled: Yes\n"} << 1 << false;
        // A service with empty output or a non-zero exit code is passed over and does not count
        // against the result; the next one decides.
        QTest::newRow("empty output skipped") << QStringList{"0|", on} << 2 << true;
        QTest::newRow("failing service skipped")
            << QStringList{"1|** Error: unknown service", on} << 2 << true;
        // Lines are gathered by key, so the second Port replaces 11086 with 9999 and the
        // comparison fails.
        QTest::newRow("later key replaces earlier")
            << QStringList{"0|Port: 11086\nEnabled: Yes\nPort: 9999\n"} << 1 << false;
        // Splitting at the colons gives three pieces; the second, without its blank, is 11086, and
        // "extra" is ignored.
        QTest::newRow("value with colons keeps second piece")
            << QStringList{"0|Enabled: Yes\nPort: 11086:extra\n"} << 1 << true;
    }
    void macCheck() {
        QFETCH(QStringList, answers);
        QFETCH(int, queried);
        QFETCH(bool, expected);
        Recorded recorded(Platform::MacOS);
        QString listing = heading;
        for (int i = 0; i < answers.size(); ++i) {
            listing += QStringLiteral("Service %1\n").arg(i);
        }
        recorded.runner.expectRun(networksetup, listArguments, listing.toUtf8());
        // Scripting just the queried services checks both directions: one query more finds no
        // expectation, one fewer leaves an expectation unmet.
        for (int i = 0; i < queried; ++i) {
            const QString answer = answers.at(i);
            // Split at the first bar: "1|** Error: unknown service" becomes exit code 1 and the
            // text after it.
            const int bar = answer.indexOf('|');
            recorded.runner.expectRun(networksetup,
                                      {"-getsecurewebproxy", QStringLiteral("Service %1").arg(i)},
                                      answer.mid(bar + 1).toUtf8(), answer.left(bar).toInt());
        }
        QCOMPARE(waitWithin(recorded.proxy.isSystemProxySet("11086")), expected);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    // A loop that merely looks for a failing service would answer true for an empty list; having
    // no services must count as not set.
    void macCheckWithoutServicesIsFalse() {
        Recorded recorded(Platform::MacOS);
        recorded.runner.expectRun(networksetup, listArguments, {});
        QCOMPARE(waitWithin(recorded.proxy.isSystemProxySet("11086")), false);
        QVERIFY(recorded.runner.allExpectationsMet());
    }

    // The set line is real shell: run it with sh against a stand-in networksetup that
    // records its arguments, and every command gets the service name intact.
    void macSetLineKeepsServiceNamesIntactInARealShell() {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/talvex proxy XXXXXX"));
        QVERIFY(folder.isValid());
        const QString log = folder.filePath("calls.log");
        QFile script(folder.filePath("networksetup"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Writes the arguments in square brackets and then a line break, so one call makes one
        // line and the borders between arguments stay visible.
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$CALL_LOG\"\necho >> "
                     "\"$CALL_LOG\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Placed in front of the existing PATH, so this script is found before a real networksetup
        // while sh still comes from the system.
        environment.insert("PATH", folder.path() + ':' + environment.value("PATH"));
        environment.insert("CALL_LOG", log);
        QtProcessRunner runner(environment);
        const QString odd = QStringLiteral("Office \"LAN\" $(touch pwned) `id`; x");
        // The result arrives once the shell has ended, so the log is complete when it is read
        // below.
        const auto result = waitWithin(runner.runProcess("sh", shellFor(macSetLine(), odd)));
        QVERIFY(result);
        QVERIFY2(result->succeeded(), qPrintable(result->failureText));

        QFile calls(log);
        QVERIFY(calls.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(calls.readAll()).split('\n', Qt::SkipEmptyParts);
        const QString name = '[' + odd + ']';
        // Seven calls, in the order of the shell line. The bypass list sits in one pair of
        // brackets, which shows that it arrived as one argument.
        const QStringList expected{
            "[-setwebproxy]" + name + "[127.0.0.1][11086]",
            "[-setsecurewebproxy]" + name + "[127.0.0.1][11086]",
            "[-setsocksfirewallproxy]" + name + "[127.0.0.1][11080]",
            "[-setproxybypassdomains]" + name + '[' + macBypass() + ']',
            "[-setwebproxystate]" + name + "[on]",
            "[-setsecurewebproxystate]" + name + "[on]",
            "[-setsocksfirewallproxystate]" + name + "[on]",
        };
        QCOMPARE(lines, expected);
        // Had the shell expanded $(touch pwned), the file would now lie in the working directory.
        QVERIFY(!QFile::exists("pwned"));
    }

    // ---- Linux: real gsettings (keyfile backend) and kwriteconfig in a scratch folder ----

    void linuxSetReadBackAndClear() {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/talvex settings XXXXXX"));
        QVERIFY(folder.isValid());
        QtProcessRunner runner(scratchDesktopEnvironment(folder.path()));
        // A missing gsettings fails the test and does not skip it.
        QVERIFY2(runner.isOnSearchPath("gsettings"), "gsettings is missing: run scripts/setup");
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        SystemProxy proxy(Platform::Linux, runner, DesktopPlugin(channel), folder.path(), "/");

        // The scratch folder starts without settings, so this false shows that the later true
        // comes from the set call.
        QCOMPARE(waitWithin(proxy.isSystemProxySet("11086")), false);
        QCOMPARE(waitWithin(proxy.setSystemProxy("11086", "11080")), true);
        QCOMPARE(waitWithin(proxy.isSystemProxySet("11086")), true);
        QCOMPARE(waitWithin(proxy.isSystemProxySet("8080")), false);

        // Reads through the same runner as the proxy and so from the same scratch settings. A
        // timeout becomes a readable text that fails the comparison.
        const auto get = [&runner](const QString &schema, const QString &key) {
            const auto result = waitWithin(runner.runProcess("gsettings", {"get", schema, key}));
            return result ? result->outputText().trimmed() : QStringLiteral("(timed out)");
        };
        // gsettings prints strings in single quotes and port numbers bare, so the expected texts
        // differ in form.
        QCOMPARE(get("org.gnome.system.proxy", "mode"), "'manual'");
        QCOMPARE(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
        QCOMPARE(get("org.gnome.system.proxy.http", "port"), "11086");
        QCOMPARE(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
        QCOMPARE(get("org.gnome.system.proxy.https", "port"), "11086");
        QCOMPARE(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
        QCOMPARE(get("org.gnome.system.proxy.socks", "port"), "11080");
        QCOMPARE(get("org.gnome.system.proxy", "ignore-hosts"),
                 "['localhost', '127.0.0.0/8', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']");
        // The settings went to the scratch folder, nowhere else.
        QVERIFY(QFile::exists(folder.filePath("glib-2.0/settings/keyfile")));

        // The KDE file is checked if either kwriteconfig tool is installed; otherwise the GNOME
        // settings alone carry the test.
        const bool kde = runner.isOnSearchPath("kwriteconfig5") || runner.isOnSearchPath("kwriteconfig6");
        if (kde) {
            const QStringList lines = readLines(folder.filePath("kioslaverc"));
            QVERIFY2(lines.contains("[Proxy Settings]"), qPrintable(lines.join('\n')));
            QVERIFY(lines.contains("ProxyType=1"));
            QVERIFY(lines.contains("httpProxy=http://127.0.0.1 11086"));
            QVERIFY(lines.contains("httpsProxy=http://127.0.0.1 11086"));
            QVERIFY(lines.contains("socksProxy=socks://127.0.0.1 11080"));
            QVERIFY(
                lines.contains("NoProxyFor=localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"));
        }

        QCOMPARE(waitWithin(proxy.clearSystemProxy()), true);
        QCOMPARE(get("org.gnome.system.proxy", "mode"), "'none'");
        // The port that matched before must no longer count as set once the mode is 'none'.
        QCOMPARE(waitWithin(proxy.isSystemProxySet("11086")), false);
        if (kde) {
            QVERIFY(readLines(folder.filePath("kioslaverc")).contains("ProxyType=0"));
        }
    }

    void linuxWithoutDesktopToolsAnswersFalse() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcessEnvironment environment = scratchDesktopEnvironment(folder.path());
        environment.insert("PATH", folder.path()); // an empty folder: no gsettings, no kwriteconfig
        QtProcessRunner runner(environment);
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        SystemProxy proxy(Platform::Linux, runner, DesktopPlugin(channel), folder.path(), "/");
        // With no tool to run, the three operations must still finish with false; a timeout would
        // give an empty optional and fail the comparison.
        QCOMPARE(waitWithin(proxy.setSystemProxy("11086", "11080")), false);
        QCOMPARE(waitWithin(proxy.isSystemProxySet("11086")), false);
        QCOMPARE(waitWithin(proxy.clearSystemProxy()), false);
    }

    // ---- every platform ----

    void otherPlatformsAndBadPortsRunNothing_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("httpPort");
        QTest::newRow("android") << Platform::Android << "11086";
        QTest::newRow("ios") << Platform::IOS << "11086";
        QTest::newRow("other") << Platform::Other << "11086";
        // The port is checked before it goes into a command. Put into a shell line unchecked, the
        // text after & or ; could act as a second command, and an empty port would leave an
        // incomplete address.
        QTest::newRow("windows, port with a command") << Platform::Windows << "1 & calc";
        QTest::newRow("macOS, port with a command") << Platform::MacOS << "1; reboot";
        QTest::newRow("linux, empty port") << Platform::Linux << "";
    }
    void otherPlatformsAndBadPortsRunNothing() {
        QFETCH(Platform, platform);
        QFETCH(QString, httpPort);
        // Recording doubles with no expectations: any command fails the test.
        RecordingProcessRunner runner;
        RecordingMethodChannel desktop(QString::fromLatin1(channel::desktopNative));
        SystemProxy proxy(platform, runner, DesktopPlugin(desktop), windowsFolder, "\\");
        QCOMPARE(waitWithin(proxy.setSystemProxy(httpPort, "11080")), false);
        QCOMPARE(waitWithin(proxy.setSystemProxyForCoreStart(httpPort, "11080")), false);
        // Left out on desktops because clearing takes no port there and would rightly run
        // commands, breaking the check below that nothing ran.
        if (!isDesktop(platform)) {
            QCOMPARE(waitWithin(proxy.isSystemProxySet(httpPort)), false);
            QCOMPARE(waitWithin(proxy.clearSystemProxy()), false);
        }
        // A false answer alone would not reveal a command issued before the refusal, so the
        // recorded calls are checked too.
        QVERIFY(runner.calls().isEmpty());
        QVERIFY(desktop.calls().isEmpty());
    }
};

// A QCoreApplication is enough: processes and timers need its event loop, but no window is opened.
QTEST_GUILESS_MAIN(TestSystemProxy)
#include "test_system_proxy.moc"
