// The built talvexlabfw on loopback, driven by curl and raw sockets: HTTP (plain and CONNECT),
// SOCKS5 (IP and host name, with and without a password), the mixed port, an upstream socks5/http
// proxy that is a second talvexlabfw, REJECT, a dead destination, the controller's mode switch,
// a logic rule and a rule set, SIGTERM and a port that is already taken.

#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/http_origin.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

using namespace talvexlabfw::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string port(std::uint16_t value) {
    return std::to_string(value);
}

// curl with a hard time cap; prints the body then, after a marker, the HTTP status.
CommandResult curl(std::vector<std::string> arguments) {
    // Without -f, curl exits 0 even when the reply is an HTTP error, so a refusal such as 403, 407
    // or 502 is read through status(). A failed SOCKS handshake or CONNECT has no final HTTP
    // reply, and there the tests look at exitCode instead.
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-w", "\n#%{http_code}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv);
}

// Splits at the last marker, since a body may itself contain a newline followed by '#'. Output
// "abc\n#200" gives the body "abc" here and "200" from status(). Both helpers expect output made
// by curl() above, which appends the marker after the body.
std::string body(const CommandResult &result) {
    return result.output.substr(0, result.output.rfind("\n#"));
}
std::string status(const CommandResult &result) {
    // The 2 skips the newline and the '#', leaving just the digits. When no HTTP response came
    // back at all, curl prints 000 here.
    return result.output.substr(result.output.rfind("\n#") + 2);
}

// A blocking socket with a receive timeout, for raw protocol exchanges.
struct RawClient {
    // Declared before the socket because members are built in order and destroyed in reverse: the
    // socket needs a live io_context both when it is created and when it closes.
    asio::io_context io;
    tcp::socket socket{io};
    explicit RawClient(std::uint16_t port) {
        socket.connect({asio::ip::address_v4::loopback(), port});
        timeval tv{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string &data) { asio::write(socket, asio::buffer(data)); }
    // Reads until n bytes are in or the stream fails, and returns what arrived. A short result is
    // therefore how a caller notices an early end; no exception is thrown, so callers compare the
    // size or the content.
    std::string receive(std::size_t n) {
        std::string data(n, '\0');
        boost::system::error_code ec;
        std::size_t got = asio::read(socket, asio::buffer(data), ec);
        data.resize(got);
        return data;
    }
    // Reads until the peer closes (or the timeout).
    std::string receiveAll() {
        std::string all;
        std::array<char, 4096> chunk;
        boost::system::error_code ec;
        while (true) {
            // At the peer's close read_some reports eof with no bytes, so leaving the loop on an
            // error drops nothing that was received. The reason for the end is not passed on; a
            // test that must tell eof from a reset reads the socket directly, as the tunnel test
            // does.
            std::size_t n = socket.read_some(asio::buffer(chunk), ec);
            if (ec)
                break;
            all.append(chunk.data(), n);
        }
        return all;
    }
};

// GoogleTest builds a new fixture for each test, so content served or requests counted at the
// origin do not carry over to the next one. Engines are locals of the test body and are destroyed
// before the origin.
class EngineBlackBox : public testing::Test {
protected:
    HttpOrigin origin;
    std::string originUrl(std::size_t bytes) {
        return "http://127.0.0.1:" + port(origin.httpPort()) + "/bytes/" + std::to_string(bytes);
    }
};

// The tests read the ports that stand in for the ${...} marks back from EngineProcess. Rules are
// tried in order, so blocked.test is refused before MATCH can send it out directly. It still has a
// hosts entry, which lets the mode test reach the origin under that name once rules are switched
// off. The final newline matters too: the authentication test appends another top-level key to
// this text.
const char *baseConfig = "port: ${HTTP}\nsocks-port: ${SOCKS}\nmixed-port: ${MIXED}\n"
                         "external-controller: 127.0.0.1:${CONTROLLER}\n"
                         "rules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - MATCH,DIRECT\n"
                         "hosts: {origin.test: 127.0.0.1, blocked.test: 127.0.0.1}\n";

TEST_F(EngineBlackBox, CarriesHttpAndSocksTraffic) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string expected = originPattern(300000);
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    const std::string mixed = "127.0.0.1:" + port(engine.mixedPort());
    const std::string socks = "127.0.0.1:" + port(engine.socksPort());
    // origin.test is resolved by the engine's own hosts table. The cases that use this URL hand
    // the name to the proxy unresolved, so they fail if the engine does not look it up.
    const std::string byName = "http://origin.test:" + port(origin.httpPort()) + "/bytes/300000";

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
    };
    // With -x alone curl sends the full URL in a plain proxy request; -p makes it open a CONNECT
    // tunnel even for an http URL. --socks5 resolves the host in curl and sends an address, while
    // --socks5-hostname sends the name. The last three cases put HTTP, CONNECT and SOCKS5 on the
    // same mixed port, which has to tell them apart by what the client sends.
    std::vector<Case> cases = {
        {"http", {"-x", http, originUrl(300000)}},
        {"http_connect", {"-p", "-x", http, originUrl(300000)}},
        {"http_by_name", {"-x", http, byName}},
        {"socks5", {"--socks5", socks, originUrl(300000)}},
        {"socks5_hostname", {"--socks5-hostname", socks, byName}},
        {"mixed_http", {"-x", "http://" + mixed, originUrl(300000)}},
        {"mixed_connect", {"-p", "-x", "http://" + mixed, byName}},
        {"mixed_socks5", {"--socks5-hostname", mixed, byName}},
    };
    for (const auto &c : cases) {
        auto result = curl(c.arguments);
        EXPECT_EQ(result.exitCode, 0) << c.name;
        EXPECT_EQ(status(result), "200") << c.name;
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ so that a mismatch prints a size
        // and not two bodies of 300000 bytes.
        EXPECT_TRUE(body(result) == expected) << c.name << ": " << body(result).size() << " bytes";
    }
}

TEST_F(EngineBlackBox, KeepsPlainHttpConnectionsAlive) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    // One client serves the three rounds, so the second and third requests succeed only if the
    // engine left the connection open after the previous answer.
    RawClient client(engine.httpPort());
    for (int i = 0; i < 3; ++i) {
        client.send("GET " + originUrl(10) + " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            // The head is read byte by byte so that reading stops exactly behind the blank line. A
            // larger read could swallow part of the body, and the 10-byte read below would then
            // come up short.
            auto byte = client.receive(1);
            ASSERT_EQ(byte.size(), 1u) << "request " << i << ": " << head;
            head += byte;
        }
        // rfind with position 0 matches only at the start of the string, which makes it a prefix
        // test. It also catches stray bytes after the previous body, as they would come before
        // this status line.
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos) << head;
        EXPECT_EQ(client.receive(10), originPattern(10));
    }
}

// A tunnel carries each direction to its own end: the client sends a large request and ends
// its side, the server reads up to that end and only then answers (large enough for the kernel
// relay) and closes. Everything arrives, and the client sees the end rather than a reset.
TEST_F(EngineBlackBox, TunnelsCarryEachDirectionToItsEnd) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string upload = originPattern(400000);
    const std::string answer = originPattern(700000);

    asio::io_context serverIo;
    // Port 0 lets the kernel pick a free port, which is read back on the next line. The acceptor
    // is already listening when the thread starts, so a client that connects before accept() runs
    // waits in the backlog.
    tcp::acceptor server(serverIo, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t serverPort = server.local_endpoint().port();
    std::vector<std::size_t> received; // what the server got before the client's end, per tunnel
    timeval acceptLimit{10, 0};        // a tunnel that never opens ends the server instead of hanging it
    setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &acceptLimit, sizeof acceptLimit);
    // Handles the two tunnels one after the other, in the order the cases below run. The thread
    // works on the test's locals by reference, so it has to be joined before they go out of scope.
    std::thread serverThread([&] {
        for (int i = 0; i < 2; ++i) {
            boost::system::error_code ec;
            tcp::socket peer = server.accept(ec);
            if (ec) {
                return;
            }
            std::string all;
            // Reading up to the end always leaves eof in ec, so ec is not checked here; the write
            // below overwrites it. If the engine did not forward the client's half-close, this
            // read would not finish and no answer would be sent.
            asio::read(peer, asio::dynamic_buffer(all), ec); // until the client's end
            // Stores 0 for a damaged upload, even one of the right length, so the size comparison
            // at the end of the test also covers the content.
            received.push_back(all == upload ? all.size() : 0);
            asio::write(peer, asio::buffer(answer), ec);
        }
    });

    const std::string target = "127.0.0.1:" + port(serverPort);
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string open;      // opens the tunnel
        std::size_t replySize; // the inbound's answer to it
    };
    // Greeting and CONNECT request go out in one piece, before the method reply: 05 01 00 offers
    // "no authentication", then 05 01 00 01 and four address bytes ask for 127.0.0.1. The length
    // 11 is given because the literal contains zero bytes, at which a plain conversion would stop.
    // The port follows with its high byte first, so 8080 (0x1f90) becomes 1f 90.
    const std::string socksRequest = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                     char(serverPort >> 8) + char(serverPort & 0xff);
    const std::string connectRequest = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    // replySize has to be exact, because whatever follows it counts as tunnel data. SOCKS5 sends 2
    // bytes for the method choice and 10 for the reply with an IPv4 address; HTTP sends the status
    // line and a blank line, with no further headers. One extra byte would turn up at the front of
    // the answer and fail the comparison.
    const std::vector<Case> cases = {
        {"socks5", engine.socksPort(), socksRequest, 2 + 10},
        {"http_connect", engine.httpPort(), connectRequest,
         std::string_view("HTTP/1.1 200 Connection established\r\n\r\n").size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(c.port);
        client.send(c.open);
        ASSERT_EQ(client.receive(c.replySize).size(), c.replySize);
        client.send(upload);
        // Closes the sending side only. The server waits for this end before it answers, and the
        // receiving side stays open for the 700000 bytes still to come.
        client.socket.shutdown(tcp::socket::shutdown_send);
        std::string got;
        boost::system::error_code end;
        asio::read(client.socket, asio::dynamic_buffer(got), end);
        // A reset would show up as connection_reset here. It can also discard data still in
        // flight, so the kind of end is checked as well as the content.
        EXPECT_EQ(end, asio::error::eof) << end.message();
        EXPECT_TRUE(got == answer) << got.size() << " bytes";
    }
    // Joining first makes the thread's writes to received visible and complete before they are
    // compared.
    serverThread.join();
    EXPECT_EQ(received, (std::vector<std::size_t>{upload.size(), upload.size()}));
}

TEST_F(EngineBlackBox, ConversationsKeepEveryMessageWhole) {
    // Request and answer in turn on one tunnel, each message waited for before the next: sizes
    // around what one wakeup takes in (2 KiB) and around a relay block, so both the short way
    // and the way that continues into a block carry each message whole and in order.
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::vector<std::size_t> sizes = {1, 2047, 2048, 2049, 6000, 16384, 65536, 70000, 3};

    asio::io_context serverIo;
    tcp::acceptor server(serverIo, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t serverPort = server.local_endpoint().port();
    timeval limit{10, 0};
    setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Sends a message back only once the whole of it has arrived, and the client waits for that
    // echo before its next message. Data held back anywhere in the tunnel therefore stalls the
    // exchange instead of being pushed out by later traffic. Both sides walk the same sizes in the
    // same order.
    std::thread echo([&] {
        boost::system::error_code ec;
        tcp::socket peer = server.accept(ec);
        setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (const std::size_t size : sizes) {
            std::string message(size, '\0');
            if (ec || asio::read(peer, asio::buffer(message), ec) != size) {
                return;
            }
            asio::write(peer, asio::buffer(message), ec);
        }
    });

    RawClient client(engine.socksPort());
    client.send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + char(serverPort >> 8) +
                char(serverPort & 0xff));
    // 2 bytes of method choice and 10 of connect reply. They have to be taken off the stream
    // before the first echo is read, or each comparison would be shifted by them.
    ASSERT_EQ(client.receive(12).size(), 12u);
    for (const std::size_t size : sizes) {
        std::string message = originPattern(size + 7).substr(7); // differs from the previous one
        client.send(message);
        EXPECT_TRUE(client.receive(size) == message) << size << " bytes";
    }
    echo.join();
}

TEST_F(EngineBlackBox, AuthenticationGuardsBothProtocols) {
    EngineProcess engine(std::string(baseConfig) + "authentication: [\"alice:s3cret\"]\n");
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    const std::string socks = "127.0.0.1:" + port(engine.socksPort());

    // Missing and wrong credentials both get 407 over HTTP. The SOCKS5 checks further down look at
    // curl's exit code, since a refused handshake ends before any HTTP exchange.
    EXPECT_EQ(status(curl({"-x", http, originUrl(5)})), "407");
    EXPECT_EQ(status(curl({"-x", http, "-U", "alice:wrong", originUrl(5)})), "407");
    auto ok = curl({"-x", http, "-U", "alice:s3cret", originUrl(5)});
    EXPECT_EQ(status(ok), "200");
    EXPECT_EQ(body(ok), originPattern(5));
    EXPECT_EQ(status(curl({"-p", "-x", http, "-U", "alice:s3cret", originUrl(5)})), "200");

    EXPECT_NE(curl({"--socks5", socks, originUrl(5)}).exitCode, 0);
    EXPECT_NE(curl({"--socks5", socks, "-U", "alice:nope", originUrl(5)}).exitCode, 0);
    auto socksOk = curl({"--socks5", socks, "-U", "alice:s3cret", originUrl(5)});
    EXPECT_EQ(socksOk.exitCode, 0);
    EXPECT_EQ(body(socksOk), originPattern(5));
}

TEST_F(EngineBlackBox, ChainsThroughAnotherEngineAsSocks5AndHttpUpstream) {
    EngineProcess upstream(
        "port: ${HTTP}\nsocks-port: ${SOCKS}\nauthentication: [\"u:p\"]\n"
        "hosts: {via-socks.test: 127.0.0.1, via-http.test: 127.0.0.1, wrong.test: 127.0.0.1}\n");
    ASSERT_TRUE(upstream.start()) << upstream.log();
    // The front has no hosts entries for the three names, so a rule that failed to match would
    // fall to DIRECT and fail on the lookup. up-http and up-wrong point at the same upstream port
    // and differ only in their credentials.
    EngineProcess front(
        "mixed-port: ${MIXED}\nproxies:\n"
        "  - {name: up-socks, type: socks5, server: 127.0.0.1, port: " +
        port(upstream.socksPort()) + ", username: u, password: p}\n" +
        "  - {name: up-http, type: http, server: 127.0.0.1, port: " + port(upstream.httpPort()) +
        ", username: u, password: p}\n" +
        "  - {name: up-wrong, type: http, server: 127.0.0.1, port: " + port(upstream.httpPort()) + "}\n" +
        "rules:\n  - DOMAIN,via-socks.test,up-socks\n  - DOMAIN,via-http.test,up-http\n"
        "  - DOMAIN,wrong.test,up-wrong\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(front.start()) << front.log();
    const std::string mixed = "127.0.0.1:" + port(front.mixedPort());
    auto url = [&](const std::string &host) {
        return "http://" + host + ":" + port(origin.httpPort()) + "/bytes/100000";
    };

    // The front passes the name on; only the upstream knows where it points.
    auto viaSocks = curl({"--socks5-hostname", mixed, url("via-socks.test")});
    EXPECT_EQ(status(viaSocks), "200");
    EXPECT_TRUE(body(viaSocks) == originPattern(100000));
    auto viaHttp = curl({"-x", "http://" + mixed, url("via-http.test")});
    EXPECT_EQ(status(viaHttp), "200");
    EXPECT_TRUE(body(viaHttp) == originPattern(100000));
    // The same route with CONNECT from the client: the front has to open a tunnel of its own
    // through the HTTP upstream instead of passing on a plain request.
    auto viaHttpTunnel = curl({"-p", "-x", "http://" + mixed, url("via-http.test")});
    EXPECT_EQ(status(viaHttpTunnel), "200");

    // The upstream wants credentials that up-wrong lacks: the front answers 502.
    EXPECT_EQ(status(curl({"-x", "http://" + mixed, url("wrong.test")})), "502");
}

TEST_F(EngineBlackBox, RejectAndDeadDestinationsAnswerTheClient) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    const std::uint16_t dead = unusedLoopbackPort();

    EXPECT_EQ(status(curl({"-x", http, "http://blocked.test/"})), "403");
    EXPECT_EQ(status(curl({"-x", http, "http://127.0.0.1:" + port(dead) + "/"})), "502");
    // With a plain request the 502 is an ordinary response and curl exits 0. With -p the refused
    // CONNECT means no tunnel, which curl reports as a failure of its own.
    auto tunnel = curl({"-p", "-x", http, "http://127.0.0.1:" + port(dead) + "/"});
    EXPECT_NE(tunnel.exitCode, 0);

    // SOCKS5 reply codes: 2 (not allowed) for REJECT, 5 (refused) for a closed port.
    struct Case {
        std::string request;
        char reply;
    };
    // Explicit lengths keep the zero bytes inside the literals. In the first request 0x0c is the
    // name's length, 12, so the size is 5 + 12 + 2 = 19, with port 00 50 (80) at the end. That
    // literal is split after \x0c because the 'b' of "blocked" is a hex digit and would be read as
    // part of the escape.
    std::vector<Case> cases = {
        {std::string("\x05\x01\x00\x03\x0c"
                     "blocked.test\x00\x50",
                     19),
         2},
        {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(dead >> 8) + char(dead & 0xff), 5},
        {std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), 7}, // BIND is not supported
        {std::string("\x05\x01\x00\x07\x00\x50", 6), 8},                  // unknown address type
    };
    for (const auto &c : cases) {
        RawClient client(engine.socksPort());
        // Here the greeting is sent alone and its reply checked first, so a failure in the method
        // choice is not mistaken for a wrong reply code. In the 10-byte answer to the request,
        // byte 1 carries that code.
        client.send(std::string("\x05\x01\x00", 3));
        EXPECT_EQ(client.receive(2), std::string("\x05\x00", 2));
        client.send(c.request);
        auto reply = client.receive(10);
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply[1], c.reply);
        EXPECT_EQ(client.receiveAll(), "") << "the connection ends after a failure reply";
    }
}

TEST_F(EngineBlackBox, ControllerSwitchesModeForNewConnections) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    const std::string controller = "http://127.0.0.1:" + port(engine.controllerPort());
    EXPECT_NE(curl({controller + "/configs"}).output.find("\"mode\":\"rule\""), std::string::npos);
    // The same URL is requested again after the switch to direct mode. The name resolves and the
    // origin listens on that port, so the mode alone decides between 403 and 200.
    EXPECT_EQ(status(curl({"-x", http, "http://blocked.test:" + port(origin.httpPort()) + "/bytes/3"})),
              "403");

    auto patched = curl({"-X", "PATCH", "-d", "{\"mode\":\"direct\"}", controller + "/configs"});
    EXPECT_EQ(status(patched), "204");
    auto direct = curl({"-x", http, "http://blocked.test:" + port(origin.httpPort()) + "/bytes/3"});
    EXPECT_EQ(status(direct), "200");
    EXPECT_EQ(body(direct), originPattern(3));

    // Global mode follows GLOBAL's choice.
    curl({"-X", "PATCH", "-d", "{\"mode\":\"global\"}", controller + "/configs"});
    EXPECT_EQ(status(curl({"-X", "PUT", "-d", "{\"name\":\"REJECT\"}", controller + "/proxies/GLOBAL"})),
              "204");
    // In rule mode this address would fall to MATCH,DIRECT and get through, so a 403 shows that
    // the choice made for GLOBAL is in force.
    EXPECT_EQ(status(curl({"-x", http, originUrl(3)})), "403");
}

// A rule set lets its names through, a logic rule before it refuses some of them, the rest is
// refused: each outcome needs its rule to work.
TEST_F(EngineBlackBox, LogicRuleAndRuleSetRouteConnections) {
    const std::string originPort = port(origin.httpPort());
    EngineProcess engine(
        "port: ${HTTP}\nexternal-controller: 127.0.0.1:${CONTROLLER}\n"
        "rule-providers:\n"
        "  allowed: {type: file, behavior: domain, format: text, path: sets/allowed.txt}\n"
        "rules:\n"
        "  - AND,((RULE-SET,allowed),(DOMAIN-KEYWORD,deny),(DST-PORT," +
        originPort +
        ")),REJECT\n"
        "  - RULE-SET,allowed,DIRECT\n"
        "  - MATCH,REJECT\n"
        "hosts: {www.allowed.test: 127.0.0.1, deny.allowed.test: 127.0.0.1, other.test: 127.0.0.1}\n");
    std::filesystem::create_directories(engine.home() / "sets");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the engine starts and loads the set.
    std::ofstream(engine.home() / "sets" / "allowed.txt") << "# names we let through\n+.allowed.test\n";
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    auto url = [&](const std::string &host) { return "http://" + host + ":" + originPort + "/bytes/1000"; };

    auto allowed = curl({"-x", http, url("www.allowed.test")});
    EXPECT_EQ(status(allowed), "200");
    EXPECT_EQ(body(allowed), originPattern(1000));
    auto tunnel = curl({"-p", "-x", http, url("www.allowed.test")});
    EXPECT_EQ(status(tunnel), "200");
    EXPECT_EQ(body(tunnel), originPattern(1000));
    EXPECT_EQ(status(curl({"-x", http, url("deny.allowed.test")})), "403") << "the logic rule refuses it";
    EXPECT_EQ(status(curl({"-x", http, url("other.test")})), "403") << "outside the set";

    // The controller lists the rules as peers do: the logic rule's payload as written.
    auto rules = curl({"http://127.0.0.1:" + port(engine.controllerPort()) + "/rules"});
    // Compared as raw text, so the check depends on the order of the keys and on there being no
    // spaces in the JSON.
    EXPECT_NE(rules.output.find("{\"payload\":\"((RULE-SET,allowed),(DOMAIN-KEYWORD,deny),(DST-PORT," +
                                originPort + "))\",\"proxy\":\"REJECT\",\"type\":\"AND\"}"),
              std::string::npos)
        << rules.output;
    EXPECT_NE(rules.output.find("{\"payload\":\"allowed\",\"proxy\":\"DIRECT\",\"type\":\"RULE-SET\"}"),
              std::string::npos)
        << rules.output;
}

// Polls `done` every 100 ms for up to `limit`.
template <class Done> bool eventually(Done done, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
        if (done())
            return true;
    return done();
}

// An http rule set: fetched through the core's DIRECT path, kept at its path, refreshed each
// interval; a failed fetch keeps what it had; a later start uses the copy without fetching.
TEST_F(EngineBlackBox, HttpRuleSetIsFetchedKeptAndRefreshed) {
    const std::string originPort = port(origin.httpPort());
    origin.serve("/sets/remote.txt", "# served\n+.first.test\n");
    const std::string config = "port: ${HTTP}\nexternal-controller: 127.0.0.1:${CONTROLLER}\n"
                               "rule-providers:\n"
                               "  remote:\n"
                               "    type: http\n"
                               "    behavior: domain\n"
                               "    format: text\n"
                               "    url: http://127.0.0.1:" +
                               originPort +
                               "/sets/remote.txt\n"
                               "    path: sets/remote.txt\n"
                               "    interval: 1\n"
                               "rules:\n  - RULE-SET,remote,REJECT\n  - MATCH,DIRECT\n"
                               "hosts: {a.first.test: 127.0.0.1, b.second.test: 127.0.0.1}\n";
    EngineProcess engine(config);
    ASSERT_TRUE(engine.start()) << engine.log();
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    auto statusOf = [&](const std::string &host) {
        return status(curl({"-x", http, "http://" + host + ":" + originPort + "/bytes/10"}));
    };
    // Polled because the first fetch may finish after start() has returned; until the set is
    // there, the name falls through to MATCH,DIRECT.
    EXPECT_TRUE(eventually([&] { return statusOf("a.first.test") == "403"; })) << engine.log();
    EXPECT_EQ(statusOf("b.second.test"), "200");
    std::ifstream copy(engine.home() / "sets" / "remote.txt");
    // The copy has to match the served bytes, comment line included: the file holds the response
    // as it came and not a list rebuilt from the parsed entries.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "# served\n+.first.test\n");

    origin.serve("/sets/remote.txt", "+.second.test\n");
    EXPECT_TRUE(eventually([&] { return statusOf("b.second.test") == "403"; })) << engine.log();
    // The new content replaces the old set instead of adding to it, so the first name is let
    // through again.
    EXPECT_EQ(statusOf("a.first.test"), "200");

    origin.serve("/sets/remote.txt", ""); // 404 from now on
    // Waiting for the log line makes sure a fetch has really failed before the next check. Without
    // it, the 403 could simply come from a moment before the next refresh.
    EXPECT_TRUE(eventually([&] {
        return engine.log().find("rule-providers \"remote\": fetching http://127.0.0.1:" + originPort +
                                 "/sets/remote.txt failed (HTTP status 404); keeping the 1 entries it had") !=
               std::string::npos;
    })) << engine.log();
    EXPECT_EQ(statusOf("b.second.test"), "403") << "the set it had is kept";

    // A copy younger than the interval is used as it is.
    const std::string hourly = "interval: 3600";
    std::string text = config;
    // 11 is the length of "interval: 1"; the rest of the configuration stays the same.
    text.replace(text.find("interval: 1"), 11, hourly);
    EngineProcess fresh(text);
    std::filesystem::create_directories(fresh.home() / "sets");
    std::ofstream(fresh.home() / "sets" / "remote.txt") << "+.first.test\n";
    const int before = origin.requests("/sets/remote.txt");
    ASSERT_TRUE(fresh.start()) << fresh.log();
    const std::string freshProxy = "http://127.0.0.1:" + port(fresh.httpPort());
    // Asked once, without polling. The origin still answers 404 for the set, so a 403 here can
    // only come from the file placed in the engine's home before the start.
    EXPECT_EQ(status(curl({"-x", freshProxy, "http://a.first.test:" + originPort + "/bytes/10"})), "403");
    EXPECT_EQ(origin.requests("/sets/remote.txt"), before) << "no fetch while the copy is fresh";

    // The controller lists it and fetches it on request.
    const std::string controller = "http://127.0.0.1:" + port(fresh.controllerPort());
    auto listed = curl({controller + "/providers/rules"});
    EXPECT_NE(
        listed.output.find("\"remote\":{\"behavior\":\"Domain\",\"format\":\"TextRule\",\"name\":\"remote\","
                           "\"ruleCount\":1,\"type\":\"Rule\""),
        std::string::npos)
        << listed.output;
    EXPECT_EQ(status(curl({"-X", "PUT", controller + "/providers/rules/remote"})), "503")
        << "the origin answers 404";
    origin.serve("/sets/remote.txt", "+.second.test\nthird.test\n");
    // The checks that follow run at once and without polling, so they rely on the new set being in
    // force by the time the PUT is answered.
    EXPECT_EQ(status(curl({"-X", "PUT", controller + "/providers/rules/remote"})), "204");
    EXPECT_EQ(origin.requests("/sets/remote.txt"), before + 2);
    EXPECT_NE(curl({controller + "/providers/rules/remote"}).output.find("\"ruleCount\":2"),
              std::string::npos);
    EXPECT_EQ(status(curl({"-x", freshProxy, "http://b.second.test:" + originPort + "/bytes/10"})), "403");
}

TEST_F(EngineBlackBox, SigtermEndsQuicklyWithOpenConnections) {
    EngineProcess engine(baseConfig);
    ASSERT_TRUE(engine.start()) << engine.log();
    // One relaying connection and one that never finishes its request.
    RawClient relaying(engine.socksPort());
    relaying.send(std::string("\x05\x01\x00", 3));
    relaying.receive(2);
    relaying.send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(origin.bannerPort() >> 8) +
                  char(origin.bannerPort() & 0xff));
    // Waiting for the full reply puts the signal after the SOCKS5 exchange, so this connection is
    // no longer in its handshake.
    ASSERT_EQ(relaying.receive(10).size(), 10u);
    RawClient silent(engine.httpPort());
    // The blank line that ends the head is left out on purpose, so the engine is still waiting for
    // the rest of this request when the signal arrives.
    silent.send("GET http://127.0.0.1/ HTTP/1.1\r\n");

    auto started = std::chrono::steady_clock::now();
    ::kill(engine.process().pid(), SIGTERM);
    // Waits up to 5 s although 2 s is the limit checked below, so that a slow exit is measured and
    // reported with its real duration.
    while (!engine.process().exited() && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(10ms);
    // Taken before stop(), so that whatever time stop() needs does not count towards the limit.
    auto took = std::chrono::steady_clock::now() - started;
    int result = engine.process().stop();
    EXPECT_LT(took, 2s);
    // The result is a wait status. A process killed by the signal would fail WIFEXITED, so the
    // engine has to handle SIGTERM itself and return 0.
    EXPECT_TRUE(WIFEXITED(result)) << result;
    EXPECT_EQ(WEXITSTATUS(result), 0);
}

TEST_F(EngineBlackBox, ABusyPortIsNamedWithItsReason) {
    // The HTTP port opens first; the SOCKS port is held by another listener.
    asio::io_context io;
    // This constructor binds and listens at once, and the holder outlives the engine declared
    // after it, so the port stays taken throughout the attempt to start.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), unusedLoopbackPort()));
    const std::string busy = port(holder.local_endpoint().port());
    EngineProcess engine("port: ${HTTP}\nsocks-port: " + busy + "\nrules:\n  - MATCH,DIRECT\n");
    EXPECT_FALSE(engine.start(2s));
    int result = engine.process().stop();
    // The engine has to end by itself with a failure code; being killed by a signal would not
    // count.
    EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) != 0) << result;
    EXPECT_NE(engine.log().find("SOCKS5 port " + busy + " on 127.0.0.1: Address already in use"),
              std::string::npos)
        << engine.log();
}

TEST_F(EngineBlackBox, VersionFlag) {
    auto result = runCommand({TALVEXLABFW_BINARY, "-v"});
    EXPECT_EQ(result.exitCode, 0);
    // A prefix test again: the output has to begin with the program name and a space, and the
    // version text after it is left open.
    EXPECT_EQ(result.output.rfind("talvexlabfw ", 0), 0u) << result.output;
}

} // namespace
