#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace talvexlabfw {

// Opens `acceptor` and makes it listen on `endpoint` (address reuse on; port 0: the kernel picks
// one, read it back with local_endpoint()). The unspecified IPv6 address takes IPv4 clients too;
// on a host without IPv6 it becomes every IPv4 address instead. On an error the acceptor is
// left closed and the error is the one of `endpoint` itself.
boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor &acceptor,
                                   const boost::asio::ip::tcp::endpoint &endpoint);

} // namespace talvexlabfw
