// Stage deadlines and closing, with the engine in-process and short deadlines: a silent client,
// a silent upstream proxy, an idle relay, and a close request from the tracker.

#include "config/config.hpp"
#include "runtime/engine.hpp"
#include "support/child_process.hpp"
#include "support/http_origin.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <thread>

using namespace talvexlabfw;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a real engine on two threads against local peers and measures how long a blocking client
// waits until its connection is closed. A test calls start(), which builds the configuration,
// starts the engine and then the threads; connectTo() and readUntilClosed() do the client side on
// the test's own thread. TearDown() stops and joins the threads before it destroys the engine. The
// timing bounds are loose on purpose: the lower ones prove that a deadline was waited for, the
// upper ones that it did fire.
class Deadlines : public testing::Test {
protected:
    asio::io_context io{2};
    // Keeps io.run() from returning when nothing is pending, as after the engine has been
    // destroyed in the last test.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::unique_ptr<runtime::Engine> engine;
    std::vector<std::thread> threads;
    test::HttpOrigin origin;
    // A peer that accepts and then says nothing.
    asio::io_context silentIo;
    // Port 0 lets the system pick a free port; the acceptor is bound here, so start() can already
    // write the port into the YAML.
    tcp::acceptor silent{silentIo, {asio::ip::address_v4::loopback(), 0}};
    // Holds accepted sockets open: dropping one would close it, and the proxy would see an end of
    // stream instead of silence.
    std::vector<tcp::socket> silentPeers;

    // extraYaml follows the rules as further top-level keys, so it has to start at column 0 and
    // end its own lines.
    void start(const std::string &extraYaml = "") {
        std::string yaml = "port: 0\nsocks-port: 0\nproxies:\n"
                           "  - {name: mute, type: socks5, server: 127.0.0.1, port: " +
                           std::to_string(silent.local_endpoint().port()) +
                           "}\nrules:\n  - DOMAIN,mute.test,mute\n  - MATCH,DIRECT\n" + extraYaml;
        runtime::EngineOptions options;
        options.home = std::filesystem::temp_directory_path(); // no Country.mmdb needed here
        // The tests' lower bounds, 200 ms and 400 ms, lie 100 ms under these values, since the
        // engine's timers may start before the test's clock.
        options.timeouts = {300ms, 300ms, 500ms};
        engine = std::make_unique<runtime::Engine>(io, config::parse(yaml), options);
        auto error = engine->start();
        ASSERT_FALSE(error) << *error;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
        // Accepts once and is not armed again; a later connection completes in the listen backlog
        // and is just as silent.
        silent.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (!ec)
                silentPeers.push_back(std::move(socket));
        });
        threads.emplace_back([this] { silentIo.run_for(20s); });
    }

    void TearDown() override {
        // Null when a test has already destroyed the engine itself.
        if (engine)
            engine->stop();
        work.reset();
        io.stop();
        silentIo.stop();
        for (auto &thread : threads)
            thread.join();
        // Only after the joins, so no handler can be running on an io thread while the engine goes
        // away.
        engine.reset();
    }

    tcp::socket connectTo(std::uint16_t port) {
        tcp::socket socket(clientIo);
        socket.connect({asio::ip::address_v4::loopback(), port});
        timeval tv{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return socket;
    }

    // Reads until the engine closes the connection; answers how long that took and what came.
    std::pair<Clock::duration, std::string> readUntilClosed(tcp::socket &socket) {
        auto started = Clock::now();
        std::string data;
        std::array<char, 1024> chunk;
        boost::system::error_code ec;
        while (!ec) {
            std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            data.append(chunk.data(), n);
        }
        // Only an orderly close passes; a reset connection ends the loop too but fails here.
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        return {Clock::now() - started, data};
    }

    // Never run: the client sockets use blocking calls only.
    asio::io_context clientIo;
};

TEST_F(Deadlines, SilentClientIsClosedAfterTheHandshakeDeadline) {
    start();
    for (auto kind : {inbound::InboundKind::http, inbound::InboundKind::socks5}) {
        auto socket = connectTo(engine->boundPort(kind));
        // Both openings are cut short: a request line without the blank line that ends the head,
        // and a SOCKS5 version byte without its methods.
        asio::write(socket, asio::buffer(std::string(
                                kind == inbound::InboundKind::http ? "GET http://a/ HTTP/1.1\r\n" : "\x05")));
        auto [took, data] = readUntilClosed(socket);
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 3s);
    }
}

TEST_F(Deadlines, SilentUpstreamHitsTheDialDeadline) {
    start();
    auto http = connectTo(engine->boundPort(inbound::InboundKind::http));
    asio::write(http, asio::buffer(std::string("CONNECT mute.test:80 HTTP/1.1\r\n\r\n")));
    auto [took, reply] = readUntilClosed(http);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 504", 0), 0u) << reply;
    EXPECT_LT(took, 3s);

    auto socks = connectTo(engine->boundPort(inbound::InboundKind::socks5));
    // Greeting (3 bytes) and request (4 + 1 + 9 + 2 = 16) go out together; the length 19 is given
    // because the text holds zero bytes.
    asio::write(socks, asio::buffer(std::string("\x05\x01\x00\x05\x01\x00\x03\x09mute.test\x00\x50", 19)));
    auto [socksTook, socksReply] = readUntilClosed(socks);
    // 2 bytes choose the method and 10 form the reply with an IPv4 address, so index 3 is the
    // reply code.
    ASSERT_EQ(socksReply.size(), 12u);
    EXPECT_EQ(socksReply[3], 4) << "host unreachable";
}

TEST_F(Deadlines, IdleRelayIsClosed) {
    start();
    auto socket = connectTo(engine->boundPort(inbound::InboundKind::http));
    asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(origin.bannerPort()) +
                                     " HTTP/1.1\r\n\r\n"));
    auto [took, data] = readUntilClosed(socket);
    EXPECT_NE(data.find("200 Connection established"), std::string::npos) << data;
    EXPECT_NE(data.find("220 origin ready"), std::string::npos) << data;
    // The banner restarts nothing on the client's clock, so the wait is close to the 500 ms idle
    // limit.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
}

TEST_F(Deadlines, TrackerCloseEndsARelay) {
    start();
    auto socket = connectTo(engine->boundPort(inbound::InboundKind::socks5));
    std::uint16_t port = origin.bannerPort();
    // The port goes high byte first, after the 11 bytes of greeting, command and address
    // 127.0.0.1.
    asio::write(socket, asio::buffer(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                     char(port >> 8) + char(port & 0xff)));
    // Exactly the 2 + 10 handshake bytes are read; the banner stays in the socket for
    // readUntilClosed().
    std::array<char, 12> handshake;
    asio::read(socket, asio::buffer(handshake));
    EXPECT_EQ(handshake[3], 0);
    // The tracker is filled on the engine's threads, so poll for up to a second.
    for (int i = 0; i < 100 && engine->tracker()->size() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    auto snapshot = engine->tracker()->snapshot();
    ASSERT_EQ(snapshot.connections.size(), 1u);
    EXPECT_EQ(snapshot.connections[0].metadata.type, "Socks5");
    EXPECT_EQ(snapshot.connections[0].route.chains, std::vector<std::string>{"DIRECT"});
    EXPECT_EQ(snapshot.connections[0].route.rule, "MATCH");
    engine->tracker()->closeAll();
    auto [took, data] = readUntilClosed(socket);
    EXPECT_LT(took, 300ms) << "closed at once, not by the idle deadline";
    // The client may see the close before the entry is removed.
    for (int i = 0; i < 100 && engine->tracker()->size() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine->tracker()->size(), 0u);
}

} // namespace

namespace {

// Destroying the engine while its io_context runs on: connections that are still relaying, still
// in their handshake and health checks still waiting all end on their own afterwards, touching
// nothing of the engine that is gone (ASan and the io_context's threads would show it).
TEST_F(Deadlines, EngineDestroyedWhileItsIoContextRuns) {
    // The group probes the mute proxy, so a health check gets no answer and is still pending at
    // the teardown.
    start("proxy-groups:\n  - {name: auto, type: url-test, proxies: [mute], url: 'http://mute.test/', "
          "interval: 1}\n");
    auto relayed = connectTo(engine->boundPort(inbound::InboundKind::http));
    asio::write(relayed, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(origin.bannerPort()) +
                                      " HTTP/1.1\r\n\r\n"));
    std::array<char, 64> banner{};
    std::size_t got = 0;
    std::string seen;
    // The banner may come in pieces; once it is whole, the relay is known to be running.
    while (seen.find("220 origin ready") == std::string::npos) {
        got = relayed.read_some(asio::buffer(banner));
        seen.append(banner.data(), got);
    }
    auto silentClient = connectTo(engine->boundPort(inbound::InboundKind::socks5));
    asio::write(silentClient, asio::buffer(std::string("\x05", 1)));
    // Long enough for the engine to take up the client, yet well under the 300 ms deadline, so the
    // handshake is still open.
    std::this_thread::sleep_for(50ms);

    engine.reset(); // the io_context's two threads go on running

    auto [relayTook, relayData] = readUntilClosed(relayed);
    EXPECT_LT(relayTook, 3s) << "the relay is closed by the teardown";
    auto [silentTook, silentData] = readUntilClosed(silentClient);
    EXPECT_LT(silentTook, 3s) << "the handshake deadline still ends a client the engine left";
    std::this_thread::sleep_for(1500ms); // a health-check interval passes with nobody to run it
}

} // namespace
