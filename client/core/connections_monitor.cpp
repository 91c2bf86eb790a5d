/*
 * Keeps one WebSocket open to the core's controller and passes its text messages and errors to the
 * callbacks. The constructor connects at once; when a socket reaches the unconnected state,
 * connectionEnded retires it and starts a timer that leads back to connectNow. That cycle stops
 * when the reconnect budget is spent or m_closed is set. m_socket marks the current socket, and
 * the two handshake and error flags describe that one connection.
 */
#include "core/connections_monitor.h"

#include "core/controller_client.h"
#include "core/core_log.h"

#include <QNetworkProxy>
#include <QWebSocket>

namespace talvex {

ConnectionsMonitor::ConnectionsMonitor(const ControllerClient &controller, Callbacks callbacks,
                                       QObject *parent, std::chrono::milliseconds reconnectDelay)
    : QObject(parent), m_url(QStringLiteral("ws://127.0.0.1:%1/connections?token=%2")
                                 .arg(controller.port())
                                 .arg(controller.secret())),
      m_callbacks(std::move(callbacks)), m_reconnectDelay(reconnectDelay) {
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &ConnectionsMonitor::connectNow);
    // onOpen already runs inside this call, before the constructor has returned to the owner.
    connectNow();
}

ConnectionsMonitor::~ConnectionsMonitor() {
    m_closed = true;
    dropSocket();
}

bool ConnectionsMonitor::isConnected() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ConnectionsMonitor::dropSocket() {
    if (QWebSocket *old = std::exchange(m_socket, nullptr)) {
        // Disconnecting first keeps the state change caused by abort from reaching connectionEnded
        // and starting a reconnect.
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
}

void ConnectionsMonitor::connectNow() {
    dropSocket();
    m_reconnectTimer.stop();
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // The system proxy points at the core; its controller is reached directly.
    socket->setProxy(QNetworkProxy::NoProxy);
    m_socket = socket;
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &message) {
        if (m_callbacks.onMessage) {
            m_callbacks.onMessage(message);
        }
    });
    // Both flags belong to a single connection. Without this reset, an error on the second
    // connection would be swallowed as already reported.
    m_errorReported = false;
    m_handshakeDone = false;
    connect(socket, &QWebSocket::connected, this, [this] { m_handshakeDone = true; });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket] {
        reportError(socket->errorString());
        socket->abort();
    });
    connect(socket, &QWebSocket::stateChanged, this, [this, socket](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) {
            connectionEnded(socket);
        }
    });
    socket->open(m_url);
    if (m_callbacks.onOpen) {
        m_callbacks.onOpen();
    }
}

void ConnectionsMonitor::connectionEnded(QWebSocket *socket) {
    if (socket != m_socket) {
        return; // already handled
    }
    // Cleared before the rest, so another end signal from the same socket stops at the check
    // above.
    m_socket = nullptr;
    if (!m_handshakeDone && !m_closed) {
        // A refused connection or a failed handshake may end the socket before its error signal.
        reportError(socket->errorString());
    }
    socket->disconnect(this);
    socket->deleteLater();
    qCDebug(lcCore) << "closed";
    // The count is not reset by a successful connection. Ends one to three raise it from 0 to 3;
    // the fourth end finds 3 >= 3 and stops.
    if (m_closed || m_reconnects >= reconnectBudget) {
        m_reconnectTimer.stop();
        return;
    }
    ++m_reconnects;
    m_reconnectTimer.start(m_reconnectDelay);
}

void ConnectionsMonitor::reportError(const QString &message) {
    if (m_errorReported) {
        return;
    }
    m_errorReported = true;
    if (m_callbacks.onError) {
        m_callbacks.onError(message);
    }
}

void ConnectionsMonitor::close() {
    // Set before the socket closes, because closing it leads to connectionEnded, which reads this
    // flag to decide on a reconnect.
    m_closed = true;
    m_reconnectTimer.stop();
    if (m_socket) {
        m_socket->close();
    }
}

} // namespace talvex
