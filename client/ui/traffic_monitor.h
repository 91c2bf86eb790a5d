#pragma once

// The live speed of the connection: while the connection controller is Connected, reads
// the running core's "/traffic" WebSocket stream (one JSON object {"up": N, "down": N} a
// second: the bytes sent and received in that second) with the secret of the core's start,
// and keeps the last minute of samples for the home screen's graph and the tray's tooltip.
//
// States:
//   idle       not connected (or connected to a core whose secret this client does not
//              hold): no socket, no timer; rates 0, histories empty.
//   streaming  connected: the socket is open or being opened; each message adds a sample.
//              A socket that drops while still connected is opened again after a pause
//              (1 s, doubling up to 30 s, back to 1 s after the next sample).
//   refused    the core's controller refused the stream (401 or 403: the secret does not
//              match): no further tries until the next connection.
// Leaving Connected clears everything and returns to idle.

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQmlIntegration>

#include <chrono>
#include <optional>

class QJSEngine;
class QQmlEngine;
class QWebSocket;

namespace talvex {

class ConnectionController;

class TrafficMonitor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool refused READ refused NOTIFY activeChanged)
    Q_PROPERTY(double upRate READ upRate NOTIFY sampled)
    Q_PROPERTY(double downRate READ downRate NOTIFY sampled)
    Q_PROPERTY(QString upText READ upText NOTIFY sampled)
    Q_PROPERTY(QString downText READ downText NOTIFY sampled)
    Q_PROPERTY(QList<qreal> upHistory READ upHistory NOTIFY sampled)
    Q_PROPERTY(QList<qreal> downHistory READ downHistory NOTIFY sampled)
    Q_PROPERTY(double historyPeak READ historyPeak NOTIFY sampled)
    Q_PROPERTY(int historyLength READ historyLength CONSTANT)

public:
    // Samples kept: one minute at one a second.
    static constexpr int kHistoryLength = 60;

    // The monitor the application gave this QML engine (provideToQml in ui/qml_singletons.h).
    static TrafficMonitor *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    explicit TrafficMonitor(ConnectionController &controller, QObject *parent = nullptr);
    ~TrafficMonitor() override;

    // Streaming: connected and the stream is open or being opened.
    bool active() const { return m_active; }
    // The core refused this connection's stream; cleared when the connection ends.
    bool refused() const { return m_refused; }
    // Bytes per second of the last sample; 0 while idle.
    double upRate() const { return m_upRate; }
    double downRate() const { return m_downRate; }
    // The rates in human units ("0 B/s", "12.5 KB/s", "3.2 MB/s").
    QString upText() const { return rateText(m_upRate); }
    QString downText() const { return rateText(m_downRate); }
    // The last samples, oldest first, at most kHistoryLength.
    const QList<qreal> &upHistory() const { return m_upHistory; }
    const QList<qreal> &downHistory() const { return m_downHistory; }
    // The largest sample of both histories (one scale for both lines); 0 when empty.
    double historyPeak() const { return m_peak; }
    int historyLength() const { return kHistoryLength; }
    // Messages received on the current connection.
    int samples() const { return m_samples; }

    // A rate in bytes per second in binary units: B/s below 1024, then KB/s, MB/s, GB/s
    // with one decimal below 100 and none above. The same symbols in every language.
    static QString rateText(double bytesPerSecond);

    // The first pause before the stream is opened again (1 s); tests shorten it.
    void setRetryDelay(std::chrono::milliseconds delay) { m_firstRetry = delay; }

    // Takes one sample: the bytes sent and received in the last second. Every message of the
    // stream ends here; tests feed a minute of samples through it without waiting a minute.
    void addSample(double up, double down);

Q_SIGNALS:
    void activeChanged();
    // A sample arrived, or the figures were cleared.
    void sampled();

private:
    // Brings the monitor in line with the controller: streams while it is Connected with a
    // controller client, idle otherwise.
    void follow();
    void open();
    void stop();
    void clear();
    void setActive(bool active, bool refused);
    void received(const QString &message);
    void socketError();
    void socketClosed();

    ConnectionController &m_controller;
    QWebSocket *m_socket = nullptr;
    QTimer m_retry;
    std::chrono::milliseconds m_firstRetry{1000};
    std::chrono::milliseconds m_nextRetry{1000};
    // The stream of the connection being followed: "ws://host:port/traffic" and its secret.
    QString m_url;
    QString m_secret;
    bool m_handshakeRefused = false;

    bool m_active = false;
    bool m_refused = false;
    double m_upRate = 0;
    double m_downRate = 0;
    QList<qreal> m_upHistory;
    QList<qreal> m_downHistory;
    double m_peak = 0;
    int m_samples = 0;
};

} // namespace talvex
