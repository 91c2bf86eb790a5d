#pragma once

#include "common/log.hpp"
#include "dns/client.hpp"
#include "outbound/outbound.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The engine's configuration: a Clash-style YAML document read into immutable plain records.
// Parsing checks types and shapes; the runtime checks names across sections (members, targets).
namespace talvexlabfw::config {

enum class Mode { rule, global, direct };
std::optional<Mode> parseMode(std::string_view text); // case-insensitive
std::string_view modeName(Mode mode);                 // lowercase

// A configuration error; the message names the key (and its line) that is wrong.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class GroupType { select, urlTest, fallback };

struct GroupSettings {
    std::string name;
    GroupType type = GroupType::select;
    std::vector<std::string> proxies; // member names in order
    std::string url;
    int intervalSeconds = 300;
    int toleranceMs = 0;
    bool lazy = true;
    int line = 0; // 1-based line of the entry, for later errors
};

enum class RuleType {
    domain,
    domainSuffix,
    domainKeyword,
    ipCidr,
    ipCidr6,
    geoip,
    srcIpCidr,
    dstPort,
    srcPort,
    match,
};

struct RuleSettings {
    RuleType type = RuleType::match;
    std::string typeName; // as the controller reports it, e.g. "DOMAIN-SUFFIX", "MATCH"
    std::string payload;
    std::string target;
    bool noResolve = false;
    int line = 0;
};

struct User {
    std::string name;
    std::string password;
};

// The `dns` section. When enabled with usable servers, the engine asks them itself; otherwise
// names go to the system resolver.
struct DnsSettings {
    bool enable = false;
    std::optional<bool> ipv6; // dns.ipv6: ask for AAAA records; the top-level ipv6 when absent
    std::vector<dns::Nameserver> nameservers; // entries of kinds we do not speak are skipped with a warning
};

struct Config {
    // The proxy listeners: absent means none; 0 means a port the system picks (the engine reports
    // the bound port).
    std::optional<int> port;
    std::optional<int> socksPort;
    std::optional<int> mixedPort;
    bool allowLan = false;
    std::string bindAddress = "*";
    std::vector<User> authentication;
    Mode mode = Mode::rule;
    log::Level logLevel = log::Level::info;
    bool ipv6 = false;
    std::string externalController; // "host:port", empty: no controller
    std::string secret;
    DnsSettings dns;
    std::map<std::string, std::string> hosts; // lowercase domain -> IP literal
    std::vector<ProxySettings> proxies;
    std::vector<int> proxyLines; // line of each proxy entry
    std::vector<GroupSettings> groups;
    std::vector<RuleSettings> rules;
    // Entries that were read but change nothing we do (unknown keys of a proxy, nameservers we skip),
    // one line each; shown at -t and at start.
    std::vector<std::string> warnings;
};

// Parses a YAML text. Throws ConfigError.
Config parse(std::string_view yamlText);
// Reads and parses a file. Throws ConfigError (also for a file that cannot be read).
Config load(const std::filesystem::path &path);

// True for the GEOIP codes of the local network ("LAN" and "PRIVATE", as a rule's payload has them):
// private, loopback, link-local and unspecified addresses.
bool isLocalNetworkCode(std::string_view code);

// Parses one rule line ("TYPE,payload,target[,no-resolve]" or "MATCH,target"). Throws ConfigError
// with a message about the rule itself (the caller adds where it stands).
RuleSettings parseRule(std::string_view text);

} // namespace talvexlabfw::config
