// One talvex per user and graphical session.
//
// The real binary, started as a user starts it: two real processes in a scratch session
// (offscreen, their own configuration and runtime folders). The stored configuration asks
// for a long start-up page, so the home screen (which ends cores and switches the system
// proxy) never starts here: what a second start does is all there is to see. The first is
// ended with SIGKILL, as a crash would end it, and leaves its socket behind.
//
// The conversation itself (a first that is ending is waited for) runs in-process, with the
// first instance on a thread of its own.

#include "app/single_instance.h"
#include "storage/local_store.h"

#include "support/child_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

#include <unistd.h>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// One start of the real client with its output collected.
struct Start {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    // Reads what arrived; true once TEXT is in the output (within CAP).
    bool waitFor(const QByteArray &text, std::chrono::milliseconds cap) {
        const QDeadlineTimer deadline(cap);
        while (true) {
            output += process->readAll();
            if (output.contains(text))
                return true;
            if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
                return false;
            process->waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        }
    }
    bool finishWithin(std::chrono::milliseconds cap) {
        const bool finished = process->waitForFinished(int(cap.count()));
        output += process->readAll();
        return finished;
    }
    void kill() {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
    ~Start() { kill(); }
};

const QByteArray firstFrame = "talvex: first frame at";
const QByteArray storeStage = "talvex: stage store at";
const QByteArray asked = "another start of the client asked for the window; brought forward";

} // namespace

class TestAppSingleInstance : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QString m_storeFile;

    std::unique_ptr<Start> start() {
        auto started = std::make_unique<Start>();
        started->process->setProcessEnvironment(m_environment);
        started->process->setProcessChannelMode(QProcess::MergedChannels);
        test::endWithTest(*started->process);
        started->process->start(QStringLiteral(TALVEX_CLIENT_BINARY), {});
        return started;
    }
    QByteArray storeBytes() const {
        QFile file(m_storeFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString socketPath() const { return SingleInstance::defaultServerName(m_environment); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        const QString runtime = m_dir.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
        m_environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"})
            m_environment.remove(QString::fromLatin1(name));
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A display name of its own: the socket is named after it.
        m_environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":talvex-single-instance-test"));
        m_environment.insert(QStringLiteral("HOME"), m_dir.path());
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        m_environment.insert(QStringLiteral("TALVEX_REPORT_FIRST_FRAME"), QStringLiteral("1"));
        m_environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));

        // The start-up page stays ten minutes: the home screen never starts in this test.
        m_storeFile = m_dir.filePath(QStringLiteral("config/talvex/preferences.conf"));
        LocalStore store(m_storeFile);
        QVERIFY(store.load());
        QVERIFY(store.saveServerConfigText(QStringLiteral("{\"launchTime\": 600000}")));
    }

    // A second start while the client runs: the running one brings its window forward, the
    // second ends with 0 before it builds anything (no store, no core, no system proxy).
    void secondStartHandsOver() {
        const auto first = start();
        QVERIFY2(first->waitFor(firstFrame, 60s), first->output.constData());
        const QByteArray stored = storeBytes();
        QVERIFY(!stored.isEmpty());

        for (int again = 0; again < 2; ++again) {
            QElapsedTimer clock;
            clock.start();
            const auto second = start();
            QVERIFY2(second->finishWithin(30s), second->output.constData());
            qInfo("second start ended after %lld ms", static_cast<long long>(clock.elapsed()));
            QCOMPARE(second->process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(second->process->exitCode(), 0);
            QVERIFY2(!second->output.contains(storeStage), second->output.constData());
            QVERIFY2(!second->output.contains(firstFrame), second->output.constData());
        }
        QVERIFY2(first->waitFor(asked, 10s), first->output.constData());
        QCOMPARE(first->output.count(asked), qsizetype(2));
        QCOMPARE(first->process->state(), QProcess::Running);
        QCOMPARE(storeBytes(), stored);
        first->kill();
    }

    // A client killed outright leaves its socket behind; the next start removes it and runs,
    // and is then the one a later start hands over to.
    void socketOfAKilledClientDoesNotBlock() {
        const auto first = start();
        QVERIFY2(first->waitFor(firstFrame, 60s), first->output.constData());
        first->kill();
        QVERIFY(QFileInfo::exists(socketPath()));

        const auto next = start();
        QVERIFY2(next->waitFor(firstFrame, 60s), next->output.constData());
        QCOMPARE(next->process->state(), QProcess::Running);
        const auto later = start();
        QVERIFY2(later->finishWithin(30s), later->output.constData());
        QCOMPARE(later->process->exitCode(), 0);
        QVERIFY2(next->waitFor(asked, 10s), next->output.constData());
        next->kill();
    }

    // The running client answers from its own thread here. "shown": the later start ends.
    // "ending": the later start waits until the running one has gone, then claims the
    // socket itself.
    void conversation_data() {
        QTest::addColumn<bool>("ending");
        QTest::newRow("window shown") << false;
        QTest::newRow("client ending") << true;
    }
    void conversation() {
        QFETCH(bool, ending);
        const QString name = m_dir.filePath(QStringLiteral("runtime/conversation.socket"));
        auto *running = new SingleInstance(name);
        QCOMPARE(running->claim(), SingleInstance::Claim::First);
        QAtomicInt requests = 0;
        running->setActivationHandler([running, ending, &requests] {
            ++requests;
            if (ending) // the process ends a little later
                QTimer::singleShot(300, running, [running] { running->deleteLater(); });
            return !ending;
        });
        QThread thread;
        running->moveToThread(&thread);
        thread.start();

        SingleInstance later(name);
        const SingleInstance::Claim claim = later.claim(10s, 10s);
        if (!ending)
            QMetaObject::invokeMethod(
                running, [running] { delete running; }, Qt::BlockingQueuedConnection);
        thread.quit();
        QVERIFY(thread.wait(10000));

        QCOMPARE(requests.loadRelaxed(), 1);
        QCOMPARE(claim, ending ? SingleInstance::Claim::First : SingleInstance::Claim::HandedOver);
        QCOMPARE(later.isListening(), ending);
    }

    // The socket's name tells users and graphical sessions apart, and lives in the user's
    // runtime folder when the session has one.
    void namePerUserAndSession() {
        QProcessEnvironment x11;
        x11.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        x11.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        QProcessEnvironment otherX11 = x11;
        otherX11.insert(QStringLiteral("DISPLAY"), QStringLiteral("localhost:10.0"));
        QProcessEnvironment wayland = x11;
        wayland.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
        QProcessEnvironment noRuntime = x11;
        noRuntime.remove(QStringLiteral("XDG_RUNTIME_DIR"));

        const QString uid = QString::number(::getuid());
        const QString a = SingleInstance::defaultServerName(x11);
        QCOMPARE(QFileInfo(a).path(), m_dir.path());
        QVERIFY2(QFileInfo(a).fileName().contains(uid), qPrintable(a));
        QCOMPARE(SingleInstance::defaultServerName(x11), a);
        QVERIFY(SingleInstance::defaultServerName(otherX11) != a);
        QVERIFY(SingleInstance::defaultServerName(wayland) != a);
        const QString shared = SingleInstance::defaultServerName(noRuntime);
        QCOMPARE(QFileInfo(shared).path(), QDir::tempPath());
        QVERIFY2(QFileInfo(shared).fileName().contains(uid), qPrintable(shared));
        for (const QString &name : {a, SingleInstance::defaultServerName(otherX11)})
            QVERIFY2(!QFileInfo(name).fileName().contains(QLatin1Char(':')), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestAppSingleInstance)
#include "test_app_single_instance.moc"
