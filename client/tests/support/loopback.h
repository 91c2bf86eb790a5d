#pragma once

// Loopback ports for servers a test starts itself.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace talvex::test {

// A port that was free a moment ago, for programs that must be told their port up front.
inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Whether something accepts connections on PORT now.
inline bool portAccepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace talvex::test
