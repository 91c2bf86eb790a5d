/*
 * Answers the client's HTTP and HTTPS requests from a data file and the account store. The listen
 * methods open loopback sockets, publish() fills in the data for the resulting addresses, and
 * handleRequest() picks a special case or a handler from routes(), with missingHandler() for the
 * rest. Handlers build a Reply that send() writes, while downloads are streamed. Signed requests
 * pass through signedParameters() before any account or server is looked up. Refused sign-ins and
 * profiles travel as enciphered replies with an "error" header, malformed requests as plain 400
 * replies.
 */
#include "dev_server.h"

#include "download_device.h"
#include "pay_page.h"

#include "backend/wire_crypto.h"

#include <QDir>
#include <QFile>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTextStream>

#include <openssl/crypto.h>

#include <cstdio>

namespace talvex::devbackend {

namespace {

using Method = QHttpServerRequest::Method;

QByteArray compact(const QJsonValue &value) {
    // QJsonDocument takes only arrays and objects; wrap and strip to write any value.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the two brackets: the text de is written as ["de"] and comes back as "de", still
    // quoted and escaped.
    return wrapped.mid(1, wrapped.size() - 2);
}

Reply jsonReply(int status, const QByteArray &json) {
    Reply reply;
    reply.status = status;
    reply.body = json;
    return reply;
}

// An error reply: STATUS with {"message": MESSAGE}.
Reply messageReply(int status, const QString &message) {
    return jsonReply(
        status,
        QJsonDocument(QJsonObject{{QStringLiteral("message"), message}}).toJson(QJsonDocument::Compact));
}

// Refusals of malformed or forged requests: status 400 with {"message": ...}.
Reply badRequest(const QString &message) {
    return messageReply(400, message);
}

// The reply MAKE gives, or status 500 with {"message": "internal error"} when it throws; the
// reason goes to the log.
template <typename Make> Reply replyOrInternalError(Make &&make) {
    try {
        return make();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "talvex-devbackend: %s\n", error.what());
        return messageReply(500, QStringLiteral("internal error"));
    }
}

// HTTP header names ignore case, hence the comparison. The first match wins, and an absent header
// reads the same as an empty one.
QByteArray headerValue(const QHttpServerRequest &request, QByteArrayView name) {
    for (const auto &header : request.headers())
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

// An enciphered reply with fresh seeds in "c1" and "a1".
Reply encipheredReply(const QString &plain, int window, const QString &refusal = QString()) {
    const QString c1 = wire::randomAlnum16();
    const QString a1 = wire::randomAlnum16();
    Reply reply;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = wire::encryptReply(plain, c1, a1, window).toLatin1();
    reply.headers = {{"c1", c1.toLatin1()}, {"a1", a1.toLatin1()}};
    // The header is left out altogether when there is no refusal, so its presence alone marks a
    // refused request. It travels in the clear, beside the enciphered body.
    if (!refusal.isEmpty())
        reply.headers.append({"error", refusal.toUtf8()});
    return reply;
}

bool signatureMatches(const QHttpServerRequest &request, const wire::ParameterMap &params) {
    const QByteArray given = headerValue(request, "X-SIGN");
    const QByteArray expected = wire::computeSignature(params).toLatin1();
    // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides; a request without "X-SIGN" gives an empty text and fails here.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.constData(), expected.constData(), size_t(expected.size())) == 0;
}

// A missing key and an empty value both answer an empty text, so callers cannot tell them apart;
// of repeated keys the first counts.
QString parameter(const wire::ParameterMap &params, QLatin1String key) {
    for (const auto &entry : params)
        if (entry.first == key)
            return entry.second;
    return {};
}

// The parameter map of a signed request: plain JSON, or enciphered with "i12"/"k12".
// Answers the map, or the 400 reply that refuses the request.
std::variant<wire::ParameterMap, Reply> signedParameters(const QHttpServerRequest &request, bool enciphered) {
    // The order is fixed by what each step needs: deciphering yields the JSON, parsing yields the
    // parameters, and the signature is computed over those parameters. Callers therefore see a map
    // only after its signature has matched.
    QByteArray json = request.body();
    if (enciphered) {
        const QString i12 = QString::fromLatin1(headerValue(request, "i12"));
        const QString k12 = QString::fromLatin1(headerValue(request, "k12"));
        if (i12.isEmpty() || k12.isEmpty())
            return badRequest(QStringLiteral("the request lacks the \"i12\" or \"k12\" header"));
        const std::optional<QString> plain = wire::decryptRequestBody(request.body(), i12, k12);
        if (!plain)
            return badRequest(QStringLiteral("the request body does not decipher"));
        json = plain->toUtf8();
    }
    std::optional<wire::ParameterMap> params = wire::parseParameterMapJson(json);
    if (!params)
        return badRequest(QStringLiteral("the request body is not a JSON object of texts"));
    if (!signatureMatches(request, *params))
        return badRequest(QStringLiteral("the signature \"X-SIGN\" does not match the request"));
    return *std::move(params);
}

std::optional<int> locationId(const wire::ParameterMap &params) {
    bool ok = false;
    // A missing "id" reads as an empty text, which toInt() rejects, so it ends as no id, just like
    // "abc". Negative numbers are let through, since the callers take them to mean the default
    // server.
    const int id = parameter(params, QLatin1String("id")).toInt(&ok);
    return ok ? std::optional<int>(id) : std::nullopt;
}

// The account reply: {"code", "body"} enciphered with window 0, the message in "error".
Reply accountReply(const QString &code, const QJsonValue &body, const QString &message = QString()) {
    // The refusal message goes out twice removed from the body: the envelope holds only the code
    // and a null, and the readable text is the "error" header. A success passes no message and so
    // gets no such header.
    return encipheredReply(QString::fromUtf8(wire::envelopeJson(code, body)), wire::accountReplyWindow,
                           message);
}

QJsonObject userRecord(const Account &account, const QString &token) {
    QJsonObject user{{QStringLiteral("id"), account.id},
                     {QStringLiteral("loginType"), QStringLiteral("email")},
                     {QStringLiteral("token"), token},
                     {QStringLiteral("email"), account.email}};
    // A free account has no premium member at all: any value, even an empty one, reads as premium.
    if (!account.premium.isEmpty())
        user.insert(QStringLiteral("premium"), account.premium);
    return user;
}

const char *methodName(Method method) {
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Put:
        return "PUT";
    case Method::Post:
        return "POST";
    case Method::Delete:
        return "DELETE";
    case Method::Head:
        return "HEAD";
    case Method::Patch:
        return "PATCH";
    default:
        return "OTHER";
    }
}

void logRequest(const QHttpServerRequest &request, int status) {
    // The path only: tokens and credentials travel in headers and bodies, never logged.
    std::fprintf(stderr, "%s %s %d\n", methodName(request.method()), qPrintable(request.url().path()),
                 status);
}

} // namespace

// AccountStore cannot be copied, so the server works on the caller's object, which must outlive
// it.
DevServer::DevServer(ServiceDataFile data, AccountStore &accounts, QObject *parent)
    : QAbstractHttpServer(parent), m_file(std::move(data)), m_accounts(accounts) {}

std::optional<quint16> DevServer::listenHttp(quint16 port, QString *error) {
    // Listens on the loopback address only. With port 0 the system picks a free port, which is why
    // the answer is serverPort() and not the argument. A server that fails to listen is deleted at
    // once instead of staying on as a child object.
    auto *server = new QTcpServer(this);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        *error = server->errorString();
        delete server;
        return std::nullopt;
    }
    // From here on QAbstractHttpServer takes the connections of this socket and calls
    // handleRequest() for each request on them.
    bind(server);
    return server->serverPort();
}

std::optional<quint16> DevServer::listenHttps(quint16 port, const QSslConfiguration &tls, QString *error) {
    auto *server = new QSslServer(this);
    // Set before listen(), so that no connection can arrive before the certificate and key are in
    // place.
    server->setSslConfiguration(tls);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        *error = server->errorString();
        delete server;
        return std::nullopt;
    }
    bind(server);
    return server->serverPort();
}

// Belongs after the listen calls, because ports chosen by the system are known only then, and
// before clients are served, because the handlers read m_data and m_addresses. A second call
// replaces the data as a whole, worked out again from m_file.
void DevServer::publish(const Addresses &addresses) {
    m_addresses = addresses;
    m_data = m_file.resolve(addresses);
}

// The entries name member functions without an object, so one static table serves every instance
// and handleRequest() supplies the server. "/download", "/pay" and "/flags/" are not listed: the
// first two need the socket, and the last is matched by its prefix.
const QList<DevServer::Route> &DevServer::routes() {
    static const QList<Route> table{
        {Method::Get, QStringLiteral("/generate_204"), &DevServer::generate204},
        {Method::Get, QStringLiteral("/api/baseConfig"), &DevServer::baseConfig},
        {Method::Get, QStringLiteral("/api/config"), &DevServer::serverConfig},
        {Method::Get, QStringLiteral("/api/getVpsListV2"), &DevServer::serverList},
        {Method::Post, QStringLiteral("/api/connectInfoNGDk"), &DevServer::connectInfo},
        {Method::Put, QStringLiteral("/api/clashprofile"), &DevServer::clashProfile},
        {Method::Put, QStringLiteral("/api/ssprofile"), &DevServer::mobileProfile},
        {Method::Put, QStringLiteral("/api/login/user"), &DevServer::signIn},
        {Method::Put, QStringLiteral("/api/register/user"), &DevServer::registerAccount},
        {Method::Put, QStringLiteral("/api/login/token"), &DevServer::signInWithToken},
        {Method::Get, QStringLiteral("/api/news"), &DevServer::news},
        {Method::Get, QStringLiteral("/api/networkTest"), &DevServer::networkTests},
        {Method::Get, QStringLiteral("/app"), &DevServer::page},
    };
    return table;
}

// Answers true once a reply has been sent or its streaming has begun; false makes
// QAbstractHttpServer call missingHandler(), which sends the 404. A branch that replied and still
// answered false would cause a second reply.
bool DevServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const QString path = request.url().path();
    if (path == QLatin1String("/download") && request.method() == Method::Get) {
        sendDownload(request, socket);
        return true;
    }
    // No method is checked here, since payPage() gets the whole request and decides for itself.
    if (path == QLatin1String("/pay")) {
        // The payment page refuses plain HTTP: it is told which listener the request came through.
        const bool overTls = qobject_cast<QSslSocket *>(socket) != nullptr;
        send(request, socket, replyOrInternalError([&] {
                 return payPage(m_accounts, request, overTls, QDate::currentDate());
             }));
        return true;
    }
    if (path.startsWith(QLatin1String("/flags/")) && request.method() == Method::Get) {
        send(request, socket, flag(path));
        return true;
    }
    // Tells a wrong method from an unknown path: POST to "/api/news" finds the path but no
    // matching method and gets 405, while POST to "/download" or a flag falls through to here,
    // finds no entry and gets 404.
    bool pathKnown = false;
    for (const Route &route : routes()) {
        if (route.path != path)
            continue;
        pathKnown = true;
        // Goes on searching instead of refusing at once, so the table may list one path under
        // several methods.
        if (route.method != request.method())
            continue;
        // The handlers that use the account store can throw on a database failure; the wrapper
        // turns that into a 500 reply, so the exception does not pass into Qt's event handling.
        send(request, socket, replyOrInternalError([&] { return route.handler(*this, request); }));
        return true;
    }
    if (pathKnown) {
        send(request, socket, messageReply(405, QStringLiteral("method not allowed")));
        return true;
    }
    return false;
}

void DevServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    send(request, socket, messageReply(404, QStringLiteral("not found")));
}

void DevServer::send(const QHttpServerRequest &request, QTcpSocket *socket, const Reply &reply) {
    logRequest(request, reply.status);
    // The responder writes straight to the socket, so the calls below must keep the order of an
    // HTTP message: status line, headers, then body.
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
    // A 204 reply has no content, so there is no type to declare.
    if (reply.status != 204)
        responder.writeHeader("Content-Type", reply.contentType);
    for (const auto &header : reply.headers)
        responder.writeHeader(header.first, header.second);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeBody(reply.body);
}

void DevServer::sendDownload(const QHttpServerRequest &request, QTcpSocket *socket) {
    bool ok = false;
    // A missing "bytes" reads as an empty text and fails the conversion, so it gets the same 400
    // as a negative or too large number; 0 is accepted and gives an empty download.
    const qint64 bytes = request.query().queryItemValue(QStringLiteral("bytes")).toLongLong(&ok);
    if (!ok || bytes < 0 || bytes > maxDownloadBytes) {
        send(request, socket,
             badRequest(
                 QStringLiteral("\"bytes\" must be a whole number from 0 to %1").arg(maxDownloadBytes)));
        return;
    }
    // Logged here because a download does not go through send(). The responder takes ownership of
    // the device created below, so nothing here deletes it.
    logRequest(request, 200);
    // Streamed: the device makes the bytes as the socket drains, so size costs no memory.
    makeResponder(request, socket).write(new DownloadDevice(bytes), "application/octet-stream");
}

Reply DevServer::generate204(const QHttpServerRequest &) {
    Reply reply;
    reply.status = 204;
    return reply;
}

Reply DevServer::baseConfig(const QHttpServerRequest &) {
    // The configuration text is carried as Base64 of its UTF-8 bytes, inside a list with a single
    // object, so its line breaks and quotes need no JSON escaping.
    const QJsonObject first{
        {QStringLiteral("configBase64"), QString::fromLatin1(m_data.baseConfig.toUtf8().toBase64())}};
    return jsonReply(200, wire::envelopeJson(QString::fromLatin1(wire::codeOk), QJsonArray{first}));
}

Reply DevServer::serverConfig(const QHttpServerRequest &) {
    // A copy, so the defaults added below go into this reply only and m_data stays as publish()
    // left it.
    QJsonObject config = m_data.config;
    // Unless the data file says otherwise, the client's account requests and later
    // fail-over lists point back at this backend.
    if (!config.contains(QLatin1String("url")))
        config.insert(QStringLiteral("url"), m_addresses.httpsBase);
    if (!config.contains(QLatin1String("urls")))
        config.insert(QStringLiteral("urls"), QJsonArray{m_addresses.httpsBase, m_addresses.httpBase});
    return jsonReply(200, QJsonDocument(config).toJson(QJsonDocument::Compact));
}

Reply DevServer::serverList(const QHttpServerRequest &) {
    // Written by hand: the client keeps the locations in the order of the reply, and a
    // QJsonObject would sort them.
    QByteArray json = "{";
    for (const Location &location : m_data.locations) {
        // Anything beyond the opening brace means a location was already written, so the comma
        // goes before each one but the first; with no locations the result is {}.
        if (json.size() > 1)
            json += ',';
        QJsonArray records;
        for (const ServerEntry &server : location.servers)
            records.append(server.record);
        // compact() also quotes and escapes the key, so the joined pieces remain valid JSON
        // whatever characters the key has.
        json += compact(location.key) + ':' + compact(records);
    }
    json += '}';
    return encipheredReply(QString::fromUtf8(json), wire::profileReplyWindow);
}

namespace {

// Why the caller may not have this server's profile: "login" or "premium" (empty: allowed).
QString refusalFor(const ServerEntry &server, const std::optional<Account> &account) {
    // The order of the tests decides the answer: a free server needs no account at all, and a
    // caller without one is told "login" even for a premium server, since signing in comes first.
    if (server.access == Access::Free)
        return {};
    if (!account)
        return QStringLiteral("login");
    if (server.access == Access::Premium && account->premium.isEmpty())
        return QStringLiteral("premium");
    return {};
}

} // namespace

// The steps shared by connectInfo() and clashProfile(). A Reply in the result means the request
// has ended and must be passed on unchanged; a ProfileTarget always has a server, but its refusal
// still has to be checked before a profile is given out.
std::variant<Reply, DevServer::ProfileTarget>
DevServer::profileTarget(const QHttpServerRequest &request) const {
    // The body is plain JSON here, so no deciphering is done, but the signature must still match.
    auto parsed = signedParameters(request, false);
    if (auto *refused = std::get_if<Reply>(&parsed))
        return *refused;
    const auto &params = std::get<wire::ParameterMap>(parsed);
    const std::optional<int> id = locationId(params);
    if (!id)
        return badRequest(QStringLiteral("the request has no location \"id\""));
    // An id of -1 asks for the default server and an id of 3 for the server numbered 3; either
    // search may find nothing, which ends in the 404 below.
    const ServerEntry *server = *id < 0 ? m_data.defaultServer() : m_data.findServer(*id);
    if (!server)
        return messageReply(404, QStringLiteral("no location with id %1").arg(*id));
    // The token comes from a header, not from the signed parameters. A missing, unknown or expired
    // token is no error here: the caller simply counts as signed out and still gets the free
    // servers.
    return ProfileTarget{
        server,
        refusalFor(*server, m_accounts.accountForToken(QString::fromUtf8(headerValue(request, "X-TOKEN"))))};
}

Reply DevServer::connectInfo(const QHttpServerRequest &request) {
    auto target = profileTarget(request);
    if (auto *ended = std::get_if<Reply>(&target))
        return *ended;
    const auto &[server, refusal] = std::get<ProfileTarget>(target);
    // The body is an enciphered null, so the client can decipher every answer to a well-formed
    // request in the same way and learns the reason from "error".
    if (!refusal.isEmpty())
        return encipheredReply(QStringLiteral("null"), wire::profileReplyWindow, refusal);
    QJsonArray list;
    for (const QString &profile : server->connectInfoProfiles) {
        // The inner object is written out as text first, so "core" holds a JSON string and not a
        // nested object: the list reads [{"core": "{\"clash\":\"...\"}"}], and the reader has to
        // parse twice.
        const QByteArray core =
            QJsonDocument(QJsonObject{{QStringLiteral("clash"), profile}}).toJson(QJsonDocument::Compact);
        list.append(QJsonObject{{QStringLiteral("core"), QString::fromUtf8(core)}});
    }
    return encipheredReply(QString::fromUtf8(compact(list)), wire::profileReplyWindow);
}

Reply DevServer::clashProfile(const QHttpServerRequest &request) {
    auto target = profileTarget(request);
    if (auto *ended = std::get_if<Reply>(&target))
        return *ended;
    const auto &[server, refusal] = std::get<ProfileTarget>(target);
    // A refusal is an ordinary, enciphered reply with an empty profile.
    return encipheredReply(refusal.isEmpty() ? server->clashProfile : QString(), wire::profileReplyWindow,
                           refusal);
}

Reply DevServer::mobileProfile(const QHttpServerRequest &request) {
    const std::optional<wire::ParameterMap> params = wire::parseParameterMapJson(request.body());
    if (!params)
        return badRequest(QStringLiteral("the request body is not a JSON object of texts"));
    const std::optional<int> id = locationId(*params);
    if (!id)
        return badRequest(QStringLiteral("the request has no location \"id\""));
    const ServerEntry *server = *id < 0 ? m_data.defaultServer() : m_data.findServer(*id);
    // An unknown location and one without a mobile profile get the same enciphered null, where
    // profileTarget() would answer 404 for the unknown one.
    if (!server || server->mobileProfile.isEmpty())
        return encipheredReply(QStringLiteral("null"), wire::profileReplyWindow);
    return encipheredReply(QString::fromUtf8(compact(server->mobileProfile)), wire::profileReplyWindow);
}

Reply DevServer::signIn(const QHttpServerRequest &request) {
    // Enciphered, because these parameters carry the password; a request without the two cipher
    // headers is refused before the account store is asked.
    auto parsed = signedParameters(request, true);
    if (auto *refused = std::get_if<Reply>(&parsed))
        return *refused;
    const auto &params = std::get<wire::ParameterMap>(parsed);
    const std::optional<Session> session = m_accounts.signIn(parameter(params, QLatin1String("email")),
                                                             parameter(params, QLatin1String("password")));
    // The store gives the same empty result for an unknown address and a wrong password, and so
    // does this reply.
    if (!session)
        return accountReply(QStringLiteral("wrong_password"), QJsonValue::Null,
                            QStringLiteral("Wrong e-mail address or password"));
    return accountReply(QString::fromLatin1(wire::codeOk), userRecord(session->account, session->token));
}

Reply DevServer::registerAccount(const QHttpServerRequest &request) {
    auto parsed = signedParameters(request, true);
    if (auto *refused = std::get_if<Reply>(&parsed))
        return *refused;
    const auto &params = std::get<wire::ParameterMap>(parsed);
    RegisterError error = RegisterError::None;
    const std::optional<Session> session = m_accounts.registerAccount(
        parameter(params, QLatin1String("email")), parameter(params, QLatin1String("password")), &error);
    // The session is set exactly when the error is None; each other value returns inside the
    // switch, which is what allows the session to be dereferenced after it. There is no default
    // label, so a compiler that checks enum switches can point out a value added later.
    switch (error) {
    case RegisterError::None:
        break;
    case RegisterError::InvalidEmail:
        return accountReply(QStringLiteral("invalid_email"), QJsonValue::Null,
                            QStringLiteral("Please enter a valid e-mail address"));
    case RegisterError::WeakPassword:
        // The number comes from the constant the store checks against, so the message follows when
        // the minimum changes.
        return accountReply(QStringLiteral("weak_password"), QJsonValue::Null,
                            QStringLiteral("The password needs at least %1 characters")
                                .arg(AccountStore::minimumPasswordLength));
    case RegisterError::AlreadyRegistered:
        return accountReply(QStringLiteral("already_registered"), QJsonValue::Null,
                            QStringLiteral("This e-mail address is already registered"));
    }
    return accountReply(QString::fromLatin1(wire::codeOk), userRecord(session->account, session->token));
}

Reply DevServer::signInWithToken(const QHttpServerRequest &request) {
    auto parsed = signedParameters(request, true);
    if (auto *refused = std::get_if<Reply>(&parsed))
        return *refused;
    const QString token = parameter(std::get<wire::ParameterMap>(parsed), QLatin1String("token"));
    // Called without the "expired" flag, since an unknown and an expired token get the same
    // answer: sign in again.
    const std::optional<Account> account = m_accounts.accountForToken(token);
    if (!account)
        return accountReply(QStringLiteral("invalid_token"), QJsonValue::Null,
                            QStringLiteral("Please sign in again"));
    // Hands back the token the client sent. No new one is issued, so the lifetime still runs from
    // the original sign-in.
    return accountReply(QString::fromLatin1(wire::codeOk), userRecord(*account, token));
}

Reply DevServer::news(const QHttpServerRequest &) {
    Reply reply;
    reply.contentType = "text/plain; charset=utf-8";
    // Sent as plain UTF-8 text, without the code and body envelope that networkTests() uses.
    reply.body = m_data.news.toUtf8();
    return reply;
}

Reply DevServer::networkTests(const QHttpServerRequest &) {
    return jsonReply(200, wire::envelopeJson(QString::fromLatin1(wire::codeOk), m_data.networkTests));
}

Reply DevServer::page(const QHttpServerRequest &request) {
    // A stand-in for the service's download page, which the client only opens.
    Reply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<!doctype html><title>Talvex development backend</title><p>This is the development "
                 "backend's stand-in for " +
                 request.url().path().toHtmlEscaped().toUtf8() +
                 ". Nothing can be bought or downloaded here.</p>\n";
    return reply;
}

Reply DevServer::flag(const QString &path) const {
    // Only plain names: a path never leaves the folder.
    static const QRegularExpression svgName(QStringLiteral("^/flags/([a-z0-9-]{1,16})\\.svg$"));
    // Stays empty when neither pattern below matches, which the check before reading turns into a
    // 404.
    QString file;
    Reply reply;
    if (path == QLatin1String("/flags/LICENSE")) {
        // The licence text lies two levels above the flag folder; this fixed path is the only one
        // that leads out of it.
        file = QDir(m_flagFolder).filePath(QStringLiteral("../../LICENSE"));
        reply.contentType = "text/plain; charset=utf-8";
    } else if (const QRegularExpressionMatch match = svgName.match(path); match.hasMatch()) {
        // For "/flags/de.svg" the captured name is "de". The class admits no dot, slash or capital
        // letter, so "/flags/../x.svg" and "/flags/DE.svg" do not match.
        file = QDir(m_flagFolder).filePath(match.captured(1) + QStringLiteral(".svg"));
        reply.contentType = "image/svg+xml";
    }
    QFile content(file);
    // The folder is tested as well because QDir takes an empty path for the current directory, and
    // files would then be served from wherever the program was started. The tests come before
    // open(), so nothing is opened in either case.
    if (file.isEmpty() || m_flagFolder.isEmpty() || !content.open(QIODevice::ReadOnly))
        return messageReply(404, QStringLiteral("not found"));
    reply.body = content.readAll();
    // The pictures never change for a given name: clients may keep them for a day.
    reply.headers.append({QByteArray("Cache-Control"), QByteArray("public, max-age=86400")});
    return reply;
}

} // namespace talvex::devbackend
