// The Windows and macOS core sequences, command by command, against recording
// stand-ins for the Windows host and the macOS programs; and the data folder deploy.

#include "core/core_process.h"
#include "core/data_folder.h"
#include "support/capped_wait.h"
#include "support/platform_commands.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"

#include <talvex_build_settings.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

QString macSetLine() {
    return test::mac::setLine();
}
QString macClearLine() {
    return test::mac::clearLine();
}

// A Windows temporary directory with a space in it: every path must stay one argument.
const QString windowsTemp = QStringLiteral("C:\\Users\\Li Lei\\AppData\\Local\\Temp");
// These constants build on one another. Within a file they are initialised from top to bottom, so
// each has to stay below the ones it uses.
const QString windowsFolder = windowsTemp + QStringLiteral("\\talvex");
// The Windows host takes a command as one line of text, so the quotes are part of it. Without them
// the path would split at the space in "Li Lei".
const QString setter = QStringLiteral("\"") + windowsFolder + QStringLiteral("\\sysproxy64.exe\"");
const QString macTemp = QStringLiteral("/var/folders/x y/T");
const QString macFolder = macTemp + QStringLiteral("/talvex");
// No quotes here: the process runner takes its arguments as a list, so the space in "x y" cannot
// split the path.
const QString macCore = macFolder + QStringLiteral("/talvexlabfw");

const QString windowsKill = QStringLiteral("taskkill /im talvexlabfw.exe /f");
// The program path, the folder after -d and the file after -f are quoted separately. One pair of
// quotes around the whole would make them a single argument.
const QString windowsStart =
    QStringLiteral("\"") + windowsFolder + QStringLiteral("\\talvexlabfw.exe\" -d \"") + windowsFolder +
    QStringLiteral("\" -f \"") + windowsFolder + QStringLiteral("\\clashConfig.yaml\"");
const QString windowsBypass = QStringLiteral(
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*");
// 11086 is the HTTP port that the startCore test passes in. The SOCKS port does not appear in the
// Windows proxy command.
const QString windowsSet = setter + QStringLiteral(" global 127.0.0.1:11086 ") + windowsBypass;

const QString macKill = test::mac::killScript();
const QString macFind = test::mac::findScript();
const QStringList macList = test::mac::listServices();
const QByteArray macServices = test::mac::wifiServices();

// The shape of a runCommand answer: a map with the raw bytes under "output". They are bytes and
// not text because decoding is left to the client, which the GBK rows of isCoreRunning depend on.
MethodReply output(const QByteArray &bytes) {
    return MethodReply::value(QVariantMap{{QStringLiteral("output"), bytes}});
}

// The host knows the command but it failed. The rows keep this apart from notImplemented, where
// the host lacks the method: a failed startClashProcess still counts as started, a missing one
// does not.
MethodReply platformError() {
    return MethodReply::error(QStringLiteral("-1"), QStringLiteral("failed"));
}

// One core under test with recording stand-ins for everything outside the client.
struct Fixture {
    // Windows gets backslash paths, and every other platform, also Android and iOS, gets the macOS
    // folder with "/". The folder name is not given, so it stays at its default "talvex" and the
    // expected texts hold on each platform.
    explicit Fixture(Platform platform)
        : channel(QString::fromLatin1(channel::desktopNative)),
          core(platform,
               platform == Platform::Windows ? PathService{windowsTemp, QStringLiteral("\\")}
                                             : PathService{macTemp, QStringLiteral("/")},
               runner, DesktopPlugin(channel)) {}

    // Catches commands that were expected but never sent. A correct return value alone would not
    // show that a step was skipped.
    bool allMet() const { return channel.allExpectationsMet() && runner.allExpectationsMet(); }

    // Members are built in declaration order, and core is built from the channel and the runner,
    // so both have to stay above it. They are also destroyed after it.
    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    CoreProcess core;
};

using Script = std::function<void(Fixture &)>;

} // namespace

// The macro has to stand at global scope, after the types and before the data functions that use
// them in addColumn.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(talvex::Platform)

class TestCoreCommands : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void paths() {
        const Fixture windows(Platform::Windows);
        QCOMPARE(windows.core.corePath(), windowsFolder + QStringLiteral("\\talvexlabfw.exe"));
        QCOMPARE(windows.core.configPath(), windowsFolder + QStringLiteral("\\clashConfig.yaml"));
        QCOMPARE(windows.core.windowsStartCommandLine(), windowsStart);
        // The temporary directory already ends in the separator, and another one is added: "/tmp/"
        // + "/" + "talvex" + "/" + "a".
        QCOMPARE(dataFolderFile({QStringLiteral("/tmp/"), QStringLiteral("/")}, QStringLiteral("a")),
                 QStringLiteral("/tmp//talvex/a")); // joined as text, not normalised
    }

    // Each script lists the calls one start makes: first the old core is killed, then the system
    // proxy is set, then the new core is started. The last column is what startCore returns.
    void startCore_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("started");

        QTest::newRow("windows") << Platform::Windows << Script([](Fixture &f) {
            f.channel.expect("runCommand", windowsKill, output("SUCCESS"));
            f.channel.expect("runCommand", windowsSet, output(""));
            f.channel.expect("startClashProcess", windowsStart, MethodReply::value());
        }) << true;
        QTest::newRow("windows: failed kill and failed native start still count as started")
            << Platform::Windows << Script([](Fixture &f) {
                   // Both failures are answers from a host that has the methods. Neither the
                   // failed kill nor the failed start ends the sequence, and the result stays
                   // true.
                   f.channel.expect("runCommand", windowsKill, platformError());
                   f.channel.expect("runCommand", windowsSet, output(""));
                   f.channel.expect("startClashProcess", windowsStart, platformError());
               })
            << true;
        QTest::newRow("windows: host without commands") << Platform::Windows << Script([](Fixture &f) {
            // The proxy command is missing on this host too, so the sequence ends there. No start
            // is expected, and no switching off either, because the proxy was never set.
            f.channel.expect("runCommand", windowsKill, MethodReply::notImplemented());
            f.channel.expect("runCommand", windowsSet, MethodReply::notImplemented());
        }) << false;
        // A start that fails after the proxy was set switches it off again.
        QTest::newRow("windows: host that cannot start the core")
            << Platform::Windows << Script([](Fixture &f) {
                   f.channel.expect("runCommand", windowsKill, output(""));
                   f.channel.expect("runCommand", windowsSet, output(""));
                   f.channel.expect("startClashProcess", windowsStart, MethodReply::notImplemented());
                   // Switching off takes two commands: the proxy is first pointed at port 80
                   // without a bypass list and then turned off. stopCore sends the same pair.
                   f.channel.expect("runCommand", setter + QStringLiteral(" global 127.0.0.1:80"),
                                    output(""));
                   f.channel.expect("runCommand", setter + QStringLiteral(" off"), output(""));
               })
            << false;

        QTest::newRow("macos") << Platform::MacOS << Script([](Fixture &f) {
            // The exit code 123 of the kill script does not keep the core from starting.
            f.runner.expectRun("/bin/sh", {"-c", macKill}, "", 123);
            // An expectRun has an output and an exit code that the core goes on with; an
            // expectStart only says whether the program could be started. The chmod comes before
            // the core's start because a file without the execute bit cannot be run.
            f.runner.expectStart("chmod", {"777", macCore});
            f.runner.expectRun("networksetup", macList, macServices);
            // With "sh -c", the first argument after the script becomes $0 and the next one $1.
            // The extra "sh" fills $0, so "Wi-Fi" arrives as $1; without it the service name would
            // be taken for the script's own name.
            f.runner.expectStart("sh", {"-c", macSetLine(), "sh", "Wi-Fi"});
            f.runner.expectStart(macCore, {"-d", macFolder, "-f", macFolder + "/clashConfig.yaml"});
        }) << true;
        QTest::newRow("macos: no services sets Wi-Fi by separate commands")
            << Platform::MacOS << Script([](Fixture &f) {
                   f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
                   f.runner.expectStart("chmod", {"777", macCore});
                   // The listing succeeds but holds just its heading line, so there is no service
                   // to set. The core then falls back to the name "Wi-Fi" and runs networksetup
                   // once for each setting instead of the shell script.
                   f.runner.expectRun("networksetup", macList, "An asterisk (*) denotes...\n");
                   const QString bypass = macBypassArgument();
                   // The addresses and the bypass list come first and the three switches last. Web
                   // and secure web share the HTTP port 11086, while SOCKS uses 11080.
                   for (const QStringList &arguments :
                        QList<QStringList>{{"-setwebproxy", "Wi-Fi", "127.0.0.1", "11086"},
                                           {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "11086"},
                                           {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "11080"},
                                           {"-setproxybypassdomains", "Wi-Fi", bypass},
                                           {"-setwebproxystate", "Wi-Fi", "on"},
                                           {"-setsecurewebproxystate", "Wi-Fi", "on"},
                                           {"-setsocksfirewallproxystate", "Wi-Fi", "on"}}) {
                       f.runner.expectStart("networksetup", arguments);
                   }
                   f.runner.expectStart(macCore, {"-d", macFolder, "-f", macFolder + "/clashConfig.yaml"});
               })
            << true;
        QTest::newRow("macos: failed service listing keeps the core from starting")
            << Platform::MacOS << Script([](Fixture &f) {
                   // The output is empty as with no services, but exit code 1 marks a failure.
                   // There is no fallback to "Wi-Fi" then: no proxy is touched, the core is not
                   // started, and the caller gets false and not an exception.
                   f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
                   f.runner.expectStart("chmod", {"777", macCore});
                   f.runner.expectRun("networksetup", macList, "", 1);
               })
            << false;
        QTest::newRow("macos: core that cannot be started") << Platform::MacOS << Script([](Fixture &f) {
            f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
            f.runner.expectStart("chmod", {"777", macCore});
            f.runner.expectRun("networksetup", macList, macServices);
            f.runner.expectStart("sh", {"-c", macSetLine(), "sh", "Wi-Fi"});
            // The closing false makes this start fail. By then the proxy points at a port where no
            // core listens, so the services are listed again and the proxy is cleared before
            // startCore returns false.
            f.runner.expectStart(macCore, {"-d", macFolder, "-f", macFolder + "/clashConfig.yaml"}, false);
            f.runner.expectRun("networksetup", macList, macServices);
            f.runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        }) << false;
        // An empty script expects no command at all, so the result false comes from the platform
        // alone.
        QTest::newRow("android runs nothing") << Platform::Android << Script([](Fixture &) {}) << false;
    }
    void startCore() {
        QFETCH(Platform, platform);
        QFETCH(Script, script);
        QFETCH(bool, started);
        Fixture f(platform);
        // The expectations have to be in place before the call, since the core's first command
        // already needs its answer from them.
        script(f);
        // The ports are passed as text. waitWithin gives an optional, so a wait that brought no
        // result does not pass for a start that returned false.
        QCOMPARE(waitWithin(f.core.startCore(QStringLiteral("11086"), QStringLiteral("11080"))),
                 std::optional<bool>(started));
        QVERIFY(f.allMet());
    }

    void stopCore_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("proxyOffOnly");
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("throws");

        // Shared by rows below. The kill reports that no core was found, and the proxy is switched
        // off all the same.
        const auto windowsStop = [](Fixture &f) {
            f.channel.expect("runCommand", windowsKill, output("ERROR: not found"));
            f.channel.expect("runCommand", setter + QStringLiteral(" global 127.0.0.1:80"), output(""));
            f.channel.expect("runCommand", setter + QStringLiteral(" off"), output(""));
        };
        QTest::newRow("windows") << Platform::Windows << false << Script(windowsStop) << false;
        // With proxyOffOnly set, one native call without arguments replaces the three commands,
        // and no taskkill is sent, so a running core goes on.
        QTest::newRow("windows: proxy off only leaves the core alone")
            << Platform::Windows << true
            << Script([](Fixture &f) { f.channel.expect("nativeSetProxyOff", {}, MethodReply::value(0)); })
            << false;
        // An error in one command does not hold back the next: all three are still expected, and
        // stopCore ends without an exception.
        QTest::newRow("windows: platform errors are swallowed")
            << Platform::Windows << false << Script([](Fixture &f) {
                   f.channel.expect("runCommand", windowsKill, platformError());
                   f.channel.expect("runCommand", setter + QStringLiteral(" global 127.0.0.1:80"),
                                    platformError());
                   f.channel.expect("runCommand", setter + QStringLiteral(" off"), platformError());
               })
            << false;
        // A missing method is not swallowed like the errors in the row above: here stopCore
        // throws.
        QTest::newRow("windows: proxy off on a host without it")
            << Platform::Windows << true << Script([](Fixture &f) {
                   f.channel.expect("nativeSetProxyOff", {}, MethodReply::notImplemented());
               })
            << true;

        // On macOS the flag makes no difference: this same script serves both values of
        // proxyOffOnly, so the core is killed either way. The exit code 123 of the kill is ignored
        // as in startCore.
        const auto macStop = [](Fixture &f) {
            f.runner.expectRun("/bin/sh", {"-c", macKill}, "", 123);
            f.runner.expectRun("networksetup", macList, macServices);
            f.runner.expectStart("sh", {"-c", macClearLine(), "sh", "Wi-Fi"});
        };
        QTest::newRow("macos") << Platform::MacOS << false << Script(macStop) << false;
        QTest::newRow("macos ignores proxy off only") << Platform::MacOS << true << Script(macStop) << false;
        QTest::newRow("macos: no services clears Wi-Fi")
            << Platform::MacOS << false << Script([](Fixture &f) {
                   f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
                   // The first line is skipped whatever it says. If it were read as a service, the
                   // commands below would name "heading" and not "Wi-Fi".
                   f.runner.expectRun("networksetup", macList, "heading\n");
                   // Clearing turns the three switches off and leaves the addresses and the bypass
                   // list as they are.
                   f.runner.expectStart("networksetup", {"-setwebproxystate", "Wi-Fi", "off"});
                   f.runner.expectStart("networksetup", {"-setsecurewebproxystate", "Wi-Fi", "off"});
                   f.runner.expectStart("networksetup", {"-setsocksfirewallproxystate", "Wi-Fi", "off"});
               })
            << false;
        QTest::newRow("macos: failed listing goes to the caller after the kill")
            << Platform::MacOS << false << Script([](Fixture &f) {
                   f.runner.expectRun("/bin/sh", {"-c", macKill}, "");
                   // The program cannot even be started, and unlike in startCore this reaches the
                   // caller as an exception. The kill has already run by then, so the core is
                   // stopped while the proxy settings are unchanged.
                   f.runner.expectRunNotStarted("networksetup", macList);
               })
            << true;
        QTest::newRow("other platforms do nothing")
            << Platform::IOS << false << Script([](Fixture &) {}) << false;
    }
    void stopCore() {
        QFETCH(Platform, platform);
        QFETCH(bool, proxyOffOnly);
        QFETCH(Script, script);
        QFETCH(bool, throws);
        Fixture f(platform);
        script(f);
        bool threw = false;
        // A lambda that is a coroutine does not keep its captures in its own frame, so everything
        // is passed as a parameter. The references stay valid because f and threw live until the
        // wait below is over. An exception other than CoreError is not caught here.
        auto run = [](CoreProcess &core, bool offOnly, bool &failed) -> QCoro::Task<> {
            try {
                co_await core.stopCore(offOnly);
            } catch (const CoreError &) {
                failed = true;
            }
        };
        // The flag can be read once the task has finished; before that, false could also mean that
        // stopCore was still running.
        QVERIFY(finishedWithin(run(f.core, proxyOffOnly, threw)));
        QCOMPARE(threw, throws);
        QVERIFY(f.allMet());
    }

    void isCoreRunning_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("running");

        // tasklist answers in the code page of the system, GBK on a Chinese Windows. The headings
        // are not valid UTF-8 in that form, and the program name has to be found among them all
        // the same.
        QStringEncoder gbk("GBK");
        const QByteArray listing = gbk.encode(QStringLiteral("映像名称                       PID 会话名\n"
                                                             "========================= ======== ======\n"
                                                             "System Idle Process              0 Services\n"
                                                             "talvexlabfw.exe               4242 Console\n"));
        // The name differs from the core's in case alone, so a search that ignored case would
        // wrongly report the core as running.
        const QByteArray otherListing = gbk.encode(QStringLiteral("映像名称  PID\nexplorer.exe  12\n"
                                                                  "Talvexlabfw.EXE 13\n"));
        // The listing is captured by copy because the script runs later, in isCoreRunning, when
        // the locals of this function are gone.
        QTest::newRow("windows: GBK listing with the core")
            << Platform::Windows << Script([listing](Fixture &f) {
                   f.channel.expect("runCommand", "tasklist.exe", output(listing));
               })
            << true;
        QTest::newRow("windows: case matters") << Platform::Windows << Script([otherListing](Fixture &f) {
            f.channel.expect("runCommand", "tasklist.exe", output(otherListing));
        }) << false;
        // This row and the next two hold one rule: a query that fails or brings no output counts
        // as not running and never reaches the caller as an error.
        QTest::newRow("windows: platform error") << Platform::Windows << Script([](Fixture &f) {
            f.channel.expect("runCommand", "tasklist.exe", platformError());
        }) << false;
        QTest::newRow("windows: no output entry") << Platform::Windows << Script([](Fixture &f) {
            f.channel.expect("runCommand", "tasklist.exe", MethodReply::value(QVariantMap{}));
        }) << false;
        QTest::newRow("windows: host without commands") << Platform::Windows << Script([](Fixture &f) {
            f.channel.expect("runCommand", "tasklist.exe", MethodReply::notImplemented());
        }) << false;
        // A line left by the find script means that the core runs. In the next row the output is
        // empty and the exit code is 1, which is read as not running and not as a failed query.
        QTest::newRow("macos: one line matches") << Platform::MacOS << Script([](Fixture &f) {
            f.runner.expectRun("/bin/sh", {"-c", macFind},
                               "me 42 0.0 /var/folders/T/talvex/talvexlabfw -d\n");
        }) << true;
        QTest::newRow("macos: nothing matches, exit code 1") << Platform::MacOS << Script([](Fixture &f) {
            f.runner.expectRun("/bin/sh", {"-c", macFind}, "", 1);
        }) << false;
        QTest::newRow("other platforms") << Platform::Other << Script([](Fixture &) {}) << false;
    }
    void isCoreRunning() {
        QFETCH(Platform, platform);
        QFETCH(Script, script);
        QFETCH(bool, running);
        Fixture f(platform);
        script(f);
        QCOMPARE(waitWithin(f.core.isCoreRunning()), std::optional<bool>(running));
        QVERIFY(f.allMet());
    }

    // ----------------------------------------------------------------- deploy

    void deployCopiesThePlatformsFiles_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("linux") << Platform::Linux << QStringList{"talvexlabfw", "Country.mmdb"};
        QTest::newRow("macos") << Platform::MacOS << QStringList{"talvexlabfw", "Country.mmdb"};
        // The names are those in the data folder. The three .exe files come from libs/windows and
        // Country.mmdb from libs, but all four land side by side without subfolders.
        QTest::newRow("windows") << Platform::Windows
                                 << QStringList{"talvexlabfw.exe", "sysproxy64.exe", "sysproxy_lan.exe",
                                                "Country.mmdb"};
        QTest::newRow("android creates only the folder") << Platform::Android << QStringList{};
    }
    void deployCopiesThePlatformsFiles() {
        QFETCH(Platform, platform);
        QFETCH(QStringList, files);
        // The space in the name checks that paths are handled whole. QTemporaryDir replaces the X
        // letters with random ones.
        QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/talvex deploy XXXXXX"));
        QVERIFY(temp.isValid());
        const QString assets = makeAssets(temp.path());
        const PathService paths{temp.path() + QStringLiteral("/tmp"), QStringLiteral("/")};
        // Only the temporary directory is made here. The data folder inside it is left for deploy
        // to create, which the isDir check below then proves.
        QVERIFY(QDir().mkpath(paths.temporaryDirectory));
        const QString folder = dataFolderPath(paths);

        QVERIFY(finishedWithin(deployCoreFiles(platform, paths, AssetStore(assets))));
        QVERIFY(QFileInfo(folder).isDir());
        // Of the permissions, three bits have to be off: reading and writing by others, and
        // writing by the group. The owner's bits and reading by the group are not checked.
        QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::WriteGroup),
                 QFile::Permissions());
        QStringList present = QDir(folder).entryList(QDir::Files);
        QStringList expected = files;
        // The row lists its files in another order than the folder does, so both lists are sorted.
        // Comparing them whole also catches a file that should not be there.
        present.sort();
        expected.sort();
        QCOMPARE(present, expected);
        for (const QString &file : files) {
            QCOMPARE(readFile(folder + "/" + file), QByteArray("bytes of ") + file.toUtf8());
        }
        // On macOS startCore runs chmod on the core itself, so the execute bit is asked of deploy
        // on Linux alone.
        if (platform == Platform::Linux) {
            QVERIFY(QFileInfo(folder + QStringLiteral("/talvexlabfw")).isExecutable());
        }

        // A second deploy writes every file again, also when nothing changed.
        for (const QString &file : files) {
            // The planted text is 36 bytes long and "bytes of talvexlabfw" is 20. A deploy that
            // wrote over it without truncating would leave 16 old bytes at the end, and one that
            // skipped existing files would leave all of it.
            QFile::remove(folder + "/" + file);
            QFile stale(folder + "/" + file);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write("an older and longer copy of the file");
        }
        QVERIFY(finishedWithin(deployCoreFiles(platform, paths, AssetStore(assets))));
        for (const QString &file : files) {
            QCOMPARE(readFile(folder + "/" + file), QByteArray("bytes of ") + file.toUtf8());
        }
    }

    void deployOnWindowsStopsAtTheFirstFailureQuietly() {
        QTemporaryDir temp;
        const QString assets = makeAssets(temp.path());
        const PathService paths{temp.path(), QStringLiteral("/")};
        const QString folder = dataFolderPath(paths);
        // A folder that is not empty sits where the first file belongs, so it can be neither
        // removed as a file nor overwritten.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/talvexlabfw.exe/held"))); // cannot be replaced
        QVERIFY(finishedWithin(deployCoreFiles(Platform::Windows, paths, AssetStore(assets))));
        // No regular file is there, not even Country.mmdb, so the copying ended at the first
        // failure. The Windows rules are chosen by the platform argument, which is why they can be
        // tested here with "/" paths.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
    }

    void deployOnLinuxReportsAMissingAsset() {
        QTemporaryDir temp;
        const QString assets = makeAssets(temp.path());
        QVERIFY(QFile::remove(assets + QStringLiteral("/libs/Country.mmdb")));
        const PathService paths{temp.path(), QStringLiteral("/")};
        // A wait without a result becomes an empty text and fails the comparison as well. The
        // message names the asset as the client asked for it, not its path on the disk, followed
        // by the system's reason.
        QCOMPARE(
            waitWithin(deployError(Platform::Linux, paths, AssetStore(assets))).value_or(QString()),
            QStringLiteral("The asset assets/libs/Country.mmdb cannot be read: No such file or directory"));
        // The core was copied before the failure and stays: a failed deploy does not undo the
        // files it has already written.
        QVERIFY(QFile::exists(dataFolderFile(paths, QStringLiteral("talvexlabfw"))));
    }

    // Linux shares one temporary directory among its users: each gets a folder of its own,
    // so another user's folder never blocks the connect. Elsewhere the temporary directory
    // is the user's own.
    void dataFolderIsPerUserOnLinux() {
        // For the user id 1000 the name is talvex-1000.
        QCOMPARE(dataFolderName(Platform::Linux), QStringLiteral("talvex-%1").arg(::geteuid()));
        QCOMPARE(dataFolderName(Platform::Windows), QStringLiteral("talvex"));
        QCOMPARE(dataFolderName(Platform::MacOS), QStringLiteral("talvex"));
        // system() takes the folder name from the platform of the build. The other tests give just
        // two values and so keep "talvex", even where they pass Platform::Linux.
        PathService here = PathService::system();
        QCOMPARE(here.folderName, dataFolderName(buildPlatform()));
        here.temporaryDirectory = QStringLiteral("/tmp");
        QCOMPARE(dataFolderPath(here), QStringLiteral("/tmp/") + dataFolderName(buildPlatform()));
    }

    void deployRefusesAFolderItDoesNotControl() {
        QTemporaryDir temp;
        const QString assets = makeAssets(temp.path());
        QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/elsewhere")));
        // The link leads to a real folder, so a check that followed it would find nothing wrong.
        // Deploy has to look at the link itself.
        QVERIFY(
            QFile::link(temp.path() + QStringLiteral("/elsewhere"), temp.path() + QStringLiteral("/talvex")));
        const PathService paths{temp.path(), QStringLiteral("/")};
        const auto error = waitWithin(deployError(Platform::Linux, paths, AssetStore(assets)));
        QVERIFY(error && error->contains(QStringLiteral("is not a folder")));
        // The target is still empty, so the refusal came before any file was written through the
        // link.
        QCOMPARE(QDir(temp.path() + QStringLiteral("/elsewhere")).entryList(QDir::Files), QStringList());

        // A folder left open to others is closed again.
        QTemporaryDir second;
        const PathService open{second.path(), QStringLiteral("/")};
        QVERIFY(QDir().mkdir(dataFolderPath(open)));
        // Qt's permission value has one hex digit each for owner, user, group and others. With 7
        // as read, write and execute, 0x7777 opens the folder to everyone.
        QVERIFY(QFile::setPermissions(dataFolderPath(open), QFile::Permissions(0x7777)));
        // An optional holding an empty text means that the deploy succeeded. An optional without a
        // value would mean that the wait brought no result.
        QCOMPARE(waitWithin(deployError(Platform::Linux, open, AssetStore(assets))),
                 std::optional<QString>(QString()));
        QCOMPARE(QFileInfo(dataFolderPath(open)).permissions() & (QFile::WriteOther | QFile::ReadOther),
                 QFile::Permissions());
    }

    void assetNamesStayInTheAssetFolder() {
        QTemporaryDir temp;
        const AssetStore store(makeAssets(temp.path()));
        // The leading "assets/" stands for the store's own folder, so this name leads to
        // libs/talvexlabfw inside it.
        QCOMPARE(waitWithin(store.load(QStringLiteral("assets/libs/talvexlabfw"))),
                 std::optional<QByteArray>("bytes of talvexlabfw"));
        // Three kinds of refused names: one that climbs out with "..", an absolute path without
        // the prefix, and the bare prefix that names no file.
        for (const QString &name :
             {QStringLiteral("assets/../secret"), QStringLiteral("/etc/passwd"), QStringLiteral("assets/")}) {
            // Turns the exception into a true so that the wait can hand it back as a value. The
            // name is taken by value and lives in the coroutine's frame; the store is a reference
            // and outlives the wait.
            auto attempt = [](const AssetStore &assets, QString asset) -> QCoro::Task<bool> {
                try {
                    co_await assets.load(asset);
                } catch (const CoreError &) {
                    co_return true;
                }
                co_return false;
            };
            QCOMPARE(waitWithin(attempt(store, name)), std::optional<bool>(true));
        }
    }

private:
    // A file that cannot be opened gives "<missing>", so it differs from an empty file and shows
    // up in the failure text.
    static QByteArray readFile(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // An asset folder whose files hold "bytes of NAME".
    static QString makeAssets(const QString &root) {
        const QString assets = root + QStringLiteral("/assets");
        QDir().mkpath(assets + QStringLiteral("/libs/windows"));
        const QStringList files{"libs/talvexlabfw", "libs/Country.mmdb", "libs/windows/talvexlabfw.exe",
                                "libs/windows/sysproxy64.exe", "libs/windows/sysproxy_lan.exe"};
        for (const QString &file : files) {
            QFile out(assets + "/" + file);
            if (out.open(QIODevice::WriteOnly)) {
                // The content holds the file name without its folder, so the deploy test can work
                // out the expected bytes from the name in the data folder alone.
                out.write("bytes of " + QFileInfo(file).fileName().toUtf8());
            }
        }
        return assets;
    }

    // The error text of a deploy, empty when it succeeded.
    static QCoro::Task<QString> deployError(Platform platform, PathService paths, AssetStore assets) {
        // The parameters are values, so the coroutine's frame owns them when it goes on after a
        // suspension. Only a CoreError becomes text; another exception goes on to the caller.
        try {
            co_await deployCoreFiles(platform, paths, assets);
        } catch (const CoreError &error) {
            co_return error.message();
        }
        co_return QString();
    }
};

// The QCoreApplication made here gives the coroutines an event loop to run on, without a display.
QTEST_GUILESS_MAIN(TestCoreCommands)
#include "test_core_commands.moc"
