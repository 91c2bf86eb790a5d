#pragma once

// The development backend's HTTP(S) server: the service API the client speaks, plus the
// connectivity probe target "/generate_204", the speed-test download "/download" and the
// locations' pictures "/flags/<code>.svg".
// One dispatch table serves both listeners.

#include "account_store.h"
#include "service_data.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHttpServerRequest>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSslConfiguration>

#include <functional>
#include <optional>
#include <variant>

namespace talvex::devbackend {

// What a handler answers; written to the socket by the server.
struct Reply {
    int status = 200;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

class DevServer : public QAbstractHttpServer {
public:
    DevServer(ServiceDataFile data, AccountStore &accounts, QObject *parent = nullptr);

    // Listen on 127.0.0.1 (port 0 picks a free one). Answer the port, or none with the
    // reason in *error.
    std::optional<quint16> listenHttp(quint16 port, QString *error);
    std::optional<quint16> listenHttps(quint16 port, const QSslConfiguration &tls, QString *error);

    // Fills the data file's placeholders with the addresses listened on; call after listening.
    void publish(const Addresses &addresses);

    // The folder of the location pictures served as /flags/<code>.svg; the licence of the
    // pictures is served as /flags/LICENSE from the folder's package (two levels up).
    void setFlagFolder(const QString &folder) { m_flagFolder = folder; }

    // Largest body /download serves.
    static constexpr qint64 maxDownloadBytes = 256LL * 1024 * 1024;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    using Handler = std::function<Reply(DevServer &, const QHttpServerRequest &)>;
    struct Route {
        QHttpServerRequest::Method method;
        QString path;
        Handler handler;
    };
    static const QList<Route> &routes();

    Reply generate204(const QHttpServerRequest &request);
    Reply baseConfig(const QHttpServerRequest &request);
    Reply serverConfig(const QHttpServerRequest &request);
    Reply serverList(const QHttpServerRequest &request);
    Reply connectInfo(const QHttpServerRequest &request);
    Reply clashProfile(const QHttpServerRequest &request);
    // The location a signed profile request asks for and the refusal its caller gets ("login",
    // "premium" or none), or the reply that ends the request (bad signature, no such location).
    struct ProfileTarget {
        const ServerEntry *server = nullptr;
        QString refusal;
    };
    std::variant<Reply, ProfileTarget> profileTarget(const QHttpServerRequest &request) const;
    Reply mobileProfile(const QHttpServerRequest &request);
    Reply signIn(const QHttpServerRequest &request);
    Reply registerAccount(const QHttpServerRequest &request);
    Reply signInWithToken(const QHttpServerRequest &request);
    Reply news(const QHttpServerRequest &request);
    Reply networkTests(const QHttpServerRequest &request);
    Reply page(const QHttpServerRequest &request);
    Reply flag(const QString &path) const;

    void sendDownload(const QHttpServerRequest &request, QTcpSocket *socket);
    void send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply);

    ServiceDataFile m_file;
    ServiceData m_data;
    Addresses m_addresses;
    QString m_flagFolder;
    AccountStore &m_accounts;
};

} // namespace talvex::devbackend
