#pragma once

#include "inbound/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Inbound sessions: one coroutine serves one accepted client from its first byte to the close.
namespace talvexlabfw::inbound {

enum class InboundKind { http, socks5, mixed };

// Serves one client that connected from `source`. Must be spawned on a strand of its own, or on
// an io_context that one thread runs (the tracker's close requests are posted to the socket's
// executor). Never throws for network or protocol errors.
boost::asio::awaitable<void> serveClient(boost::asio::ip::tcp::socket socket,
                                         boost::asio::ip::tcp::endpoint source, InboundKind kind,
                                         Dispatcher &dispatcher);

} // namespace talvexlabfw::inbound
