// The core process on Linux, with real processes. Finding and ending by the exact image
// name among this user's processes: copies of `sleep` under the core's name and under
// names that only look like it. Starting: the real talvexlabfw of this build, deployed
// into a scratch data folder (with a space in its path), runs as a child of this
// process with its output read into the log. The settings tools run against a scratch
// configuration folder (GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME).
//
// Every process of this user named "talvexlabfw" is ended by these tests, so ctest
// runs them alone (see test_core_linux_process.cmake).

#include "connection/connection_controller.h"
#include "core/core_process.h"
#include "core/data_folder.h"
#include "support/capped_wait.h"
#include "support/keyfile_settings.h"
#include "support/loopback.h"

#include "system/method_channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::freeLoopbackPort;
using talvex::test::waitWithin;
using namespace std::chrono_literals;

namespace {

bool alive(qint64 pid) {
    // Signal 0 only asks whether the process exists; a zombie still does, so check its state too.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
}

// The parent's id in /proc/PID/stat ("PID (COMM) S PPID ..."), or -1.
qint64 parentOf(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    bool ok = false;
    const qint64 parent = fields.value(1).toLongLong(&ok);
    return ok ? parent : -1;
}

// Not even a zombie: the process was reaped (or never existed).
bool gone(qint64 pid) {
    return !QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Every message of the core's log category, debug ones included, while it is installed.
class CoreLog {
public:
    CoreLog() {
        QLoggingCategory::setFilterRules(QStringLiteral("talvex.core.debug=true"));
        s_lines.clear();
        s_previous = qInstallMessageHandler(&handle);
    }
    ~CoreLog() {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    CoreLog(const CoreLog &) = delete;
    CoreLog &operator=(const CoreLog &) = delete;

    // The first captured message matching PATTERN, or an empty text.
    static QString find(const QString &pattern) {
        const QRegularExpression expression(pattern);
        for (const QString &line : std::as_const(s_lines)) {
            if (expression.match(line).hasMatch()) {
                return line;
            }
        }
        return QString();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (qstrcmp(context.category, "talvex.core") == 0) {
            s_lines << text;
        }
        if (type != QtDebugMsg && s_previous) { // the core's own lines would drown the test's output
            s_previous(type, context, text);
        }
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

// Sends COUNT proxy requests to the HTTP port PORT, one connection each, for hosts whose
// names start with "r<index>." and are long, so that the core's log of them outgrows a
// pipe. Answers how many were answered with 403 (rejected); stops at the first request
// that gets no answer within a few seconds. Blocking: run it off the event loop's thread.
int sendRejectedRequests(quint16 port, int count) {
    const QByteArray padding = QByteArray(50, 'x') + '.' + QByteArray(50, 'y') + '.' + QByteArray(50, 'z');
    int rejected = 0;
    for (int i = 0; i < count; ++i) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0) {
            break;
        }
        timeval limit{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray host = "r" + QByteArray::number(i) + '.' + padding + ".invalid";
        const QByteArray request =
            "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        QByteArray answer;
        if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
            ::send(socket, request.constData(), request.size(), MSG_NOSIGNAL) == request.size()) {
            char buffer[4096];
            for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, got);
            }
        }
        ::close(socket);
        if (!answer.startsWith("HTTP/1.1 403")) {
            break;
        }
        ++rejected;
    }
    return rejected;
}

} // namespace

// The core process of a client whose data folder is inside FOLDER, with the real runner
// and a desktop channel nobody answers (as on Linux).
struct Client {
    Client(const QString &folder, const QProcessEnvironment &environment)
        : runner(environment), channel(QString::fromLatin1(channel::desktopNative)),
          core(Platform::Linux, {folder, QStringLiteral("/")}, runner, DesktopPlugin(channel)) {}

    QtProcessRunner runner;
    HostMethodChannel channel;
    CoreProcess core;
};

// Prompts nobody answers: none is expected here.
class NoPrompts : public ConnectionPrompts {
public:
    QCoro::Task<std::optional<bool>> ask(PromptRequest) override { co_return std::nullopt; }
    void showNotice(const QString &) override {}
    void showShortNotice(const QString &) override {}
    QCoro::Task<bool> openInBrowser(QString, QString) override { co_return false; }
    QCoro::Task<> openSignIn() override { co_return; }
};

class TestCoreLinuxProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_folder.isValid());
        for (const QString &name : {QStringLiteral("talvexlabfw"), QStringLiteral("talvexlabfwx"),
                                    QStringLiteral("xtalvexlabfw"), QStringLiteral("talvexlabf")}) {
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), m_folder.filePath(name)));
            QVERIFY(QFile::setPermissions(m_folder.filePath(name), QFile::ReadOwner | QFile::ExeOwner |
                                                                       QFile::ReadOther | QFile::ExeOther));
        }
        // The folder must be reachable by another user for the foreign-process case.
        QFile::setPermissions(m_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::ExeOther);
        m_environment = test::keyfileSettingsEnvironment(m_folder.filePath(QStringLiteral("config")));
        endAll();
    }

    void cleanup() { endAll(); }

    void onlyTheExactNameCounts() {
        const qint64 core = start(QStringLiteral("talvexlabfw"));
        const qint64 longer = start(QStringLiteral("talvexlabfwx"));
        const qint64 prefixed = start(QStringLiteral("xtalvexlabfw"));
        const qint64 shorter = start(QStringLiteral("talvexlabf"));
        QTRY_VERIFY(findUserProcesses(QStringLiteral("talvexlabfw")).contains(core));
        QCOMPARE(findUserProcesses(QStringLiteral("talvexlabfw")), QList<qint64>{core});

        Client client(m_folder.path(), m_environment);
        QCOMPARE(waitWithin(client.core.isCoreRunning()), std::optional<bool>(true));

        QVERIFY(finishedWithin(client.core.stopCore()));
        QVERIFY(!alive(core));
        QCOMPARE(waitWithin(client.core.isCoreRunning()), std::optional<bool>(false));
        for (const qint64 other : {longer, prefixed, shorter}) {
            QVERIFY2(alive(other), "a process with a similar name was ended");
        }
    }

    void aCoreIgnoringTermIsKilled() {
        // SIG_IGN survives exec, so the copy named like the core ignores SIGTERM.
        qint64 pid = 0;
        QVERIFY(QProcess::startDetached(QStringLiteral("sh"),
                                        {QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec \"$0\" 60"),
                                         m_folder.filePath("talvexlabfw")},
                                        QString(), &pid));
        QTRY_VERIFY(findUserProcesses(QStringLiteral("talvexlabfw")).contains(pid));
        QVERIFY(
            finishedWithin(endUserProcesses(QStringLiteral("talvexlabfw"), std::chrono::milliseconds(300))));
        QVERIFY(!alive(pid));
    }

    void anotherUsersCoreIsLeftAlone() {
        if (::getuid() != 0) {
            QSKIP("starting a process as another user needs root");
        }
        qint64 pid = 0;
        QVERIFY(QProcess::startDetached(QStringLiteral("setpriv"),
                                        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                         QStringLiteral("--clear-groups"), m_folder.filePath("talvexlabfw"),
                                         QStringLiteral("60")},
                                        QString(), &pid));
        QTRY_VERIFY(QFile(QStringLiteral("/proc/%1/comm").arg(pid)).open(QIODevice::ReadOnly) && alive(pid) &&
                    readComm(pid) == "talvexlabfw");
        QVERIFY(!findUserProcesses(QStringLiteral("talvexlabfw")).contains(pid));
        QVERIFY(finishedWithin(endUserProcesses(QStringLiteral("talvexlabfw"))));
        QVERIFY(alive(pid));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    void stopWithoutACoreStillClearsTheProxy() {
        Client client(m_folder.path(), m_environment);
        if (!client.runner.isOnSearchPath(QStringLiteral("gsettings"))) {
            QSKIP("gsettings is not installed");
        }
        QVERIFY(waitWithin(client.core.systemProxy().setSystemProxy(QStringLiteral("11086"),
                                                                    QStringLiteral("11080")))
                    .value_or(false));
        QCOMPARE(gsettings(client.runner, QStringLiteral("mode")), QStringLiteral("'manual'"));
        QVERIFY(finishedWithin(client.core.stopCore()));
        QCOMPARE(gsettings(client.runner, QStringLiteral("mode")), QStringLiteral("'none'"));
    }

    // The real core: a child of this process whose output reaches the log while it runs,
    // even far more of it than a pipe holds; stopCore ends and reaps it.
    void theCoreIsAChildWhoseOutputIsRead() {
        CoreLog log;
        Client client(m_folder.path(), m_environment);
        const quint16 port = freeLoopbackPort();
        startRealCore(client, QStringLiteral("port: %1\nlog-level: info\nallow-lan: false\n"
                                             "rules:\n  - MATCH,REJECT\n")
                                  .arg(port));
        const qint64 pid = onlyCore();
        QVERIFY2(pid > 0, "no core runs as a child of this process");
        QCOMPARE(waitWithin(client.core.isCoreRunning()), std::optional<bool>(true));

        // The core's own output, read through the log.
        QTRY_VERIFY_WITH_TIMEOUT(
            !CoreLog::find(QStringLiteral("core:.* HTTP proxy listening on 127\\.0\\.0\\.1:%1").arg(port))
                 .isEmpty(),
            10000);

        // About 130 KB of log lines: a core whose output nobody read would stop answering.
        constexpr int requests = 500;
        auto sent = std::async(std::launch::async, sendRejectedRequests, port, requests);
        QTRY_VERIFY_WITH_TIMEOUT(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 120000);
        QCOMPARE(sent.get(), requests);
        QTRY_VERIFY_WITH_TIMEOUT(
            !CoreLog::find(QStringLiteral("core:.* -> r%1\\.x+.* rejected").arg(requests - 1)).isEmpty(),
            10000);

        QVERIFY(finishedWithin(client.core.stopCore(), 30s));
        QVERIFY2(gone(pid), "the core is still there, running or as a zombie");
        QVERIFY(ownCores().isEmpty());
        QVERIFY(!CoreLog::find(QStringLiteral("shutting down")).isEmpty()); // ended by SIGTERM
    }

    void aSecondStartEndsTheFirst() {
        Client client(m_folder.path(), m_environment);
        startRealCore(client, QStringLiteral("port: 0\nlog-level: warning\n"));
        const qint64 first = onlyCore();
        QVERIFY2(first > 0, "no core runs as a child of this process");
        QCOMPARE(waitWithin(client.core.startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(true));
        QVERIFY2(gone(first), "the first core is still there, running or as a zombie");
        const qint64 second = onlyCore();
        QVERIFY(second > 0 && second != first);
        QVERIFY(finishedWithin(client.core.stopCore(), 30s));
        QVERIFY(gone(second));
    }

    // A core that ignores SIGTERM (SIG_IGN survives exec) is killed after the grace
    // period and reaped.
    void aChildIgnoringTermIsKilledAndReaped() {
        CoreLog log;
        Client client(m_folder.path(), m_environment);
        QVERIFY(QDir().mkpath(client.core.dataFolder()));
        QFile script(client.core.corePath());
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ntrap '' TERM\nexec \"" + m_folder.filePath("talvexlabfw").toUtf8() +
                     "\" 60\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(waitWithin(client.core.startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(true));
        const qint64 pid = onlyCore();
        QVERIFY2(pid > 0, "no core runs as a child of this process");
        // Past the trap: the script has become the sleeping copy.
        QTRY_COMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(),
                     m_folder.filePath(QStringLiteral("talvexlabfw")));
        QVERIFY(finishedWithin(client.core.stopCore(), 30s));
        QVERIFY(!CoreLog::find(QStringLiteral("ignored SIGTERM; killing it")).isEmpty());
        QVERIFY2(gone(pid), "the core is still there, running or as a zombie");
    }

    void startOutcomes_data() {
        QTest::addColumn<bool>("deployed");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("proxyMode");

        // A core that exits at once still counts as started; what it said is in the log.
        QTest::newRow("bad configuration")
            << true << true << QStringLiteral("core: talvexlabfw: .*clashConfig\\.yaml: .*port")
            << QStringLiteral("'manual'");
        // A start that fails after the system proxy was set switches it off again.
        QTest::newRow("no core file")
            << false << false << QStringLiteral("startCore: .* could not be started")
            << QStringLiteral("'none'");
    }
    void startOutcomes() {
        QFETCH(bool, deployed);
        QFETCH(bool, started);
        QFETCH(QString, logged);
        QFETCH(QString, proxyMode);
        CoreLog log;
        Client client(m_folder.path(), m_environment);
        const bool settingsTool = client.runner.isOnSearchPath(QStringLiteral("gsettings"));
        if (deployed) {
            deployCore(client);
        } else {
            QVERIFY(QDir().mkpath(client.core.dataFolder()));
            QFile::remove(client.core.corePath());
        }
        writeConfig(QStringLiteral("port: not-a-port\n"));
        QCOMPARE(waitWithin(client.core.startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(started));
        QTRY_VERIFY_WITH_TIMEOUT(!CoreLog::find(logged).isEmpty(), 10000);
        if (started) {
            QTRY_VERIFY_WITH_TIMEOUT(!CoreLog::find(QStringLiteral("exited by itself with code 1")).isEmpty(),
                                     10000);
        }
        QVERIFY(ownCores().isEmpty());
        if (settingsTool) {
            QCOMPARE(gsettings(client.runner, QStringLiteral("mode")), proxyMode);
        }
    }

    // A core that dies while connected (here: killed from outside) is noticed at once on
    // Linux: the system proxy goes off, the controller goes Idle and says why.
    void aCoreThatDiesIsNoticedAtOnce() {
        Client client(m_folder.path(), m_environment);
        if (!client.runner.isOnSearchPath(QStringLiteral("gsettings"))) {
            QSKIP("gsettings is not installed");
        }
        HomeState home;
        NoPrompts prompts;
        ConnectionController controller(home, client.core, prompts, {m_folder.path(), QStringLiteral("/")});
        deployCore(client);
        writeConfig(QStringLiteral("port: 0\nlog-level: warning\n"));
        controller.setConnectSequence(
            [&controller](ConnectionController::Progress &) -> QCoro::Task<ConnectOutcome> {
                ConnectOutcome outcome;
                outcome.connected = co_await controller.startCore(
                    controller.currentAttempt(), QStringLiteral("11086"), QStringLiteral("11080"));
                outcome.httpPort = 11086;
                outcome.socksPort = 11080;
                co_return outcome;
            });
        QVERIFY(finishedWithin(controller.toggleConnection(), 30s));
        QVERIFY(controller.isConnected());
        QCOMPARE(gsettings(client.runner, QStringLiteral("mode")), QStringLiteral("'manual'"));
        const qint64 pid = onlyCore();
        QVERIFY2(pid > 0, "no core runs as a child of this process");

        QVERIFY(::kill(static_cast<pid_t>(pid), SIGKILL) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(controller.state(), ConnectionController::State::Idle, 10000);
        QVERIFY(finishedWithin(controller.tasks().whenSettled(), 30s));
        QCOMPARE(gsettings(client.runner, QStringLiteral("mode")), QStringLiteral("'none'"));
        QVERIFY(controller.lastFailure());
        QCOMPARE(controller.lastFailure()->stage, ConnectFailure::Stage::CoreStopped);
    }

    // Letting go of the object without stopCore ends its core rather than leaving it
    // unowned, with nobody reading its output.
    void destroyingTheObjectEndsItsCore() {
        qint64 pid = 0;
        {
            Client client(m_folder.path(), m_environment);
            startRealCore(client, QStringLiteral("port: 0\nlog-level: warning\n"));
            pid = onlyCore();
            QVERIFY2(pid > 0, "no core runs as a child of this process");
        }
        QVERIFY2(gone(pid), "the core outlived its owner, running or as a zombie");
    }

private:
    void deployCore(Client &client) {
        QVERIFY(finishedWithin(deployCoreFiles(Platform::Linux, {m_folder.path(), QStringLiteral("/")},
                                               AssetStore(QStringLiteral(TALVEX_ASSET_DIR)))));
        QVERIFY(QFileInfo(client.core.corePath()).isExecutable());
    }

    // Deploys the real core, writes CONFIG and starts it through CLIENT.
    void startRealCore(Client &client, const QString &config) {
        deployCore(client);
        writeConfig(config);
        QCOMPARE(waitWithin(client.core.startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(true));
    }

    void writeConfig(const QString &text) {
        QFile file(
            dataFolderFile({m_folder.path(), QStringLiteral("/")}, QStringLiteral("clashConfig.yaml")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    // Processes named like the core that are children of this test. Other programs of this
    // user (another test run, say) may have cores of their own.
    static QList<qint64> ownCores() {
        QList<qint64> own;
        for (const qint64 pid : findUserProcesses(QStringLiteral("talvexlabfw"))) {
            if (parentOf(pid) == ::getpid()) {
                own << pid;
            }
        }
        return own;
    }

    // The one child of this test named like the core, once it shows; -1 when none or several.
    static qint64 onlyCore() {
        QList<qint64> found;
        for (int i = 0; i < 100 && found.isEmpty(); ++i) {
            found = ownCores();
            if (found.isEmpty()) {
                QTest::qWait(50);
            }
        }
        return found.size() == 1 ? found.first() : -1;
    }

    qint64 start(const QString &name) {
        qint64 pid = 0;
        QProcess::startDetached(m_folder.filePath(name), {QStringLiteral("60")}, QString(), &pid);
        m_started << pid;
        return pid;
    }

    static QByteArray readComm(qint64 pid) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    }

    static QString gsettings(QtProcessRunner &runner, const QString &key) {
        const auto result = waitWithin(
            runner.runProcess(QStringLiteral("gsettings"),
                              {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), key}));
        return result ? result->outputText().trimmed() : QString();
    }

    void endAll() {
        for (const qint64 pid : std::as_const(m_started)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        m_started.clear();
        finishedWithin(endUserProcesses(QStringLiteral("talvexlabfw"), std::chrono::milliseconds(300)));
    }

    QTemporaryDir m_folder{QDir::tempPath() + QStringLiteral("/talvex core XXXXXX")};
    QProcessEnvironment m_environment;
    QList<qint64> m_started;
};

QTEST_GUILESS_MAIN(TestCoreLinuxProcess)
#include "test_core_linux_process.moc"
