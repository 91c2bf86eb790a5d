#pragma once

#include "dns/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvexlabfw::route {

// Turns a domain into addresses: the configuration's `hosts` first, then the `dns` section's
// servers when it is enabled, else the system resolver. With ipv6 off the router uses only IPv4
// answers and the dns section's servers are asked for IPv4 only.
class Resolver {
public:
    Resolver(std::map<std::string, std::string> hosts, bool ipv6,
             std::shared_ptr<const dns::Client> dns = nullptr);

    // The system resolver alone (no hosts); what dials use when no configuration gave them one.
    static const Resolver &system();

    // The static answer from `hosts` (lowercase lookup), if any.
    std::optional<boost::asio::ip::address> lookupHosts(const std::string &host) const;
    // One address for the router: nothing when the name has no usable address.
    boost::asio::awaitable<std::optional<boost::asio::ip::address>> resolve(std::string host) const;
    // Every address to try for a connection, in order; an IP literal is its own answer. The error
    // says why there is none (e.g. host_not_found).
    boost::asio::awaitable<dns::LookupResult> resolveAll(std::string host) const;

    const dns::Client *dnsClient() const { return dns_.get(); }

private:
    std::map<std::string, boost::asio::ip::address> hosts_;
    bool ipv6_;
    std::shared_ptr<const dns::Client> dns_;
};

} // namespace talvexlabfw::route
