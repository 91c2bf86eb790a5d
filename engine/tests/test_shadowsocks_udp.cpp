// Shadowsocks over UDP: the packet codec against damage of every kind, the packet conn against a
// server that sends it rubbish, and both against shadowsocks-libev: ss-server (-u) as the relay
// for our conn to a UDP echo peer, and ss-local (-u) as the client of our codec.
#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/address.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/packet.hpp"
#include "route/resolver.hpp"
#include "support/child_process.hpp"
#include "support/run_with_cap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace asio = boost::asio;
namespace ss = talvexlabfw::shadowsocks;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using talvexlabfw::ProtocolError;
using talvexlabfw::test::ChildProcess;
using talvexlabfw::test::runWithCap;
using Bytes = std::vector<std::uint8_t>;

namespace {

// With this token an awaited operation hands back its error_code as a value instead of throwing.
// The tests rely on that: a timeout, a cancelled wait or a refused send is a result to inspect
// here, not an exception that leaves the coroutine.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// These names do double duty: ss::findCipher looks them up for the codec, and the same strings are
// passed with -m to ss-server and ss-local. A name added here has to be known to both sides.
const char *const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so the dashes go:
// "aes-128-gcm" becomes "aes128gcm". Two names that differ only in dashes would collide.
std::string testName(const testing::TestParamInfo<const char *> &info) {
    std::string name = info.param;
    std::erase(name, '-');
    return name;
}

// Repeatable filler: the same size and seed give the same bytes, so a test can rebuild the
// expected payload instead of keeping it. With one seed, a shorter pattern is the beginning of a
// longer one.
Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        // The byte is taken from bits 16 to 23, because the low bits of a generator that wraps at
        // a power of two repeat after a few steps.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// An encoding error is reported with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The test then goes on with whatever `out` holds, and the later checks fail as
// well.
Bytes encode(ss::CipherKind kind, const Bytes &key, std::string_view host, std::uint16_t port,
             const Bytes &payload) {
    Bytes out;
    const error_code ec = ss::encodePacket(kind, key, host, port, payload, out);
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

// A packet put together by hand from the protocol's pieces (the salt's subkey, a zero nonce, one
// seal over `plain`), for plain text our encoder would never produce.
Bytes sealByHand(ss::CipherKind kind, const Bytes &key, const Bytes &plain) {
    const auto &info = ss::cipherInfo(kind);
    // The salt is fixed, so the packet is the same on each run. At this point `packet` holds
    // nothing but the salt, which is why it can be passed whole to deriveSubkey; the resize for
    // the sealed text has to come after that.
    Bytes packet = pattern(info.saltSize, 77);
    Bytes subkey(info.keySize);
    EXPECT_FALSE(ss::deriveSubkey(key, packet, subkey));
    ss::AeadSession session;
    EXPECT_FALSE(session.init(kind, subkey, true));
    // seal gets a bare pointer and cannot grow the vector, so room for the ciphertext and its tag
    // must exist before the call. The tag makes the sealed part kTagSize longer than `plain`, even
    // when `plain` is empty.
    packet.resize(info.saltSize + plain.size() + ss::kTagSize);
    EXPECT_TRUE(session.seal(plain, packet.data() + info.saltSize));
    return packet;
}

// What decodePacket reported, with the payload copied into a vector of its own. The packet it was
// read from is a by-value parameter of decode and is gone once decode returns.
struct Opened {
    error_code error;
    std::string host;
    std::uint16_t port = 0;
    Bytes payload;
};

Opened decode(ss::CipherKind kind, const Bytes &key, Bytes packet) {
    const auto decoded = ss::decodePacket(kind, key, packet);
    return {decoded.error, decoded.host, decoded.port, Bytes(decoded.payload.begin(), decoded.payload.end())};
}

} // namespace

TEST(ShadowsocksPacket, RoundTripsEveryCipherAddressAndSize) {
    // `seenAs` is the host as the decoder gives it back, which differs from `host` for the IPv6
    // address in brackets. `headerSize` counts the type byte, the address and the two port bytes:
    // 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19 for IPv6. A name has a length byte too, so
    // "dns.example" takes 2 + 11 + 2 = 15.
    struct Target {
        std::string_view host;
        std::uint16_t port;
        std::string_view seenAs;
        std::size_t headerSize;
    };
    const Target targets[] = {
        {"198.51.100.7", 53, "198.51.100.7", 7},
        {"2001:db8::1", 443, "2001:db8::1", 19},
        {"[2001:db8::2]", 8443, "2001:db8::2", 19},
        {"dns.example", 65535, "dns.example", 2 + 11 + 2},
    };
    for (const char *cipher : kCiphers) {
        const auto &info = ss::cipherInfo(ss::findCipher(cipher)->kind);
        const Bytes key = ss::deriveMasterKey("round-trip", info.keySize);
        for (const Target &target : targets) {
            // The room left for payload once salt, address header and tag are taken from a full
            // datagram. It depends on both cipher and target: a name of 11 letters leaves 8 bytes
            // less than an IPv4 address does.
            const std::size_t largest =
                talvexlabfw::kMaxDatagram - info.saltSize - target.headerSize - ss::kTagSize;
            for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}, largest}) {
                SCOPED_TRACE(std::string(cipher) + " to " + std::string(target.host) + ", " +
                             std::to_string(size) + " bytes");
                // The size is also the seed, so payloads of different sizes differ from their
                // first bytes on and one cannot pass for the beginning of another.
                const Bytes payload = pattern(size, static_cast<unsigned>(size));
                const Bytes packet = encode(info.kind, key, target.host, target.port, payload);
                EXPECT_EQ(packet.size(), info.saltSize + target.headerSize + size + ss::kTagSize);
                const Opened opened = decode(info.kind, key, packet);
                ASSERT_FALSE(opened.error) << opened.error.message();
                EXPECT_EQ(opened.host, target.seenAs);
                EXPECT_EQ(opened.port, target.port);
                EXPECT_TRUE(opened.payload == payload);
            }
            // One byte more than a datagram holds is refused, and leaves nothing to send.
            Bytes out = {1, 2, 3};
            // `out` starts with three bytes in it, so the check below shows that the encoder
            // empties the buffer on failure and does not merely leave it untouched.
            EXPECT_EQ(ss::encodePacket(info.kind, key, target.host, target.port, pattern(largest + 1), out),
                      ProtocolError::message_too_large);
            EXPECT_TRUE(out.empty());
        }
        Bytes out;
        // A name travels behind a one-byte length, so 255 characters is the most the header can
        // express and 256 would wrap to 0. An empty name is refused with the same error.
        EXPECT_EQ(ss::encodePacket(info.kind, key, "", 53, pattern(10), out),
                  ProtocolError::unsupported_address);
        EXPECT_EQ(ss::encodePacket(info.kind, key, std::string(256, 'a'), 53, pattern(10), out),
                  ProtocolError::unsupported_address);
    }
}

TEST(ShadowsocksPacket, EveryPacketHasItsOwnSalt) {
    // The same payload to the same place twice: a repeated salt would repeat the key and the
    // nonce, which is what AEAD must never see.
    for (const char *cipher : kCiphers) {
        const auto &info = ss::cipherInfo(ss::findCipher(cipher)->kind);
        const Bytes key = ss::deriveMasterKey("salt", info.keySize);
        const Bytes payload = pattern(64);
        const Bytes first = encode(info.kind, key, "192.0.2.1", 9, payload);
        const Bytes second = encode(info.kind, key, "192.0.2.1", 9, payload);
        ASSERT_EQ(first.size(), second.size());
        // Only the salts are compared. Everything behind them is computed from the salt, the key
        // and the same plain text, so it would differ or repeat along with the salt. The size
        // check above keeps std::equal, which is given no end for the second range, within bounds.
        EXPECT_FALSE(
            std::equal(first.begin(), first.begin() + static_cast<long>(info.saltSize), second.begin()))
            << cipher;
    }
}

TEST(ShadowsocksPacket, DamagedPacketsAreRefused) {
    struct Case {
        std::string name;
        Bytes packet;
        error_code error;
    };
    for (const char *cipher : kCiphers) {
        const auto &info = ss::cipherInfo(ss::findCipher(cipher)->kind);
        const Bytes key = ss::deriveMasterKey("damage", info.keySize);
        const Bytes payload = pattern(100);
        // The layout the cases below cut and flip: the salt, then 7 header bytes and 100 payload
        // bytes sealed together, then the tag.
        const Bytes good = encode(info.kind, key, "198.51.100.7", 5353, payload);
        const std::size_t salt = info.saltSize;
        std::vector<Case> cases;
        // Every cut: shorter than salt and tag is no packet at all; longer, the tag is elsewhere.
        for (std::size_t size = 0; size < good.size(); ++size) {
            // The boundary counts as long enough: a cut to exactly salt plus tag is still tried as
            // a packet with no sealed text, and its last kTagSize bytes, now taken for the tag, do
            // not match. One byte less is malformed without any decryption.
            cases.push_back({"cut to " + std::to_string(size) + " bytes",
                             Bytes(good.begin(), good.begin() + static_cast<long>(size)),
                             size < salt + ss::kTagSize ? error_code(ProtocolError::malformed)
                                                        : error_code(ProtocolError::decryption_failed)});
        }
        // Works on a copy, so `good` stays intact for the cases that follow and for the check with
        // the other cipher at the end.
        const auto flipped = [&](std::size_t at, std::uint8_t bit) {
            Bytes packet = good;
            packet[at] ^= bit;
            return packet;
        };
        // The salt is not itself sealed, but the subkey is derived from it: one changed bit gives
        // another subkey, and the tag no longer fits.
        cases.push_back({"salt bit", flipped(3, 0x10), ProtocolError::decryption_failed});
        cases.push_back({"header bit", flipped(salt, 0x01), ProtocolError::decryption_failed});
        // Past the salt and the 7 header bytes this is byte 50 of the payload. Header and payload
        // share one seal, so damage here must cost the whole packet, not just the payload.
        cases.push_back({"payload bit", flipped(salt + 7 + 50, 0x80), ProtocolError::decryption_failed});
        cases.push_back({"tag bit", flipped(good.size() - 1, 0x04), ProtocolError::decryption_failed});
        // The tag is taken from the end of the packet, so an extra byte shifts it by one and also
        // lengthens the text it should cover.
        cases.push_back({"a byte more",
                         [&] {
                             Bytes packet = good;
                             packet.push_back(0);
                             return packet;
                         }(),
                         ProtocolError::decryption_failed});
        cases.push_back(
            {"another password",
             encode(info.kind, ss::deriveMasterKey("other", info.keySize), "198.51.100.7", 5353, payload),
             ProtocolError::decryption_failed});
        // A valid seal around plain text that holds no valid address header.
        const auto sealed = [&](Bytes plain) { return sealByHand(info.kind, key, plain); };
        cases.push_back({"nothing sealed", sealed({}), ProtocolError::malformed});
        cases.push_back(
            {"unknown address type", sealed({5, 127, 0, 0, 1, 0, 53, 'x'}), ProtocolError::malformed});
        cases.push_back({"empty name", sealed({3, 0, 0, 53, 'x'}), ProtocolError::malformed});
        // The length byte promises 20 characters, but 5 bytes follow it, port included. A parser
        // that trusted the length would read past the end of the text.
        cases.push_back(
            {"name longer than the text", sealed({3, 20, 'a', 'b', 'c', 0, 53}), ProtocolError::malformed});
        cases.push_back({"IPv4 without its port", sealed({1, 127, 0, 0, 1, 0}), ProtocolError::malformed});
        // Eight of the sixteen address bytes are there, and no port.
        cases.push_back(
            {"IPv6 cut short", sealed({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0}), ProtocolError::malformed});
        for (const Case &c : cases) {
            // A refused packet must also yield no payload, so that a caller who overlooks the
            // error has no half-checked bytes to pass on.
            const Opened opened = decode(info.kind, key, c.packet);
            EXPECT_EQ(opened.error, c.error) << cipher << ", " << c.name << ": " << opened.error.message();
            EXPECT_TRUE(opened.payload.empty()) << cipher << ", " << c.name;
        }
        // The hand-made packets are read when their header is valid: the damage above is the
        // header's alone. So is a packet with an empty payload.
        const Opened handMade = decode(info.kind, key, sealed({1, 127, 0, 0, 1, 0, 53, 'x', 'y'}));
        EXPECT_FALSE(handMade.error) << cipher << ": " << handMade.error.message();
        EXPECT_EQ(handMade.host, "127.0.0.1");
        EXPECT_EQ(handMade.port, 53);
        EXPECT_EQ(handMade.payload, (Bytes{'x', 'y'}));
        // The port is sent high byte first, so 0x12, 0x34 reads as 0x1234, which is 4660. The text
        // ends right after it, and that counts as a valid packet with an empty payload, not as a
        // cut one.
        const Opened empty = decode(info.kind, key, sealed({3, 1, 'h', 0x12, 0x34}));
        EXPECT_FALSE(empty.error) << cipher << ": " << empty.error.message();
        EXPECT_EQ(empty.host, "h");
        EXPECT_EQ(empty.port, 0x1234);
        EXPECT_TRUE(empty.payload.empty());
        // The same key opens nothing sealed for a cipher of the same key size.
        if (info.keySize == 32) {
            // Swaps the two ciphers that take 32-byte keys. aes-128-gcm has a 16-byte key and no
            // partner of that size in kCiphers, so it is left out.
            const auto other = info.kind == ss::CipherKind::aes_256_gcm
                                   ? ss::CipherKind::chacha20_ietf_poly1305
                                   : ss::CipherKind::aes_256_gcm;
            EXPECT_EQ(decode(other, key, good).error, ProtocolError::decryption_failed) << cipher;
        }
    }
}

namespace {

// Builds the outbound from settings through makeShadowsocksOutbound. `udp` is the switch that
// decides whether dialPackets may hand out a conn, and the factory's own error text is shown when
// it returns nothing.
std::unique_ptr<talvexlabfw::Outbound> makeOutbound(const std::string &cipher, const std::string &password,
                                                    const std::string &server, std::uint16_t port, bool udp) {
    talvexlabfw::ProxySettings settings;
    settings.name = "ss-udp-test";
    settings.type = "ss";
    settings.server = server;
    settings.port = port;
    settings.udp = udp;
    settings.cipher = cipher;
    settings.password = password;
    std::string error;
    auto outbound = talvexlabfw::makeShadowsocksOutbound(settings, error);
    EXPECT_TRUE(outbound) << error;
    return outbound;
}

// An error here means that the receive itself completed with one. A receive that ran out of time
// is a different outcome, and receiveWithin reports it as nullopt.
struct Received {
    error_code error;
    Bytes payload;
    talvexlabfw::Destination from;
};

// The next datagram on `conn`, or nullopt when none came within `limit` (the receive is then
// cancelled).
asio::awaitable<std::optional<Received>> receiveWithin(talvexlabfw::PacketConn &conn,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t bufferSize = 65536) {
    Received received;
    Bytes buffer(bufferSize);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first wins; the other is cancelled, and the operator waits for it to end
    // before it resumes here. So `buffer` and `received` are no longer in use when this coroutine
    // returns, also after a timeout. A conn has to stay usable after such a cancelled receive: the
    // test of the default server sends on the same conn after two timeouts.
    auto outcome = co_await (conn.receiveFrom(buffer, received.from) || timer.async_wait(asTuple));
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    const auto [ec, size] = std::get<0>(outcome);
    received.error = ec;
    // `size` must not exceed `bufferSize`. When the datagram is longer than the buffer, it is the
    // number of bytes that were stored, not the length of the datagram.
    received.payload.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
    co_return received;
}

// A UDP peer on loopback that sends every datagram back to where it came from.
class UdpEcho {
public:
    // Port 0 lets the system choose a free port; port() then reads the chosen one from the socket.
    UdpEcho(asio::io_context &io, const asio::ip::address &address)
        : socket_(io, udp::endpoint(address, 0)) {}
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // This and the counter below tell what really arrived at the far end, which a test cannot
    // learn from its own side of the relay. The one-byte probes of relayAnswers are included.
    std::size_t largestSeen() const { return largest_; }
    std::size_t datagramsSeen() const { return count_; }

    // Echoes until cancelled.
    asio::awaitable<void> serve() {
        Bytes buffer(65536);
        for (;;) {
            udp::endpoint sender;
            auto [ec, size] = co_await socket_.async_receive_from(asio::buffer(buffer), sender, asTuple);
            // Cancellation must end the loop. withEcho runs this coroutine beside a test body and
            // waits for both to finish, so a loop that carried on here would keep the run from
            // completing after the body is done.
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec) {
                continue; // e.g. a refusal left by an earlier echo
            }
            // Counted before the echo is sent, and an empty datagram counts too: on UDP a size of
            // 0 is a real message, not the end of a stream, and it is sent back like the others.
            ++count_;
            largest_ = std::max(largest_, size);
            co_await socket_.async_send_to(asio::buffer(buffer.data(), size), sender, asTuple);
        }
    }

private:
    udp::socket socket_;
    std::size_t largest_ = 0;
    std::size_t count_ = 0;
};

// An ss-server relaying TCP and UDP on one loopback port for one cipher and password.
class SsUdpServer {
public:
    // The port number is part of the log's name, so two servers alive at once, such as the
    // fixture's and the one a test starts itself, write to different files.
    SsUdpServer(const std::string &cipher, const std::string &password, std::vector<std::string> extra = {})
        : port_(talvexlabfw::test::unusedLoopbackPort()),
          log_(testing::TempDir() + "ss-server-udp-" + std::to_string(port_) + ".log"),
          process_(arguments(cipher, password, std::move(extra)), log_) {}
    // The process is stopped first, because it writes to the log until it ends.
    ~SsUdpServer() {
        process_.stop();
        std::remove(log_.c_str());
    }
    // What is waited for is the TCP listener, as UDP offers nothing to connect to. The callback
    // reports whether the process has exited, so a server that dies at startup need not cost the
    // full five seconds. Whether the UDP side answers is left to relayAnswers.
    bool ready() {
        return process_.started() &&
               talvexlabfw::test::waitForListener(port_, 5s, [this] { return process_.exited(); });
    }
    std::uint16_t port() const { return port_; }
    // Reads the file anew on each call, so it gives what has been written up to now, also while
    // the server is running. A file that cannot be opened gives an empty string.
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::vector<std::string> arguments(const std::string &cipher, const std::string &password,
                                       std::vector<std::string> extra) const {
        // -u adds UDP to the TCP service instead of replacing it, and that is what lets ready()
        // watch the TCP port. -v makes the log detailed enough to be of use in a failure message.
        std::vector<std::string> argv = {"ss-server", "-s",     "127.0.0.1", "-p",   std::to_string(port_),
                                         "-k",        password, "-m",        cipher, "-u",
                                         "-v"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // The order of these members matters, since they are initialised in the order of declaration:
    // the log's name is made from the port, and arguments() reads the port while the process is
    // being started.
    std::uint16_t port_;
    std::string log_;
    ChildProcess process_;
};

} // namespace

class ShadowsocksUdpThroughSsServer : public testing::TestWithParam<const char *> {
protected:
    // ASSERT in SetUp keeps the test body from running at all when the server is missing, so the
    // failure names the cause instead of a row of timeouts.
    void SetUp() override { ASSERT_TRUE(server_.ready()) << "ss-server did not start"; }

    talvexlabfw::Destination echo() const {
        return {"127.0.0.1", echo_.port(), asio::ip::make_address("127.0.0.1")};
    }

    // Runs `body` with the echo peer serving beside it.
    template <class T> T withEcho(asio::awaitable<T> body) {
        // The closure is a temporary whose captures the coroutine uses by reference. It lives
        // until the end of the full expression, which spans the whole run; creating the coroutine
        // in a separate statement would leave it with dangling captures.
        return runWithCap(io_, [&]() -> asio::awaitable<T> {
            using namespace asio::experimental::awaitable_operators;
            // serve() does not finish until it is cancelled, so `body` is the side that wins, and
            // its result sits at index 1. Its completion is also what cancels the echo.
            auto outcome = co_await (echo_.serve() || std::move(body));
            co_return std::get<1>(std::move(outcome));
        }());
    }

    // ss-server opens its UDP socket beside the TCP listener that ready() saw: until an echo
    // comes back, datagrams may find no one there.
    asio::awaitable<std::string> relayAnswers(talvexlabfw::Outbound &outbound) {
        // Up to 50 tries with 100 ms of waiting each, so about five seconds before giving up. Each
        // try dials a conn of its own, so a late echo of an earlier probe goes to a conn already
        // closed and cannot turn up in a later receive.
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto dialed = co_await outbound.dialPackets();
            if (dialed.error) {
                co_return "dial failed: " + dialed.error.message();
            }
            const Bytes probe = {'p'};
            const error_code ec = co_await dialed.conn->sendTo(echo(), probe);
            if (ec) {
                co_return "probe not sent: " + ec.message();
            }
            const auto answer = co_await receiveWithin(*dialed.conn, 100ms);
            dialed.conn->close();
            if (answer) {
                co_return "";
            }
        }
        co_return "the relay never answered";
    }

    // ss-server reads a client's datagram into a buffer of twice its packet size, which is 1,397
    // bytes unless --mtu says otherwise (the packet size is then the MTU less 95): a longer one is
    // cut and fails its tag. With the largest MTU every datagram fits.
    SsUdpServer server_{GetParam(), "udp-pass", {"--mtu", "65535"}};
    // Declared before `echo_`, whose socket is built on it, and therefore also destroyed after it.
    asio::io_context io_;
    UdpEcho echo_{io_, asio::ip::make_address("127.0.0.1")};
};

TEST_P(ShadowsocksUdpThroughSsServer, DatagramsOfEverySizeComeBackWhole) {
    // The server is named, and found through the outbound's resolver.
    auto outbound = makeOutbound(GetParam(), "udp-pass", "ss-udp.test", server_.port(), true);
    // The name stands under .test, a domain reserved for testing, so the dial depends on this
    // table: it shows that the conn asks the outbound's resolver for the server's address.
    outbound->setResolver(std::make_shared<talvexlabfw::route::Resolver>(
        std::map<std::string, std::string>{{"ss-udp.test", "127.0.0.1"}}, false));
    const auto &info = ss::cipherInfo(ss::findCipher(GetParam())->kind);
    // The largest datagram a packet to an IPv4 address can carry fits a UDP datagram exactly
    // once sealed; ss-server's relay takes it whole both ways.
    const std::size_t largest = talvexlabfw::kMaxDatagram - info.saltSize - 7 - ss::kTagSize;
    // Large and small sizes are mixed on one conn. The empty datagram and the three bytes right
    // after the largest one would show any length or content left over from it.
    const std::size_t sizes[] = {1, 1400, 8000, 60000, largest, 0, 3};
    const auto outcome = withEcho([&]() -> asio::awaitable<std::string> {
        const std::string ready = co_await relayAnswers(*outbound);
        if (!ready.empty()) {
            co_return ready;
        }
        auto dialed = co_await outbound->dialPackets();
        if (dialed.error) {
            co_return "dial failed: " + dialed.error.message();
        }
        auto &conn = *dialed.conn;
        std::string report;
        // A size that fails adds a line to the report and the loop goes on, so one run shows which
        // sizes work and which do not. An empty report means success.
        for (const std::size_t size : sizes) {
            const Bytes payload = pattern(size, static_cast<unsigned>(size));
            const error_code ec = co_await conn.sendTo(echo(), payload);
            if (ec) {
                report += "size " + std::to_string(size) + " not sent: " + ec.message() + "\n";
                continue;
            }
            const auto answer = co_await receiveWithin(conn, 5s);
            if (!answer) {
                report += "size " + std::to_string(size) + ": no echo\n";
            } else if (answer->error) {
                // The content alone is not enough: the source must be the echo peer, both as text
                // and as a parsed address, because that is what the relay wrote into the header of
                // its answer.
                report += "size " + std::to_string(size) + ": " + answer->error.message() + "\n";
            } else if (answer->payload != payload || answer->from.host != "127.0.0.1" ||
                       answer->from.port != echo_.port() ||
                       answer->from.ip != asio::ip::make_address("127.0.0.1")) {
                report += "size " + std::to_string(size) + ": " + std::to_string(answer->payload.size()) +
                          " bytes from " + answer->from.host + ":" + std::to_string(answer->from.port) + "\n";
            }
        }
        conn.close();
        co_return report;
    }());
    EXPECT_EQ(outcome, "") << server_.log();
    // The echo peer received the largest payload in one piece, so the relay neither split nor
    // shortened it on the way there.
    EXPECT_EQ(echo_.largestSeen(), largest);
}

TEST_P(ShadowsocksUdpThroughSsServer, AShortBufferGetsTheStartOfTheDatagram) {
    auto outbound = makeOutbound(GetParam(), "udp-pass", "127.0.0.1", server_.port(), true);
    const Bytes payload = pattern(3000, 5);
    const auto outcome = withEcho([&]() -> asio::awaitable<std::optional<Received>> {
        const std::string ready = co_await relayAnswers(*outbound);
        // A relay that is not ready, a failed dial and a missing echo all end as nullopt. The
        // assertion after the run covers the three together and prints the server's log.
        if (!ready.empty()) {
            co_return std::nullopt;
        }
        auto dialed = co_await outbound->dialPackets();
        if (dialed.error) {
            co_return std::nullopt;
        }
        co_await dialed.conn->sendTo(echo(), payload);
        // The buffer holds 100 bytes of a payload of 3000. The rest is dropped, the receive
        // reports success, and the result is the first 100 payload bytes, without salt or address
        // header.
        co_return co_await receiveWithin(*dialed.conn, 5s, 100);
    }());
    ASSERT_TRUE(outcome.has_value()) << server_.log();
    ASSERT_FALSE(outcome->error) << outcome->error.message();
    EXPECT_EQ(outcome->payload, Bytes(payload.begin(), payload.begin() + 100));
}

TEST_P(ShadowsocksUdpThroughSsServer, AWrongPasswordGetsNoAnswer) {
    // ss-server drops a datagram it cannot open; nothing reaches the echo and nothing comes back.
    auto right = makeOutbound(GetParam(), "udp-pass", "127.0.0.1", server_.port(), true);
    auto wrong = makeOutbound(GetParam(), "not-the-password", "127.0.0.1", server_.port(), true);
    const auto outcome = withEcho([&]() -> asio::awaitable<std::string> {
        // Probing with the right password first shows that the relay is working, so the silence
        // that follows is due to the password and not to a server that is still starting.
        const std::string ready = co_await relayAnswers(*right);
        if (!ready.empty()) {
            co_return ready;
        }
        // Taken after the probes, because they reached the echo and are already in the count.
        const std::size_t seenBefore = echo_.datagramsSeen();
        auto dialed = co_await wrong->dialPackets();
        if (dialed.error) {
            co_return "dial failed: " + dialed.error.message();
        }
        for (const std::size_t size : {1, 1400, 8000}) {
            const error_code ec = co_await dialed.conn->sendTo(echo(), pattern(size));
            if (ec) {
                co_return "not sent: " + ec.message();
            }
        }
        // Silence can only be established by waiting it out, so a passing run spends the whole 700
        // ms here. The three datagrams were sent together to share this one wait.
        const auto answer = co_await receiveWithin(*dialed.conn, 700ms);
        dialed.conn->close();
        if (answer) {
            co_return "received " + std::to_string(answer->payload.size()) +
                " bytes: " + answer->error.message();
        }
        // No answer is not yet proof that the server refused: the datagrams might have been
        // relayed and only the way back have failed. The unchanged count at the echo rules that
        // out.
        co_return echo_.datagramsSeen() == seenBefore ? "no answer" : "the echo was reached";
    }());
    EXPECT_EQ(outcome, "no answer");
}

TEST_P(ShadowsocksUdpThroughSsServer, ADefaultServerDropsPacketsLongerThanItsBuffer) {
    // Without --mtu, ss-server takes packets of up to 2 x 1,397 bytes: the payload that fills one
    // exactly comes back whole, one byte more is dropped by the server, and the conn goes on.
    SsUdpServer plain(GetParam(), "udp-pass");
    ASSERT_TRUE(plain.ready()) << "ss-server did not start";
    auto outbound = makeOutbound(GetParam(), "udp-pass", "127.0.0.1", plain.port(), true);
    const auto &info = ss::cipherInfo(ss::findCipher(GetParam())->kind);
    // The payload that makes the sealed packet 2794 bytes long. For aes-128-gcm, with 16 bytes
    // each of salt and tag, that is 2794 - 16 - 7 - 16 = 2755; the ciphers with a 32-byte salt get
    // 2739.
    const std::size_t fits = 2 * 1397 - info.saltSize - 7 - ss::kTagSize;
    struct Step {
        std::size_t size;
        bool answered;
    };
    // The order is part of the test: the last step must be answered on the same conn after two
    // datagrams were dropped, so a loss at the server does not disturb what follows.
    const Step steps[] = {{fits, true}, {fits + 1, false}, {8000, false}, {100, true}};
    const auto outcome = withEcho([&]() -> asio::awaitable<std::string> {
        const std::string ready = co_await relayAnswers(*outbound);
        if (!ready.empty()) {
            co_return ready;
        }
        auto dialed = co_await outbound->dialPackets();
        if (dialed.error) {
            co_return "dial failed: " + dialed.error.message();
        }
        std::string report;
        for (const Step &step : steps) {
            const Bytes payload = pattern(step.size, 11);
            const error_code ec = co_await dialed.conn->sendTo(echo(), payload);
            if (ec) {
                co_return "not sent: " + ec.message();
            }
            // The long limit ends as soon as the answer arrives, while the short one is spent in
            // full on each step that expects silence.
            const auto answer = co_await receiveWithin(*dialed.conn, step.answered ? 5000ms : 700ms);
            const bool whole = answer && !answer->error && answer->payload == payload;
            // The second half is needed for an answer that arrives damaged where none was due:
            // `whole` is then false and equals step.answered, so the first half alone would let it
            // pass.
            if (whole != step.answered || (!step.answered && answer)) {
                report += std::to_string(step.size) + (answer ? " answered" : " not answered") + "\n";
            }
        }
        dialed.conn->close();
        co_return report;
    }());
    EXPECT_EQ(outcome, "") << plain.log();
    // The server's own log must mention the refusal. Without this check, datagrams lost for some
    // other reason would look the same from the client's side.
    EXPECT_NE(plain.log().find("suspicious UDP packet"), std::string::npos) << plain.log();
}

// Four tests for each of three ciphers make twelve, and each of them starts an ss-server of its
// own through the fixture.
INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksUdpThroughSsServer, testing::ValuesIn(kCiphers), testName);

TEST(ShadowsocksUdpOutbound, AnEntryWithoutUdpRefusesDatagrams) {
    asio::io_context io;
    for (const bool udp : {false, true}) {
        // No server is started for this test. Setting up a UDP conn needs no answer from the other
        // end, so the dial with `udp` set succeeds all the same.
        auto outbound = makeOutbound("aes-256-gcm", "x", "127.0.0.1", 9, udp);
        auto dialed = runWithCap(io, outbound->dialPackets());
        if (udp) {
            EXPECT_FALSE(dialed.error) << dialed.error.message();
            EXPECT_TRUE(dialed.conn);
        } else {
            EXPECT_EQ(dialed.error, ProtocolError::unsupported_command);
            EXPECT_FALSE(dialed.conn);
        }
    }
}

TEST(ShadowsocksUdpOutbound, AServerNameThatDoesNotResolveFailsTheDial) {
    asio::io_context io;
    // The .invalid domain is reserved for names that do not exist, and the resolver's table is
    // empty, so there is no address to be found. The error must come out of the dial itself,
    // before there is a conn to send on.
    auto outbound = makeOutbound("aes-128-gcm", "x", "no-such-host.invalid", 8388, true);
    outbound->setResolver(
        std::make_shared<talvexlabfw::route::Resolver>(std::map<std::string, std::string>{}, false));
    const auto dialed = runWithCap(io, outbound->dialPackets());
    EXPECT_TRUE(dialed.error);
    EXPECT_FALSE(dialed.conn);
}

// The conn against a server of this test that answers each datagram with rubbish first and the
// real answer last: only the real answer is delivered, on IPv4 and IPv6 alike. A close ends a
// waiting receive.
class ShadowsocksPacketConnDrops : public testing::TestWithParam<const char *> {};

TEST_P(ShadowsocksPacketConnDrops, OnlyTheValidAnswerIsDelivered) {
    const auto kind = ss::CipherKind::chacha20_ietf_poly1305;
    const Bytes key = ss::deriveMasterKey("drops", 32);
    const auto loopback = asio::ip::make_address(GetParam());
    asio::io_context io;
    // Bound to the address family under test, since the conn has to open a socket of the same
    // family to reach it.
    udp::socket server(io, udp::endpoint(loopback, 0));
    const Bytes answer = pattern(500, 9);
    const Bytes good = encode(kind, key, "203.0.113.5", 4242, answer);
    // The entries fail at different stages. The 40 bytes are fewer than the 32 of salt plus 16 of
    // tag this cipher needs; the other key and the noise fail the tag; the hand-made packet opens,
    // but 9 is not a known address type.
    const std::vector<Bytes> rubbish = {
        {},                                                                          // an empty datagram
        Bytes(good.begin(), good.begin() + 40),                                      // cut short
        encode(kind, ss::deriveMasterKey("other", 32), "203.0.113.5", 4242, answer), // another key
        sealByHand(kind, key, {9, 1, 2, 3}),                                         // a bad header
        pattern(2000, 3),                                                            // noise
    };
    auto outbound =
        makeOutbound("chacha20-ietf-poly1305", "drops", GetParam(), server.local_endpoint().port(), true);
    const auto outcome = runWithCap(io, [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await outbound->dialPackets();
        if (dialed.error) {
            co_return "dial failed: " + dialed.error.message();
        }
        auto &conn = *dialed.conn;
        // The destination carries no resolved address, so the name itself has to go into the
        // packet's header. The server checks below that it reads "dns.example", which means that
        // resolving it is left to the far end.
        const talvexlabfw::Destination target{"dns.example", 53, std::nullopt};
        const error_code ec = co_await conn.sendTo(target, pattern(20, 4));
        if (ec) {
            co_return "not sent: " + ec.message();
        }
        Bytes buffer(65536);
        udp::endpoint client;
        // This receive is also how the server learns the client's endpoint, without which it could
        // not send anything back.
        auto [receiveError, size] = co_await server.async_receive_from(asio::buffer(buffer), client, asTuple);
        if (receiveError) {
            co_return "server: " + receiveError.message();
        }
        // Cut to the received length before decoding: the unused rest of the 64 KiB buffer would
        // be taken for part of the packet, and the tag would fail.
        buffer.resize(size);
        const Opened request = decode(kind, key, buffer);
        if (request.error || request.host != "dns.example" || request.port != 53 ||
            request.payload != pattern(20, 4)) {
            co_return "the server read " + request.host + " " + request.error.message();
        }
        // All of it is sent before the conn is read, so it lies in front of the good packet in the
        // conn's socket. One receiveFrom call has to work through the five bad datagrams and
        // return the sixth.
        for (const Bytes &datagram : rubbish) {
            co_await server.async_send_to(asio::buffer(datagram), client, asTuple);
        }
        co_await server.async_send_to(asio::buffer(good), client, asTuple);
        const auto received = co_await receiveWithin(conn, 5s);
        if (!received) {
            co_return "nothing delivered";
        }
        if (received->error || received->payload != answer || received->from.host != "203.0.113.5" ||
            received->from.port != 4242) {
            co_return "delivered " + std::to_string(received->payload.size()) + " bytes from " +
                received->from.host + ": " + received->error.message();
        }
        // Rubbish alone delivers nothing; a close ends the wait.
        for (const Bytes &datagram : rubbish) {
            co_await server.async_send_to(asio::buffer(datagram), client, asTuple);
        }
        // The pause gives the receive time to start and to discard the rubbish before the close.
        // Both closures are kept in named variables, because their coroutines read the captures
        // until the end of the joint wait.
        auto closeSoon = [&conn]() -> asio::awaitable<bool> {
            asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
            co_await pause.async_wait(asTuple);
            conn.close();
            co_return true;
        };
        std::size_t lateSize = 0;
        auto receiveLate = [&conn, &lateSize]() -> asio::awaitable<error_code> {
            Bytes buffer(65536);
            talvexlabfw::Destination from;
            auto [ec, size] = co_await conn.receiveFrom(buffer, from);
            lateSize = size;
            co_return ec;
        };
        using namespace asio::experimental::awaitable_operators;
        // Waits for both sides. The receive is started first, so the close finds it pending; a
        // receive that delivered rubbish would have finished earlier, with something other than
        // operation_aborted.
        const auto [lateError, closed] = co_await (receiveLate() && closeSoon());
        if (!closed || lateError != asio::error::operation_aborted) {
            co_return "after the close: " + std::to_string(lateSize) + " bytes, " + lateError.message();
        }
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(Loopbacks, ShadowsocksPacketConnDrops, testing::Values("127.0.0.1", "::1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // "::1" contains characters that are not allowed in a test's name, so
                             // the family is used instead.
                             return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

namespace {

// The next datagram on `socket` and its sender, or nullopt when none came within `limit`.
asio::awaitable<std::optional<std::pair<Bytes, udp::endpoint>>>
datagramWithin(udp::socket &socket, std::chrono::milliseconds limit) {
    Bytes buffer(65536);
    udp::endpoint sender;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    using namespace asio::experimental::awaitable_operators;
    // The same race as in receiveWithin, but on a bare socket, so the caller sees the datagram as
    // it was on the wire: sealed on the server's side, with its SOCKS5 header on the client's.
    auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), sender, asTuple) ||
                             timer.async_wait(asTuple));
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    const auto [ec, size] = std::get<0>(outcome);
    // A socket error counts as nothing received. The callers then send again or report the missing
    // datagram, without telling the two apart.
    if (ec) {
        co_return std::nullopt;
    }
    buffer.resize(size);
    co_return std::pair{std::move(buffer), sender};
}

} // namespace

// ss-local as the client of our codec: a SOCKS5 client's datagrams reach a server of this test
// as ss-local seals them, and the answers our encoder seals reach the SOCKS5 client with the
// source address they name.
class ShadowsocksUdpWithSsLocal : public testing::TestWithParam<const char *> {};

TEST_P(ShadowsocksUdpWithSsLocal, BothDirectionsInteroperate) {
    const std::string cipher = GetParam();
    const std::string password = "local-udp-pass";
    const auto kind = ss::findCipher(cipher)->kind;
    const Bytes key = ss::deriveMasterKey(password, ss::cipherInfo(kind).keySize);
    asio::io_context io;
    // Bound before ss-local is started, because its port goes onto the command line and a datagram
    // forwarded early then finds an open socket.
    udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t socksPort = talvexlabfw::test::unusedLoopbackPort();
    ChildProcess local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.local_endpoint().port()),
                        "-b", "127.0.0.1", "-l", std::to_string(socksPort), "-k", password, "-m", cipher,
                        "-u"});
    ASSERT_TRUE(local.started() && talvexlabfw::test::waitForListener(socksPort, 5s));

    struct Case {
        std::string_view target; // as the SOCKS5 client names it
        std::uint16_t targetPort;
        std::size_t requestSize;
        std::string_view source; // as our answer names it
        std::uint16_t sourcePort;
        std::size_t answerSize;
    };
    // In the second case the answer names another host than the request did, so the source the
    // client sees must come from our packet and not from what ss-local remembers. The third uses
    // IPv6 both ways and has an empty answer.
    const std::vector<Case> cases = {
        {"192.0.2.10", 5353, 1, "192.0.2.10", 5353, 1},
        {"dns.example", 53, 1400, "198.51.100.20", 53, 1200},
        {"2001:db8::5", 443, 300, "2001:db8::7", 853, 0},
    };
    const auto outcome = runWithCap(io, [&]() -> asio::awaitable<std::string> {
        // A UDP ASSOCIATE on a control connection that stays open for the whole exchange.
        tcp::socket control(io);
        auto [connectError] =
            co_await control.async_connect({asio::ip::address_v4::loopback(), socksPort}, asTuple);
        if (connectError) {
            co_return "connect: " + connectError.message();
        }
        const Bytes greeting = {5, 1, 0};
        const Bytes associate = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        Bytes reply(2);
        co_await asio::async_write(control, asio::buffer(greeting), asTuple);
        // The two-byte choice of method has to be taken off the stream, or the ten-byte read below
        // would begin with it.
        co_await asio::async_read(control, asio::buffer(reply), asTuple);
        co_await asio::async_write(control, asio::buffer(associate), asTuple);
        // A reply with an IPv4 address is 4 + 4 + 2 = 10 bytes. The check after the read therefore
        // wants status 0 and address type 1; a reply of another type would have another length,
        // and its bytes could not be read as below.
        reply.resize(10);
        auto [readError, replySize] = co_await asio::async_read(control, asio::buffer(reply), asTuple);
        if (readError || reply[1] != 0 || reply[3] != 1) {
            co_return "UDP ASSOCIATE refused";
        }
        (void)replySize;
        // The endpoint that takes the client's datagrams, as ss-local announced it. The port comes
        // high byte first: 0x1F and 0x90 give 0x1F90, which is 8080.
        const udp::endpoint relay(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                                  static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
        udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::string report;
        for (const Case &c : cases) {
            const std::string label = std::string(c.target) + ": ";
            // The SOCKS5 header for UDP starts with two reserved bytes and a fragment number,
            // where 0 means not fragmented. The address behind them has the same form as in a
            // Shadowsocks packet, so appendAddress serves for both.
            Bytes datagram = {0, 0, 0};
            ss::appendAddress(c.target, c.targetPort, datagram);
            const Bytes request = pattern(c.requestSize, 21);
            datagram.insert(datagram.end(), request.begin(), request.end());
            // ss-local may open its UDP socket a moment after its TCP listener.
            std::optional<std::pair<Bytes, udp::endpoint>> sealed;
            // Sends the datagram again until one gets through, with 100 ms of waiting per try and
            // about five seconds in all. UDP gives no sign that nobody was listening yet.
            for (int attempt = 0; attempt < 50 && !sealed; ++attempt) {
                co_await client.async_send_to(asio::buffer(datagram), relay, asTuple);
                sealed = co_await datagramWithin(server, 100ms);
            }
            if (!sealed) {
                co_return report + label + "nothing reached the server";
            }
            const Opened opened = decode(kind, key, sealed->first);
            if (opened.error || opened.host != c.target || opened.port != c.targetPort ||
                opened.payload != request) {
                report += label + "the server read " + opened.host + ":" + std::to_string(opened.port) +
                          ", " + std::to_string(opened.payload.size()) + " bytes, " + opened.error.message() +
                          "\n";
                continue;
            }
            const Bytes answer = pattern(c.answerSize, 22);
            // The answer goes to the endpoint the request came from, which is ss-local's own
            // socket, and that is how it finds its way back to the client. The packet is a
            // temporary, but it lives until the awaited send is done.
            co_await server.async_send_to(asio::buffer(encode(kind, key, c.source, c.sourcePort, answer)),
                                          sealed->second, asTuple);
            const auto back = co_await datagramWithin(client, 5s);
            if (!back) {
                report += label + "no answer through ss-local\n";
                continue;
            }
            const Bytes &got = back->first;
            // Skips the three bytes in front of the address. The minimum is there for a datagram
            // shorter than that: subspan with an offset beyond the end is undefined, whereas this
            // gives an empty span to parse.
            const auto source =
                ss::parseAddress(std::span(got).subspan(std::min<std::size_t>(3, got.size())));
            // The order of these tests matters: got[2] is read once the length is known to
            // suffice, and the payload is cut out only after the header has proved complete, so
            // `source.size` cannot point past the end. For the empty answer the datagram ends
            // right behind the address, at 3 + 19 = 22 bytes.
            if (got.size() < 3 || got[2] != 0 || source.status != ss::ParsedAddress::Status::complete ||
                source.host != c.source || source.port != c.sourcePort ||
                Bytes(got.begin() + 3 + static_cast<long>(source.size), got.end()) != answer) {
                report += label + "the client got " + std::to_string(got.size()) + " bytes from " +
                          source.host + "\n";
            }
        }
        co_return report;
    }());
    EXPECT_EQ(outcome, "");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksUdpWithSsLocal, testing::ValuesIn(kCiphers), testName);
