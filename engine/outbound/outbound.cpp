/*
 * Shared ground for the outbounds: it normalises destinations, wraps a TCP socket as a stream,
 * keeps delay results and turns a host and port into a connected socket. Socket errors are
 * returned as values. Delay samples and liveness change together under one mutex, while the
 * resolver pointer has no lock and so must be set before dials begin.
 */
#include "outbound/outbound.hpp"

#include "common/error.hpp"
#include "common/socket_io.hpp"
#include "route/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace talvexlabfw {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Host and ip are rewritten together because isIp() compares the two texts. A bracketed "[::1]"
// does not parse as an address and stays a domain.
Destination makeDestination(const std::string &host, std::uint16_t port) {
    Destination destination{host, port, std::nullopt};
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        destination.ip = literal;
        destination.host = addressText(literal);
    }
    return destination;
}

std::string describe(const Destination &destination) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: ::1
    // with port 443 gives [::1]:443.
    return destination.host.find(':') != std::string::npos
               ? "[" + destination.host + "]:" + std::to_string(destination.port)
               : destination.host + ":" + std::to_string(destination.port);
}

asio::awaitable<IoResult> TcpStream::readSome(asio::mutable_buffer buffer) {
    co_return co_await socket_.async_read_some(buffer, as_tuple_awaitable);
}

asio::awaitable<error_code> TcpStream::writeAll(asio::const_buffer data) {
    auto [ec, written] = co_await asio::async_write(socket_, data, as_tuple_awaitable);
    (void)written;
    co_return ec;
}

error_code TcpStream::shutdownWrite() {
    error_code ec;
    // Only the sending side ends; readSome can still drain what the peer sends.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
}

void TcpStream::close() {
    error_code ignored;
    socket_.close(ignored);
}

void Outbound::recordDelay(std::uint32_t delayMs) {
    std::lock_guard lock(historyMutex_);
    history_.push_back({std::chrono::system_clock::now(), delayMs});
    // The eleventh sample pushes out the oldest, so the vector stays in time order with the newest
    // at the back, where lastDelay() looks.
    if (history_.size() > 10) {
        history_.erase(history_.begin());
    }
    // A single result decides liveness: one failure clears it and one success restores it. Before
    // the first test it is true.
    alive_ = delayMs != 0;
}

std::vector<DelaySample> Outbound::history() const {
    std::lock_guard lock(historyMutex_);
    return history_;
}

bool Outbound::alive() const {
    std::lock_guard lock(historyMutex_);
    return alive_;
}

std::optional<std::uint32_t> Outbound::lastDelay() const {
    std::lock_guard lock(historyMutex_);
    if (history_.empty() || history_.back().delayMs == 0) {
        return std::nullopt;
    }
    return history_.back().delayMs;
}

asio::awaitable<PacketDialResult> Outbound::dialPackets() {
    co_return PacketDialResult{make_error_code(ProtocolError::unsupported_command), nullptr};
}

const route::Resolver &Outbound::resolver() const {
    // The reference is into an object owned elsewhere, so replacing the resolver could leave
    // earlier callers with a dangling one.
    return resolver_ ? *resolver_ : route::Resolver::system();
}

// The host is taken by value so that the coroutine owns it across suspensions; the resolver is a
// reference and must last until completion. The socket is returned on failure too, so callers
// check the error first.
asio::awaitable<std::tuple<error_code, asio::ip::tcp::socket>> dialTcp(std::string host, std::uint16_t port,
                                                                       const route::Resolver &resolver) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        ec = co_await socket_io::connect(socket, {literal, port});
    } else {
        // The move is fine here because the literal test above was the last use of host.
        auto [resolveError, addresses] = co_await resolver.resolveAll(std::move(host));
        ec = resolveError;
        if (!ec) {
            std::vector<asio::ip::tcp::endpoint> endpoints;
            endpoints.reserve(addresses.size());
            // Keeps the resolver's order, which is the order handed to connectFirst.
            for (const auto &address : addresses) {
                endpoints.emplace_back(address, port);
            }
            ec = co_await socket_io::connectFirst(socket, endpoints);
        }
    }
    if (!ec) {
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    co_return std::tuple{ec, std::move(socket)};
}

} // namespace talvexlabfw
