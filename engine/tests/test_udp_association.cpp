// SOCKS5 UDP ASSOCIATE through the built engine: datagrams of every size to a UDP echo peer and
// DNS queries to dnsmasq, by address and by name, REJECT, senders that are not the client,
// fragments, the controller's view of an association and its end with the control connection.

#include "dns/message.hpp"
#include "support/child_process.hpp"
#include "support/controller_client.hpp"
#include "support/dnsmasq.hpp"
#include "support/engine_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace talvexlabfw;
using namespace talvexlabfw::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP peer on loopback that sends every datagram back to whoever sent it, on its own thread.
class UdpEcho {
public:
    // Port 0 lets the system pick a free port, which port() reads back from the socket.
    UdpEcho() : socket_(io_, {asio::ip::address_v4::loopback(), 0}) {
        // Started in the constructor body, when the socket and the stop flag it uses are already
        // initialised.
        thread_ = std::thread([this] {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
            // short before it is echoed.
            std::vector<std::uint8_t> buffer(65'536);
            while (true) {
                udp::endpoint sender;
                boost::system::error_code ec;
                auto size = socket_.receive_from(asio::buffer(buffer), sender, 0, ec);
                // A receive woken by the shutdown can return without an error, so the flag is
                // tested as well.
                if (ec || stopping_) {
                    return;
                }
                // A failed send is ignored and the loop goes on; the client then sees it as a
                // missing answer.
                socket_.send_to(asio::buffer(buffer.data(), size), sender, 0, ec);
            }
        });
    }
    ~UdpEcho() {
        // The flag is set before the wake-up, otherwise the thread could wake, find it unset and
        // block again. The join has to finish before the socket and the flag are destroyed.
        stopping_ = true;
        ::shutdown(socket_.native_handle(), SHUT_RDWR); // wakes the blocked receive
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context io_;
    udp::socket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

Bytes header(const std::string &host, std::uint16_t port, std::uint8_t fragment = 0) {
    Bytes out = {0, 0, fragment};
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec && address.is_v4()) {
        out.push_back(1);
        auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    // High byte first, as the protocol wants: 8080 is 0x1F90 and goes out as 31, then 144.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    return out;
}

// A SOCKS5 client holding one UDP association: the control connection and its UDP socket.
class Associated {
public:
    // Asks for an association; `namePort` tells the engine the client's UDP port up front.
    explicit Associated(std::uint16_t socksPort, bool namePort = true)
        : control_(io_), socket_(io_, {asio::ip::address_v4::loopback(), 0}) {
        // The SOCKS5 exchange runs in a fixed order: greeting, method choice, request, reply. The
        // UDP socket is already bound by then, so its port can be named in the request.
        control_.connect({asio::ip::address_v4::loopback(), socksPort});
        timeval tv{5, 0};
        setsockopt(control_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Version 5, one method offered, method 0 (no authentication). The length is given because
        // the last byte is zero and would otherwise end the string early.
        asio::write(control_, asio::buffer(std::string("\x05\x01\x00", 3)));
        std::array<std::uint8_t, 2> choice{};
        asio::read(control_, asio::buffer(choice));
        // Port 0 means the client does not say where its datagrams will come from.
        const std::uint16_t port = namePort ? socket_.local_endpoint().port() : 0;
        Bytes request = {
            5, 3, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
        asio::write(control_, asio::buffer(request));
        std::array<std::uint8_t, 10> reply{};
        boost::system::error_code ec;
        asio::read(control_, asio::buffer(reply), ec);
        // -1 marks a reply that did not arrive in full; otherwise this is the engine's reply code,
        // where 0 is success. The relay address is meaningful only after a 0, so the tests assert
        // the status before they send.
        status_ = ec ? -1 : reply[1];
        // Bytes 4 to 7 are the relay's IPv4 address and bytes 8 and 9 its port, high byte first.
        relay_ = udp::endpoint(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                               static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
    }

    int status() const { return status_; }
    const udp::endpoint &relay() const { return relay_; }
    // Closes only the TCP side. The UDP socket stays open, so a test can still send to the old
    // relay address.
    void closeControl() { control_.close(); }

    void send(const Bytes &head, const Bytes &payload) { sendFrom(socket_, head, payload); }
    // Takes the socket as an argument so a test can reach the same relay from a port the client
    // never named.
    void sendFrom(udp::socket &socket, const Bytes &head, const Bytes &payload) {
        // Both buffers are gathered into a single datagram; two sends would make two datagrams,
        // the second without a header.
        std::array<asio::const_buffer, 2> datagram = {asio::buffer(head), asio::buffer(payload)};
        socket.send_to(datagram, relay_);
    }
    // The next datagram within `wait`, header included; nothing when none came.
    std::optional<Bytes> receive(std::chrono::milliseconds wait = 5s) { return receiveOn(socket_, wait); }
    static std::optional<Bytes> receiveOn(udp::socket &socket, std::chrono::milliseconds wait) {
        // (asio's blocking receive polls again after a receive timeout, so wait with poll here.)
        pollfd ready{socket.native_handle(), POLLIN, 0};
        // A result of 0 is a timeout and -1 an error; both are reported as no datagram.
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        // Has room for the largest UDP datagram, header included, and is then shrunk to what
        // arrived.
        Bytes buffer(70'000);
        boost::system::error_code ec;
        auto size = socket.receive(asio::buffer(buffer), 0, ec);
        if (ec) {
            return std::nullopt;
        }
        buffer.resize(size);
        return buffer;
    }
    asio::io_context &io() { return io_; }

private:
    asio::io_context io_;
    tcp::socket control_;
    udp::socket socket_;
    udp::endpoint relay_;
    int status_ = -1;
};

// Fills the payload with bytes that depend on seed and position, modulo 256. With seed 1, byte 0
// is 1, byte 1 is 8 and byte 251 is 223 (1 + 1757 + 1 = 1759). The i / 251 term breaks the
// repetition every 256 bytes that i * 7 alone would have, so shifted or swapped blocks show up.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return out;
}

// The hosts entry lets echo.test reach the loopback peer without a DNS server. The REJECT rule has
// to stand before MATCH, which takes whatever is left.
const std::string config = "socks-port: ${SOCKS}\nmixed-port: ${MIXED}\n"
                           "external-controller: 127.0.0.1:${CONTROLLER}\n"
                           "hosts: {echo.test: 127.0.0.1}\n"
                           "rules:\n  - DOMAIN,blocked.test,REJECT\n  - MATCH,DIRECT\n";

class UdpAssociation : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.start()) << engine.log(); }
    // Declared before the engine, so it is destroyed after it and the peer outlives the engine
    // that sends to it.
    UdpEcho echo;
    EngineProcess engine{config};
};

TEST_F(UdpAssociation, CarriesDatagramsOfEverySizeBothWays) {
    // The mixed port has to offer the same association as the SOCKS port.
    for (std::uint16_t port : {engine.socksPort(), engine.mixedPort()}) {
        Associated client(port);
        ASSERT_EQ(client.status(), 0);
        EXPECT_TRUE(client.relay().address().is_loopback());
        std::uint8_t seed = 0;
        // The largest size leaves room for the longer header: 65000 + 16 = 65016, still below the
        // 65507 bytes a UDP datagram can hold over IPv4.
        for (std::size_t size :
             {std::size_t{1}, std::size_t{1'400}, std::size_t{8'000}, std::size_t{65'000}}) {
            for (const std::string host : {"127.0.0.1", "echo.test"}) {
                // A new seed for each datagram means a late answer to an earlier one of the same
                // size cannot pass for this one.
                const Bytes payload = pattern(size, ++seed);
                client.send(header(host, echo.port()), payload);
                auto answer = client.receive();
                ASSERT_TRUE(answer) << size << " bytes to " << host;
                // Answers name the sender by address, whatever name the client used.
                const Bytes expectedHead = header("127.0.0.1", echo.port());
                // Needed before the comparison below, which would read past the end of a shorter
                // answer.
                ASSERT_GE(answer->size(), expectedHead.size());
                EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), answer->begin()));
                EXPECT_TRUE(Bytes(answer->begin() + static_cast<long>(expectedHead.size()), answer->end()) ==
                            payload)
                    << size << " bytes to " << host;
            }
        }
    }
}

TEST_F(UdpAssociation, ResolvesThroughDnsmasqByDatagram) {
    // dnsmasq is told to answer this name itself, so the expected address is fixed and no outside
    // DNS is involved.
    Dnsmasq dnsmasq({"--address=/origin.test/192.0.2.44"});
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    Associated client(engine.socksPort());
    ASSERT_EQ(client.status(), 0);
    // The same id, name and record type are given to parseReply below, which ties the reply to
    // this query.
    auto query = dns::buildQuery(0x5151, "origin.test", dns::RecordType::a);
    ASSERT_TRUE(query);
    client.send(header("127.0.0.1", dnsmasq.port()), *query);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // The answer's header names the DNS server by its IPv4 address, ten bytes, and the DNS message
    // starts right behind it.
    const std::size_t headSize = header("127.0.0.1", dnsmasq.port()).size();
    auto reply = dns::parseReply(std::span(answer->data() + headSize, answer->size() - headSize), 0x5151,
                                 "origin.test", dns::RecordType::a);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->addresses.size(), 1u);
    EXPECT_EQ(reply->addresses[0].to_string(), "192.0.2.44");
}

// Each unwanted datagram is followed by a wait that must stay silent. The ordinary datagram at the
// end shows that the silence came from dropping and not from a dead association.
TEST_F(UdpAssociation, DropsWhatItMustNotCarry) {
    Associated client(engine.socksPort());
    ASSERT_EQ(client.status(), 0);
    const Bytes payload = pattern(100, 1);

    // REJECT: nothing comes back, and other destinations still work.
    client.send(header("blocked.test", echo.port()), payload);
    // Silence can only be shown by waiting, so the waits here are short instead of the default
    // five seconds.
    EXPECT_FALSE(client.receive(300ms));
    // A fragment (FRAG != 0) is not reassembled but dropped.
    client.send(header("127.0.0.1", echo.port(), 1), payload);
    EXPECT_FALSE(client.receive(300ms));
    // A datagram from another port than the one the client named is not the client's.
    udp::socket stranger(client.io(), {asio::ip::address_v4::loopback(), 0});
    client.sendFrom(stranger, header("127.0.0.1", echo.port()), payload);
    // Looks on the stranger's own socket. An answer sent to the client instead would be caught by
    // its next receive, which also expects nothing.
    EXPECT_FALSE(Associated::receiveOn(stranger, 300ms));
    // A datagram too short for its header.
    client.send({0, 0, 0, 1, 127, 0}, {});
    EXPECT_FALSE(client.receive(300ms));

    client.send(header("127.0.0.1", echo.port()), payload);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // 10 bytes of header and 100 of payload make 110.
    EXPECT_EQ(answer->size(), header("127.0.0.1", echo.port()).size() + payload.size());
    EXPECT_NE(engine.log().find("rejected"), std::string::npos) << engine.log();
}

TEST_F(UdpAssociation, ClientThatNamesNoPortIsKnownByItsAddress) {
    // With false the request carries port 0, so the engine has to accept the first datagram
    // without knowing its port beforehand.
    Associated client(engine.socksPort(), false);
    ASSERT_EQ(client.status(), 0);
    const Bytes payload = pattern(10, 3);
    client.send(header("127.0.0.1", echo.port()), payload);
    EXPECT_TRUE(client.receive());
}

TEST_F(UdpAssociation, IsTrackedWhileTheControlConnectionLasts) {
    // Asks the controller anew on each call, so it can be used for the open association and again
    // while it is being closed.
    auto connections = [&] {
        HttpCall call;
        call.target = "/connections";
        return httpRequest(engine.controllerPort(), call).body;
    };
    Associated client(engine.socksPort());
    ASSERT_EQ(client.status(), 0);
    client.send(header("echo.test", echo.port()), pattern(1'000, 5));
    // Waiting for the echo makes sure both directions have carried data before the counters are
    // read.
    ASSERT_TRUE(client.receive());
    const std::string open = connections();
    EXPECT_NE(open.find("\"network\":\"udp\""), std::string::npos) << open;
    EXPECT_NE(open.find("\"host\":\"echo.test\""), std::string::npos) << open;
    // Only the payload is counted: the datagram sent was 1016 bytes with its header, the counters
    // say 1000 each way.
    EXPECT_NE(open.find("\"upload\":1000"), std::string::npos) << open;
    EXPECT_NE(open.find("\"download\":1000"), std::string::npos) << open;

    client.closeControl();
    std::string after;
    // The engine notices the closed connection in its own time, so the list is polled up to 50
    // times with 20 ms between, about a second of waiting.
    for (int i = 0; i < 50; ++i) {
        after = connections();
        if (after.find("\"udp\"") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after.find("\"udp\""), std::string::npos) << after;
    // The relay socket is gone with the association.
    client.send(header("127.0.0.1", echo.port()), pattern(10, 9));
    EXPECT_FALSE(client.receive(300ms));
}

TEST_F(UdpAssociation, ControllerClosesIt) {
    Associated client(engine.socksPort());
    ASSERT_EQ(client.status(), 0);
    client.send(header("127.0.0.1", echo.port()), pattern(10, 1));
    ASSERT_TRUE(client.receive());
    HttpCall close;
    close.method = "DELETE";
    close.target = "/connections";
    // The control connection stays open on the client's side, so the association has to end
    // through the controller alone.
    EXPECT_EQ(httpRequest(engine.controllerPort(), close).status, 204);
    client.send(header("127.0.0.1", echo.port()), pattern(10, 2));
    EXPECT_FALSE(client.receive(500ms));
}

TEST(UdpAssociationThroughSs, CarriesDatagramsThroughAnSsProxyThatHasUdp) {
    // ss-server relays UDP on its TCP port number; --mtu lets it take datagrams of every size.
    const std::uint16_t ssPort = unusedLoopbackPort();
    ChildProcess ssServer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "udp-pass",
                           "-m", "chacha20-ietf-poly1305", "-u", "--mtu", "65535"});
    // The wait is for a listener on the port number that TCP and UDP share here, and it comes
    // before the engine is given the server.
    ASSERT_TRUE(ssServer.started() && waitForListener(ssPort, 5s));
    UdpEcho viaSs;
    UdpEcho viaNoUdp;
    // Both entries lead to the same server and differ only in udp: true. The rules choose between
    // them by destination port, which is why there are two echo peers.
    EngineProcess engine("socks-port: ${SOCKS}\nexternal-controller: 127.0.0.1:${CONTROLLER}\nproxies:\n"
                         "  - {name: SS, type: ss, server: 127.0.0.1, port: " +
                         std::to_string(ssPort) +
                         ", cipher: chacha20-ietf-poly1305, password: udp-pass, udp: true}\n"
                         "  - {name: SS-TCP, type: ss, server: 127.0.0.1, port: " +
                         std::to_string(ssPort) +
                         ", cipher: chacha20-ietf-poly1305, password: udp-pass}\n"
                         "rules:\n  - DST-PORT," +
                         std::to_string(viaSs.port()) + ",SS\n  - DST-PORT," +
                         std::to_string(viaNoUdp.port()) + ",SS-TCP\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(engine.start()) << engine.log();
    Associated client(engine.socksPort());
    ASSERT_EQ(client.status(), 0);

    std::uint8_t seed = 0;
    for (std::size_t size : {std::size_t{1}, std::size_t{1'400}, std::size_t{30'000}}) {
        const Bytes payload = pattern(size, ++seed);
        client.send(header("127.0.0.1", viaSs.port()), payload);
        auto answer = client.receive();
        ASSERT_TRUE(answer) << size << " bytes";
        const Bytes expectedHead = header("127.0.0.1", viaSs.port());
        // The answer has to name the echo peer, not the ss server it came through.
        EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), answer->begin()));
        EXPECT_TRUE(Bytes(answer->begin() + static_cast<long>(expectedHead.size()), answer->end()) == payload)
            << size << " bytes";
    }
    // An ss entry without `udp: true` carries no datagrams; the association goes on.
    client.send(header("127.0.0.1", viaNoUdp.port()), pattern(10, 1));
    // Dropped at the SS-TCP entry; it must not fall back to DIRECT, since the echo peer would then
    // answer.
    EXPECT_FALSE(client.receive(300ms));
    EXPECT_NE(engine.log().find("via SS-TCP failed: it carries no UDP"), std::string::npos) << engine.log();

    HttpCall call;
    call.target = "/connections";
    const std::string open = httpRequest(engine.controllerPort(), call).body;
    // Read after the refused datagram: the association is still listed, with the proxy and the
    // rule that carried its traffic.
    EXPECT_NE(open.find("\"chains\":[\"SS\"]"), std::string::npos) << open;
    EXPECT_NE(open.find("\"rule\":\"DST-PORT\""), std::string::npos) << open;
}

TEST(UdpAssociationThroughSocks5, CarriesDatagramsThroughAnUpstreamsRelay) {
    // The upstream is a second engine that wants a password; the front opens a UDP association
    // on it for its client's datagrams.
    UdpEcho echo;
    // The front itself asks for no password, so the client's greeting without authentication works
    // there, while the front has to log in upstream as u.
    EngineProcess upstream("socks-port: ${SOCKS}\nauthentication: [\"u:p\"]\n");
    ASSERT_TRUE(upstream.start()) << upstream.log();
    // Built from the upstream's port and started after it, so the front finds its upstream
    // listening.
    EngineProcess front("socks-port: ${SOCKS}\nproxies:\n"
                        "  - {name: UP, type: socks5, server: 127.0.0.1, port: " +
                        std::to_string(upstream.socksPort()) +
                        ", username: u, password: p, udp: true}\nrules:\n  - MATCH,UP\n");
    ASSERT_TRUE(front.start()) << front.log();
    Associated client(front.socksPort());
    ASSERT_EQ(client.status(), 0);
    std::uint8_t seed = 0;
    for (std::size_t size : {std::size_t{1}, std::size_t{1'400}, std::size_t{30'000}}) {
        const Bytes payload = pattern(size, ++seed);
        client.send(header("127.0.0.1", echo.port()), payload);
        auto answer = client.receive();
        // Both logs are printed, because a lost datagram may have been dropped by either engine.
        ASSERT_TRUE(answer) << size << " bytes\n" << front.log() << upstream.log();
        const Bytes expectedHead = header("127.0.0.1", echo.port());
        // After two relays the header must still name the echo peer; the address of the upstream's
        // relay here would mean the front had not passed on the real sender.
        EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), answer->begin()));
        EXPECT_TRUE(Bytes(answer->begin() + static_cast<long>(expectedHead.size()), answer->end()) == payload)
            << size << " bytes";
    }
}

} // namespace
