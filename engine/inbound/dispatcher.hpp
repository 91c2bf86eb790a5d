#pragma once

#include "outbound/outbound.hpp"
#include "stats/tracker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

// What an inbound session needs from the engine: where to send a request, who may use the proxy,
// and how long each stage may take. The runtime implements it.
namespace talvexlabfw::inbound {

struct Timeouts {
    std::chrono::milliseconds handshake{15'000}; // reading the client's request
    std::chrono::milliseconds dial{10'000};      // routing and connecting the outbound
    std::chrono::milliseconds idle{300'000};     // a relay with no bytes either way
};

struct ConnectRequest {
    Destination destination;
    boost::asio::ip::tcp::endpoint source;
    std::string type; // "HTTP", "HTTP Connect", "Socks5"
};

struct Connected {
    boost::system::error_code error; // the dial failed (the inbound answers its client) when set
    std::unique_ptr<Stream> stream;
    stats::ConnectionHandle connection; // registered with the tracker while the handle lives
};

// Where the datagrams to one destination of a UDP association go.
struct PacketRoute {
    boost::system::error_code error; // routing failed (e.g. its resolution timed out)
    std::shared_ptr<Outbound> leaf;  // the outbound that carries them
    stats::ConnectionRoute route;    // chains, rule and payload, for the tracker
};

struct PacketPath {
    boost::system::error_code error; // the outbound carries no UDP, refused, or could not open
    std::unique_ptr<PacketConn> conn;
    stats::ConnectionHandle connection; // registered (network "udp") while the handle lives
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Routes the request, dials the chosen outbound under the dial deadline and registers the
    // connection. Logs a failure once.
    virtual boost::asio::awaitable<Connected> connect(ConnectRequest request) = 0;
    // Routes one destination of a UDP association (rules and mode as for connections).
    virtual boost::asio::awaitable<PacketRoute> routePacket(const ConnectRequest &request) = 0;
    // Opens `route.leaf`'s datagram path for the association and registers it with the tracker,
    // described by `request` (its first destination). Logs a failure once.
    virtual boost::asio::awaitable<PacketPath> openPackets(const ConnectRequest &request,
                                                           const PacketRoute &route) = 0;
    // True when `authentication` lists users; then every request must carry one of them.
    virtual bool authenticationRequired() const = 0;
    virtual bool checkUser(std::string_view user, std::string_view password) const = 0;
    virtual Timeouts timeouts() const = 0;
};

} // namespace talvexlabfw::inbound
