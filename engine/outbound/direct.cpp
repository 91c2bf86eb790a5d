/*
 * Connects straight from this host, and holds the counterpart that refuses each dial. A stream
 * dial uses the destination's known address or resolves its name, then hands the connected socket
 * to a TcpStream. A packet dial binds one UDP socket and gives it to a connection object that
 * translates addresses between the socket's family and the form callers see. Network failures
 * travel in the result's error beside a null stream or conn.
 */
#include "outbound/direct.hpp"

#include "common/error.hpp"
#include "common/socket_io.hpp"
#include "route/resolver.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvexlabfw {

namespace asio = boost::asio;

asio::awaitable<DialResult> DirectOutbound::dial(const Destination &destination) {
    // A known address skips the resolver, and the host text plays no part in the connection.
    if (destination.ip) {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        const auto ec = co_await socket_io::connect(socket, {*destination.ip, destination.port});
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        // Failing to set the option must not fail a dial that has already connected, so its error
        // is dropped. The dialTcp path below sets the same option itself.
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
    }
    auto [ec, socket] = co_await dialTcp(destination.host, destination.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
}

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Sends and receives through one unconnected UDP socket. dualStack_ must match how the socket was
// opened, since it decides both how addresses are converted and which resolved ones are usable.
class DirectPacketConn final : public PacketConn {
public:
    // The resolver is kept by reference, so it has to outlive this conn.
    DirectPacketConn(asio::ip::udp::socket socket, bool dualStack, const route::Resolver &resolver)
        : socket_(std::move(socket)), dualStack_(dualStack), resolver_(resolver) {}

    asio::awaitable<boost::system::error_code> sendTo(const Destination &destination,
                                                      std::span<const std::uint8_t> payload) override {
        std::optional<asio::ip::address> address = destination.ip;
        if (!address) {
            address = co_await resolve(destination.host);
        }
        if (!address) {
            co_return make_error_code(asio::error::host_not_found);
        }
        if (dualStack_ && address->is_v4()) {
            address = asio::ip::make_address_v6(asio::ip::v4_mapped, address->to_v4());
        } else if (!dualStack_ && address->is_v6()) {
            co_return make_error_code(asio::error::address_family_not_supported);
        }
        auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()),
                                                         {*address, destination.port}, asTuple);
        (void)sent;
        co_return ec;
    }

    asio::awaitable<IoResult> receiveFrom(std::span<std::uint8_t> buffer, Destination &from) override {
        asio::ip::udp::endpoint sender;
        auto [ec, size] =
            co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender, asTuple);
        // On an error `from` keeps its old contents.
        if (!ec) {
            auto address = sender.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped()) {
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            }
            from = Destination{addressText(address), sender.port(), address};
        }
        co_return IoResult{ec, size};
    }

    void close() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Names are resolved once per conn (an association talks to few hosts, many times).
    asio::awaitable<std::optional<asio::ip::address>> resolve(const std::string &host) {
        // A hit returns the first choice for as long as the entry stays. Failures are not stored,
        // so the next datagram to that name asks the resolver again.
        if (auto known = resolved_.find(host); known != resolved_.end()) {
            co_return known->second;
        }
        auto [ec, addresses] = co_await resolver_.resolveAll(host);
        if (ec || addresses.empty()) {
            co_return std::nullopt;
        }
        auto chosen = std::find_if(addresses.begin(), addresses.end(),
                                   [&](const auto &a) { return a.is_v4() || dualStack_; });
        if (chosen == addresses.end()) {
            co_return std::nullopt;
        }
        // Bounds the map without tracking age: with 64 names held, a 65th empties it and becomes
        // the sole entry. Dropped names are simply resolved again.
        if (resolved_.size() >= kResolvedLimit) {
            resolved_.clear();
        }
        resolved_[host] = *chosen;
        co_return *chosen;
    }

    static constexpr std::size_t kResolvedLimit = 64;
    asio::ip::udp::socket socket_;
    bool dualStack_;
    const route::Resolver &resolver_;
    std::map<std::string, asio::ip::address> resolved_;
};

} // namespace

asio::awaitable<PacketDialResult> DirectOutbound::dialPackets() {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::ip::udp::socket socket(executor);
    // Dual-stack first: one socket reaches IPv4 (as mapped addresses) and IPv6.
    if (socket.open(asio::ip::udp::v6(), ec); !ec) {
        // Has to come before bind, as the option cannot be changed on a bound socket.
        socket.set_option(asio::ip::v6_only(false), ec);
        if (!ec) {
            // Port 0 lets the system choose a free port.
            socket.bind({asio::ip::address_v6::any(), 0}, ec);
        }
        if (!ec) {
            co_return PacketDialResult{
                {}, std::make_unique<DirectPacketConn>(std::move(socket), true, resolver())};
        }
        boost::system::error_code ignored;
        // The IPv6 attempt may leave the socket open, and open() fails on an open socket, so it is
        // closed before the IPv4 attempt.
        socket.close(ignored);
    }
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        socket.bind({asio::ip::address_v4::any(), 0}, ec);
    }
    // The error reported is the IPv4 attempt's; the one from IPv6 has been overwritten by then.
    if (ec) {
        co_return PacketDialResult{ec, nullptr};
    }
    co_return PacketDialResult{{}, std::make_unique<DirectPacketConn>(std::move(socket), false, resolver())};
}

// Overrides the base answer of unsupported_command, so UDP is reported as refused by choice, the
// same as TCP.
asio::awaitable<PacketDialResult> RejectOutbound::dialPackets() {
    co_return PacketDialResult{make_error_code(ProtocolError::rejected), nullptr};
}

asio::awaitable<DialResult> RejectOutbound::dial(const Destination &) {
    co_return DialResult{make_error_code(ProtocolError::rejected), nullptr};
}

} // namespace talvexlabfw
