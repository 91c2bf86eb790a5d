/*
 * Turns configured rules into a form that is quick to test, and walks them in order until the
 * first one matches a connection. Each walk lowercases the host once into a stack buffer and
 * passes that view down through matches and matchesSet, which call each other for nested rules. An
 * address is looked up only when the walk reaches a rule that needs one, so an earlier domain rule
 * can decide without a lookup. matchWithoutResolving stops at that point, match performs the
 * lookup, and matchResolved works with what the metadata already holds.
 */
#include "route/router.hpp"

#include "route/rule_set.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <charconv>

namespace talvexlabfw::route {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool inNetwork(const ip::address &candidate, const ip::address &network, unsigned prefix) {
    // Networks are stored in IPv4 form where possible, so a mapped candidate must be unmapped
    // before the families are compared.
    ip::address address = unmapped(candidate);
    if (address.is_v4() != network.is_v4()) {
        return false;
    }
    auto compare = [prefix](const auto &a, const auto &b) {
        unsigned full = prefix / 8, rest = prefix % 8;
        for (unsigned i = 0; i < full; ++i)
            if (a[i] != b[i]) {
                return false;
            }
        if (rest == 0) {
            return true;
        }
        auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (a[full] & mask) == (b[full] & mask);
    };
    if (address.is_v4()) {
        return compare(address.to_v4().to_bytes(), network.to_v4().to_bytes());
    }
    return compare(address.to_v6().to_bytes(), network.to_v6().to_bytes());
}

// These are the rules that test the destination's address. A source range is left out because the
// source address is already known and needs no lookup.
bool isIpRule(config::RuleType type) {
    return type == config::RuleType::ipCidr || type == config::RuleType::ipCidr6 ||
           type == config::RuleType::geoip;
}

// A DOMAIN-SUFFIX payload against a comparable host: equal, or ends with "." + payload.
bool hasSuffix(std::string_view host, std::string_view suffix) {
    // The dot keeps matches on label borders: example.com accepts sub.example.com but not
    // notexample.com, where the byte before the suffix is "t".
    return host == suffix || (host.size() > suffix.size() && host.ends_with(suffix) &&
                              host[host.size() - suffix.size() - 1] == '.');
}

std::uint16_t parsePort(std::string_view text) {
    unsigned value = 0;
    // Text without a leading number leaves value at 0, and the cast keeps the low 16 bits, so the
    // payload must hold a number up to 65535.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<std::uint16_t>(value);
}

} // namespace

// Returns the host lowercased and without its final dot, so "Example.COM." becomes "example.com".
// The view points into `buffer`, which must outlive it. An empty result means there is no name to
// compare, as for an IP literal or a host over 256 bytes, and domain rules then fail.
std::string_view comparableHost(const Destination &destination, std::array<char, 256> &buffer) {
    std::string_view host = destination.host;
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // An IP literal's host is its canonical text (digits and dots, or with colons); a name always
    // has a letter in its last label. Told apart without formatting the address again.
    const bool literal = destination.ip && (host.find(':') != std::string_view::npos ||
                                            host.find_first_not_of("0123456789.") == std::string_view::npos);
    if (host.empty() || host.size() > buffer.size() || literal)
        return {};
    for (std::size_t i = 0; i < host.size(); ++i)
        buffer[i] = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    return {buffer.data(), host.size()};
}

bool needsAddress(const Rule &rule) {
    using config::RuleType;
    switch (rule.settings.type) {
    case RuleType::logicAnd:
    case RuleType::logicOr:
    case RuleType::logicNot:
        // One operand is enough, so a combined rule triggers a lookup even if its other operands
        // could have decided it.
        return std::any_of(rule.operands.begin(), rule.operands.end(),
                           [](const Rule &operand) { return needsAddress(operand); });
    case RuleType::ruleSet:
        return !rule.settings.noResolve && rule.set->content()->needsAddress;
    default:
        return isIpRule(rule.settings.type) && !rule.settings.noResolve;
    }
}

Rule compileRule(const config::RuleSettings &settings, std::shared_ptr<Outbound> target,
                 const RuleProviders &providers) {
    Rule rule{settings, std::move(target), {}, 0, 0, 0, false, {}, nullptr};
    using config::RuleType;
    switch (settings.type) {
    case RuleType::logicAnd:
    case RuleType::logicOr:
    case RuleType::logicNot:
        // Operands get no target of their own: a match reports the target of the outermost rule.
        for (const auto &operand : settings.operands)
            rule.operands.push_back(compileRule(operand, nullptr, providers));
        break;
    case RuleType::ruleSet: {
        auto found = providers.find(settings.payload);
        if (found == providers.end())
            throw config::ConfigError("unknown rule provider \"" + settings.payload + "\"");
        rule.set = found->second;
        break;
    }
    case RuleType::network:
        rule.udp = settings.payload == "udp";
        break;
    case RuleType::ipCidr:
    case RuleType::ipCidr6:
    case RuleType::srcIpCidr: {
        boost::system::error_code ec;
        auto v4 = ip::make_network_v4(settings.payload, ec);
        if (!ec) {
            rule.network = v4.network();
            rule.prefix = v4.prefix_length();
            break;
        }
        auto v6 = ip::make_network_v6(settings.payload, ec);
        if (ec) {
            throw config::ConfigError("invalid address range \"" + settings.payload + "\"");
        }
        rule.network = v6.network();
        rule.prefix = v6.prefix_length();
        if (v6.network().is_v4_mapped() && rule.prefix >= 96) {
            rule.network = unmapped(v6.network());
            rule.prefix -= 96;
        }
        break;
    }
    case RuleType::dstPort:
    case RuleType::srcPort: {
        auto dash = settings.payload.find('-');
        // Without a dash, find returns npos and substr takes the whole text, so "443" gives 443 to
        // 443, while "8000-9000" is split into two inclusive bounds.
        rule.portLow = parsePort(std::string_view(settings.payload).substr(0, dash));
        rule.portHigh = dash == std::string::npos
                            ? rule.portLow
                            : parsePort(std::string_view(settings.payload).substr(dash + 1));
        break;
    }
    default:
        break;
    }
    return rule;
}

Router::Router(std::vector<Rule> rules, std::shared_ptr<const GeoIp> geoip,
               std::shared_ptr<const Resolver> resolver)
    : rules_(std::move(rules)), geoip_(std::move(geoip)), resolver_(std::move(resolver)) {}

bool Router::matches(const Rule &rule, const Metadata &metadata, std::string_view host) const {
    using config::RuleType;
    const Destination &destination = metadata.destination;
    const std::string &payload = rule.settings.payload;
    switch (rule.settings.type) {
    case RuleType::domain:
    case RuleType::domainSuffix:
    case RuleType::domainKeyword: {
        if (host.empty()) {
            return false;
        }
        if (rule.settings.type == RuleType::domain) {
            return host == payload;
        }
        if (rule.settings.type == RuleType::domainKeyword) {
            return host.find(payload) != std::string_view::npos;
        }
        return hasSuffix(host, payload);
    }
    case RuleType::ipCidr:
    case RuleType::ipCidr6:
        return destination.ip && inNetwork(*destination.ip, rule.network, rule.prefix);
    case RuleType::geoip:
        if (!destination.ip) {
            return false;
        }
        // Local codes are tested before the database pointer, so they work with no database
        // loaded.
        if (config::isLocalNetworkCode(payload)) {
            return isLan(*destination.ip);
        }
        if (!geoip_) {
            return false;
        }
        // A country that was not found is an empty optional and equals no payload. The comparison
        // is exact, and country returns upper case.
        return geoip_->country(*destination.ip) == payload;
    case RuleType::srcIpCidr:
        return inNetwork(metadata.source, rule.network, rule.prefix);
    case RuleType::dstPort:
        return destination.port >= rule.portLow && destination.port <= rule.portHigh;
    case RuleType::srcPort:
        return metadata.sourcePort >= rule.portLow && metadata.sourcePort <= rule.portHigh;
    case RuleType::network:
        return metadata.udp == rule.udp;
    case RuleType::logicAnd:
        return std::all_of(rule.operands.begin(), rule.operands.end(),
                           [&](const Rule &operand) { return matches(operand, metadata, host); });
    case RuleType::logicOr:
        return std::any_of(rule.operands.begin(), rule.operands.end(),
                           [&](const Rule &operand) { return matches(operand, metadata, host); });
    case RuleType::logicNot:
        // Requires at least one operand. An address rule is false while the destination has no
        // address, so its negation is then true.
        return !matches(rule.operands.front(), metadata, host);
    case RuleType::ruleSet:
        return matchesSet(*rule.set, metadata, host);
    case RuleType::match:
        return true;
    }
    return false;
}

bool Router::matchesSet(const RuleProvider &set, const Metadata &metadata, std::string_view host) const {
    // Holding the shared_ptr keeps this content alive until the function returns, even if the
    // provider gives up its own reference meanwhile.
    const std::shared_ptr<const RuleSetContent> content = set.content();
    const Destination &destination = metadata.destination;
    if (!host.empty() && content->domains.contains(host)) {
        return true;
    }
    if (destination.ip && content->destinations.contains(*destination.ip)) {
        return true;
    }
    if (!content->sources.empty() && content->sources.contains(metadata.source)) {
        return true;
    }
    return std::any_of(content->other.begin(), content->other.end(),
                       [&](const Rule &rule) { return matches(rule, metadata, host); });
}

Match Router::matchResolved(const Metadata &metadata) const {
    std::array<char, 256> buffer;
    const std::string_view host = comparableHost(metadata.destination, buffer);
    for (const Rule &rule : rules_) {
        if (matches(rule, metadata, host)) {
            // The settings pointer refers into rules_, so a Match must not be used after the
            // Router is gone.
            return {rule.target, &rule.settings};
        }
    }
    return {};
}

bool Router::wouldResolve(const Rule &rule, const Metadata &metadata) const {
    // False once an address is known or a lookup was tried, and also without a resolver; address
    // rules are then tested as they stand.
    return !metadata.destination.ip && !metadata.resolveTried && resolver_ && needsAddress(rule);
}

std::optional<Match> Router::matchWithoutResolving(const Metadata &metadata) const {
    std::array<char, 256> buffer;
    const std::string_view host = comparableHost(metadata.destination, buffer);
    for (const Rule &rule : rules_) {
        if (wouldResolve(rule, metadata)) {
            // Nothing means the answer depends on a lookup, so the caller has to use match. An
            // empty Match, returned below, means that the walk finished and no rule applied.
            return std::nullopt;
        }
        if (matches(rule, metadata, host)) {
            return Match{rule.target, &rule.settings};
        }
    }
    return Match{};
}

boost::asio::awaitable<Match> Router::match(Metadata &metadata) const {
    // The host is compared as a name before and after a resolution alike (its text stays).
    std::array<char, 256> buffer;
    const std::string_view host = comparableHost(metadata.destination, buffer);
    for (const Rule &rule : rules_) {
        if (wouldResolve(rule, metadata)) {
            // Set before the lookup so that a failed one is not repeated at the next address rule.
            // The result is written to the caller's metadata, and later rules in this walk see it
            // too.
            metadata.resolveTried = true;
            metadata.destination.ip = co_await resolver_->resolve(metadata.destination.host);
        }
        if (matches(rule, metadata, host)) {
            co_return Match{rule.target, &rule.settings};
        }
    }
    co_return Match{};
}

} // namespace talvexlabfw::route
