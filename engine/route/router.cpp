#include "route/router.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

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

bool isIpRule(config::RuleType type) {
    return type == config::RuleType::ipCidr || type == config::RuleType::ipCidr6 ||
           type == config::RuleType::geoip;
}

std::uint16_t parsePort(std::string_view text) {
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<std::uint16_t>(value);
}

} // namespace

Rule compileRule(const config::RuleSettings &settings, std::shared_ptr<Outbound> target) {
    Rule rule{settings, std::move(target), {}, 0, 0, 0};
    using config::RuleType;
    switch (settings.type) {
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

bool Router::matches(const Rule &rule, const Metadata &metadata) const {
    using config::RuleType;
    const Destination &destination = metadata.destination;
    const std::string &payload = rule.settings.payload;
    switch (rule.settings.type) {
    case RuleType::domain:
    case RuleType::domainSuffix:
    case RuleType::domainKeyword: {
        if (destination.isIp() || destination.host.empty()) {
            return false;
        }
        std::string host = destination.host;
        for (auto &c : host) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!host.empty() && host.back() == '.') {
            host.pop_back();
        }
        if (rule.settings.type == RuleType::domain) {
            return host == payload;
        }
        if (rule.settings.type == RuleType::domainKeyword) {
            return host.find(payload) != std::string::npos;
        }
        return host == payload || (host.size() > payload.size() && host.ends_with(payload) &&
                                   host[host.size() - payload.size() - 1] == '.');
    }
    case RuleType::ipCidr:
    case RuleType::ipCidr6:
        return destination.ip && inNetwork(*destination.ip, rule.network, rule.prefix);
    case RuleType::geoip:
        if (!destination.ip) {
            return false;
        }
        if (config::isLocalNetworkCode(payload)) {
            return isLan(*destination.ip);
        }
        if (!geoip_) {
            return false;
        }
        return geoip_->country(*destination.ip) == payload;
    case RuleType::srcIpCidr:
        return inNetwork(metadata.source, rule.network, rule.prefix);
    case RuleType::dstPort:
        return destination.port >= rule.portLow && destination.port <= rule.portHigh;
    case RuleType::srcPort:
        return metadata.sourcePort >= rule.portLow && metadata.sourcePort <= rule.portHigh;
    case RuleType::match:
        return true;
    }
    return false;
}

Match Router::matchResolved(const Metadata &metadata) const {
    for (const Rule &rule : rules_) {
        if (matches(rule, metadata)) {
            return {rule.target, &rule.settings};
        }
    }
    return {};
}

bool Router::wouldResolve(const Rule &rule, const Metadata &metadata) const {
    return isIpRule(rule.settings.type) && !rule.settings.noResolve && !metadata.destination.ip &&
           !metadata.resolveTried && resolver_;
}

std::optional<Match> Router::matchWithoutResolving(const Metadata &metadata) const {
    for (const Rule &rule : rules_) {
        if (wouldResolve(rule, metadata)) {
            return std::nullopt;
        }
        if (matches(rule, metadata)) {
            return Match{rule.target, &rule.settings};
        }
    }
    return Match{};
}

boost::asio::awaitable<Match> Router::match(Metadata &metadata) const {
    for (const Rule &rule : rules_) {
        if (wouldResolve(rule, metadata)) {
            metadata.resolveTried = true;
            metadata.destination.ip = co_await resolver_->resolve(metadata.destination.host);
        }
        if (matches(rule, metadata)) {
            co_return Match{rule.target, &rule.settings};
        }
    }
    co_return Match{};
}

} // namespace talvexlabfw::route
