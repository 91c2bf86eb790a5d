/*
 * Opens listening TCP sockets in one fixed sequence, where each step runs only if the one before
 * it succeeded. listenOn makes a second attempt over IPv4 when the IPv6 wildcard fails.
 */
#include "common/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace talvexlabfw {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code tryListen(tcp::acceptor &acceptor, const tcp::endpoint &endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        // Must come before bind: the option cannot be changed on a bound socket.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        // Closing with its own error variable keeps the original cause in ec, and lets a retry
        // open the acceptor again.
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

} // namespace

error_code listenOn(tcp::acceptor &acceptor, const tcp::endpoint &endpoint) {
    const error_code ec = tryListen(acceptor, endpoint);
    if (ec && endpoint.address() == asio::ip::address(asio::ip::address_v6::any())) {
        // No IPv6 on this host: every IPv4 address instead.
        if (!tryListen(acceptor, tcp::endpoint(asio::ip::address_v4::any(), endpoint.port()))) {
            return {};
        }
    }
    // After a failed fallback this is still the first attempt's error.
    return ec;
}

} // namespace talvexlabfw
