#pragma once

// The client of the core's local REST controller: reading and switching the routing
// mode, listing proxies and groups, and choosing a group's member. The controller
// requires the secret of the running core's configuration ("Authorization: Bearer").

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace talvex {

class CoreProcess;
class LocalStore;

// The core's routing modes.
enum class ProxyMode { RULE, GLOBAL, DIRECT };

// "rule", "global" or "direct".
QString proxyModeText(ProxyMode mode);

// The mode a stored route stands for: "bypass_china" is RULE, anything else GLOBAL.
ProxyMode proxyModeForRoute(const QString &route);

// A controller request that no base address answered with a 2xx status.
class ControllerError : public std::runtime_error {
public:
    ControllerError() : std::runtime_error("the core's controller did not answer") {}
};

// The "proxies" member of GET /proxies: every proxy and group with its description,
// in the order of the reply.
using ProxyTable = std::vector<std::pair<QString, QJsonObject>>;

// The selection body of PUT /proxies/NAME: {"name": "NAME"}.
QByteArray selectionBody(const QString &name);
// The mode body of PATCH /configs: {"mode":"rule"}.
QByteArray modeBody(ProxyMode mode);
// A group name as a path segment: letters, digits and - _ . ! ~ * ' ( ) stay, every
// other UTF-8 byte becomes "%" and two upper-case hexadecimal digits.
QString encodePathSegment(const QString &name);

// The names of the members of the JSON object under KEY of DOCUMENT, in the order
// they are written (QJsonObject sorts them). Nothing when the text is not a JSON
// object or KEY does not hold an object.
std::optional<QStringList> memberOrder(const QByteArray &document, const QString &key);

class ControllerClient {
public:
    // The running core's controller at http://127.0.0.1:19495.
    explicit ControllerClient(QString secret);
    // Tests point the client at another address.
    ControllerClient(QStringList baseUrls, int port, QString secret);

    const QStringList &baseUrls() const { return m_baseUrls; }
    int port() const { return m_port; }
    const QString &secret() const { return m_secret; }

    // Whether the core is ready for traffic: none when the controller did not answer
    // GET /proxies within TIMEOUT; true when its automatic group (the first "URLTest"
    // group) or one of the group's members has its first delay result, or there is no
    // such group; false while the group waits for its first result. Never throws.
    QCoro::Task<std::optional<bool>> isReady(std::chrono::milliseconds timeout);
    // GET /configs, within TIMEOUT when one is given. Throws ControllerError.
    QCoro::Task<QJsonObject> getConfigs(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // GET /proxies: its "proxies" member, or nothing when the reply lacks it. Throws ControllerError.
    QCoro::Task<std::optional<ProxyTable>> getProxies();
    // PATCH /configs with the mode body. Throws ControllerError.
    QCoro::Task<> setMode(ProxyMode mode);
    // With GLOBAL: PUT /proxies/GLOBAL choosing NAME. Otherwise every "Selector" group
    // except GLOBAL chooses NAME, one after another. Throws ControllerError.
    QCoro::Task<> selectProxy(QString name, ProxyMode mode);

private:
    // Sends the request to each base address in order until one answers 2xx; its text.
    // TIMEOUT: the request's own, else the client's.
    QCoro::Task<QByteArray> request(QByteArray verb, QString path, QByteArray body = {},
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    QStringList m_baseUrls;
    int m_port;
    QString m_secret;
    std::chrono::milliseconds m_timeout{10000};
};

// The local ports a running core serves, as its GET /configs reports them.
struct CorePorts {
    int http = -1;
    int socks = -1;
    bool operator==(const CorePorts &) const = default;
};

// The HTTP port ("port", else "mixed-port") and the SOCKS port ("socks-port", else
// "mixed-port") of a GET /configs reply; nothing unless both are ports (1 to 65535).
std::optional<CorePorts> corePortsFromConfigs(const QJsonObject &configs);

// A client for the controller named in a core configuration file's text: its
// "external-controller" (a host of 0.0.0.0, ::, or none is asked on 127.0.0.1) and its
// "secret". Nothing when the text is not a YAML mapping or names no usable controller.
std::optional<ControllerClient> controllerFromConfigText(const QString &text);

// Brings the running core's mode and selection in line with the stored route: RULE
// for "bypass_china", else GLOBAL; the automatic group is the first "URLTest" group
// of the reply, else "auto". Nothing happens when no core runs, or, without FORCE,
// when the core already runs in the wanted mode. Throws ControllerError.
QCoro::Task<> applyRoutingMode(CoreProcess &core, ControllerClient &controller, QString storedRoute,
                               bool force = false);
// The same with the route stored in STORE ("key_route"; "bypass_china" when absent or unreadable).
QCoro::Task<> applyRoutingMode(CoreProcess &core, ControllerClient &controller, const LocalStore &store,
                               bool force = false);

} // namespace talvex
