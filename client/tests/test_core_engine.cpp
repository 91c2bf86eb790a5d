// The whole core path on Linux with the real programs: the core files are deployed
// into a scratch temporary directory (with a space in its path), the configuration is
// written with a fresh secret, the real talvexlabfw starts on the fixed ports with the
// desktop proxy set through gsettings (on a scratch key file), the routing mode is
// switched and read back over the controller, the connections monitor receives
// reports, and the probe reaches the development backend's HTTPS /generate_204
// through the core and a Shadowsocks server. After stopCore no core runs and the
// probe fails.
//
// Uses the fixed ports 11086, 11080 and 19495 and ends every process of this user
// named "talvexlabfw": ctest runs it alone (see test_core_engine.cmake).

#include "core/connections_monitor.h"
#include "core/connectivity_probe.h"
#include "core/controller_client.h"
#include "core/core_config.h"
#include "core/core_process.h"
#include "core/data_folder.h"
#include "support/capped_wait.h"
#include "support/child_process.h"
#include "support/keyfile_settings.h"
#include "support/loopback.h"

#include "system/method_channel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace talvex;
using talvex::test::freeLoopbackPort;
using namespace std::chrono_literals;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

// A child program that is ended when the test ends.
struct Child {
    // The destructor uses this pointer without a null check, so it must stay set for the life of
    // the object. The declared destructor and the unique_ptr together also make Child neither
    // copyable nor movable.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~Child() {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            // Waits up to five seconds for the killed process, so that the QProcess is not
            // destroyed while its program still runs.
            process->waitForFinished(5000);
        }
    }
};

// A controller answer or an error text, for QCOMPARE.
QCoro::Task<QString> modeOf(ControllerClient &controller) {
    // Turning a ControllerError into text gives success and failure the same type: a comparison
    // with "rule" then prints the controller's error when it does not match.
    try {
        const QJsonObject configs = co_await controller.getConfigs();
        co_return configs.value(QStringLiteral("mode")).toString();
    } catch (const ControllerError &error) {
        co_return QStringLiteral("error: ") + QString::fromUtf8(error.what());
    }
}

// The name is taken by value because a coroutine can be suspended after the caller's temporary is
// gone; the controller is a reference and must outlive the task. No answer and no proxy of that
// name both give an empty object.
QCoro::Task<QJsonObject> proxyNamed(ControllerClient &controller, QString name) {
    const auto proxies = co_await controller.getProxies();
    if (proxies) {
        for (const auto &[proxyName, description] : *proxies) {
            if (proxyName == name) {
                co_return description;
            }
        }
    }
    co_return QJsonObject();
}

} // namespace

// The two servers started in initTestCase serve both tests, while each test starts and stops its
// own core through m_core. They share the fixed ports and m_config, so a test must leave no core
// behind for the next one.
class TestCoreEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_temp.isValid());
        QVERIFY2(QFile::exists(QStringLiteral(TALVEX_ASSET_DIR "/libs/talvexlabfw")),
                 "the build copies the core");
        m_environment = test::keyfileSettingsEnvironment(m_temp.filePath(QStringLiteral("config")));
        // The runner carries the scratch settings environment, and CoreProcess is built on it
        // below. So both the core's proxy changes and the gsettings helper work on the scratch key
        // file, not on the user's desktop.
        m_runner = std::make_unique<QtProcessRunner>(m_environment);
        m_paths = {m_temp.path(), QStringLiteral("/")};
        m_core = std::make_unique<CoreProcess>(Platform::Linux, m_paths, *m_runner, DesktopPlugin(m_channel));
        QVERIFY(finishedWithin(m_core->stopCore(), 30s)); // a core left by an earlier run
        // A failing QVERIFY inside this helper returns from the helper alone, so startShadowsocks
        // still runs; the recorded failure then keeps Qt Test from running the test functions.
        startBackend();
        startShadowsocks();
    }

    void cleanupTestCase() {
        // Qt Test calls this even when initTestCase failed, possibly before m_core was made. The
        // stop matters after a failed check too, since that leaves a test before its own stopCore.
        if (m_core) {
            finishedWithin(m_core->stopCore(), 30s);
        }
    }

    void coreStartsSwitchesReportsAndStops() {
        startConfiguredCore();
        // QVERIFY and QCOMPARE return from the helper, not from this function, so the failure has
        // to be asked for here or the test would go on without a core.
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(waitWithin(m_core->isCoreRunning()), std::optional<bool>(true));
        // gsettings prints strings with their single quotes and integers bare, hence 'manual' with
        // quotes here and 11086 without them below.
        QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
                 QStringLiteral("'manual'"));
        QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port")),
                 QStringLiteral("11086"));

        // Without the secret the controller refuses.
        ControllerClient stranger(QStringLiteral("not-the-secret"));
        // A timeout becomes an empty text, which does not start with "error", so a controller that
        // hangs fails this check instead of passing as a refusal.
        QVERIFY(waitWithin(modeOf(stranger)).value_or(QString()).startsWith(QStringLiteral("error")));

        // Mode and selection, read back from the core.
        ControllerClient controller(m_config.secret);
        QVERIFY(finishedWithin(applyRoutingMode(*m_core, controller, QStringLiteral("all"), true)));
        // The app's "all" reads back as the core's "global", where the choice is looked up in the
        // group GLOBAL; "bypass_china" below reads back as "rule", where it is looked up in the
        // profile's Proxy group.
        QCOMPARE(waitWithin(modeOf(controller)), std::optional<QString>(QStringLiteral("global")));
        QCOMPARE(nowOf(controller, QStringLiteral("GLOBAL")), QStringLiteral("fastest"));
        QVERIFY(finishedWithin(applyRoutingMode(*m_core, controller, QStringLiteral("bypass_china"))));
        QCOMPARE(waitWithin(modeOf(controller)), std::optional<QString>(QStringLiteral("rule")));
        QCOMPARE(nowOf(controller, QStringLiteral("Proxy")), QStringLiteral("fastest"));

        // Reports of the connections.
        QStringList reports;
        QStringList errors;
        // The callbacks hold references to the two lists, so the monitor is declared after them:
        // it is destroyed first, also when a failed check returns early.
        ConnectionsMonitor monitor(controller, {nullptr, [&](const QString &text) { reports << text; },
                                                [&](const QString &text) { errors << text; }});
        QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), 10000);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QStringLiteral("; "))));
        // Text that is not a JSON object gives an empty object here, so the checks below fail on
        // it.
        const QJsonObject report = QJsonDocument::fromJson(reports.first().toUtf8()).object();
        QVERIFY(report.contains(QStringLiteral("downloadTotal")));
        QVERIFY(report.contains(QStringLiteral("uploadTotal")));
        QVERIFY(report.value(QStringLiteral("connections")).isArray());
        monitor.close();

        // Stop: no core, no desktop proxy, and nothing gets through any more.
        QVERIFY(finishedWithin(m_core->stopCore(), 30s));
        QCOMPARE(waitWithin(m_core->isCoreRunning()), std::optional<bool>(false));
        QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
                 QStringLiteral("'none'"));
        // The backend is still running, so -1 shows that the way through the core is closed. A
        // probe that never finished would give an empty optional and fail the comparison.
        QCOMPARE(waitWithin(probeInWorker(probeRequest(1)), 40s), std::optional<int>(-1));
    }

    void probeReachesTheBackendThroughTheCore() {
        startConfiguredCore();
        if (QTest::currentTestFailed()) {
            return;
        }
        ControllerClient controller(m_config.secret);
        QVERIFY(finishedWithin(applyRoutingMode(*m_core, controller, QStringLiteral("all"), true)));
        qint64 downloaded = 0;
        ConnectionsMonitor monitor(
            controller, {nullptr,
                         [&](const QString &text) {
                             const QJsonObject report = QJsonDocument::fromJson(text.toUtf8()).object();
                             // A report without this number counts as 0 and leaves the wait
                             // further down unsatisfied.
                             downloaded = report.value(QStringLiteral("downloadTotal")).toInteger();
                         },
                         nullptr});

        // HTTPS through the core's HTTP port, the Shadowsocks server and on to the backend.
        const auto elapsed = waitWithin(probeInWorker(probeRequest(2)), 40s);
        // Two outcomes are told apart: an empty optional means the probe did not finish within 40
        // seconds, a negative value means it finished without getting through.
        QVERIFY(elapsed);
        QVERIFY2(*elapsed >= 0, "the probe did not get through the core");
        qInfo("probe through the core and Shadowsocks: %d ms", *elapsed);
        // Reports arrive through the event loop, which this macro keeps running while it waits;
        // the one that counts the probe may come after the probe's own result.
        QTRY_VERIFY_WITH_TIMEOUT(downloaded > 0, 10000); // the core counted the probe's bytes
        monitor.close();
        QVERIFY(finishedWithin(m_core->stopCore(), 30s));
    }

private:
    // Deploys, writes the configuration and starts the core; waits until its controller answers.
    void startConfiguredCore() {
        QVERIFY(!m_backendPort.isEmpty());
        QVERIFY(finishedWithin(
            deployCoreFiles(Platform::Linux, m_paths, AssetStore(QStringLiteral(TALVEX_ASSET_DIR)))));
        QVERIFY(QFileInfo(m_core->corePath()).isExecutable());
        QVERIFY(QFile::exists(dataFolderFile(m_paths, QStringLiteral("Country.mmdb"))));
        const YAML::Node base = YAML::Load("mode: rule\nlog-level: info\nallow-lan: false\n"
                                           "rules:\n  - DOMAIN-SUFFIX,invalid,REJECT\n");
        // "Proxy" starts on DIRECT, so that choosing "fastest" shows in the core.
        const YAML::Node profile =
            YAML::Load(QStringLiteral("proxies:\n"
                                      "  - {name: \"SS 01\", type: ss, server: 127.0.0.1, "
                                      "port: %1, cipher: chacha20-ietf-poly1305, "
                                      "password: \"core test\"}\n"
                                      "proxy-groups:\n"
                                      "  - {name: Proxy, type: select, proxies: [DIRECT, "
                                      "fastest, \"SS 01\"]}\n"
                                      "  - {name: fastest, type: url-test, proxies: "
                                      "[\"SS 01\"], url: \"http://127.0.0.1:%2/generate_204\", "
                                      "interval: 300}\n"
                                      "rules:\n  - MATCH,Proxy\n")
                           .arg(m_ssPort)
                           .arg(m_backendHttpPort)
                           .toStdString());
        m_config = buildCoreConfig(base, profile);
        QCOMPARE(m_config.firstProxyName, std::optional<QString>(QStringLiteral("SS 01")));
        QCOMPARE(waitWithin(writeCoreConfig(m_paths, toYamlText(m_config.map))), std::optional<bool>(true));

        // The HTTP port comes first, then the SOCKS port. probeRequest and the gsettings check
        // repeat these numbers, so they have to change together.
        QCOMPARE(waitWithin(m_core->startCore(QStringLiteral("11086"), QStringLiteral("11080")), 30s),
                 std::optional<bool>(true));
        ControllerClient controller(m_config.secret);
        QString mode;
        // A started process does not yet mean an answering controller. Error texts and timeouts
        // keep the loop going for up to 50 rounds with 100 ms pauses; the last text then shows up
        // in the comparison below.
        for (int i = 0; i < 50 && mode != QStringLiteral("rule"); ++i) {
            mode = waitWithin(modeOf(controller)).value_or(QString());
            if (mode != QStringLiteral("rule")) {
                QTest::qWait(100);
            }
        }
        QCOMPARE(mode, QStringLiteral("rule"));
        // The file held the secret; the running core no longer needs it.
        QCOMPARE(waitWithin(deleteCoreConfig(m_paths)), std::optional<bool>(true));
    }

    // The probe of the development backend's HTTPS /generate_204 through the core's HTTP port.
    ProbeRequest probeRequest(int attempts) const {
        ProbeRequest probe;
        probe.attempts = attempts;
        probe.httpPort = 11086;
        probe.socksPort = 11080;
        probe.temporaryDirectory = m_paths.temporaryDirectory;
        probe.platform = Platform::Linux;
        probe.url = QUrl(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(m_backendPort));
        // The probe is given the development CA so that it can accept the backend's HTTPS
        // certificate.
        probe.extraCaFile = QStringLiteral(TALVEX_DEV_CERT_DIR "/ca.pem");
        return probe;
    }

    static QString nowOf(ControllerClient &controller, const QString &group) {
        // A timeout, an unknown group and a group without "now" all end as an empty string, which
        // matches no expected name.
        return waitWithin(proxyNamed(controller, group))
            .value_or(QJsonObject())
            .value(QStringLiteral("now"))
            .toString();
    }

    void startBackend() {
        m_backend.process->setProgram(QStringLiteral(TALVEX_DEVBACKEND_BINARY));
        // Port 0 lets the system pick free ports, so the real numbers have to be read from the
        // backend's output.
        m_backend.process->setArguments({QStringLiteral("--data-dir"), m_temp.path(),
                                         QStringLiteral("--http-port"), QStringLiteral("0"),
                                         QStringLiteral("--https-port"), QStringLiteral("0")});
        // With both streams merged, the "listening" lines are found on either one, and the failure
        // message below can show errors as well.
        m_backend.process->setProcessChannelMode(QProcess::MergedChannels);
        m_backend.process->start();
        QVERIFY(m_backend.process->waitForStarted(10000));
        static const QRegularExpression https(QStringLiteral("listening https://127\\.0\\.0\\.1:(\\d+)"));
        static const QRegularExpression http(QStringLiteral("listening http://127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        // Runs until both ports are known, the backend exits or 20 seconds have passed.
        while ((m_backendPort.isEmpty() || m_backendHttpPort.isEmpty()) && clock.elapsed() < 20000 &&
               m_backend.process->state() == QProcess::Running) {
            m_backend.process->waitForReadyRead(500);
            // The text is collected and searched from the start each round, because a line can
            // arrive split over several reads.
            output += m_backend.process->readAll();
            m_backendPort = https.match(QString::fromUtf8(output)).captured(1);
            m_backendHttpPort = http.match(QString::fromUtf8(output)).captured(1);
        }
        QVERIFY2(!m_backendPort.isEmpty(), output.constData());
    }

    void startShadowsocks() {
        const QString server = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
        QVERIFY2(!server.isEmpty(), "ss-server (shadowsocks-libev) is needed");
        m_ssPort = freeLoopbackPort();
        test::endWithTest(*m_ss.process);
        // The password and the cipher must equal those of "SS 01" in startConfiguredCore, or the
        // core's connections through this server fail.
        m_ss.process->start(server,
                            {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                             QString::number(m_ssPort), QStringLiteral("-k"), QStringLiteral("core test"),
                             QStringLiteral("-m"), QStringLiteral("chacha20-ietf-poly1305")});
        QVERIFY(m_ss.process->waitForStarted(10000));
        QTcpSocket socket;
        // waitForStarted tells that the program runs, not that it listens, so the port is tried
        // until a connection succeeds, at most 100 times.
        for (int i = 0; i < 100 && socket.state() != QAbstractSocket::ConnectedState; ++i) {
            socket.connectToHost(QHostAddress::LocalHost, m_ssPort);
            if (!socket.waitForConnected(100)) {
                // Returns the socket to the unconnected state, without which the next
                // connectToHost would be refused.
                socket.abort();
                QTest::qWait(50);
            }
        }
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }

    QString gsettings(const QString &schema, const QString &key) {
        const auto result = waitWithin(
            m_runner->runProcess(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}));
        // Trimming removes the newline gsettings prints. No result gives an empty string, which
        // differs from each value expected here.
        return result ? result->outputText().trimmed() : QString();
    }

    // Members are destroyed in reverse order, so this folder is removed last, after the two
    // servers, the core object and the runner are gone.
    QTemporaryDir m_temp{QDir::tempPath() + QStringLiteral("/talvex engine XXXXXX")};
    QProcessEnvironment m_environment;
    std::unique_ptr<QtProcessRunner> m_runner;
    HostMethodChannel m_channel{QString::fromLatin1(channel::desktopNative)};
    PathService m_paths;
    std::unique_ptr<CoreProcess> m_core;
    Child m_backend;
    Child m_ss;
    // Kept as text because the ports come from regular expression captures and go straight into
    // URLs; empty means not yet known.
    QString m_backendPort;
    QString m_backendHttpPort;
    quint16 m_ssPort = 0;
    // Replaced at each start of the core, so a ControllerClient must take its secret from here
    // after startConfiguredCore, not before.
    CoreConfig m_config;
};

// Gives the tests a QCoreApplication, whose event loop the waits need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestCoreEngine)
#include "test_core_engine.moc"
