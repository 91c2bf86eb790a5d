/*
 * Runs the core binary as a child process and drives a connection controller against it, with an
 * HTTP origin and curl to make traffic. start() writes a configuration, launches the core and
 * reads the ports from its log; httpPort() and client() rely on those ports and so come after it.
 * StandInConnection queues the platform commands it expects before it presses the toggle, and its
 * connect sequence hands over a client made from the loopback core.
 */
#include "support/loopback_core.h"

#include "support/capped_wait.h"
#include "support/platform_commands.h"

#include "core/controller_client.h"
#include "system/method_channel.h"
#include "system/native_calls.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

namespace talvex::test {

LoopbackCore::LoopbackCore(QString secret) : m_secret(std::move(secret)) {
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

LoopbackCore::~LoopbackCore() {
    stop();
}

// The placeholders are numbered by the order of the arg() calls, not by their place in the text:
// the secret fills %1 and the port %2. EXTRA_CONFIG is appended after both calls, so a percent
// sign in it stays as written.
bool LoopbackCore::start(int controllerPort, const QString &extraConfig) {
    // Port 0: the core binds ports the system picks and names them in its log.
    const QString config = QStringLiteral("port: 0\n"
                                          "external-controller: 127.0.0.1:%2\n"
                                          "secret: \"%1\"\n"
                                          "mode: rule\n"
                                          "log-level: info\n"
                                          "proxies: []\n"
                                          "rules:\n"
                                          "  - MATCH,DIRECT\n")
                               .arg(m_secret)
                               .arg(controllerPort) +
                           extraConfig;
    QFile file(m_home.filePath(QStringLiteral("config.yaml")));
    if (!m_home.isValid() || !file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        return false;
    }
    // Closing flushes the text to disk before the core reads it.
    file.close();
    m_process.start(QStringLiteral(TALVEXLABFW_BINARY),
                    {QStringLiteral("-d"), m_home.path(), QStringLiteral("-f"), file.fileName()});
    static const QRegularExpression http(QStringLiteral("HTTP proxy listening on (?:port |\\S+:)(\\d+)"));
    static const QRegularExpression controller(
        QStringLiteral("controller listening on (?:port |\\S+:)(\\d+)"));
    QElapsedTimer waited;
    waited.start();
    // A core that exits early, or never starts, ends the wait before the five seconds are over.
    while (waited.elapsed() < 5000 && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(100);
        m_log += m_process.readAll();
        // The whole log so far is searched on each round, because the two lines may arrive in
        // different reads.
        const QString log = QString::fromUtf8(m_log);
        const QRegularExpressionMatch httpMatch = http.match(log);
        const QRegularExpressionMatch controllerMatch = controller.match(log);
        if (httpMatch.hasMatch() && controllerMatch.hasMatch()) {
            m_httpPort = httpMatch.captured(1).toInt();
            m_controllerPort = controllerMatch.captured(1).toInt();
            // Later lines are read and dropped so that the pipe never fills.
            QObject::connect(&m_process, &QProcess::readyRead, &m_process, [this] { m_process.readAll(); });
            return true;
        }
    }
    qWarning().noquote() << "the core did not name its ports:" << QString::fromUtf8(m_log);
    return false;
}

// Asks the core to end and kills it if it is still there after five seconds. It does nothing when
// no core runs, so the destructor may call it after an explicit stop().
void LoopbackCore::stop() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

// Only an absent SECRET falls back to the core's own; an empty string is passed on as given, which
// lets a test present a wrong secret.
std::shared_ptr<ControllerClient> LoopbackCore::client(std::optional<QString> secret) const {
    return std::make_shared<ControllerClient>(
        QStringList{QStringLiteral("http://127.0.0.1:%1").arg(m_controllerPort)}, m_controllerPort,
        secret.value_or(m_secret));
}

BulkOrigin::BulkOrigin(qint64 size) : m_body(size, 'x') {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the loop takes them until none
        // is left.
        while (QTcpSocket *socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // A request can arrive in several pieces. The first piece triggers the answer, and
                // the property keeps later ones from triggering a second.
                if (!socket->readAll().isEmpty() && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n");
                    socket->write(m_body);
                    // The socket closes only once the queued bytes are written, so the body is not
                    // cut off.
                    socket->disconnectFromHost();
                }
            });
        }
    });
}

QString BulkOrigin::url() const {
    return QStringLiteral("http://127.0.0.1:%1/bulk").arg(serverPort());
}

// The duration follows from the origin's size and RATE: 500000 bytes at 100000 a second take about
// 5 seconds. curl gives up after 60 seconds, so a transfer has to be planned shorter. The caller
// owns the process, and destroying it ends curl.
std::unique_ptr<QProcess> startTransfer(const LoopbackCore &core, const BulkOrigin &origin, int rate) {
    auto curl = std::make_unique<QProcess>();
    curl->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl->setStandardOutputFile(QProcess::nullDevice());
    curl->start(QStringLiteral("curl"),
                {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                 QStringLiteral("--limit-rate"), QString::number(rate), QStringLiteral("-x"),
                 QStringLiteral("http://127.0.0.1:%1").arg(core.httpPort()), origin.url()});
    return curl;
}

// Members are built in the order the header declares them, so channel, runner, prompts and paths
// exist before the core and the controller that receive them. Keep that order when adding a
// member.
StandInConnection::StandInConnection()
    : channel(QString::fromLatin1(channel::desktopNative)), paths{QStringLiteral("/var/folders/x y/T"),
                                                                  QStringLiteral("/")},
      core(Platform::MacOS, paths, runner, DesktopPlugin(channel)), controller(state, core, prompts, paths) {
    // The sequence reads handedOver and httpPort when it runs, not when it is set, so connectTo()
    // has to fill both before it toggles.
    controller.setConnectSequence([this](ConnectionController::Progress &) -> QCoro::Task<ConnectOutcome> {
        ConnectOutcome outcome;
        outcome.connected = true;
        outcome.proxyName = QStringLiteral("loopback");
        outcome.httpPort = httpPort;
        outcome.socksPort = httpPort;
        outcome.test = ConnectionTestResult::ok(7);
        outcome.coreController = handedOver;
        co_return outcome;
    });
}

// Exit code 1 with no output is how the script's last grep reports that it found nothing.
void StandInConnection::expectCoreRunning(bool running) {
    runner.expectRun(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), mac::findScript()},
                     running ? QByteArray("me 42 0.0 /var/folders/T/talvex/talvexlabfw -d\n") : QByteArray(),
                     running ? 0 : 1);
}

// The order is kill, list the services, then start the line that clears the proxies. In that last
// call the second "sh" becomes $0 and "Wi-Fi" becomes $1 of the line.
void StandInConnection::expectStop() {
    runner.expectRun(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), mac::killScript()}, "", 123);
    runner.expectRun(QStringLiteral("networksetup"), mac::listServices(), mac::wifiServices());
    runner.expectStart(QStringLiteral("sh"), {QStringLiteral("-c"), mac::clearLine(), QStringLiteral("sh"),
                                              QStringLiteral("Wi-Fi")});
}

bool StandInConnection::connectTo(const LoopbackCore &loopback, std::optional<QString> secret) {
    handedOver = loopback.client(std::move(secret));
    httpPort = loopback.httpPort();
    expectCoreRunning(false);
    // The state is looked at only after the toggle has finished in time.
    return finishedWithin(controller.toggleConnection()) &&
           controller.state() == ConnectionController::State::Connected;
}

// The same toggle disconnects when connected. Its expectations are queued first: the search that
// finds a core, then the stop.
bool StandInConnection::disconnect() {
    expectCoreRunning(true);
    expectStop();
    return finishedWithin(controller.toggleConnection()) &&
           controller.state() == ConnectionController::State::Idle;
}

bool StandInConnection::allMet() const {
    return channel.allExpectationsMet() && runner.allExpectationsMet() && prompts.allExpectationsMet();
}

} // namespace talvex::test
