/*
 * Answers a name from the first source that applies: the text itself if it is an IP literal, the
 * static hosts, the dns client if one was given, else the system resolver. resolve builds on
 * resolveAll and reduces its list to one address. The object is not modified after construction,
 * and its lookups are const.
 */
#include "route/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace talvexlabfw::route {

namespace asio = boost::asio;

Resolver::Resolver(std::map<std::string, std::string> hosts, bool ipv6,
                   std::shared_ptr<const dns::Client> dns)
    : ipv6_(ipv6), dns_(std::move(dns)) {
    // Entries whose address does not parse are left out. Names are stored as given while
    // lookupHosts lowercases its argument, so they must arrive in lower case.
    for (const auto &[name, address] : hosts) {
        boost::system::error_code ec;
        auto parsed = asio::ip::make_address(address, ec);
        if (!ec) {
            hosts_[name] = parsed;
        }
    }
}

const Resolver &Resolver::system() {
    static const Resolver instance({}, true);
    return instance;
}

std::optional<asio::ip::address> Resolver::lookupHosts(const std::string &host) const {
    if (hosts_.empty()) {
        return std::nullopt;
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = hosts_.find(lower);
    if (found == hosts_.end()) {
        return std::nullopt;
    }
    return found->second;
}

asio::awaitable<std::optional<asio::ip::address>> Resolver::resolve(std::string host) const {
    auto [error, addresses] = co_await resolveAll(std::move(host));
    if (error) {
        co_return std::nullopt;
    }
    // IPv4 wins wherever it stands in the list. With ipv6_ off, an answer holding IPv6 alone
    // counts as none, even if it came from a literal or the hosts.
    auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const auto &a) { return a.is_v4(); });
    if (v4 != addresses.end()) {
        co_return *v4;
    }
    if (ipv6_ && !addresses.empty()) {
        co_return addresses.front();
    }
    co_return std::nullopt;
}

asio::awaitable<dns::LookupResult> Resolver::resolveAll(std::string host) const {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return dns::LookupResult{{}, {literal}};
    }
    if (auto fixed = lookupHosts(host)) {
        co_return dns::LookupResult{{}, {*fixed}};
    }
    if (dns_) {
        co_return co_await dns_->lookup(host);
    }
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // On failure results is empty, so the answer carries the error and no addresses. ipv6_ is not
    // consulted in this branch.
    auto [error, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    dns::LookupResult answer{error, {}};
    for (const auto &entry : results) {
        std::get<1>(answer).push_back(entry.endpoint().address());
    }
    co_return answer;
}

} // namespace talvexlabfw::route
