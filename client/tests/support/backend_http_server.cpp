/*
 * Answers HTTP requests on a loopback port with whatever a test's responder returns, one request
 * per connection. A new socket reaches onConnection(), its bytes gather in m_buffers, and
 * onReadyRead() parses the request once it is whole, records it and asks the responder. The reply
 * is then sent, or the socket is parked in m_hung until answerHung() or the client ends it. port()
 * and baseUrl() give a usable port only after start() has succeeded.
 */
#include "backend_http_server.h"

#include "backend/wire_crypto.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>

ScriptedHttpServer::ScriptedHttpServer(Responder responder, QObject *parent)
    : ScriptedHttpServer(Scheme::Http, std::move(responder), parent) {}

ScriptedHttpServer::ScriptedHttpServer(Scheme scheme, Responder responder, QObject *parent)
    : QObject(parent), m_scheme(scheme), m_responder(std::move(responder)) {
    if (m_scheme == Scheme::Https) {
        auto server = std::make_unique<QSslServer>();
        // Handed over once the handshake is done.
        connect(server.get(), &QTcpServer::pendingConnectionAvailable, this,
                &ScriptedHttpServer::onConnection);
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    // Over HTTPS this can fire before the handshake has ended; onConnection() then finds no
    // pending socket and leaves the work to the signal connected above.
    connect(m_server.get(), &QTcpServer::newConnection, this, &ScriptedHttpServer::onConnection);
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

bool ScriptedHttpServer::start() {
    if (m_scheme == Scheme::Https) {
        const QString folder = QStringLiteral(TALVEX_DEV_CERT_DIR);
        QFile keyFile(folder + QStringLiteral("/server.key"));
        if (!keyFile.open(QIODevice::ReadOnly))
            return false;
        const QList<QSslCertificate> chain =
            QSslCertificate::fromPath(folder + QStringLiteral("/server.pem"), QSsl::Pem);
        const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
        if (chain.isEmpty() || key.isNull())
            return false;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
        // The peer here is the client: it is not asked for a certificate. Clients check the
        // server's chain by their own settings.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        // The cast holds because the constructor makes a QSslServer exactly when the scheme is
        // Https.
        static_cast<QSslServer *>(m_server.get())->setSslConfiguration(tls);
    }
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttpServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_scheme == Scheme::Https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port());
}

// Binds a port only to learn a free number, then releases it, so connecting is refused as long as
// nothing else takes that port.
QString ScriptedHttpServer::closedPortUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

ScriptedResponse ScriptedHttpServer::json(QByteArray body, int status) {
    ScriptedResponse response;
    response.status = status;
    response.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    response.body = std::move(body);
    return response;
}

ScriptedResponse ScriptedHttpServer::enciphered(const QByteArray &plain, int window,
                                                const QByteArray &error) {
    const QString c1 = talvex::wire::randomAlnum16();
    const QString a1 = talvex::wire::randomAlnum16();
    ScriptedResponse response;
    response.headers = {{"Content-Type", "text/plain"}, {"c1", c1.toLatin1()}, {"a1", a1.toLatin1()}};
    // A null error adds no header; an empty but non-null one adds the header with an empty value.
    if (!error.isNull())
        response.headers.append(qMakePair(QByteArray("error"), error));
    response.body = talvex::wire::encryptReply(QString::fromUtf8(plain), c1, a1, window).toLatin1();
    return response;
}

void ScriptedHttpServer::onConnection() {
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Taken over from m_server, which would otherwise delete its sockets during member
        // destruction, when m_buffers is already gone and the handler below still uses it.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void ScriptedHttpServer::onReadyRead(QTcpSocket *socket) {
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Requests may arrive in any number of pieces: answer only once head and body are in.
    while (true) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        // The head is still incomplete: the bytes stay in m_buffers until the next readyRead.
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        RecordedRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splits at the first colon only, so "Host: localhost:80" gives "host" and
            // "localhost:80". Of repeated headers the last one is kept.
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // With the head ending at offset 60 and a length of 5, 69 bytes are needed: 60, the 4 of
        // the blank line, and the body.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        // Recorded before the responder runs, so a hung or dropped request also shows up in
        // requests().
        m_requests.append(request);

        const ScriptedResponse response = m_responder(request);
        if (response.hang) {
            m_hung.append(socket);
            return;
        }
        send(socket, response);
        // Sending can close the socket at once, and its disconnected handler removes the entry
        // that `buffer` refers to, so `buffer` must not be touched after this.
        return;
    }
}

int ScriptedHttpServer::openHungConnections() const {
    int open = 0;
    for (const QPointer<QTcpSocket> &socket : m_hung) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void ScriptedHttpServer::answerHung(const ScriptedResponse &response) {
    // The list is emptied before anything is sent, so each parked request is answered at most
    // once; sockets already deleted read as null.
    for (const QPointer<QTcpSocket> &socket : std::exchange(m_hung, {})) {
        if (socket)
            send(socket, response);
    }
}

void ScriptedHttpServer::send(QTcpSocket *socket, const ScriptedResponse &response) {
    if (response.dropConnection) {
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    // Closes only after the bytes queued by write() have gone out, unlike abort() above, which
    // discards them.
    socket->disconnectFromHost();
}
