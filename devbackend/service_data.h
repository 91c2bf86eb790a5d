#pragma once

// The service's content as the development backend serves it: configuration, base
// configuration of the core, locations with their profiles, news, the network-test list,
// the local Shadowsocks server and the seeded accounts. All of it comes from one YAML data
// file (format: devbackend/data/README.md).
//
// Loading happens in two stages. ServiceDataFile::load reads and checks the file and keeps
// its YAML tree; resolve() then fills in the placeholders (${HTTP_BASE}, ${SS_PORT}, ...)
// once the listening addresses are known and builds the replies' content. load() already
// resolves once with sample addresses, so every problem shows at start.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <yaml-cpp/yaml.h>

#include <optional>
#include <stdexcept>

namespace talvex::devbackend {

// A problem in the data file, with the 1-based line when one is known (0 otherwise).
class DataFileError : public std::runtime_error {
public:
    DataFileError(int line, const QString &message);
    int line() const { return m_line; }
    QString message() const { return m_message; }

private:
    int m_line;
    QString m_message;
};

struct ShadowsocksSettings {
    QString server;
    int port = 0;
    QString password;
    QString cipher;
};

// Who may fetch a server's profile.
enum class Access { Free, SignedIn, Premium };

struct ServerEntry {
    int id = 0;
    Access access = Access::Free;
    QJsonObject record;              // the ServerRecord as sent in the server list
    QString clashProfile;            // the profile text for the core (YAML)
    QStringList connectInfoProfiles; // the profile texts of the connection-information list
    QJsonObject mobileProfile;       // the reply of the mobile (Shadowsocks) profile request
};

struct Location {
    QString key;
    QList<ServerEntry> servers;
};

struct SeedAccount {
    QString email;
    QString password;
    QString premium; // empty: a free account
};

struct ServiceData {
    QJsonObject config; // the /api/config reply, before the backend fills in its addresses
    QString baseConfig; // YAML text of the core's base configuration
    QList<Location> locations;
    QString news;
    QJsonArray networkTests;
    QList<SeedAccount> accounts;
    std::optional<ShadowsocksSettings> shadowsocks;

    // The server with this id, or nullptr.
    const ServerEntry *findServer(int id) const;
    // The server used when the client has no location chosen: the first one listed.
    const ServerEntry *defaultServer() const;
};

// The values the placeholders stand for.
struct Addresses {
    QString httpBase;  // e.g. "http://127.0.0.1:18080"
    QString httpsBase; // e.g. "https://127.0.0.1:18443"
};

class ServiceDataFile {
public:
    // Reads and checks the file; throws DataFileError.
    static ServiceDataFile load(const QString &path);

    // The shadowsocks section (with a port given on the command line, if any).
    const std::optional<ShadowsocksSettings> &shadowsocks() const { return m_shadowsocks; }
    void overrideShadowsocksPort(int port);

    // Builds the served content with the placeholders filled in; throws DataFileError.
    ServiceData resolve(const Addresses &addresses) const;

private:
    YAML::Node m_root;
    std::optional<ShadowsocksSettings> m_shadowsocks;
};

} // namespace talvex::devbackend
