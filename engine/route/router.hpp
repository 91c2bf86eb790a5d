#pragma once

#include "config/config.hpp"
#include "outbound/outbound.hpp"
#include "route/geoip.hpp"
#include "route/resolver.hpp"

#include <boost/asio/awaitable.hpp>

#include <boost/asio/ip/address.hpp>
#include <optional>

#include <memory>
#include <vector>

namespace talvexlabfw::route {

// What the router looks at: where the connection wants to go and where it comes from.
struct Metadata {
    Destination destination;
    boost::asio::ip::address source;
    std::uint16_t sourcePort = 0;
    bool resolveTried = false; // the destination was resolved once already (answer or not)
};

// One rule with its payload parsed and its target bound.
struct Rule {
    config::RuleSettings settings;
    std::shared_ptr<Outbound> target;
    // Parsed payloads (only the one that fits the type is used).
    boost::asio::ip::address network;
    unsigned prefix = 0;
    std::uint16_t portLow = 0, portHigh = 0;
};

// Binds a parsed rule to its target. Throws config::ConfigError for a payload that does not parse.
Rule compileRule(const config::RuleSettings &settings, std::shared_ptr<Outbound> target);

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
    bool matches(const Rule &rule, const Metadata &metadata) const;
    bool wouldResolve(const Rule &rule, const Metadata &metadata) const;

    std::vector<Rule> rules_;
    std::shared_ptr<const GeoIp> geoip_;
    std::shared_ptr<const Resolver> resolver_;
};

} // namespace talvexlabfw::route
