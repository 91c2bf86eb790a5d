// The socket helpers under the relay and the outbounds, on real loopback sockets: connecting to
// the first address that answers, reads that try the kernel first and wait only when it has
// nothing (the wait must wake for bytes and for the end that arrive later), and the receive
// batching that raises and lowers a socket's low watermark.
#include "common/receive_batching.hpp"
#include "common/socket_io.hpp"
#include "support/child_process.hpp"
#include "support/run_with_cap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace socket_io = talvexlabfw::socket_io;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using talvexlabfw::test::runWithCap;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// Two ends of one loopback TCP connection: (reader, writer).
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context &io) {
    tcp::acceptor listener(io, loopback(0));
    tcp::socket reader(io);
    reader.connect(listener.local_endpoint());
    return {std::move(reader), listener.accept()};
}

TEST(SocketConnect, TakesTheFirstAddressThatAnswers) {
    asio::io_context io;
    tcp::acceptor listener(io, loopback(0));
    const tcp::endpoint open = listener.local_endpoint();
    const tcp::endpoint closed = loopback(talvexlabfw::test::unusedLoopbackPort());

    struct Case {
        const char *name;
        std::vector<tcp::endpoint> endpoints;
        error_code expected;
    };
    const std::vector<Case> cases = {
        {"only an answering address", {open}, {}},
        {"a refusing address first", {closed, open}, {}},
        {"only a refusing address", {closed}, asio::error::connection_refused},
        {"two refusing addresses", {closed, closed}, asio::error::connection_refused},
        {"no address at all", {}, asio::error::host_not_found},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket socket(io);
        const error_code ec = runWithCap(io, socket_io::connectFirst(socket, c.endpoints));
        EXPECT_EQ(ec, c.expected) << ec.message();
        if (!ec) {
            error_code ignored;
            EXPECT_EQ(socket.remote_endpoint(ignored), open);
            EXPECT_TRUE(socket.native_non_blocking());
            tcp::socket accepted = listener.accept();
            EXPECT_EQ(accepted.remote_endpoint(), socket.local_endpoint());
        }
    }
}

// The reader starts when nothing is there; the peer then sends twice with pauses and ends.
// Every piece and the end must arrive, each after a wait that began on an empty socket.
TEST(SocketReceive, WaitsForLaterBytesAndTheEnd) {
    asio::io_context io;
    auto [reader, writer] = connectedPair(io);

    auto peer = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (std::string_view piece : {"first piece", "second"}) {
            pause.expires_after(30ms);
            co_await pause.async_wait(asTuple);
            co_await asio::async_write(writer, asio::buffer(piece), asTuple);
        }
        pause.expires_after(30ms);
        co_await pause.async_wait(asTuple);
        writer.shutdown(tcp::socket::shutdown_send);
    };
    asio::co_spawn(io, peer(), asio::detached);

    auto read = [&]() -> asio::awaitable<std::pair<std::string, error_code>> {
        std::string received;
        std::array<char, 64> chunk;
        while (true) {
            auto [ec, n] = socket_io::tryReceive(reader, asio::buffer(chunk));
            if (ec == asio::error::would_block) {
                if (const error_code waitError = co_await socket_io::waitReadable(reader)) {
                    co_return std::pair{received, waitError};
                }
                continue;
            }
            if (ec) {
                co_return std::pair{received, ec};
            }
            EXPECT_GT(n, 0u);
            received.append(chunk.data(), n);
        }
    };
    const auto [received, end] = runWithCap(io, read());
    EXPECT_EQ(received, "first piecesecond");
    EXPECT_EQ(end, asio::error::eof);
}

// Bytes that are already there are taken without a wait, and the wait itself takes none.
TEST(SocketReceive, WaitTakesNothingAndReadsFindBytesAlreadyThere) {
    asio::io_context io;
    auto [reader, writer] = connectedPair(io);
    asio::write(writer, asio::buffer(std::string_view("ready")));

    auto task = [&]() -> asio::awaitable<std::string> {
        std::array<char, 64> chunk;
        EXPECT_FALSE(co_await socket_io::waitReadable(reader));
        EXPECT_FALSE(co_await socket_io::waitReadable(reader)); // still there: completes again
        auto [ec, n] = socket_io::tryReceive(reader, asio::buffer(chunk));
        EXPECT_FALSE(ec);
        co_return std::string(chunk.data(), n);
    };
    EXPECT_EQ(runWithCap(io, task()), "ready");
}

int lowWatermark(tcp::socket &socket) {
    int mark = 0;
    socklen_t size = sizeof mark;
    EXPECT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &size), 0);
    return mark;
}

// The watermark the kernel holds after a run of receives: raised once a streak of whole pieces
// is long enough, back to one byte after a short receive.
TEST(ReceiveBatching, RaisesAfterAStreakAndLowersOnAShortReceive) {
    constexpr talvexlabfw::ReceiveBatching::Settings settings{
        .piece = 100, .raiseAfter = 300, .mark = 4096, .hold = std::chrono::milliseconds(50)};
    struct Case {
        const char *name;
        std::vector<std::size_t> receives;
        int mark;
    };
    const std::vector<Case> cases = {
        {"no receive yet", {}, 1},
        {"streak too short", {100, 100}, 1},
        {"three whole pieces", {100, 100, 100}, 4096},
        {"one large receive", {300}, 4096},
        {"a short receive breaks the streak", {100, 100, 99, 100}, 1},
        {"a short receive after the raise", {100, 100, 100, 10}, 1},
        {"raised again by a new streak", {300, 10, 150, 150}, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [reader, writer] = connectedPair(io);
        talvexlabfw::ReceiveBatching batching(io.get_executor(), reader.native_handle(), settings);
        for (const std::size_t size : c.receives) {
            batching.received(size);
        }
        EXPECT_EQ(lowWatermark(reader), c.mark);
        EXPECT_EQ(batching.raised(), c.mark > 1);
    }
}

// A peer that goes quiet with less than a batch sent: the wait under the raised mark still ends,
// once the hold has passed, with the bytes there and the mark back down.
TEST(ReceiveBatching, AQuietPeerIsHeldUpOnlyForTheHold) {
    asio::io_context io;
    auto [reader, writer] = connectedPair(io);
    talvexlabfw::ReceiveBatching batching(io.get_executor(), reader.native_handle(),
                                          {.piece = 1, .raiseAfter = 1, .mark = 64 * 1024, .hold = 20ms});
    batching.received(1);
    ASSERT_TRUE(batching.raised());
    asio::write(writer, asio::buffer(std::string_view("a few bytes")));

    auto task = [&]() -> asio::awaitable<std::string> {
        batching.waiting();
        const error_code ec = co_await socket_io::waitReadiness(reader);
        batching.woke();
        EXPECT_FALSE(ec);
        std::array<char, 64> chunk;
        auto [readError, n] = socket_io::tryReceive(reader, asio::buffer(chunk));
        EXPECT_FALSE(readError);
        co_return std::string(chunk.data(), n);
    };
    EXPECT_EQ(runWithCap(io, task(), std::chrono::seconds(10)), "a few bytes");
    EXPECT_FALSE(batching.raised());
    EXPECT_EQ(lowWatermark(reader), 1);
}

} // namespace
