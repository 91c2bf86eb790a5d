#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <optional>
#include <string>

namespace talvexlabfw::route {

// Turns a domain into one address: the configuration's `hosts` first, then the system resolver.
// With ipv6 off only IPv4 answers are used.
class Resolver {
public:
    Resolver(std::map<std::string, std::string> hosts, bool ipv6);

    // The static answer from `hosts` (lowercase lookup), if any.
    std::optional<boost::asio::ip::address> lookupHosts(const std::string &host) const;
    // Resolves through hosts and the system; nothing when the name has no usable address.
    boost::asio::awaitable<std::optional<boost::asio::ip::address>> resolve(std::string host) const;

private:
    std::map<std::string, boost::asio::ip::address> hosts_;
    bool ipv6_;
};

} // namespace talvexlabfw::route
