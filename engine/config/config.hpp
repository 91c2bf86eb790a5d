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
    network,  // "tcp" or "udp"
    logicAnd, // AND, OR, NOT: payload is the parenthesised list of inner rules, e.g.
              // "((DOMAIN,a),(DST-PORT,80))"
    logicOr,
    logicNot,
    ruleSet, // payload is the name of a rule provider
    match,
};

struct RuleSettings {
    RuleType type = RuleType::match;
    std::string typeName; // as the controller reports it, e.g. "DOMAIN-SUFFIX", "MATCH"
    std::string payload;
    std::string target; // empty for a rule inside a logic rule
    bool noResolve = false;
    int line = 0;
    std::vector<RuleSettings> operands; // AND, OR, NOT: the inner rules in order (NOT has one)
};

// `rule-providers`: named rule sets that `RULE-SET,name,target` rules match against.
enum class RuleBehavior { classical, domain, ipcidr };
enum class RuleFormat { yaml, text };

struct RuleProviderSettings {
    std::string name;
    bool http = false; // type http: fetched from `url` and kept at `path`; else type file
    RuleBehavior behavior = RuleBehavior::classical;
    RuleFormat format = RuleFormat::yaml;
    std::string path; // relative to the home folder, never outside it
    std::string url;
    int intervalSeconds = 0; // http: refreshed this often; 0: only at start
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
    std::vector<RuleProviderSettings> ruleProviders; // configuration order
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

// Parses one rule line ("TYPE,payload,target[,no-resolve]", "MATCH,target" or a logic rule such as
// "AND,((DOMAIN,a.test),(DST-PORT,443)),target"). Throws ConfigError with a message about the rule
// itself (the caller adds where it stands).
RuleSettings parseRule(std::string_view text);

// Parses one entry of a classical rule set: a rule without a target ("TYPE,payload[,no-resolve]"
// or a logic rule). MATCH is refused. Throws ConfigError like parseRule.
RuleSettings parseTargetlessRule(std::string_view text);

// The nesting of logic rules inside each other that a rule may have.
inline constexpr int maxRuleNesting = 32;

} // namespace talvexlabfw::config
