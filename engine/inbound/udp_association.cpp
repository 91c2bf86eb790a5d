#include "inbound/udp_association.hpp"

#include "common/address_text.hpp"
#include "common/log.hpp"
#include "inbound/socks5_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <memory>
#include <vector>

// A note on style, as in session.cpp: results are awaited into named locals before anything looks
// at them (g++ 12 miscompiles some co_await expressions inside conditions).
namespace talvexlabfw::inbound {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address unmapped(const asio::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

namespace {

// The largest SOCKS5 UDP header: RSV FRAG ATYP, a 255-byte name and its length, the port.
constexpr std::size_t kMaxUdpHeader = 3 + 1 + 1 + 255 + 2;
// Destinations whose route an association remembers (a client talks to few, many times).
constexpr std::size_t kRouteMemory = 256;

// One outbound's datagram path within an association.
struct Path {
    std::unique_ptr<PacketConn> conn; // nullptr: opening failed, its datagrams are dropped
    stats::ConnectionHandle connection;
};

struct Association : std::enable_shared_from_this<Association> {
    tcp::socket &control;
    udp::socket relay;
    asio::ip::address clientAddress;
    std::uint16_t clientPort;            // 0: any port of the client's address
    std::optional<udp::endpoint> client; // where answers go: the client's last sending endpoint
    std::map<const Outbound *, std::shared_ptr<Path>> paths;
    std::map<std::string, PacketRoute> routes;
    Clock::time_point lastActivity = Clock::now();
    bool closed = false;

    Association(tcp::socket &controlSocket, udp::socket relaySocket, const asio::ip::address &address,
                std::uint16_t port)
        : control(controlSocket), relay(std::move(relaySocket)), clientAddress(unmapped(address)),
          clientPort(port) {}

    void closeAll() {
        if (closed) {
            return;
        }
        closed = true;
        error_code ignored;
        relay.close(ignored);
        control.close(ignored);
        for (auto &[outbound, path] : paths) {
            if (path->conn) {
                path->conn->close();
            }
        }
    }
};

// Datagrams from one outbound back to the client, each behind the header naming its sender.
asio::awaitable<void> answer(std::shared_ptr<Association> association, std::shared_ptr<Path> path) {
    std::vector<std::uint8_t> payload(kMaxDatagram);
    std::vector<std::uint8_t> header;
    header.reserve(kMaxUdpHeader);
    while (true) {
        Destination from;
        auto [ec, size] = co_await path->conn->receiveFrom(payload, from);
        if (ec) {
            co_return; // closed with the association, or the path failed
        }
        if (!association->client) {
            continue;
        }
        header.clear();
        if (!socks5::appendUdpHeader(from.host, from.port, header)) {
            continue;
        }
        association->lastActivity = Clock::now();
        path->connection->addDownload(size);
        // A datagram the socket cannot take at once is dropped, as a full network would.
        std::array<asio::const_buffer, 2> datagram = {asio::buffer(header),
                                                      asio::buffer(payload.data(), size)};
        error_code sendError;
        association->relay.send_to(datagram, *association->client, 0, sendError);
        if (sendError && sendError != asio::error::would_block) {
            log::debug("udp association: answer to ", *association->client, " failed: ", sendError.message());
        }
    }
}

// Datagrams from the client to their destinations.
asio::awaitable<void> forward(std::shared_ptr<Association> association, tcp::endpoint source,
                              Dispatcher &dispatcher) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> datagram(kMaxUdpHeader + kMaxDatagram);
    while (true) {
        udp::endpoint sender;
        auto [ec, size] =
            co_await association->relay.async_receive_from(asio::buffer(datagram), sender, asTuple);
        if (ec) {
            co_return;
        }
        // Only the client that asked for the association may use it.
        if (unmapped(sender.address()) != association->clientAddress ||
            (association->clientPort != 0 && sender.port() != association->clientPort)) {
            log::debug("udp association of ", source, ": dropped a datagram from ", sender);
            continue;
        }
        auto parsed = socks5::parseUdpHeader(std::span<const std::uint8_t>(datagram.data(), size));
        if (parsed.status != ParseStatus::complete || parsed.value.fragment != 0) {
            log::debug("udp association of ", source, ": dropped a datagram (",
                       parsed.status == ParseStatus::complete ? "a fragment" : parsed.error, ")");
            continue;
        }
        association->client = sender;
        association->lastActivity = Clock::now();
        const Destination destination = makeDestination(parsed.value.host, parsed.value.port);
        const std::span<const std::uint8_t> payload(datagram.data() + parsed.length, size - parsed.length);

        const std::string key = describe(destination);
        auto known = association->routes.find(key);
        if (known == association->routes.end()) {
            ConnectRequest request{destination, source, "Socks5"};
            PacketRoute route = co_await dispatcher.routePacket(request);
            if (association->routes.size() >= kRouteMemory) {
                association->routes.clear();
            }
            known = association->routes.emplace(key, std::move(route)).first;
        }
        const PacketRoute &route = known->second;
        if (route.error || !route.leaf) {
            continue;
        }
        auto &path = association->paths[route.leaf.get()];
        if (!path) {
            ConnectRequest request{destination, source, "Socks5"};
            PacketPath opened = co_await dispatcher.openPackets(request, route);
            path = std::make_shared<Path>();
            if (!opened.error) {
                path->conn = std::move(opened.conn);
                path->connection = std::move(opened.connection);
                std::weak_ptr<Association> weak = association;
                path->connection->onClose(executor, [weak] {
                    if (auto alive = weak.lock()) {
                        alive->closeAll();
                    }
                });
                asio::co_spawn(executor, answer(association, path), asio::detached);
            }
            if (association->closed) {
                co_return;
            }
        }
        if (!path->conn) {
            continue;
        }
        const auto sendError = co_await path->conn->sendTo(destination, payload);
        if (sendError) {
            log::debug("udp association of ", source, ": to ", key, " failed: ", sendError.message());
            continue;
        }
        path->connection->addUpload(payload.size());
    }
}

// Completes when the control connection ends (the client sends nothing more on it).
asio::awaitable<void> watchControl(tcp::socket &control) {
    std::array<char, 256> discard;
    while (true) {
        auto [ec, size] = co_await control.async_receive(asio::buffer(discard), asTuple);
        if (ec) {
            co_return;
        }
    }
}

// Completes once nothing has moved either way for `idle`.
asio::awaitable<void> watchIdle(std::shared_ptr<Association> association, std::chrono::milliseconds idle) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        const auto due = association->lastActivity + idle;
        if (Clock::now() >= due) {
            co_return;
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asTuple);
        if (ec) {
            co_return;
        }
    }
}

} // namespace

asio::awaitable<void> serveUdpAssociation(tcp::socket &control, udp::socket relay,
                                          const tcp::endpoint &source, std::uint16_t clientPort,
                                          Dispatcher &dispatcher, std::chrono::milliseconds idle) {
    error_code ignored;
    relay.non_blocking(true, ignored);
    auto association = std::make_shared<Association>(control, std::move(relay), source.address(), clientPort);
    log::debug("udp association of ", source, " on ", association->relay.local_endpoint(ignored));
    co_await (forward(association, source, dispatcher) || watchControl(control) ||
              watchIdle(association, idle));
    association->closeAll(); // the answering coroutines end with their closed paths
}

} // namespace talvexlabfw::inbound
