/*
 * Runs child processes through QtProcessRunner and checks what comes back: output, exit code,
 * failure text, and how hanging or missing programs are reported. The process tests use small sh
 * scripts and wait for each pending result with waitWithin. The search rules are tested apart from
 * the disk, by giving findProgram an environment and a predicate that plays the file system, so
 * Windows lookups can be checked on another system. One test joins both halves by placing a shell
 * script named tasklist.exe on a Windows-style path and asking CoreProcess whether the core runs.
 * Each slot ending in _data supplies the rows for the slot of the same name.
 */
#include "core/core_process.h"
#include "support/capped_wait.h"
#include "system/desktop_native_host.h"
#include "system/method_channel.h"
#include "system/process_runner.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using talvex::Platform;
using talvex::QtProcessRunner;
using talvex::test::waitWithin;

namespace {

// The files of a Windows machine as its file system answers for them: names match without
// regard to case and both '\\' and '/' separate folders.
class WindowsFiles {
public:
    // Paths are normalized on the way in as well as on lookup, so both sides of the set comparison
    // have the same form.
    explicit WindowsFiles(const QStringList &paths) {
        for (const QString &path : paths) {
            m_files.insert(normal(path));
        }
    }
    bool exists(const QString &path) const { return m_files.contains(normal(path)); }

private:
    // Takes its argument by value because replace() changes the string in place. For example,
    // "C:\WINDOWS\System32\reg.exe" becomes "c:/windows/system32/reg.exe", which is also what
    // "C:/Windows/system32/reg.EXE" becomes.
    static QString normal(QString path) {
        return path.replace(QLatin1Char('\\'), QLatin1Char('/')).toLower();
    }
    QSet<QString> m_files;
};

// Windows' own PATHEXT.
constexpr char windowsPathext[] = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
// A PATH as a Windows installation has it.
constexpr char windowsPath[] = "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
                               "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\;"
                               "\"C:\\Program Files\\Talvex Tools\";;C:\\Users\\ana\\AppData\\Local\\bin";

} // namespace

// The real runner against real programs of this machine.
class TestProcessRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runCollectsOutputAndExitCode_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("failureText");
        QTest::newRow("success") << "printf 'a b\\n'" << QByteArray("a b\n") << 0 << QString();
        // The expected text names the program and its arguments joined by spaces, without quoting,
        // followed by the exit code. The output written before the failure must still be
        // delivered.
        QTest::newRow("exit 1 keeps output")
            << "printf x; exit 1" << QByteArray("x") << 1
            << "sh -c printf x; exit 1 terminated with unexpected exit code 1.";
        // More than a pipe buffer: the runner must keep reading while the program writes.
        QTest::newRow("large output")
            << "head -c 300000 /dev/zero" << QByteArray(300000, '\0') << 0 << QString();
    }
    void runCollectsOutputAndExitCode() {
        QFETCH(QString, script);
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, failureText);
        QtProcessRunner runner;
        const auto result =
            waitWithin(runner.runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script}));
        QVERIFY(result);
        // A non-zero exit still counts as started; succeeded() is what turns false, as the "exit
        // 1" row shows.
        QVERIFY(result->started);
        QCOMPARE(result->exitCode, exitCode);
        QCOMPARE(result->standardOutput, output);
        QCOMPARE(result->failureText, failureText);
        QCOMPARE(result->succeeded(), exitCode == 0);
    }

    // A program that is not found fails at once; one that is found but cannot be
    // executed fails only after the start, and the runner must survive both, also
    // several times in a row.
    void runOfProgramsThatCannotStart() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // QFile creates the file without execute permission, so its valid script content does not
        // make it runnable.
        QFile notExecutable(folder.filePath("not-executable"));
        QVERIFY(notExecutable.open(QIODevice::WriteOnly));
        notExecutable.write("#!/bin/sh\nexit 0\n");
        notExecutable.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // PATH holds just the temporary folder, so "gsettings" is not found even on a machine that
        // has it. The script is given by its full path.
        environment.insert("PATH", folder.path());
        QtProcessRunner runner(environment);
        const QStringList programs{"talvex-no-such-program", notExecutable.fileName(), "gsettings",
                                   notExecutable.fileName()};
        for (const QString &program : programs) {
            const auto result = waitWithin(runner.runProcess(program, {"--help"}));
            QVERIFY2(result, qPrintable(program));
            // The failure text is checked only for results that report no start. For the others it
            // is enough that the call completes.
            if (!result->started) {
                QVERIFY(!result->succeeded());
                QVERIFY(result->failureText.startsWith(program + " --help could not be started"));
            }
        }
        QtProcessRunner plain;
        const auto missing = waitWithin(plain.runProcess(QStringLiteral("talvex-no-such-program"), {}));
        QVERIFY(missing);
        QVERIFY(!missing->started);
    }

    void childrenGetTheInjectedEnvironment() {
        // Starts from the system environment so that PATH stays in place and sh can still be
        // found; only the probe variable is added.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TALVEX_PROBE_VALUE"), QStringLiteral("scratch"));
        QtProcessRunner runner(environment);
        const auto result = waitWithin(
            runner.runProcess(QStringLiteral("sh"),
                              {QStringLiteral("-c"), QStringLiteral("printf %s \"$TALVEX_PROBE_VALUE\"")}));
        QVERIFY(result);
        QCOMPARE(result->standardOutput, QByteArray("scratch"));
    }

    // A helper that never ends is killed at the runner's time limit (or at once by
    // killRunning), the call completes and says so, and the program is gone: a hung
    // gsettings or networksetup never holds the client up.
    void aProgramThatHangsIsEnded_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("killNow");
        // With sh -c, the first argument after the script becomes $0, here the pid file. $$ is the
        // shell's pid, and exec lets sleep take over that same process, so the recorded pid
        // belongs to the program that hangs.
        QTest::newRow("sleeps past the limit") << "echo $$ > \"$0\"; exec sleep 60" << false;
        // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either
        // and has to be killed by force.
        QTest::newRow("ignores SIGTERM") << "echo $$ > \"$0\"; trap '' TERM; exec sleep 60" << false;
        QTest::newRow("killed at once as the client ends") << "echo $$ > \"$0\"; exec sleep 60" << true;
    }
    void aProgramThatHangsIsEnded() {
        QFETCH(QString, script);
        QFETCH(bool, killNow);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString pidFile = folder.filePath(QStringLiteral("pid"));
        QtProcessRunner runner;
        // In the killNow row the limit of five minutes is far beyond the ten seconds waited below,
        // so only killRunning() can end the program in time.
        runner.setTimeLimit(killNow ? std::chrono::minutes(5) : std::chrono::milliseconds(400));
        auto running = runner.runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script, pidFile});
        // The program can write its pid before the runner has seen it start.
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0 && runner.runningCount() == 1, 10000);
        if (killNow) {
            runner.killRunning();
        }
        const auto result = waitWithin(std::move(running), std::chrono::seconds(10));
        QVERIFY(result);
        QVERIFY(result->started);
        // timedOut is set for both endings; only the failure text tells the time limit from
        // killRunning().
        QVERIFY(result->timedOut);
        QVERIFY(!result->succeeded());
        QVERIFY2(result->failureText.contains(killNow
                                                  ? QStringLiteral("was killed because the client is ending")
                                                  : QStringLiteral("did not end within 400 ms")),
                 qPrintable(result->failureText));
        QCOMPARE(runner.runningCount(), 0);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // echo ends the pid with a newline, hence trimmed(). toLongLong() gives 0 for text that is
        // no number, and the check for a positive pid stops that from passing the /proc test below
        // merely because no such entry exists.
        const qint64 pid = file.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        // On Linux an ended process keeps its /proc entry until its parent has waited for it, so
        // the program must be reaped as well as killed.
        QVERIFY2(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)), "the hung program is still there");
    }

    void startLeavesTheProgramRunning() {
        // Both the folder and the marker name contain spaces. If the argument were split on the
        // way, touch would create other files and the marker would never appear.
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/talvex runner XXXXXX"));
        QVERIFY(folder.isValid());
        const QString marker = folder.filePath(QStringLiteral("started marker"));
        QtProcessRunner runner;
        const auto started = waitWithin(runner.startProcess(QStringLiteral("touch"), {marker}));
        QVERIFY(started);
        QVERIFY2(started->started, qPrintable(started->failureText));
        // startProcess reports the start, not the end, so the marker may appear a little later and
        // has to be polled for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);

        const auto missing = waitWithin(runner.startProcess(QStringLiteral("talvex-no-such-program"), {}));
        QVERIFY(missing);
        QVERIFY(!missing->started);
        QVERIFY(!missing->failureText.isEmpty());
    }

    // How each platform finds a program named without a folder. The Windows rows follow
    // Windows' documented search: ';' between the folders of PATH (a folder may be quoted),
    // PATHEXT's extensions in order for a name without one of them, names in any case.
    void findProgramPerPlatform_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QStringList>("variables"); // NAME=VALUE
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("found");
        // The variable is spelled "Path" here and "PATH" in the row without PATHEXT; the search
        // must find either spelling.
        const QStringList windows{QStringLiteral("Path=") + QLatin1String(windowsPath),
                                  QStringLiteral("PATHEXT=") + QLatin1String(windowsPathext)};
        const QStringList system32{QStringLiteral("C:\\WINDOWS\\System32\\taskkill.exe"),
                                   QStringLiteral("C:\\WINDOWS\\System32\\tasklist.exe"),
                                   QStringLiteral("C:\\WINDOWS\\System32\\reg.exe")};
        // The result is put together from the PATH entry, the given name and the PATHEXT entry,
        // not from the spelling on disk: the file is under "C:\WINDOWS\System32" with ".exe", the
        // answer has "C:/Windows/system32" and ".EXE".
        QTest::newRow("windows: taskkill through PATHEXT")
            << Platform::Windows << windows << system32 << "taskkill"
            << "C:/Windows/system32/taskkill.EXE";
        QTest::newRow("windows: a name with its extension")
            << Platform::Windows << windows << system32 << "tasklist.exe"
            << "C:/Windows/system32/tasklist.exe";
        // ".Exe" matches ".EXE" in PATHEXT, so nothing is appended and the name keeps the case it
        // was given in.
        QTest::newRow("windows: the extension in another case")
            << Platform::Windows << windows << system32 << "REG.Exe"
            << "C:/Windows/system32/REG.Exe";
        // .COM comes first in PATHEXT and wins, although the file list names tool.exe first.
        QTest::newRow("windows: PATHEXT order within a folder")
            << Platform::Windows << windows
            << QStringList{"C:\\Windows\\tool.exe", "C:\\Windows\\tool.cmd", "C:\\Windows\\tool.com"}
            << "tool"
            << "C:/Windows/tool.COM";
        QTest::newRow("windows: an earlier folder wins over an earlier extension")
            << Platform::Windows << windows
            << QStringList{"C:\\Windows\\System32\\Wbem\\tool.exe", "C:\\Windows\\tool.bat"} << "tool"
            << "C:/Windows/tool.BAT";
        QTest::newRow("windows: a quoted folder with spaces")
            << Platform::Windows << windows << QStringList{"C:\\Program Files\\Talvex Tools\\probe.exe"}
            << "probe"
            << "C:/Program Files/Talvex Tools/probe.EXE";
        // The ";;" in the path yields an empty entry, which must neither end the search nor hide
        // the folder behind it.
        QTest::newRow("windows: a folder after an empty entry")
            << Platform::Windows << windows << QStringList{"C:\\Users\\ana\\AppData\\Local\\bin\\late.exe"}
            << "late"
            << "C:/Users/ana/AppData/Local/bin/late.EXE";
        // The PATH entry already ends in a backslash, and the result must still have a single
        // separator before the name.
        QTest::newRow("windows: a folder with a trailing separator")
            << Platform::Windows << windows
            << QStringList{"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"} << "powershell"
            << "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.EXE";
        // .txt is not in PATHEXT, so the existing notes.txt is passed over and notes.txt.exe is
        // found in the same folder.
        QTest::newRow("windows: an extension PATHEXT lacks gets one")
            << Platform::Windows << windows
            << QStringList{"C:\\Windows\\notes.txt", "C:\\Windows\\notes.txt.exe"} << "notes.txt"
            << "C:/Windows/notes.txt.EXE";
        QTest::newRow("windows: without PATHEXT, .COM;.EXE;.BAT;.CMD")
            << Platform::Windows << QStringList{QStringLiteral("PATH=") + QLatin1String(windowsPath)}
            << system32 << "reg"
            << "C:/Windows/system32/reg.EXE";
        // The file list is empty, yet the path comes back unchanged with its backslashes: a
        // program named with a folder is neither searched for nor checked for existence.
        QTest::newRow("windows: a path stays as given")
            << Platform::Windows << windows << QStringList{} << "C:\\Talvex\\talvexlabfw.exe"
            << "C:\\Talvex\\talvexlabfw.exe";
        // An empty string is the answer for a program that is not found.
        QTest::newRow("windows: not on the path") << Platform::Windows << windows << system32 << "gsettings"
                                                  << "";
        QTest::newRow("windows: no PATH") << Platform::Windows << QStringList{} << system32 << "reg"
                                          << "";
        QTest::newRow("linux: ':' between folders")
            << Platform::Linux << QStringList{"PATH=/usr/local/bin:/usr/bin:/bin"}
            << QStringList{"/usr/bin/gsettings", "/bin/gsettings"} << "gsettings"
            << "/usr/bin/gsettings";
        QTest::newRow("macos: names match exactly")
            << Platform::MacOS << QStringList{"PATH=/usr/sbin:/usr/bin"}
            << QStringList{"/usr/sbin/networksetup"} << "NetworkSetup"
            << "";
    }
    void findProgramPerPlatform() {
        QFETCH(Platform, platform);
        QFETCH(QStringList, variables);
        QFETCH(QStringList, files);
        QFETCH(QString, program);
        QFETCH(QString, found);
        QProcessEnvironment environment;
        for (const QString &variable : variables) {
            // Splits at the first '=', so a value may itself contain one. For
            // "PATH=/usr/sbin:/usr/bin" equals is 4, the name is the first 4 characters and the
            // value starts at index 5.
            const qsizetype equals = variable.indexOf(QLatin1Char('='));
            environment.insert(variable.left(equals), variable.mid(equals + 1));
        }
        const WindowsFiles windowsFiles(files);
        // Stands in for the disk: Windows rows compare through WindowsFiles, the other platforms
        // need an exact match in the list.
        const auto isProgramFile = [&](const QString &path) {
            return platform == Platform::Windows ? windowsFiles.exists(path) : files.contains(path);
        };
        QCOMPARE(talvex::findProgram(platform, program, environment, isProgramFile), found);
    }

    // The Windows core commands through the real runner: "tasklist.exe" is found on a PATH
    // of ';'-separated folders and its output decides whether the core runs.
    void windowsCoreCommandsFindTheirPrograms_data() {
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<bool>("running");
        QTest::newRow("core listed") << QByteArray("talvexlabfw.exe     4242 Console    1     20,480 K\r\n")
                                     << true;
        QTest::newRow("core not listed")
            << QByteArray("explorer.exe     1000 Console    1     20,480 K\r\n") << false;
    }
    // The system32 folder stays empty, so the search has to go on to the quoted second folder,
    // whose name contains a space.
    void windowsCoreCommandsFindTheirPrograms() {
        QFETCH(QByteArray, listing);
        QFETCH(bool, running);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("system32")));
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("Program Files/tools")));
        QFile tasklist(folder.filePath(QStringLiteral("Program Files/tools/tasklist.exe")));
        QVERIFY(tasklist.open(QIODevice::WriteOnly));
        // The listing sits between single quotes in the script, so a new row must not contain a
        // single quote. Passing it to '%s' keeps printf from interpreting it as a format.
        tasklist.write("#!/bin/sh\nprintf '%s' '" + listing + "'\n");
        tasklist.close();
        // Without the execute bit the system would refuse to start the script. Its "#!" line
        // selects the shell, so the .exe ending does not matter.
        QVERIFY(tasklist.setPermissions(tasklist.permissions() | QFileDevice::ExeOwner));
        // Begins empty instead of copying the system environment, so that no PATH of this machine
        // can take part in the search.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("Path"),
                           folder.filePath(QStringLiteral("system32")) + QStringLiteral(";\"") +
                               folder.filePath(QStringLiteral("Program Files/tools")) + QStringLiteral("\""));
        environment.insert(QStringLiteral("PATHEXT"), QString::fromLatin1(windowsPathext));
        QtProcessRunner runner(Platform::Windows, environment);
        QVERIFY(runner.isOnSearchPath(QStringLiteral("tasklist.exe")));

        // Locals are destroyed in reverse order, so core and host go before the channel and the
        // runner they were built with. Keep this order of declarations.
        talvex::HostMethodChannel channel(QString::fromLatin1(talvex::channel::desktopNative));
        talvex::DesktopNativeHost host(Platform::Windows, runner, channel);
        talvex::CoreProcess core(Platform::Windows, {QStringLiteral("C:\\Temp"), QStringLiteral("\\")},
                                 runner, talvex::DesktopPlugin(channel));
        // Comparing whole optionals makes a missing answer fail in the "core not listed" row too,
        // since an empty optional does not equal one holding false.
        QCOMPARE(waitWithin(core.isCoreRunning()), std::optional<bool>(running));
    }

    void searchPathFollowsTheInjectedEnvironment() {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        // If the search read the test's own PATH instead of the injected one, sh would be found
        // here. The default runner on the next line shows that sh is there to be found.
        QVERIFY(!QtProcessRunner(environment).isOnSearchPath(QStringLiteral("sh")));
        QVERIFY(QtProcessRunner().isOnSearchPath(QStringLiteral("sh")));
    }
};

// Provides a main() with a QCoreApplication, so there is an event loop but no display is needed.
// The moc include below is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestProcessRunner)
#include "test_process_runner.moc"
