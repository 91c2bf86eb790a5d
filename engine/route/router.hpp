#pragma once

#include "config/config.hpp"
#include "outbound/outbound.hpp"
#include "route/geoip.hpp"
#include "route/resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string_view>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvexlabfw::route {

// What the router looks at: where the connection wants to go and where it comes from.
struct Metadata {
    Destination destination;
    boost::asio::ip::address source;
    std::uint16_t sourcePort = 0;
    bool resolveTried = false; // the destination was resolved once already (answer or not)
    bool udp = false;          // the request carries UDP packets (NETWORK rules)
};

class RuleProvider;
// The rule providers by name.
using RuleProviders = std::map<std::string, std::shared_ptr<RuleProvider>, std::less<>>;

// One rule with its payload parsed and its target bound.
struct Rule {
    config::RuleSettings settings;
    std::shared_ptr<Outbound> target; // nullptr inside a logic rule or a rule set
    // Parsed payloads (only the one that fits the type is used).
    boost::asio::ip::address network;
    unsigned prefix = 0;
    std::uint16_t portLow = 0, portHigh = 0;
    bool udp = false;                        // NETWORK
    std::vector<Rule> operands;              // AND, OR, NOT
    std::shared_ptr<const RuleProvider> set; // RULE-SET
};

// Binds a parsed rule to its target and, for RULE-SET (also inside a logic rule), to its provider.
// Throws config::ConfigError for a payload that does not parse or a provider that does not exist.
Rule compileRule(const config::RuleSettings &settings, std::shared_ptr<Outbound> target,
                 const RuleProviders &providers = {});

// True when matching the rule needs the destination's address: an IP rule without no-resolve,
// also inside a logic rule or a rule set.
bool needsAddress(const Rule &rule);

// The host name as domain rules compare it: lowercase, without a trailing dot, in `buffer`;
// empty for an IP literal, no host, or one longer than any DNS name.
std::string_view comparableHost(const Destination &destination, std::array<char, 256> &buffer);

struct Match {
    std::shared_ptr<Outbound> target; // nullptr: no rule matched (the caller goes DIRECT)
    const config::RuleSettings *rule = nullptr;
};

// Rules in file order, first match wins. Immutable once built; shared by all connections.
class Router {
public:
    Router(std::vector<Rule> rules, std::shared_ptr<const GeoIp> geoip,
           std::shared_ptr<const Resolver> resolver);

    // Finds the first matching rule. An IP rule on a domain request resolves the domain once
    // (unless it says no-resolve) and stores the answer in metadata.destination.ip for later rules
    // and for the dialer.
    boost::asio::awaitable<Match> match(Metadata &metadata) const;

    // The same for a request whose answer is known (no resolution): for tests and no-resolve paths.
    Match matchResolved(const Metadata &metadata) const;

    // The answer of match() when it can be given without waiting for a resolution (an IP
    // literal, or a rule matches before the first IP rule that would resolve); nothing otherwise.
    std::optional<Match> matchWithoutResolving(const Metadata &metadata) const;

    const std::vector<Rule> &rules() const { return rules_; }
    bool geoipAvailable() const { return geoip_ != nullptr; }

private:
    // `host`: comparableHost() of the destination, made once per request.
    bool matches(const Rule &rule, const Metadata &metadata, std::string_view host) const;
    bool matchesSet(const RuleProvider &set, const Metadata &metadata, std::string_view host) const;
    bool wouldResolve(const Rule &rule, const Metadata &metadata) const;

    std::vector<Rule> rules_;
    std::shared_ptr<const GeoIp> geoip_;
    std::shared_ptr<const Resolver> resolver_;
};

} // namespace talvexlabfw::route
