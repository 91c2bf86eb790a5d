// A bounded soak: a few thousand connections through each inbound of the built engine, then its
// open descriptors and resident memory must be back near what they were when idle.

#include "support/engine_process.hpp"
#include "support/http_origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace talvexlabfw::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Drives the engine process with many short downloads and compares its descriptors and resident
// memory with an idle reading. oneRequest() is a coroutine that makes one connection, runs the
// handshake its kind needs and checks the body's length; runMany() keeps a fixed number of them
// going on a single thread. The test warms the engine up, takes the idle reading, runs the three
// kinds in turn and measures again. With asTuple, a failed operation comes back as an error code
// instead of an exception, so a broken connection counts as a failed request.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr int connectionsPerInbound = 2000;
constexpr int parallel = 64;

enum class Kind { http, connect, socks5 };

// One request through the proxy; true when the whole body arrived.
asio::awaitable<bool> oneRequest(std::uint16_t proxyPort, std::uint16_t originPort, Kind kind) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connectError] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), proxyPort}, asTuple);
    if (connectError)
        co_return false;
    std::string target = "127.0.0.1:" + std::to_string(originPort);
    std::string request = "GET /bytes/2000 HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
    std::string preface;
    std::size_t prefaceReply = 0;
    if (kind == Kind::http) {
        // A plain HTTP proxy request carries the full URL; the other two kinds send the origin
        // path through a tunnel opened by the preface.
        request = "GET http://" + target + "/bytes/2000 HTTP/1.1\r\nHost: " + target +
                  "\r\nConnection: close\r\n\r\n";
    } else if (kind == Kind::connect) {
        preface = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
        // The read below fills exactly this many bytes, so the origin's response is left untouched
        // in the socket.
        prefaceReply = std::string("HTTP/1.1 200 Connection established\r\n\r\n").size();
    } else {
        preface = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + char(originPort >> 8) +
                  char(originPort & 0xff);
        // 2 bytes for the chosen method and 10 for the reply with an IPv4 address.
        prefaceReply = 12;
    }
    if (!preface.empty()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(preface), asTuple);
        std::string reply(prefaceReply, '\0');
        auto [readError, got] = co_await asio::async_read(socket, asio::buffer(reply), asTuple);
        if (ec || readError)
            co_return false;
    }
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), asTuple);
    if (writeError)
        co_return false;
    std::string response;
    std::array<char, 8192> chunk;
    while (true) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asTuple);
        response.append(chunk.data(), n);
        // End of stream is the normal way out, as the request asks for close; other errors are
        // caught by the length check.
        if (ec)
            break;
    }
    auto body = response.find("\r\n\r\n");
    // 4 is the blank line's "\r\n\r\n"; a body cut short or with extra bytes fails.
    co_return body != std::string::npos &&response.size() - body - 4 == 2000;
}

// Runs `count` requests, `parallel` at a time; answers how many succeeded.
int runMany(std::uint16_t proxyPort, std::uint16_t originPort, Kind kind, int count) {
    asio::io_context io;
    // Plain ints are enough: the handlers run only on the thread inside run_for().
    int started = 0, succeeded = 0;
    // Each finished request starts the next one, so no more than `parallel` are open; with a count
    // of 10, the other 54 first calls return at once.
    std::function<void()> next = [&] {
        if (started >= count)
            return;
        ++started;
        asio::co_spawn(io, oneRequest(proxyPort, originPort, kind), [&](std::exception_ptr, bool ok) {
            succeeded += ok ? 1 : 0;
            next();
        });
    };
    for (int i = 0; i < parallel; ++i)
        next();
    // Returns early once all requests are done; on a timeout the count falls short and the
    // caller's comparison fails.
    io.run_for(120s);
    return succeeded;
}

TEST(EngineSoak, DescriptorsAndMemoryReturnToIdle) {
    HttpOrigin origin;
    EngineProcess engine(
        "port: ${HTTP}\nsocks-port: ${SOCKS}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(engine.start()) << engine.log();
    int pid = engine.process().pid();
    // Warm up once so lazily made things (thread caches, first allocations) count as idle.
    ASSERT_EQ(runMany(engine.httpPort(), origin.httpPort(), Kind::http, 10), 10);
    // Gives the engine time to drop the warm-up connections, which would otherwise raise the idle
    // figure.
    std::this_thread::sleep_for(200ms);
    std::size_t idleDescriptors = openDescriptors(pid);
    std::size_t idleKiB = residentKiB(pid);

    struct Round {
        const char *name;
        std::uint16_t port;
        Kind kind;
    };
    for (const Round &round :
         {Round{"http", engine.httpPort(), Kind::http}, Round{"connect", engine.httpPort(), Kind::connect},
          Round{"socks5", engine.socksPort(), Kind::socks5}}) {
        EXPECT_EQ(runMany(round.port, origin.httpPort(), round.kind, connectionsPerInbound),
                  connectionsPerInbound)
            << round.name;
    }
    std::size_t descriptors = 0;
    // Closing may lag behind the last client, so wait up to 5 seconds for the count to fall.
    for (int i = 0; i < 50; ++i) {
        descriptors = openDescriptors(pid);
        if (descriptors <= idleDescriptors)
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::size_t kib = residentKiB(pid);
    EXPECT_LE(descriptors, idleDescriptors) << "descriptors leaked";
    // The 16 MiB allow for memory the allocator keeps; over 6000 connections, a leak of about 2.8
    // KiB each would exceed them.
    EXPECT_LT(kib, idleKiB + 16 * 1024)
        << "resident memory grew from " << idleKiB << " KiB to " << kib << " KiB";
    RecordProperty("idle_rss_kib", static_cast<int>(idleKiB));
    RecordProperty("after_rss_kib", static_cast<int>(kib));
}

} // namespace
