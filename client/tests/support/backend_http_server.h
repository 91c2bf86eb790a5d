#pragma once

// A real HTTP/1.1 server on 127.0.0.1 (port 0) whose answers a test scripts: every request
// is recorded and answered by the test's responder. Used to make base URLs misbehave. Over
// plain HTTP, or over HTTPS with the development CA's server certificate (clients trust
// DevBackendProcess::caFile()).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

struct RecordedRequest {
    QByteArray method;
    QByteArray target;                     // path and query
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
    bool hasHeader(const char *name) const { return headers.contains(QByteArray(name).toLower()); }
};

struct ScriptedResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Close the connection without answering.
    bool dropConnection = false;
    // Keep the connection open and never answer (the client's time limit must end it).
    bool hang = false;
};

class ScriptedHttpServer : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<ScriptedResponse(const RecordedRequest &)>;
    enum class Scheme { Http, Https };

    explicit ScriptedHttpServer(Responder responder, QObject *parent = nullptr);
    ScriptedHttpServer(Scheme scheme, Responder responder, QObject *parent = nullptr);
    ~ScriptedHttpServer() override;
    // False when no loopback port could be bound (or, over HTTPS, the certificate not read).
    bool start();
    quint16 port() const { return m_server->serverPort(); }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    QString baseUrl() const;
    const QList<RecordedRequest> &requests() const { return m_requests; }
    void setResponder(Responder responder) { m_responder = std::move(responder); }
    // Answers the requests whose response was `hang` (still open) with RESPONSE now.
    void answerHung(const ScriptedResponse &response);
    // The connections of `hang` responses that the client has not closed yet.
    int openHungConnections() const;

    // A base URL on a loopback port where nothing listens.
    static QString closedPortUrl();
    // A JSON reply with the given body.
    static ScriptedResponse json(QByteArray body, int status = 200);
    // A reply enciphered as the service does, at WINDOW with fresh seeds ("c1", "a1"),
    // with an "error" header when ERROR is not null.
    static ScriptedResponse enciphered(const QByteArray &plain, int window, const QByteArray &error = {});

private:
    void onConnection();
    void onReadyRead(QTcpSocket *socket);
    static void send(QTcpSocket *socket, const ScriptedResponse &response);

    Scheme m_scheme = Scheme::Http;
    std::unique_ptr<QTcpServer> m_server;
    Responder m_responder;
    QList<RecordedRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_hung;
};
