/*
 * Asks the core's local HTTP controller for its state and changes its routing mode and group
 * selections. The HTTP calls go through request(), which tries the base addresses in turn and
 * throws ControllerError when none succeeds. Replies are parsed by QJsonDocument, while a small
 * scanner recovers the written order of the members, which decides what counts as the first
 * automatic group. applyRoutingMode ties this together: it checks that the core runs, compares the
 * mode, finds the automatic group, then sets mode and selection. Separate helpers read ports from
 * a reply and build a client from configuration text.
 */
#include "core/controller_client.h"

#include "core/core_log.h"
#include "core/core_process.h"
#include "storage/local_store.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoroNetworkReply>
#include <QCoroTimer>

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <memory>

namespace talvex {

QString proxyModeText(ProxyMode mode) {
    switch (mode) {
    case ProxyMode::RULE:
        return QStringLiteral("rule");
    case ProxyMode::GLOBAL:
        return QStringLiteral("global");
    case ProxyMode::DIRECT:
        // DIRECT shares the return after the switch, so the function has a result on every path.
        break;
    }
    return QStringLiteral("direct");
}

ProxyMode proxyModeForRoute(const QString &route) {
    // A stored route never yields DIRECT; an empty or unknown route gives GLOBAL.
    return route == QStringLiteral("bypass_china") ? ProxyMode::RULE : ProxyMode::GLOBAL;
}

namespace {

// A JSON string literal of TEXT. Plain names come out exactly as written; a quote,
// a backslash or a control character is escaped so the body stays the one member.
QByteArray jsonString(const QString &text) {
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative
        // and be taken for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += QByteArray("\\u00") + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Walks a JSON text that QJsonDocument has already accepted.
class JsonScanner {
public:
    explicit JsonScanner(const QByteArray &text) : m_text(text) {}

    void skipSpace() {
        while (m_at < m_text.size() && QByteArrayView(" \t\r\n").contains(m_text.at(m_at))) {
            ++m_at;
        }
    }
    char peek() {
        skipSpace();
        // The end of the text reads as '\0', which matches no quote or bracket, so loops that wait
        // for one of those stop there.
        return m_at < m_text.size() ? m_text.at(m_at) : '\0';
    }
    // Moves over one character unchecked and without skipping space. A peek just before it puts
    // the position on the next character that is not space.
    void take() { ++m_at; }

    QString string() {
        skipSpace();
        const qsizetype start = m_at;
        skipString();
        const QByteArray literal = "[" + m_text.mid(start, m_at - start) + "]";
        return QJsonDocument::fromJson(literal).array().at(0).toString();
    }

    void skipValue() {
        switch (peek()) {
        case '"':
            skipString();
            return;
        case '{':
        case '[': {
            int depth = 0;
            while (m_at < m_text.size()) {
                const char c = m_text.at(m_at);
                // Strings are passed over whole, so a bracket inside one does not change the
                // depth: in {"a":"}"} only the last brace closes the object.
                if (c == '"') {
                    skipString();
                    continue;
                }
                ++m_at;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return;
                }
            }
            return;
        }
        default:
            // Numbers, true, false and null run up to a comma, a closing bracket or space. That
            // character is left in place for the caller to examine.
            while (m_at < m_text.size() && !QByteArrayView(",}] \t\r\n").contains(m_text.at(m_at))) {
                ++m_at;
            }
        }
    }

    // The member names of the object that starts here; the object is consumed.
    QStringList memberNames() {
        QStringList names;
        take(); // '{'
        while (peek() == '"') {
            names << string();
            peek();
            take(); // ':'
            // Skipping the whole value keeps the names of nested objects out of the list.
            skipValue();
            if (peek() == ',') {
                take();
            }
        }
        take(); // '}'
        return names;
    }

private:
    void skipString() {
        ++m_at; // opening quote
        while (m_at < m_text.size() && m_text.at(m_at) != '"') {
            // A backslash takes the next character with it, so the escaped quote in "a\"b" does
            // not end the string.
            m_at += m_text.at(m_at) == '\\' ? 2 : 1;
        }
        ++m_at; // closing quote
    }

    // Held by reference: the text must outlive the scanner.
    const QByteArray &m_text;
    qsizetype m_at = 0;
};

} // namespace

QByteArray selectionBody(const QString &name) {
    return "{\"name\": " + jsonString(name) + "}";
}

QByteArray modeBody(ProxyMode mode) {
    // The mode text is one of three fixed words, so it needs no escaping, unlike the name in
    // selectionBody.
    return "{\"mode\":\"" + proxyModeText(mode).toUtf8() + "\"}";
}

QString encodePathSegment(const QString &name) {
    // Qt already keeps letters, digits and - . _ ~ as they are; the second argument adds the rest.
    // A slash becomes %2F, so a group named "a/b" remains one path segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(name, "!*'()"));
}

std::optional<QStringList> memberOrder(const QByteArray &document, const QString &key) {
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    // The scanner does no syntax checks of its own, so malformed text has to be turned away before
    // it starts.
    if (error.error != QJsonParseError::NoError || !parsed.isObject() ||
        !parsed.object().value(key).isObject()) {
        return std::nullopt;
    }
    JsonScanner scanner(document);
    scanner.take(); // the document's '{'
    QStringList names;
    while (scanner.peek() == '"') {
        const QString member = scanner.string();
        scanner.peek();
        scanner.take(); // ':'
        if (member == key && scanner.peek() == '{') {
            // A later duplicate member wins in QJsonDocument too.
            names = scanner.memberNames();
        } else {
            scanner.skipValue();
        }
        if (scanner.peek() == ',') {
            scanner.take();
        }
    }
    return names;
}

ControllerClient::ControllerClient(QString secret)
    : ControllerClient({QStringLiteral("http://127.0.0.1:19495")}, 19495, std::move(secret)) {}

// The port is not compared with the addresses. Requests use the addresses alone, while port()
// serves users such as ConnectionsMonitor that build their own URL, so the two should be given in
// agreement.
ControllerClient::ControllerClient(QStringList baseUrls, int port, QString secret)
    : m_baseUrls(std::move(baseUrls)), m_port(port), m_secret(std::move(secret)) {}

QCoro::Task<QByteArray> ControllerClient::request(QByteArray verb, QString path, QByteArray body,
                                                  std::optional<std::chrono::milliseconds> timeout) {
    QNetworkAccessManager manager;
    // The system proxy points at the core itself; the controller is always reached directly.
    manager.setProxy(QNetworkProxy::NoProxy);
    for (const QString &base : std::as_const(m_baseUrls)) {
        // StrictMode rejects a malformed URL instead of repairing it, so a path must arrive
        // already encoded, as selectProxy does for group names.
        QNetworkRequest request(QUrl(base + path, QUrl::StrictMode));
        // The limit applies to each address anew: with two addresses that both stall, the default
        // of 10 seconds can add up to about 20.
        request.setTransferTimeout(static_cast<int>(timeout.value_or(m_timeout).count()));
        request.setRawHeader("Accept", "text/plain, application/json");
        if (!m_secret.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + m_secret.toUtf8());
        }
        if (!body.isEmpty()) {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        }
        // Declared after the manager and inside the loop, so each reply is destroyed before the
        // manager that created it.
        std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, verb, body));
        co_await reply.get();
        // Go on from the event loop, not from inside the reply's own finished signal.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A status such as 401 or 404 also moves on to the next address. The caller learns only
        // that none gave a 2xx; the status itself goes to the debug log.
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
            co_return reply->readAll();
        }
        qCDebug(lcCore).noquote() << verb << path << "failed at" << base << status << reply->errorString();
    }
    throw ControllerError();
}

QCoro::Task<std::optional<bool>> ControllerClient::isReady(std::chrono::milliseconds timeout) {
    QByteArray text;
    try {
        text = co_await request("GET", QStringLiteral("/proxies"), {}, timeout);
    } catch (const ControllerError &) {
        co_return std::nullopt;
    }
    const QJsonObject proxies =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("proxies")).toObject();
    // One entry in "history" is enough, whatever it contains. An unknown name yields an empty
    // array and so counts as having no result.
    const auto hasDelay = [&proxies](const QString &name) {
        return !proxies.value(name).toObject().value(QStringLiteral("history")).toArray().isEmpty();
    };
    // The names are needed as written, since QJsonObject would offer them sorted and another
    // URLTest group could come first. Without a "proxies" object the list is empty and the answer
    // is true.
    const std::optional<QStringList> order = memberOrder(text, QStringLiteral("proxies"));
    for (const QString &name : order.value_or(QStringList())) {
        const QJsonObject group = proxies.value(name).toObject();
        if (group.value(QStringLiteral("type")).toString() != QLatin1String("URLTest")) {
            continue;
        }
        // The automatic group: ready once it or one of its members has a delay result.
        if (hasDelay(name)) {
            co_return true;
        }
        for (const QJsonValue member : group.value(QStringLiteral("all")).toArray()) {
            if (hasDelay(member.toString())) {
                co_return true;
            }
        }
        // The first URLTest group decides alone; later ones are not looked at.
        co_return false;
    }
    // No automatic group: the controller's answer is all there is to wait for.
    co_return true;
}

QCoro::Task<QJsonObject> ControllerClient::getConfigs(std::optional<std::chrono::milliseconds> timeout) {
    const QByteArray text = co_await request("GET", QStringLiteral("/configs"), {}, timeout);
    const QJsonDocument document = QJsonDocument::fromJson(text);
    // A 2xx reply that is not a JSON object is treated like no answer, so callers handle one kind
    // of error.
    if (!document.isObject()) {
        throw ControllerError();
    }
    co_return document.object();
}

QCoro::Task<std::optional<ProxyTable>> ControllerClient::getProxies() {
    const QByteArray text = co_await request("GET", QStringLiteral("/proxies"));
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        throw ControllerError();
    }
    const auto order = memberOrder(text, QStringLiteral("proxies"));
    if (!order) {
        co_return std::nullopt;
    }
    const QJsonObject proxies = document.object().value(QStringLiteral("proxies")).toObject();
    ProxyTable table;
    for (const QString &name : *order) {
        // The order comes from the scan and the description from Qt's parsed object, joined by
        // name.
        table.emplace_back(name, proxies.value(name).toObject());
    }
    co_return table;
}

QCoro::Task<> ControllerClient::setMode(ProxyMode mode) {
    co_await request("PATCH", QStringLiteral("/configs"), modeBody(mode));
}

QCoro::Task<> ControllerClient::selectProxy(QString name, ProxyMode mode) {
    if (mode == ProxyMode::GLOBAL) {
        co_await request("PUT", QStringLiteral("/proxies/GLOBAL"), selectionBody(name));
        co_return;
    }
    // RULE and DIRECT both come here, and the groups are read afresh to find the selectors.
    const std::optional<ProxyTable> proxies = co_await getProxies();
    if (!proxies) {
        throw ControllerError();
    }
    for (const auto &[group, description] : *proxies) {
        if (group == QStringLiteral("GLOBAL") ||
            description.value(QStringLiteral("type")).toString() != QStringLiteral("Selector")) {
            continue;
        }
        // Each request is awaited before the next. A failure throws from here, so groups earlier
        // in the table stay switched and later ones are not asked.
        co_await request("PUT", QStringLiteral("/proxies/") + encodePathSegment(group), selectionBody(name));
    }
}

std::optional<CorePorts> corePortsFromConfigs(const QJsonObject &configs) {
    // Accepts whole numbers from 1 to 65535 and answers -1 otherwise: 7890 passes, while 0, 7890.5
    // and the string "7890" do not.
    const auto portOf = [&configs](const char *key) {
        const QJsonValue value = configs.value(QLatin1String(key));
        const double number = value.toDouble(-1);
        return value.isDouble() && number >= 1 && number <= 65535 && number == std::floor(number)
                   ? static_cast<int>(number)
                   : -1;
    };
    const int mixed = portOf("mixed-port");
    CorePorts ports;
    // With "port" 0, "socks-port" 7891 and "mixed-port" 7890, http falls back to 7890 and socks
    // stays 7891.
    ports.http = portOf("port") > 0 ? portOf("port") : mixed;
    ports.socks = portOf("socks-port") > 0 ? portOf("socks-port") : mixed;
    if (ports.http <= 0 || ports.socks <= 0) {
        return std::nullopt;
    }
    return ports;
}

std::optional<ControllerClient> controllerFromConfigText(const QString &text) {
    YAML::Node root;
    try {
        root = YAML::Load(text.toStdString());
    } catch (const YAML::Exception &) {
        return std::nullopt;
    }
    if (!root.IsMap()) {
        return std::nullopt;
    }
    const auto scalar = [&root](const char *key) -> std::optional<QString> {
        const YAML::Node node = root[key];
        if (!node || !node.IsScalar()) {
            return std::nullopt;
        }
        // Scalar() gives the text as written, so an unquoted secret such as 0123 keeps its leading
        // zero.
        return QString::fromStdString(node.Scalar());
    };
    const std::optional<QString> address = scalar("external-controller");
    if (!address) {
        return std::nullopt;
    }
    // "host:port", "[v6]:port" or ":port".
    const qsizetype colon = address->lastIndexOf(QLatin1Char(':'));
    bool numeric = false;
    // The last colon divides host and port, so "[::1]:9090" gives "[::1]" and 9090. Without a
    // colon numeric stays false and no client is made.
    const int port = colon >= 0 ? address->mid(colon + 1).toInt(&numeric) : 0;
    if (!numeric || port < 1 || port > 65535) {
        return std::nullopt;
    }
    QString host = address->left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        // QHostAddress parses the bare address, so the brackets come off here and are put back for
        // the URL below.
        host = host.mid(1, host.size() - 2);
    }
    // These hosts mean "listen everywhere" and cannot pass the loopback check below, so they have
    // to be replaced before it.
    if (host.isEmpty() || host == QLatin1String("0.0.0.0") || host == QLatin1String("::")) {
        host = QStringLiteral("127.0.0.1");
    }
    const QHostAddress hostAddress(host);
    // Only a controller on this machine is asked, with the secret of the file.
    if (hostAddress.isNull() ? host != QLatin1String("localhost") : !hostAddress.isLoopback()) {
        return std::nullopt;
    }
    const QString authority = hostAddress.protocol() == QAbstractSocket::IPv6Protocol
                                  ? QLatin1Char('[') + host + QLatin1Char(']')
                                  : host;
    // A missing secret becomes an empty one, for which request() sends no Authorization header.
    return ControllerClient(
        {QStringLiteral("http://") + authority + QLatin1Char(':') + QString::number(port)}, port,
        scalar("secret").value_or(QString()));
}

// The core and the controller are held by reference across the waits, so both must live until the
// task has finished.
QCoro::Task<> applyRoutingMode(CoreProcess &core, ControllerClient &controller, QString storedRoute,
                               bool force) {
    if (!co_await core.isCoreRunning()) {
        co_return;
    }
    const ProxyMode wanted = proxyModeForRoute(storedRoute);
    const QJsonObject configs = co_await controller.getConfigs();
    const QString current = configs.value(QStringLiteral("mode")).toString();
    // Only the mode is compared: a core already in the wanted mode keeps its current selection
    // unless force is set.
    if (current == proxyModeText(wanted) && !force) {
        co_return;
    }
    // Read before anything is changed, so a reply without a proxy table leaves the mode as it was.
    const std::optional<ProxyTable> proxies = co_await controller.getProxies();
    if (!proxies) {
        co_return;
    }
    QString automatic = QStringLiteral("auto");
    for (const auto &[name, description] : *proxies) {
        if (description.value(QStringLiteral("type")).toString() == QStringLiteral("URLTest")) {
            automatic = name;
            break;
        }
    }
    // The mode goes first; if the controller refuses it, the exception leaves the selection
    // untouched.
    co_await controller.setMode(wanted);
    co_await controller.selectProxy(automatic, wanted);
}

QCoro::Task<> applyRoutingMode(CoreProcess &core, ControllerClient &controller, const LocalStore &store,
                               bool force) {
    // The store is read before the first wait, and the route is then passed on by value.
    const QString route = store.readRoute().valueOr(QStringLiteral("bypass_china"));
    co_await applyRoutingMode(core, controller, route, force);
}

} // namespace talvex
