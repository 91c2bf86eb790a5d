// The controller client, the routing-mode switch, the connections monitor and the
// connectivity probe against real local servers on ports of their own choosing.

#include "core/connections_monitor.h"
#include "core/connectivity_probe.h"
#include "core/controller_client.h"
#include "core/core_process.h"
#include "storage/local_store.h"
#include "support/capped_wait.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

using namespace talvex;
using talvex::test::finishedWithin;
using talvex::test::waitWithin;

namespace {

// A small HTTP/1.1 server that records each request and answers from a script.
// With a certificate and key it speaks HTTPS.
class ScriptedHttpServer : public QTcpServer {
public:
    // A default Reply is a 200 with an empty body, which goes out with Content-Length 0. Tests
    // that only need some answer can return Reply{}.
    struct Reply {
        int status = 200;
        QByteArray body;
    };
    using Script = std::function<Reply(const QByteArray &method, const QByteArray &path)>;

    explicit ScriptedHttpServer(Script script, QString certificateDir = {})
        : m_script(std::move(script)), m_certificateDir(std::move(certificateDir)) {
        // Port 0 lets the system pick a free port, so test runs do not collide. The real port is
        // known only after this call; baseOf() and the tests read it from serverPort().
        listen(QHostAddress::LocalHost, 0);
    }

    // "METHOD PATH BODY" per request, in arrival order.
    QStringList requests;
    // The Authorization header of every request.
    QStringList authorizations;

protected:
    // Overridden so that the accepted descriptor can be wrapped in either a plain or a TLS socket,
    // depending on whether a certificate directory was given. The socket is never handed to
    // addPendingConnection(), so nextPendingConnection() has nothing to return; the handlers
    // connected below do all the work.
    void incomingConnection(qintptr descriptor) override {
        QTcpSocket *socket = nullptr;
        if (m_certificateDir.isEmpty()) {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        } else {
            auto *tls = new QSslSocket(this);
            // The order matters here: the TLS socket needs its descriptor, certificate and private
            // key before startServerEncryption() begins the server side of the handshake. The key
            // file has to hold an RSA key in PEM form, the default encoding of QSslKey.
            tls->setSocketDescriptor(descriptor);
            tls->setLocalCertificate(m_certificateDir + QStringLiteral("/server.pem"));
            QFile keyFile(m_certificateDir + QStringLiteral("/server.key"));
            keyFile.open(QIODevice::ReadOnly);
            tls->setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
            tls->startServerEncryption();
            socket = tls;
        }
        // A request may arrive in several pieces, so the bytes gathered so far must outlive one
        // readyRead call. The lambda holds the shared buffer, which is released when the socket
        // and its connections are destroyed. For TLS, readAll() yields decrypted bytes, so one
        // parser serves both kinds of socket.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            // Until the blank line that ends the headers has arrived, nothing is parsed and the
            // next readyRead tries again on the longer buffer.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            // Splitting on the line feed alone leaves a carriage return at the end of the lines,
            // which the trimmed() calls remove.
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            // Stays 0 for a request without a Content-Length header, so a plain GET is complete as
            // soon as its headers are.
            qsizetype length = 0;
            QByteArray authorization;
            for (const QByteArray &line : lines) {
                // Header names are matched in lower case because HTTP does not fix their case, but
                // values are cut from the untouched line so that a token keeps its capitals. The
                // offsets 15 and 14 are the lengths of the two prefixes with their colons.
                const QByteArray lower = line.toLower();
                if (lower.startsWith("content-length:")) {
                    length = line.mid(15).trimmed().toLongLong();
                } else if (lower.startsWith("authorization:")) {
                    authorization = line.mid(14).trimmed();
                }
            }
            // The 4 counts the two line ends that close the headers. With headers ending at offset
            // 100 and a body of 15 bytes, the handler waits until 119 bytes are present.
            if (buffer->size() < end + 4 + length) {
                return;
            }
            const QByteArray body = buffer->mid(end + 4, length);
            buffer->clear();
            // Trimming drops the trailing space left by an empty body, so a bodiless GET is
            // recorded as "GET /configs" and can be compared exactly.
            requests << QString::fromUtf8(first.value(0) + ' ' + first.value(1) + ' ' + body).trimmed();
            // A request without the header adds an empty string, which keeps this list parallel to
            // requests. Both entries are made before the reply is written, so once a client has
            // its answer the request is already recorded.
            authorizations << QString::fromUtf8(authorization);
            const Reply reply = m_script(first.value(0), first.value(1));
            // Every reply closes its connection, so the parser never has to deal with a second
            // request on the same socket. disconnectFromHost() still sends the pending bytes
            // first, and the disconnected signal then deletes the socket.
            socket->write("HTTP/1.1 " + QByteArray::number(reply.status) +
                          " Scripted\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + reply.body);
            socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    Script m_script;
    QString m_certificateDir;
};

// Gives a plain HTTP address without a trailing slash, so callers can append a path directly. The
// server must still be listening, because serverPort() returns 0 after close().
QString baseOf(const QTcpServer &server) {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

// A Windows host whose process list shows a running core, or none.
struct RunningCore {
    // Queues one scripted answer to the tasklist.exe command that CoreProcess uses to look for the
    // core. The core counts as running when talvexlabfw.exe is in the output; the other list names
    // only an unrelated process.
    explicit RunningCore(bool running)
        : channel(QString::fromLatin1(channel::desktopNative)),
          core(Platform::Windows, {QStringLiteral("C:\\T"), QStringLiteral("\\")}, runner,
               DesktopPlugin(channel)) {
        const QByteArray list = running ? "talvexlabfw.exe 42 Console\n" : "explorer.exe 12 Console\n";
        channel.expect(QStringLiteral("runCommand"), QStringLiteral("tasklist.exe"),
                       MethodReply::value(QVariantMap{{QStringLiteral("output"), list}}));
    }
    // Declaration order matters: core is built from channel and runner, so both must be
    // constructed before it and destroyed after it.
    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    CoreProcess core;
};

// The order and types of the members drive the expected requests. "fastest" is the first URLTest
// entry and must win over "later-test". Besides GLOBAL there are two Selector groups, one with
// non-ASCII letters and a space, the other with punctuation that must stay unescaped in a URL
// path.
const QByteArray proxiesReply =
    "{\"proxies\": {\n"
    "    \"GLOBAL\": {\"type\": \"Selector\", \"now\": \"DIRECT\"},\n"
    "    \"fastest\": {\"type\": \"URLTest\", \"all\": [\"A\"]},\n"
    "    \"A\": {\"type\": \"Shadowsocks\"},\n"
    "    \"日本 Group\": {\"type\": \"Selector\", \"all\": [\"fastest\", \"A\"]},\n"
    "    \"later-test\": {\"type\": \"URLTest\"},\n"
    "    \"x(y)!*"
    "\x27"
    "~.-_\": {\"type\": \"Selector\"}\n"
    "}}";

} // namespace

// The servers live in the same thread as the clients under test, so a wait has to keep the event
// loop running or no request would be answered. Each test builds its own server and client, and no
// state passes from one test to the next.
class TestCoreController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void applyRoutingMode_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("coreMode");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QByteArray>("proxies");
        QTest::addColumn<QStringList>("requests");

        // The traffic expected when switching to rule mode: the proxies are read before and again
        // after the PATCH, then each Selector group except GLOBAL is pointed at the chosen URLTest
        // group. Group names appear as percent-encoded UTF-8, with the space as %20. The
        // comparison is exact, down to the space after the colon in the PUT bodies.
        const QStringList ruleSequence{"GET /configs",
                                       "GET /proxies",
                                       "PATCH /configs {\"mode\":\"rule\"}",
                                       "GET /proxies",
                                       "PUT /proxies/%E6%97%A5%E6%9C%AC%20Group {\"name\": \"fastest\"}",
                                       "PUT /proxies/x(y)!*\x27~.-_ {\"name\": \"fastest\"}"};
        // When the core already reports the wanted mode and force is false, reading the
        // configuration is the only request. The next row differs only in force and expects the
        // whole sequence.
        QTest::newRow("smart routing already in rule mode")
            << "bypass_china"
            << "rule" << false << proxiesReply << QStringList{"GET /configs"};
        QTest::newRow("smart routing forced") << "bypass_china"
                                              << "rule" << true << proxiesReply << ruleSequence;
        QTest::newRow("smart routing from global") << "bypass_china"
                                                   << "global" << false << proxiesReply << ruleSequence;
        QTest::newRow("proxy all from rule")
            << "all"
            << "rule" << false << proxiesReply
            << QStringList{"GET /configs", "GET /proxies", "PATCH /configs {\"mode\":\"global\"}",
                           "PUT /proxies/GLOBAL {\"name\": \"fastest\"}"};
        QTest::newRow("proxy all already global")
            << "all"
            << "global" << false << proxiesReply << QStringList{"GET /configs"};
        // A route other than "bypass_china" leads to global mode. There only the GLOBAL selector
        // is changed, so the other Selector groups in the reply get no PUT.
        QTest::newRow("unknown route means global")
            << "something"
            << "direct" << false << proxiesReply
            << QStringList{"GET /configs", "GET /proxies", "PATCH /configs {\"mode\":\"global\"}",
                           "PUT /proxies/GLOBAL {\"name\": \"fastest\"}"};
        // Without a URLTest entry the name falls back to "auto", although the reply has no such
        // member.
        QTest::newRow("no URLTest group chooses auto")
            << "all"
            << "rule" << true << QByteArray("{\"proxies\": {\"only\": {\"type\": \"Selector\"}}}")
            << QStringList{"GET /configs", "GET /proxies", "PATCH /configs {\"mode\":\"global\"}",
                           "PUT /proxies/GLOBAL {\"name\": \"auto\"}"};
        // The names are deliberately out of alphabetical order. QJsonObject keeps its keys sorted
        // and would give "alpha" first, so the choice has to follow the order in the text, which
        // memberOrder() supplies.
        QTest::newRow("the first URLTest group in the reply's order")
            << "all"
            << "rule" << true
            << QByteArray(
                   "{\"proxies\": {\"zeta\": {\"type\": \"URLTest\"}, \"alpha\": {\"type\": \"URLTest\"}}}")
            << QStringList{"GET /configs", "GET /proxies", "PATCH /configs {\"mode\":\"global\"}",
                           "PUT /proxies/GLOBAL {\"name\": \"zeta\"}"};
        // The quote in the name must be escaped again in the PUT body; pasted in raw, it would end
        // the JSON string early.
        QTest::newRow("a name with a quote stays one JSON member")
            << "all"
            << "rule" << true << QByteArray("{\"proxies\": {\"a\\\"b\": {\"type\": \"URLTest\"}}}")
            << QStringList{"GET /configs", "GET /proxies", "PATCH /configs {\"mode\":\"global\"}",
                           "PUT /proxies/GLOBAL {\"name\": \"a\\\"b\"}"};
        // A valid object that lacks "proxies" stops the switch before the PATCH and raises no
        // error, unlike the replies in failuresReachTheCaller_data.
        QTest::newRow("reply without proxies ends quietly")
            << "all"
            << "rule" << false << QByteArray("{\"other\": {}}")
            << QStringList{"GET /configs", "GET /proxies"};
    }
    void applyRoutingMode() {
        QFETCH(QString, route);
        QFETCH(QString, coreMode);
        QFETCH(bool, force);
        QFETCH(QByteArray, proxies);
        QFETCH(QStringList, requests);
        ScriptedHttpServer server(
            [&](const QByteArray &method, const QByteArray &path) -> ScriptedHttpServer::Reply {
                if (method == "GET" && path == "/configs") {
                    return {200, "{\"port\": 11086, \"mode\": \"" + coreMode.toUtf8() + "\"}"};
                }
                if (method == "GET" && path == "/proxies") {
                    return {200, proxies};
                }
                // PATCH and PUT requests end up here and get an empty 204, which the client has to
                // accept as success.
                return {204, {}};
            });
        QVERIFY(server.isListening());
        RunningCore host(true);
        ControllerClient controller({baseOf(server)}, server.serverPort(), QStringLiteral("s3cr3t"));
        // The namespace must be written out, because inside this class the plain name finds the
        // test slot instead of the function under test.
        QVERIFY(finishedWithin(talvex::applyRoutingMode(host.core, controller, route, force)));
        QCOMPARE(server.requests, requests);
        for (const QString &authorization : std::as_const(server.authorizations)) {
            QCOMPARE(authorization, QStringLiteral("Bearer s3cr3t"));
        }
        // Confirms that the process list really was queried before the switch, not just that the
        // requests were right.
        QVERIFY(host.channel.allExpectationsMet());
    }

    // With no core in the process list even a forced switch sends nothing, not so much as the GET
    // of the configuration, and still finishes normally.
    void applyRoutingModeWithoutCoreSendsNothing() {
        ScriptedHttpServer server(
            [](const QByteArray &, const QByteArray &) { return ScriptedHttpServer::Reply{}; });
        RunningCore host(false);
        ControllerClient controller({baseOf(server)}, server.serverPort(), QStringLiteral("s"));
        QVERIFY(finishedWithin(talvex::applyRoutingMode(host.core, controller, QStringLiteral("all"), true)));
        QCOMPARE(server.requests, QStringList());
    }

    void storedRouteDecidesTheMode_data() {
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        QTest::addColumn<QString>("patch");
        QTest::newRow("fresh installation") << QString() << "PATCH /configs {\"mode\":\"rule\"}";
        QTest::newRow("proxy all") << "all"
                                   << "PATCH /configs {\"mode\":\"global\"}";
        QTest::newRow("smart routing") << "bypass_china"
                                       << "PATCH /configs {\"mode\":\"rule\"}";
    }
    void storedRouteDecidesTheMode() {
        QFETCH(QString, stored);
        QFETCH(QString, patch);
        QTemporaryDir folder;
        LocalStore store(folder.filePath(QStringLiteral("preferences.conf")));
        QVERIFY(store.load());
        // The fresh installation row skips setRoute(), so the route the store supplies by itself
        // decides, and it must lead to rule mode.
        if (!stored.isEmpty()) {
            QVERIFY(store.setRoute(stored));
        }
        ScriptedHttpServer server(
            [](const QByteArray &method, const QByteArray &path) -> ScriptedHttpServer::Reply {
                if (method == "GET" && path == "/configs") {
                    // The core reports "direct", which matches neither target mode, so a PATCH is
                    // due in every row without forcing it.
                    return {200, "{\"mode\": \"direct\"}"};
                }
                if (method == "GET" && path == "/proxies") {
                    // An empty "proxies" object still counts as present, so the switch goes on to
                    // the PATCH; a reply without that member would end it here.
                    return {200, "{\"proxies\": {}}"};
                }
                return {204, {}};
            });
        RunningCore host(true);
        ControllerClient controller({baseOf(server)}, server.serverPort(), QStringLiteral("s"));
        QVERIFY(finishedWithin(talvex::applyRoutingMode(host.core, controller, store)));
        // Index 2 is the request after the two GETs. value() gives an empty string when fewer
        // arrived, so a missing PATCH fails the comparison instead of reading past the end.
        QCOMPARE(server.requests.value(2), patch);
    }

    // Two kinds of failure: an error status even though its body is valid JSON, and a 200 whose
    // body is not a JSON object. Both must surface as ControllerError, the only exception that
    // outcome() turns into "failed".
    void failuresReachTheCaller_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("server error") << 500 << QByteArray("{\"message\":\"boom\"}");
        QTest::newRow("unauthorised") << 401 << QByteArray("{\"message\":\"Unauthorized\"}");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
        QTest::newRow("JSON array") << 200 << QByteArray("[]");
    }
    void failuresReachTheCaller() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ScriptedHttpServer server([&](const QByteArray &, const QByteArray &) {
            return ScriptedHttpServer::Reply{status, body};
        });
        RunningCore host(true);
        ControllerClient controller({baseOf(server)}, server.serverPort(), QStringLiteral("s"));
        QCOMPARE(waitWithin(outcome(host.core, controller)),
                 std::optional<QString>(QStringLiteral("failed")));
    }

    void laterBaseAddressesAreTried() {
        ScriptedHttpServer server([](const QByteArray &, const QByteArray &) {
            return ScriptedHttpServer::Reply{200, "{\"mode\": \"global\"}"};
        });
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        // The address has to be taken while the server still listens. Binding and then closing
        // yields a port on which connections are refused.
        const QString dead = baseOf(closed);
        closed.close(); // nothing listens there any more
        // The first address refuses the connection, so the configuration can only come from the
        // second.
        ControllerClient controller({dead, baseOf(server)}, server.serverPort(), QStringLiteral("s"));
        const auto configs = waitWithin(controller.getConfigs());
        QVERIFY(configs);
        QCOMPARE(configs->value(QStringLiteral("mode")).toString(), QStringLiteral("global"));

        // When the list holds no working address, the failure must reach the caller as a
        // ControllerError.
        ControllerClient nowhere({dead}, 1, QStringLiteral("s"));
        RunningCore host(true);
        QCOMPARE(waitWithin(outcome(host.core, nowhere)), std::optional<QString>(QStringLiteral("failed")));
    }

    void memberOrderFollowsTheText_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("names"); // empty with "invalid": nothing
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QByteArray("{\"proxies\":{\"b\":1,\"a\":2}}") << QStringList{"b", "a"}
                               << true;
        // The "proxies" inside "x" must be ignored in favour of the top-level one, and braces,
        // brackets and escaped quotes inside strings must not disturb the nesting. The first name
        // is q"} once its escape is decoded.
        QTest::newRow("nested values and strings with braces")
            << QByteArray("{\"x\":{\"proxies\":{\"no\":1}},\"proxies\":{\"q\\\"}\":{\"all\":[\"{\",{\"k\":\"]"
                          "\"}]},\"a\":[1,2]}}")
            << QStringList{"q\"}", "a"} << true;
        QTest::newRow("escaped non-ASCII name") << QByteArray("{\"proxies\":{\"\\u65e5\":true,\"b\":null}}")
                                                << QStringList{QStringLiteral("日"), "b"} << true;
        // An empty object is a valid result with no names, whereas the following rows must give no
        // value at all.
        QTest::newRow("empty") << QByteArray(" { \"proxies\" : { } } ") << QStringList{} << true;
        QTest::newRow("no proxies member") << QByteArray("{\"a\":{}}") << QStringList{} << false;
        QTest::newRow("proxies not an object") << QByteArray("{\"proxies\":[]}") << QStringList{} << false;
        // The "proxies" object itself is complete here and only the outer brace is missing, so the
        // whole document has to be well formed before its names count.
        QTest::newRow("broken text") << QByteArray("{\"proxies\":{\"a\":1}") << QStringList{} << false;
    }
    void memberOrderFollowsTheText() {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, names);
        QFETCH(bool, valid);
        const auto order = memberOrder(document, QStringLiteral("proxies"));
        QCOMPARE(order.has_value(), valid);
        if (valid) {
            QCOMPARE(*order, names);
        }
    }

    // ------------------------------------------------------------ monitor

    void monitorPassesReportsAndUsesTheToken() {
        QWebSocketServer server(QStringLiteral("core"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QString requested;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket *peer = server.nextPendingConnection();
            // nextPendingConnection() leaves ownership with the caller, so the peer is made a
            // child of the server and goes away with it.
            peer->setParent(&server);
            requested = peer->requestUrl().toString();
            peer->sendTextMessage(
                QStringLiteral("{\"downloadTotal\":1,\"uploadTotal\":2,\"connections\":[]}"));
        });
        QStringList messages;
        int opened = 0;
        ControllerClient controller({}, server.serverPort(), QStringLiteral("tok"));
        // The three callbacks are, in order, for opening, for a message and for an error; the
        // tests pass nullptr for those they do not need.
        ConnectionsMonitor monitor(
            controller, {[&] { ++opened; }, [&](const QString &text) { messages << text; }, nullptr});
        QCOMPARE(opened, 1); // at once, before the handshake
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 10000);
        QCOMPARE(messages.first(),
                 QStringLiteral("{\"downloadTotal\":1,\"uploadTotal\":2,\"connections\":[]}"));
        // The WebSocket address is built from the controller port alone, as the list of base
        // addresses is empty here, and the token travels in the query string.
        QCOMPARE(requested,
                 QStringLiteral("ws://127.0.0.1:%1/connections?token=tok").arg(server.serverPort()));
    }

    // The limit of three reconnects covers the monitor's whole life. Every handshake succeeds
    // here, yet success does not refill the allowance: one first connection plus three reconnects
    // gives four accepted, and the open callback runs once for each.
    void monitorReconnectsThreeTimesInItsLife() {
        QWebSocketServer server(QStringLiteral("core"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        int accepted = 0;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            ++accepted;
            QWebSocket *peer = server.nextPendingConnection();
            peer->setParent(&server);
            peer->close(); // the core ends every connection
        });
        int opened = 0;
        ControllerClient controller({}, server.serverPort(), QStringLiteral("t"));
        ConnectionsMonitor monitor(controller, {[&] { ++opened; }, nullptr, nullptr}, nullptr,
                                   std::chrono::milliseconds(100));
        QTRY_COMPARE_WITH_TIMEOUT(accepted, 4, 10000);
        QTest::qWait(600); // well past another reconnect delay
        QCOMPARE(accepted, 4);
        QCOMPARE(opened, 4);
        QCOMPARE(monitor.reconnectsMade(), 3);
    }

    // Nothing listens on the port, so each attempt is refused and reports one error: the first
    // attempt and three reconnects make four. The further 300 ms span six reconnect delays of 50
    // ms and show that no fifth attempt follows.
    void monitorReportsErrorsAndGivesUp() {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        QStringList errors;
        ControllerClient controller({}, port, QStringLiteral("t"));
        ConnectionsMonitor monitor(controller,
                                   {nullptr, nullptr, [&](const QString &error) { errors << error; }},
                                   nullptr, std::chrono::milliseconds(50));
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 4, 10000);
        QTest::qWait(300);
        QCOMPARE(errors.size(), 4);
        QVERIFY(!errors.first().isEmpty());
    }

    void closedMonitorStaysClosed() {
        QWebSocketServer server(QStringLiteral("core"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        int accepted = 0;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            ++accepted;
            // The peer is kept open, so the only thing that can end this connection is the
            // monitor's own close().
            server.nextPendingConnection()->setParent(&server);
        });
        ControllerClient controller({}, server.serverPort(), QStringLiteral("t"));
        ConnectionsMonitor monitor(controller, {}, nullptr, std::chrono::milliseconds(50));
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isConnected(), 10000);
        monitor.close();
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.isConnected(), 10000);
        // Six reconnect delays pass here. A closing the monitor asked for must not trigger the
        // reconnect that a closing by the core does.
        QTest::qWait(300);
        QCOMPARE(accepted, 1);
        QCOMPARE(monitor.reconnectsMade(), 0);
    }

    // -------------------------------------------------------------- probe

    void probeAnswers_data() {
        // Only 200 and 204 count as success; another status from the 2xx range, such as 202, is a
        // failure.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("204") << 204 << true;
        QTest::newRow("200") << 200 << true;
        QTest::newRow("other success status") << 202 << false;
        QTest::newRow("server error") << 503 << false;
        QTest::newRow("not found") << 404 << false;
    }
    void probeAnswers() {
        QFETCH(int, status);
        QFETCH(bool, succeeds);
        ScriptedHttpServer target([&](const QByteArray &, const QByteArray &) {
            return ScriptedHttpServer::Reply{status, {}};
        });
        ProbeRequest request;
        request.attempts = 2;
        request.platform = Platform::Linux;
        request.url = QUrl(baseOf(target) + QStringLiteral("/generate_204"));
        const auto result = waitWithin(probeInWorker(request));
        QVERIFY(result);
        QCOMPARE(*result >= 0, succeeds);
        // A success ends the probe after one request, while a refused status uses up both
        // attempts. The result is zero or more on success and negative on failure.
        QCOMPARE(target.requests.size(), succeeds ? 1 : 2);
        QCOMPARE(target.requests.first(), QStringLiteral("GET /generate_204"));
    }

    // Both rows use the same server and certificate, and the server would answer 204 either way.
    // The extra CA file is the only difference, so it alone decides whether the probe accepts the
    // connection.
    void probeVerifiesTheCertificate_data() {
        QTest::addColumn<QString>("extraCa");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("trusted development CA") << QStringLiteral(TALVEX_DEV_CERT_DIR "/ca.pem") << true;
        QTest::newRow("unknown CA") << QString() << false;
    }
    void probeVerifiesTheCertificate() {
        QFETCH(QString, extraCa);
        QFETCH(bool, succeeds);
        ScriptedHttpServer target(
            [](const QByteArray &, const QByteArray &) {
                return ScriptedHttpServer::Reply{204, {}};
            },
            QStringLiteral(TALVEX_DEV_CERT_DIR));
        ProbeRequest request;
        request.platform = Platform::Linux;
        // Written out because baseOf() produces only plain HTTP addresses.
        request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target.serverPort()));
        request.extraCaFile = extraCa;
        const auto result = waitWithin(probeInWorker(request));
        QVERIFY(result);
        QCOMPARE(*result >= 0, succeeds);
    }

    void probeThroughASilentProxyStopsAtTheOverallLimit() {
        // Accepts and never answers.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // The sockets are only kept for the check at the end; each remains a child of the server,
        // which deletes it.
        QList<QTcpSocket *> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] { held << silent.nextPendingConnection(); });
        ProbeRequest request;
        request.attempts = 2;
        request.httpPort = silent.serverPort();
        request.platform = Platform::Linux;
        request.url = QUrl(QStringLiteral("https://127.0.0.1:9/generate_204"));
        request.attemptTimeout = std::chrono::milliseconds(400);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(waitWithin(probeInWorker(request)), std::optional<int>(-1));
        // If both attempts run into their 400 ms limit, the probe needs about 0.8 seconds. The
        // bound of 5 seconds leaves room for a slow machine and still catches a probe that hangs
        // on the proxy.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!held.isEmpty()); // the request did go to the proxy
    }

    // The target is reachable and would answer 204, so the result of -1 and the empty request list
    // come from the platform check alone, and the three attempts are not used.
    void probeSendsNothingOnOtherPlatforms() {
        ScriptedHttpServer target([](const QByteArray &, const QByteArray &) {
            return ScriptedHttpServer::Reply{204, {}};
        });
        ProbeRequest request;
        request.attempts = 3;
        request.platform = Platform::Android;
        request.url = QUrl(baseOf(target) + QStringLiteral("/generate_204"));
        QCOMPARE(waitWithin(probeInWorker(request)), std::optional<int>(-1));
        QCOMPARE(target.requests, QStringList());
    }

    void twoWorkersAnswerOnceEach() {
        ScriptedHttpServer target([](const QByteArray &, const QByteArray &) {
            return ScriptedHttpServer::Reply{204, {}};
        });
        ProbeRequest request;
        request.platform = Platform::Linux;
        request.url = QUrl(baseOf(target) + QStringLiteral("/generate_204"));
        QList<int> results;
        QObject receiver;
        // Both callbacks append to one list without a lock, so they must run in this thread, where
        // the receiver lives, and not in the workers.
        startProbeWorker(request, &receiver, [&](int result) { results << result; });
        startProbeWorker(request, &receiver, [&](int result) { results << result; });
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
        QVERIFY(results.at(0) >= 0 && results.at(1) >= 0);
        // Leaves time for a surplus callback to show up, since the wait above ends as soon as two
        // results are there.
        QTest::qWait(100);
        QCOMPARE(results.size(), 2);
    }

private:
    // Turns the exception into a value that waitWithin() can hand back for comparison. The route
    // is forced so that the switch cannot stop early. Both arguments are held by reference, so
    // they must live until the task has finished. It is not a slot, so Qt Test does not run it as
    // a test.
    static QCoro::Task<QString> outcome(CoreProcess &core, ControllerClient &controller) {
        try {
            co_await talvex::applyRoutingMode(core, controller, QStringLiteral("all"), true);
        } catch (const ControllerError &) {
            co_return QStringLiteral("failed");
        }
        co_return QStringLiteral("done");
    }
};

// Creates a QCoreApplication, which gives the sockets their event loop without needing a display.
// The moc file is included below because the Q_OBJECT class is defined in this source file rather
// than in a header.
QTEST_GUILESS_MAIN(TestCoreController)
#include "test_core_controller.moc"
