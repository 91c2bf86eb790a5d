#include "app/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcSingleInstance, "talvex.app.instance", QtInfoMsg)

namespace talvex {

namespace {

constexpr char activateLine[] = "activate\n";
constexpr char shownLine[] = "shown\n";
constexpr char endingLine[] = "ending\n";
constexpr int connectWaitMs = 2000;

// A display or session name as a safe part of a file name.
QString namePart(const QString &text) {
    QString part;
    for (const QChar c : text.left(64)) {
        const bool safe = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
                          c == QLatin1Char('-');
        part += safe ? c : QLatin1Char('_');
    }
    return part;
}

QString lockPath(const QString &serverName) {
    if (QFileInfo(serverName).isAbsolute())
        return serverName + QStringLiteral(".lock");
    return QDir::temp().filePath(serverName + QStringLiteral(".lock"));
}

int remainingMs(const QDeadlineTimer &deadline) {
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

SingleInstance::SingleInstance(QString serverName, QObject *parent)
    : QObject(parent), m_serverName(std::move(serverName)), m_server(this) {
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultServerName(const QProcessEnvironment &environment) {
#if defined(Q_OS_UNIX)
    const QString wayland = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    const QString x11 = environment.value(QStringLiteral("DISPLAY"));
    QString session;
    if (!wayland.isEmpty())
        session = QStringLiteral("wayland-") + namePart(wayland);
    else if (!x11.isEmpty())
        session = QStringLiteral("x11-") + namePart(x11);
    else
        session = QStringLiteral("nodisplay");
    const QString name = QStringLiteral("talvex-%1-%2.socket").arg(::getuid()).arg(session);
    // The user's own runtime folder when the session has one; the shared temporary folder
    // otherwise, where the user id in the name keeps users apart.
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    const QString folder = !runtime.isEmpty() && QFileInfo(runtime).isDir() ? runtime : QDir::tempPath();
    return QDir(folder).filePath(name);
#else
    const QString user = namePart(environment.value(QStringLiteral("USERNAME")));
    const QString session = namePart(environment.value(QStringLiteral("SESSIONNAME")));
    return QStringLiteral("talvex-%1-%2").arg(user, session);
#endif
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds answerWait,
                                            std::chrono::milliseconds endingWait) {
    // A first that is ending is waited for once; a second "ending" in a row gives up.
    for (int round = 0; round < 2; ++round) {
        QLockFile lock(lockPath(m_serverName));
        if (!lock.tryLock(int(answerWait.count()))) {
            if (lock.error() == QLockFile::LockFailedError) {
                // Another start holds the lock all this time: it is becoming the first.
                qCInfo(lcSingleInstance) << "another start of the client is under way; this one ends";
                return Claim::HandedOver;
            }
            qCWarning(lcSingleInstance) << "cannot take the lock" << lockPath(m_serverName)
                                        << "; the client runs without the one-instance guard";
            return Claim::Unguarded;
        }
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (!socket.waitForConnected(connectWaitMs)) {
            // Nobody listens; a socket file left by a client that was killed is removed.
            QLocalServer::removeServer(m_serverName);
            if (!m_server.listen(m_serverName)) {
                qCWarning(lcSingleInstance)
                    << "cannot listen on" << m_serverName << ":" << m_server.errorString()
                    << "; the client runs without the one-instance guard";
                return Claim::Unguarded;
            }
            return Claim::First;
        }
        lock.unlock();

        socket.write(activateLine);
        socket.flush();
        const QDeadlineTimer deadline(answerWait);
        while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
               !deadline.hasExpired())
            socket.waitForReadyRead(remainingMs(deadline));
        const QByteArray answer = socket.canReadLine() ? socket.readLine() : QByteArray();
        if (answer == shownLine) {
            qCInfo(lcSingleInstance) << "the client already runs; its window was brought forward";
            return Claim::HandedOver;
        }
        if (answer != endingLine) {
            // Still loading, or busy: the request waits for its event loop.
            qCInfo(lcSingleInstance) << "the client already runs and will bring its window forward";
            return Claim::HandedOver;
        }
        // The running client is ending (its core and the system proxy are being cleaned up):
        // its connection closes when the process ends, then this start takes over.
        qCInfo(lcSingleInstance) << "the running client is ending; waiting for it";
        if (socket.state() == QLocalSocket::ConnectedState &&
            !socket.waitForDisconnected(int(endingWait.count()))) {
            qCWarning(lcSingleInstance) << "the running client did not end in time; this start ends";
            return Claim::HandedOver;
        }
    }
    qCWarning(lcSingleInstance) << "the running client keeps ending; this start ends";
    return Claim::HandedOver;
}

void SingleInstance::onConnection() {
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine() != activateLine) {
                socket->disconnectFromServer();
                return;
            }
            const bool shown = m_handler ? m_handler() : true;
            qCInfo(lcSingleInstance) << "another start of the client asked for the window;"
                                     << (shown ? "brought forward" : "the client is ending");
            if (shown) {
                socket->write(shownLine);
                socket->disconnectFromServer();
                return;
            }
            // Kept open: it closes when this process ends, which the other start waits for.
            socket->write(endingLine);
            socket->flush();
        });
    }
}

} // namespace talvex
