#pragma once

// A WebSocket connection to the core controller's "/connections" report, which sends
// a JSON snapshot of the open connections every second. It reconnects after a lost
// connection, at most three times over its whole life, three seconds apart.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>

class QWebSocket;

namespace talvex {

class ControllerClient;

class ConnectionsMonitor : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        // Right after a connection is opened, before its handshake has completed.
        std::function<void()> onOpen;
        // Each report, as the core sent it.
        std::function<void(const QString &)> onMessage;
        // The error of a connection (a failed handshake included); the connection is then closed.
        std::function<void(const QString &)> onError;
    };

    static constexpr int reconnectBudget = 3;

    // Connects at once to CONTROLLER's port with its secret as the token.
    ConnectionsMonitor(const ControllerClient &controller, Callbacks callbacks, QObject *parent = nullptr,
                       std::chrono::milliseconds reconnectDelay = std::chrono::seconds(3));
    ~ConnectionsMonitor() override;

    // Closes the current connection for good: no reconnect follows.
    void close();

    int reconnectsMade() const { return m_reconnects; }
    bool isConnected() const;

private:
    void connectNow();
    void connectionEnded(QWebSocket *socket);
    void dropSocket();
    // Calls onError once per connection.
    void reportError(const QString &message);

    QUrl m_url;
    Callbacks m_callbacks;
    std::chrono::milliseconds m_reconnectDelay;
    QWebSocket *m_socket = nullptr;
    QTimer m_reconnectTimer;
    int m_reconnects = 0;
    bool m_closed = false;
    bool m_errorReported = false;
    bool m_handshakeDone = false;
};

} // namespace talvex
