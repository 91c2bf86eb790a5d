#pragma once

#include "outbound/outbound.hpp"
#include "stats/tracker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace talvexlabfw::runtime {

// Moves bytes both ways between the inbound client socket and the outbound stream until both
// directions ended (orderly: each end's FIN is passed on) or one failed (then both close), or
// nothing moved for `idleTimeout`. Bytes towards the destination count as upload, bytes back as
// download on `counters` (may be null). Between two plain TCP sockets the bytes move through a
// kernel pipe with splice(2) and never enter user space.
//
// Must run on a strand (or a single-threaded executor) that also serialises anything that
// closes the sockets from outside.
boost::asio::awaitable<void> relay(boost::asio::ip::tcp::socket &client, Stream &remote,
                                   stats::TrackedConnection *counters, std::chrono::milliseconds idleTimeout);

// Bytes moved per step by the copying relay (per direction, from a pooled block held only while
// bytes are in flight).
constexpr std::size_t relayBufferSize = 64 * 1024;

} // namespace talvexlabfw::runtime
