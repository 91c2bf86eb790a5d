#include "route/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace talvexlabfw::route {

namespace asio = boost::asio;

Resolver::Resolver(std::map<std::string, std::string> hosts, bool ipv6) : ipv6_(ipv6) {
    for (const auto &[name, address] : hosts) {
        boost::system::error_code ec;
        auto parsed = asio::ip::make_address(address, ec);
        if (!ec) {
            hosts_[name] = parsed;
        }
    }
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
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return literal;
    }
    if (auto fixed = lookupHosts(host)) {
        co_return fixed;
    }
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::nullopt;
    }
    std::optional<asio::ip::address> v6;
    for (const auto &entry : results) {
        auto address = entry.endpoint().address();
        if (address.is_v4()) {
            co_return address;
        }
        if (!v6) {
            v6 = address;
        }
    }
    if (ipv6_) {
        co_return v6;
    }
    co_return std::nullopt;
}

} // namespace talvexlabfw::route
