/*
 * Keeps one WebSocket to the running core's traffic stream and turns its messages into rates,
 * bounded histories and a shared peak. follow reacts to the controller's state and chooses the
 * address and secret, open creates the socket, and received passes valid counts to addSample. When
 * a socket ends, socketClosed either arms m_retry, which calls open again, or settles in the
 * refused state. m_socket is null whenever no socket is in use and is emptied before a socket is
 * taken down, so a second report of the same end finds nothing to do.
 */
#include "traffic_monitor.h"

#include "connection/connection_controller.h"
#include "core/controller_client.h"
#include "ui/qml_singletons.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>

Q_LOGGING_CATEGORY(lcTraffic, "talvex.traffic")

namespace talvex {

namespace {

constexpr std::chrono::milliseconds maxRetry{30000};

// Qt reports a handshake the server answered with another status than 101 only in the
// error text ("... Unhandled http status code: 401 (Unauthorized)."); the status, or none.
std::optional<int> handshakeStatus(const QString &errorText) {
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    const QRegularExpressionMatch match = status.match(errorText);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toInt();
}

// A member that holds a count of bytes: a number that is not negative.
std::optional<double> byteCount(const QJsonObject &object, const QString &key) {
    // A missing key gives an undefined value, which is not a double, so absent members and numbers
    // written as strings are both turned down; zero passes.
    const QJsonValue value = object.value(key);
    if (!value.isDouble() || value.toDouble() < 0) {
        return std::nullopt;
    }
    return value.toDouble();
}

void append(QList<qreal> &history, double value) {
    history.append(value);
    if (history.size() > TrafficMonitor::kHistoryLength) {
        // Drops from the front, where the oldest samples are: the 61st sample pushes out the
        // first.
        history.remove(0, history.size() - TrafficMonitor::kHistoryLength);
    }
}

} // namespace

TrafficMonitor *TrafficMonitor::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<TrafficMonitor>(qmlEngine);
}

TrafficMonitor::TrafficMonitor(ConnectionController &controller, QObject *parent)
    : QObject(parent), m_controller(controller) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &TrafficMonitor::open);
    // Queued: the controller announces Connected first and hands over the client of the
    // new core right after.
    connect(&controller, &ConnectionController::stateChanged, this, &TrafficMonitor::follow,
            Qt::QueuedConnection);
    // The controller may already be connected at this point, in which case no state change would
    // announce it.
    follow();
}

TrafficMonitor::~TrafficMonitor() {
    if (m_socket) {
        // Disconnected before the abort, whose signals would otherwise call socketClosed on an
        // object being destroyed. The socket itself is a child and is deleted with it.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QString TrafficMonitor::rateText(double bytesPerSecond) {
    static const char *const units[] = {"KB/s", "MB/s", "GB/s"};
    if (bytesPerSecond < 1024) {
        return QString::number(static_cast<qint64>(bytesPerSecond)) + QStringLiteral(" B/s");
    }
    double value = bytesPerSecond / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside the table, so larger rates stay in GB/s. For
    // example, 12800 becomes 12.5 after one division and reads "12.5 KB/s".
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    // 1023.96 KB/s would read "1024.0 KB/s"; it is already 1.0 MB/s.
    if (value >= 1023.95 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    // The switch is at 99.95 rather than 100 because 99.96 with one decimal would already read
    // "100.0"; it reads "100" instead.
    const QString number = value < 99.95 ? QString::number(value, 'f', 1) : QString::number(value, 'f', 0);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

void TrafficMonitor::follow() {
    ControllerClient *client = m_controller.isConnected() ? m_controller.coreController() : nullptr;
    if (!client || client->baseUrls().isEmpty()) {
        stop();
        return;
    }
    QUrl url(client->baseUrls().constFirst());
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setPath(url.path() + QStringLiteral("/traffic"));
    // The secret is compared as well, since a restarted core may use the same address with another
    // one. A match leaves the socket, a pending retry and the histories alone, and keeps a refused
    // stream from being tried again.
    if (url.toString() == m_url && client->secret() == m_secret) {
        return; // already following this connection
    }
    // Has to run before the assignments, as it empties m_url and m_secret; it also clears the
    // samples, so one graph does not mix two connections.
    stop();
    m_url = url.toString();
    m_secret = client->secret();
    m_nextRetry = m_firstRetry;
    open();
}

void TrafficMonitor::open() {
    // The retry timer also leads here, so an address cleared by stop or a socket already in place
    // ends the call.
    if (m_url.isEmpty() || m_socket) {
        return;
    }
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    m_handshakeRefused = false;
    // The system proxy points at the core itself; its controller is always reached directly.
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QWebSocket::textMessageReceived, this, &TrafficMonitor::received);
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &TrafficMonitor::socketError);
    connect(socket, &QWebSocket::disconnected, this, &TrafficMonitor::socketClosed);
    QNetworkRequest request{QUrl(m_url)};
    if (!m_secret.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + m_secret.toUtf8());
    }
    socket->open(request);
    // Active counts from the attempt, not from the first message, and a new attempt takes back an
    // earlier refusal.
    setActive(true, false);
}

void TrafficMonitor::stop() {
    m_retry.stop();
    if (m_socket) {
        QWebSocket *socket = std::exchange(m_socket, nullptr);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_url.clear();
    m_secret.clear();
    clear();
    setActive(false, false);
}

void TrafficMonitor::clear() {
    // follow calls stop on each state change without a usable connection, so figures that are
    // already empty send no signal. m_peak needs no test: it is above zero only while the
    // histories hold samples.
    if (m_upRate == 0 && m_downRate == 0 && m_upHistory.isEmpty() && m_downHistory.isEmpty() &&
        m_samples == 0) {
        return;
    }
    m_upRate = 0;
    m_downRate = 0;
    m_upHistory.clear();
    m_downHistory.clear();
    m_peak = 0;
    m_samples = 0;
    Q_EMIT sampled();
}

void TrafficMonitor::setActive(bool active, bool refused) {
    if (active == m_active && refused == m_refused) {
        return;
    }
    m_active = active;
    m_refused = refused;
    Q_EMIT activeChanged();
}

void TrafficMonitor::received(const QString &message) {
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    const std::optional<double> up = byteCount(document.object(), QStringLiteral("up"));
    const std::optional<double> down = byteCount(document.object(), QStringLiteral("down"));
    // Text that is not JSON gives an empty object and so no counts. The message is skipped, and
    // the socket and the last rates stay as they are.
    if (!document.isObject() || !up || !down) {
        qCWarning(lcTraffic) << "a traffic message without the two byte counts was skipped";
        return;
    }
    // The stream works again: a later drop starts over with the first pause.
    m_nextRetry = m_firstRetry;
    addSample(*up, *down);
}

void TrafficMonitor::addSample(double up, double down) {
    m_upRate = up;
    m_downRate = down;
    append(m_upHistory, up);
    append(m_downHistory, down);
    // Recomputed from both histories each time, because the sample that set the old peak may just
    // have dropped out; a running maximum would never come down.
    m_peak = 0;
    for (const qreal value : std::as_const(m_upHistory)) {
        m_peak = std::max(m_peak, value);
    }
    for (const qreal value : std::as_const(m_downHistory)) {
        m_peak = std::max(m_peak, value);
    }
    ++m_samples;
    Q_EMIT sampled();
}

void TrafficMonitor::socketError() {
    if (!m_socket) {
        return;
    }
    const std::optional<int> status = handshakeStatus(m_socket->errorString());
    // An error text without a status gives an empty optional, which equals neither number, so
    // ordinary network errors lead to a retry.
    if (status == 401 || status == 403) {
        m_handshakeRefused = true;
    }
    // A socket that never connected reports no disconnect; one that did reports both.
    if (m_socket->state() == QAbstractSocket::UnconnectedState) {
        socketClosed();
    }
}

void TrafficMonitor::socketClosed() {
    // An error and a disconnect can both report the same end; the first call takes the socket and
    // the second returns here.
    if (!m_socket) {
        return;
    }
    QWebSocket *socket = std::exchange(m_socket, nullptr);
    const QString reason = socket->errorString();
    socket->disconnect(this);
    // Deletion is deferred because this method runs from the socket's own signals.
    socket->deleteLater();
    if (m_handshakeRefused) {
        qCWarning(lcTraffic).noquote() << "the core refused the traffic stream:" << reason;
        m_retry.stop();
        if (m_upRate != 0 || m_downRate != 0) {
            m_upRate = m_downRate = 0;
            Q_EMIT sampled();
        }
        setActive(false, true);
        return;
    }
    qCInfo(lcTraffic).noquote() << "the traffic stream ended (" << reason << "); opening it again in"
                                << m_nextRetry.count() << "ms";
    // Only the rates fall to zero: the histories stay, so the graph survives a short drop, and
    // active() remains true during the pause.
    if (m_upRate != 0 || m_downRate != 0) {
        m_upRate = m_downRate = 0;
        Q_EMIT sampled();
    }
    // The current pause is used first and doubled afterwards: with the default start the waits are
    // 1, 2, 4, 8 and 16 seconds, then 30, since 32 is capped.
    m_retry.start(m_nextRetry);
    m_nextRetry = std::min(m_nextRetry * 2, maxRetry);
}

} // namespace talvex
