#pragma once

#include "inbound/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>

namespace talvexlabfw::inbound {

// Serves a SOCKS5 UDP ASSOCIATE once the client has its reply: relays datagrams between `relay`
// (the UDP socket named in that reply) and their destinations, each routed like a connection
// and carried by its outbound's datagram path (one per outbound, opened on first use, tracked
// as a "udp" connection). Only datagrams from the client's own address (and the port it named,
// when it named one) are taken; fragments are dropped. Ends when `control` closes, when a
// tracked path is closed from the controller, or after `idle` without a datagram either way.
boost::asio::awaitable<void> serveUdpAssociation(boost::asio::ip::tcp::socket &control,
                                                 boost::asio::ip::udp::socket relay,
                                                 const boost::asio::ip::tcp::endpoint &source,
                                                 std::uint16_t clientPort, Dispatcher &dispatcher,
                                                 std::chrono::milliseconds idle);

// The address as IPv4 when it is an IPv4-mapped IPv6 address (dual-stack sockets report those).
boost::asio::ip::address unmapped(const boost::asio::ip::address &address);

} // namespace talvexlabfw::inbound
