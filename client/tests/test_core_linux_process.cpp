// Finding and ending the core on Linux by its exact image name among this user's
// processes, with real processes: copies of `sleep` under the core's name and under
// names that only look like it. The settings tools run against a scratch
// configuration folder (GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME).
//
// Every process of this user named "talvexlabfw" is ended by these tests, so ctest
// runs them alone (see test_core_linux_process.cmake).

#include "core/core_process.h"
#include "support/capped_wait.h"

#include "system/method_channel.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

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

} // namespace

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
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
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

        QtProcessRunner runner(m_environment);
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        CoreProcess process(Platform::Linux, {m_folder.path(), QStringLiteral("/")}, runner,
                            DesktopPlugin(channel));
        QCOMPARE(waitWithin(process.isCoreRunning()), std::optional<bool>(true));

        QVERIFY(finishedWithin(process.stopCore()));
        QVERIFY(!alive(core));
        QCOMPARE(waitWithin(process.isCoreRunning()), std::optional<bool>(false));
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
        QtProcessRunner runner(m_environment);
        if (!runner.isOnSearchPath(QStringLiteral("gsettings"))) {
            QSKIP("gsettings is not installed");
        }
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        CoreProcess process(Platform::Linux, {m_folder.path(), QStringLiteral("/")}, runner,
                            DesktopPlugin(channel));
        QVERIFY(
            waitWithin(process.systemProxy().setSystemProxy(QStringLiteral("11086"), QStringLiteral("11080")))
                .value_or(false));
        QCOMPARE(gsettings(runner, QStringLiteral("mode")), QStringLiteral("'manual'"));
        QVERIFY(finishedWithin(process.stopCore()));
        QCOMPARE(gsettings(runner, QStringLiteral("mode")), QStringLiteral("'none'"));
    }

private:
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
