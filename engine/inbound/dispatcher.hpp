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

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Routes the request, dials the chosen outbound under the dial deadline and registers the
    // connection. Logs a failure once.
    virtual boost::asio::awaitable<Connected> connect(ConnectRequest request) = 0;
    // True when `authentication` lists users; then every request must carry one of them.
    virtual bool authenticationRequired() const = 0;
    virtual bool checkUser(std::string_view user, std::string_view password) const = 0;
    virtual Timeouts timeouts() const = 0;
};

} // namespace talvexlabfw::inbound
