// Shadowsocks through plugins: the readers of the servers' disguises split at every byte, and the
// built engine against the real Debian peers (obfs-server of simple-obfs and ss-v2ray-plugin, each
// in front of ss-server) through its SOCKS5 and HTTP CONNECT inbounds. obfs-server also lets plain
// Shadowsocks through, so a tap between the engine and the plugin records what each connection
// sent first: the disguise itself is checked, not only that the data arrives.

#include "common/error.hpp"
#include "outbound/shadowsocks/plugin_codec.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/http_origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace plugin = talvexlabfw::shadowsocks::plugin;
using namespace talvexlabfw::test;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// A string literal passed here is measured up to its first zero byte, so input that contains zeros
// has to be built as a vector or come from a std::string with an explicit length.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Feeds `input` in two pieces split at every byte (and in one piece) through `decode`, and checks
// that the output is the same each time.
template <class Reader, class Decode>
void expectSameAtEverySplit(const std::vector<std::uint8_t> &input, const std::string &expected,
                            Decode decode) {
    // Both ends are included: split 0 gives an empty piece and then the whole input, and split
    // input.size() gives the reverse, so the unsplit case is covered too. Each round starts with a
    // fresh reader, and state is carried only between the two pieces of one round.
    for (std::size_t split = 0; split <= input.size(); ++split) {
        Reader reader;
        std::string out;
        bool failed = false;
        // The second piece goes to the same reader, so a header cut in half must be remembered
        // inside the reader and not left in the input.
        for (auto piece : {std::span(input).first(split), std::span(input).subspan(split)}) {
            while (!piece.empty()) {
                std::vector<std::uint8_t> buffer(7); // small: the reader must stop when it is full
                const plugin::DecodeResult result = decode(reader, piece, buffer);
                out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.produced));
                failed = failed || static_cast<bool>(result.error);
                // No progress ends the piece, otherwise the loop would spin. Whatever is left of
                // the piece is dropped, not joined to the next one, so a reader that waits for
                // more input without consuming what it has loses those bytes and fails the
                // comparison below.
                if (result.error || (result.consumed == 0 && result.produced == 0))
                    break;
                piece = piece.subspan(result.consumed);
            }
        }
        EXPECT_FALSE(failed) << "split at " << split;
        EXPECT_EQ(out, expected) << "split at " << split;
    }
}

// Builds one TLS record: the three bytes of type and version, a 16-bit big-endian length, then the
// body. A body of 91 bytes gets the length 0x00 0x5b. Only the low 16 bits of the size are
// written, so the body must stay below 65536 bytes.
void appendRecord(std::vector<std::uint8_t> &out, std::initializer_list<std::uint8_t> head,
                  std::string_view body) {
    out.insert(out.end(), head.begin(), head.end());
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
    out.insert(out.end(), body.begin(), body.end());
}

// The server's side of simple-obfs tls as obfs-server sends it: ServerHello (91 bytes), a
// ChangeCipherSpec, the first bytes in a handshake record, then application data.
std::vector<std::uint8_t> obfsTlsServerBytes(std::string_view first, std::string_view second,
                                             std::uint8_t secondType = 0x17) {
    std::vector<std::uint8_t> out;
    // This record takes 5 + 91 = 96 bytes, so the next one starts at offset 96. The test that
    // damages the ChangeCipherSpec counts on that offset.
    appendRecord(out, {0x16, 0x03, 0x01}, std::string(91, '\x02'));
    appendRecord(out, {0x14, 0x03, 0x03}, "\x01");
    appendRecord(out, {0x16, 0x03, 0x03}, first);
    appendRecord(out, {secondType, 0x03, 0x03}, second);
    // An empty record adds nothing to the stream, and the reader must take it neither as an error
    // nor as data.
    appendRecord(out, {0x17, 0x03, 0x03}, "");
    return out;
}

// The lambdas give both readers the call shape that expectSameAtEverySplit wants. Its Reader type
// is named by the caller, while the type of the lambda is deduced.
auto decodeTls = [](plugin::ObfsTlsReader &reader, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) { return reader.decode(in, out); };
auto decodeMux = [](plugin::MuxReader &reader, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) { return reader.decode(in, out); };

TEST(ObfsTlsReader, SameStreamAtEverySplit) {
    // The 11 bytes of the handshake record and the 20 of the application data record must come out
    // joined, with nothing between them. With a 7-byte output buffer, both bodies need several
    // decode calls even when the input is not split.
    expectSameAtEverySplit<plugin::ObfsTlsReader>(obfsTlsServerBytes("first bytes", "and the rest of them"),
                                                  "first bytesand the rest of them", decodeTls);
}

TEST(ObfsTlsReader, RecordsOutOfPlaceAreRefused) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> input;
    };
    auto swapped = obfsTlsServerBytes("a", "b");
    swapped[0] = 0x17; // application data before the ServerHello
    // The alert stands where the second data record belongs, so the records before it are well
    // formed and "a" is already payload when the error is met.
    auto alert = obfsTlsServerBytes("a", "b", 0x15);
    auto oldVersion = obfsTlsServerBytes("a", "b");
    // Offset 96 is the type byte of the second record, and 97 and 98 are its version, so this
    // turns 0x0303 into 0x0301. The same version is valid in the ServerHello record, which means
    // the reader has to check it by position.
    oldVersion[96 + 2] = 0x01; // the ChangeCipherSpec in a TLS 1.0 record
    const Case cases[] = {{"data_first", swapped}, {"alert_record", alert}, {"ccs_version", oldVersion}};
    for (const auto &c : cases) {
        plugin::ObfsTlsReader reader;
        // The buffer is larger than the whole input, so a single call can reach the bad record
        // without stopping for lack of room.
        std::vector<std::uint8_t> out(64 * 1024);
        auto result = reader.decode(c.input, out);
        EXPECT_EQ(result.error, talvexlabfw::ProtocolError::malformed) << c.name;
        // Once failed, it stays failed.
        EXPECT_EQ(reader.decode(c.input, out).error, talvexlabfw::ProtocolError::malformed) << c.name;
    }
}

TEST(ObfsClientHello, LengthsAgreeAndTheTicketCarriesTheFirstBytes) {
    const std::string payload(25000, 'x'); // longer than the hello takes: the rest follows in records
    std::vector<std::uint8_t> out;
    plugin::appendObfsClientHello("cdn.example", bytes(payload), out);
    // Stops the test before the header bytes are indexed if the output is far too short.
    ASSERT_GT(out.size(), 200u);
    EXPECT_EQ(out[0], 0x16);
    EXPECT_EQ(out[1], 0x03);
    EXPECT_EQ(out[2], 0x01);
    // The record length is big-endian in bytes 3 and 4 and counts everything after the 5-byte
    // record header.
    const std::size_t record = (std::size_t{out[3]} << 8) | out[4];
    EXPECT_EQ(out[5], 0x01);
    const std::size_t hello = (std::size_t{out[6]} << 16) | (std::size_t{out[7]} << 8) | out[8];
    // The handshake message has its own 4-byte header, one type byte and a 24-bit length. Its
    // length is therefore 4 less than the record's when the record holds exactly this one message.
    EXPECT_EQ(hello + 4, record);
    // The session ticket extension right after the fixed part: type 0x0023 and the first 4 KiB.
    const std::size_t ticket = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 56 + 2 + 2;
    EXPECT_EQ(out[ticket], 0x00);
    EXPECT_EQ(out[ticket + 1], 0x23);
    const std::size_t ticketSize = (std::size_t{out[ticket + 2]} << 8) | out[ticket + 3];
    EXPECT_EQ(ticketSize, plugin::kMaxObfsHelloPayload);
    // The server name extension follows the ticket. Its 9 bytes before the name are type 2,
    // extension length 2, list length 2, name type 1 and name length 2, and the 11 is the length
    // of "cdn.example".
    const std::string host(reinterpret_cast<const char *>(out.data()) + ticket + 4 + ticketSize + 9, 11);
    EXPECT_EQ(host, "cdn.example");
    // What did not fit follows in application data records: one full, one with the rest.
    const std::size_t rest = 5 + record;
    ASSERT_EQ(out.size(), rest + 2 * 5 + (payload.size() - plugin::kMaxObfsHelloPayload));
    EXPECT_EQ(out[rest], 0x17);
    EXPECT_EQ((std::size_t{out[rest + 3]} << 8) | out[rest + 4], plugin::kMaxObfsRecord);
}

TEST(ObfsHttpResponseReader, HeadEndsAtTheFirstEmptyLineAtEverySplit) {
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.2.3\r\nUpgrade: websocket\r\n\r\n";
    // The limit is the whole input, since "abc" adds 3 bytes to the head. The splits that matter
    // most fall inside the closing \r\n\r\n, where the reader must remember how much of the empty
    // line it has seen.
    for (std::size_t split = 0; split <= head.size() + 3; ++split) {
        plugin::ObfsHttpResponseReader reader;
        const auto input = bytes(head + "abc");
        std::size_t consumed = 0;
        for (auto piece : {std::span(input).first(std::min(split, input.size())),
                           std::span(input).subspan(std::min(split, input.size()))}) {
            // Once the head is complete, the following bytes belong to the stream and must not be
            // offered to consumeHead again.
            if (reader.done())
                break;
            const auto result = reader.consumeHead(piece);
            ASSERT_FALSE(result.error) << split;
            consumed += result.consumed;
        }
        EXPECT_TRUE(reader.done()) << split;
        // The count must equal the head alone, which shows that "abc" was left for the caller even
        // when it arrived in the same piece as the end of the head.
        EXPECT_EQ(consumed, head.size()) << split;
    }
}

TEST(ObfsHttpResponseReader, AnythingButAnUpgradeIsRefused) {
    // Even a successful 200 is refused, because only a 101 turns the connection into a stream. The
    // last case has a good status line and then 5000 bytes with no line end, so it is the limit on
    // the head's size that must stop it, not the status.
    const struct {
        std::string input;
        talvexlabfw::ProtocolError error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", talvexlabfw::ProtocolError::upstream_refused},
        {"HTTP/1.1 404 Not Found\r\n\r\n", talvexlabfw::ProtocolError::upstream_refused},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", talvexlabfw::ProtocolError::upstream_refused},
        {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(5000, 'a'),
         talvexlabfw::ProtocolError::message_too_large},
    };
    for (const auto &c : cases) {
        plugin::ObfsHttpResponseReader reader;
        EXPECT_EQ(reader.consumeHead(bytes(c.input)).error, c.error) << c.input.substr(0, 20);
        EXPECT_FALSE(reader.done());
    }
}

// Builds a frame for session 1: metadata length 4, session id, status and an option byte whose
// value 1 says that data follows. With data, a 16-bit length and the bytes come after the
// metadata. Without it even the length is left out, so an empty body and no body are different
// frames.
std::vector<std::uint8_t> muxFrame(std::uint8_t status, std::string_view data, bool withData = true) {
    std::vector<std::uint8_t> out = {0x00, 0x04,   0x00,
                                     0x01, status, static_cast<std::uint8_t>(withData ? 1 : 0)};
    if (withData) {
        out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(data.size() & 0xff));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

TEST(MuxReader, KeepDataIsTheStreamAtEverySplit) {
    std::vector<std::uint8_t> input;
    // Only Keep frames (status 0x02) add to the stream. The keep-alive's data must be skipped by
    // its length, and neither a Keep without data nor one with zero length may end the stream or
    // upset the position of the next frame.
    for (const auto &frame : {muxFrame(0x02, "hello "), muxFrame(0x04, "keep-alive noise"),
                              muxFrame(0x02, "", false), muxFrame(0x02, "world"), muxFrame(0x02, "")}) {
        input.insert(input.end(), frame.begin(), frame.end());
    }
    expectSameAtEverySplit<plugin::MuxReader>(input, "hello world", decodeMux);
}

TEST(MuxReader, EndFrameEndsTheStreamAndBadMetadataFails) {
    plugin::MuxReader reader;
    auto input = muxFrame(0x02, "last");
    const auto end = muxFrame(0x03, "", false);
    input.insert(input.end(), end.begin(), end.end());
    input.push_back(0x55); // nothing after End is read
    std::vector<std::uint8_t> out(64);
    // One call has to pass over both frames. The data frame takes 6 + 2 + 4 = 12 bytes and the End
    // frame 6, so 18 of the 19 input bytes are consumed and the 0x55 stays unread.
    const auto result = reader.decode(input, out);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(result.produced)), "last");
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(result.consumed, input.size() - 1);

    // The second input is only a length field, 0x0400, so an oversized length must be refused at
    // once and not after waiting for 1024 bytes of metadata.
    for (const auto &bad :
         {std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x01},                // metadata too short
          std::vector<std::uint8_t>{0x04, 0x00},                            // metadata too long
          std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x01, 0x09, 0x00}}) { // unknown status
        plugin::MuxReader failing;
        EXPECT_EQ(failing.decode(bad, out).error, talvexlabfw::ProtocolError::malformed);
    }
}

TEST(MuxWriter, NewFrameNamesTheTargetAndDataIsFramed) {
    std::vector<std::uint8_t> out;
    plugin::appendMuxNew("127.0.0.1", 8388, out);
    // The metadata length 0x000c covers session id 2, status 1, option 1, network 1, port 2,
    // address type 1 and IPv4 address 4, together 12 bytes. Here the port comes before the
    // address, and 8388 is 0x20c4 in big-endian order.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x0c, 0x00, 0x01, 0x01, 0x00, 0x01, 0x20, 0xc4, 0x01, 127,
                                              0, 0, 1}));
    // The writers append to the vector, so the New frame has to be removed before the data frames
    // are measured.
    out.clear();
    plugin::appendMuxData(bytes(std::string(plugin::kMaxMuxData + 1, 'z')), out);
    // Two frames: a full one and one byte; our own reader gives the same bytes back.
    EXPECT_EQ(out.size(), 2 * 8 + plugin::kMaxMuxData + 1);
    plugin::MuxReader reader;
    // There is room for more than the whole payload, so a short output buffer never cuts a decode
    // call. Each call writes from the start again, and only the byte count is compared.
    std::vector<std::uint8_t> back(plugin::kMaxMuxData + 10);
    std::size_t total = 0;
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
        const auto result = reader.decode(rest, back);
        ASSERT_FALSE(result.error);
        total += result.produced;
        rest = rest.subspan(result.consumed);
    }
    EXPECT_EQ(total, plugin::kMaxMuxData + 1);
}

// ---- against the real peers ----

// A TCP forwarder on loopback that records the first bytes each connection sends toward the server.
class Tap {
public:
    explicit Tap(std::uint16_t target) : target_(target) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port. It is read back into port_ before the thread
        // starts and does not change later, so port() needs no lock.
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop must be queued before the thread calls run(), because run() returns at
        // once when the context has no work.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Tap() {
        // stop() makes run() return although the accept loop is still waiting. The join must come
        // before the members are destroyed, since the thread uses them, and a std::thread
        // destroyed while joinable ends the process.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, so the caller can go through it while connections still
    // add to the original.
    std::vector<std::string> openings() {
        std::lock_guard lock(mutex_);
        return openings_;
    }

private:
    asio::awaitable<void> accept() {
        while (true) {
            auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            asio::co_spawn(io_, forward(std::move(client)), asio::detached);
        }
    }
    // Copies one direction; `slot` names the opening to record (client to server only).
    asio::awaitable<void> pump(tcp::socket &from, tcp::socket &to, std::optional<std::size_t> slot) {
        std::array<char, 16384> buffer{};
        while (true) {
            auto [ec, n] =
                co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            // An end of stream and a read error are treated alike: the end is passed on by closing
            // only the sending side of the other socket. The opposite pump can go on, so a reply
            // that is still under way after the client has finished sending gets through.
            if (ec) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            // The bytes are recorded before they are forwarded, so an opening is already stored
            // when the server first sees the data.
            if (slot) {
                std::lock_guard lock(mutex_);
                // The entry is looked up by index for each read, since a new connection may make
                // the vector move its elements. The reference lives only under the lock and never
                // across a co_await.
                std::string &opening = openings_[*slot];
                // Keeps at most 64 bytes per connection, gathered over several reads if needed.
                // With 60 stored and 100 arriving, min(100, 64 - 60) adds 4. At 64 it adds none.
                opening.append(buffer.data(),
                               std::min<std::size_t>(n, 64 - std::min<std::size_t>(opening.size(), 64)));
            }
            auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                                    asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (writeError)
                co_return;
        }
    }
    asio::awaitable<void> forward(tcp::socket client) {
        using namespace asio::experimental::awaitable_operators;
        std::size_t slot = 0;
        {
            // The slot is taken before the connection to the server is tried, so every accepted
            // connection is counted. One that sends nothing leaves an empty opening, which does
            // not match a non-empty prefix.
            std::lock_guard lock(mutex_);
            openings_.emplace_back();
            slot = openings_.size() - 1;
        }
        tcp::socket server(io_);
        auto [ec] = co_await server.async_connect({asio::ip::address_v4::loopback(), target_},
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        // Waits for both directions. The pumps hold references to the two sockets, which live in
        // this coroutine's frame, so the frame must outlast them both.
        co_await (pump(client, server, slot) && pump(server, client, std::nullopt));
    }

    std::uint16_t target_;
    asio::io_context io_;
    // Built from io_, so it has to be declared after it.
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    // Started in the constructor's body, when the mutex and the openings declared below it already
    // exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> openings_;
};

struct PluginCase {
    // Also becomes the suffix of the test's name, so it may hold only letters, digits and
    // underscores.
    std::string name;
    std::string serverPlugin;  // ss-server --plugin
    std::string serverOpts;    // ss-server --plugin-opts (${CERT} and ${KEY} replaced)
    std::string clientOpts;    // our plugin and plugin-opts, YAML
    std::string openingPrefix; // what every connection must send first
};

// A self-signed certificate for plugin.test, made for each test.
struct Certificate {
    // The process id separates test processes running at the same time, and the counter separates
    // certificates within one process. The initializer runs before the constructor's body, so
    // key() and cert() already have their directory there.
    std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) /
        ("plugin-cert-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    Certificate() {
        std::filesystem::create_directories(dir);
        auto result =
            runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=plugin.test",
                        "-addext", "subjectAltName=DNS:plugin.test", "-keyout", key(), "-out", cert()});
        // A constructor cannot use ASSERT, which returns a value-less failure from a test
        // function, so a failed openssl run is only recorded here and the test goes on.
        EXPECT_EQ(result.exitCode, 0);
    }
    ~Certificate() { std::filesystem::remove_all(dir); }
    std::string cert() const { return (dir / "cert.pem").string(); }
    std::string key() const { return (dir / "key.pem").string(); }
    static inline int counter = 0;
};

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, as an empty one is found at every
// position.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ss-server with its plugin on a loopback port, a tap in front of it, and the engine using it.
class PluginPeers {
public:
    PluginPeers(const PluginCase &c, const std::string &clientOpts)
        : serverPort_(unusedLoopbackPort()),
          log_(testing::TempDir() + "ss-plugin-" + std::to_string(serverPort_) + ".log"),
          server_({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort_), "-k", "plugin-secret",
                   "-m", "chacha20-ietf-poly1305", "-v", "--plugin", c.serverPlugin, "--plugin-opts",
                   replaced(replaced(c.serverOpts, "${CERT}", certificate_.cert()), "${KEY}",
                            certificate_.key())},
                  log_) {
        // Waits up to 10 seconds but gives up as soon as the server exits. The early return leaves
        // tap_ and engine_ null, which ready() reports as false. The tap does not exist yet, so
        // this wait leaves no entry among the openings.
        if (!waitForListener(serverPort_, 10s, [this] { return server_.exited(); }))
            return;
        tap_ = std::make_unique<Tap>(serverPort_);
        // The engine is given the tap's port, not the server's, so its traffic to the proxy passes
        // the recorder. Cipher and password must match the ss-server command line above.
        // clientOpts lands inside a YAML flow mapping, so it must be comma-separated pairs without
        // outer braces.
        engine_ = std::make_unique<EngineProcess>(
            "port: ${HTTP}\nsocks-port: ${SOCKS}\nmode: rule\nrules: [\"MATCH,plugged\"]\n"
            "proxies:\n  - {name: plugged, type: ss, server: 127.0.0.1, port: " +
            std::to_string(tap_->port()) + ", cipher: chacha20-ietf-poly1305, password: plugin-secret, " +
            clientOpts + "}\n");
    }
    ~PluginPeers() { std::remove(log_.c_str()); }

    // Starts the engine, whose rules send everything through the plugged proxy.
    bool ready() { return engine_ && engine_->start(); }
    // Valid only after ready() has returned true, since the pointer is null when the server did
    // not come up.
    EngineProcess &engine() { return *engine_; }
    Tap &tap() { return *tap_; }
    std::string serverLog() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    Certificate certificate_;
    std::uint16_t serverPort_;
    std::string log_;
    ChildProcess server_;
    std::unique_ptr<Tap> tap_;
    std::unique_ptr<EngineProcess> engine_;
};

class ShadowsocksPlugin : public testing::TestWithParam<PluginCase> {
protected:
    HttpOrigin origin;
    std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(origin.httpPort()) + path;
    }
};

// Data goes from curl to the engine, the tap, the server's plugin, ss-server and the origin, and
// back the same way. The server's log is added to failures because the far end of that path is a
// separate process.
TEST_P(ShadowsocksPlugin, SocksAndConnectCarryBothDirectionsInTheDisguise) {
    PluginPeers peers(GetParam(), GetParam().clientOpts);
    ASSERT_TRUE(peers.ready()) << peers.serverLog();
    // With socks5h, curl hands the target's name to the proxy instead of resolving it itself.
    const std::string socks = "socks5h://127.0.0.1:" + std::to_string(peers.engine().socksPort());
    const std::string http = "http://127.0.0.1:" + std::to_string(peers.engine().httpPort());

    // A download of 3 MiB through SOCKS5 (many records, frames and chunks).
    auto download = runCommand({"curl", "-s", "--max-time", "20", "-x", socks, url("/bytes/3145728")});
    ASSERT_EQ(download.exitCode, 0) << peers.engine().log() << peers.serverLog();
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of both strings on a
    // mismatch.
    EXPECT_TRUE(download.output == originPattern(3145728))
        << "download differs, " << download.output.size() << " bytes";

    // An upload of 1 MiB echoed back through HTTP CONNECT.
    const std::string body = originPattern(1 << 20);
    const auto file = std::filesystem::path(testing::TempDir()) / ("upload-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(file, std::ios::binary) << body;
    auto echo =
        runCommand({"curl", "-s", "--max-time", "20", "-p", "-x", http, "--data-binary", "@" + file.string(),
                    "-H", "Content-Type: application/octet-stream", url("/echo")});
    // Removed before the assertion, which would leave the test and the file behind.
    std::filesystem::remove(file);
    ASSERT_EQ(echo.exitCode, 0) << peers.engine().log();
    EXPECT_TRUE(echo.output == body) << "echo differs, " << echo.output.size() << " bytes";

    const auto openings = peers.tap().openings();
    // The two curl runs need at least one connection each. Without this check, the loop below
    // would pass on an empty list.
    ASSERT_GE(openings.size(), 2u);
    for (const auto &opening : openings) {
        // A shorter opening gives a shorter substring and fails. The prefix itself may not exceed
        // the 64 bytes that the tap keeps.
        EXPECT_EQ(opening.substr(0, GetParam().openingPrefix.size()), GetParam().openingPrefix)
            << "a connection opened with something else";
    }
}

const std::string kWebSocketOpening = "GET /tunnel HTTP/1.1\r\nHost: plugin.test\r\nUpgrade: websocket";

// In both TLS cases the tap sees just the start of a handshake record, so three bytes are all that
// is compared. The v2ray TLS entry needs skip-cert-verify because the server's certificate is
// self-signed.
INSTANTIATE_TEST_SUITE_P(
    Peers, ShadowsocksPlugin,
    testing::Values(
        PluginCase{"obfs_http", "obfs-server", "obfs=http",
                   "plugin: obfs, plugin-opts: {mode: http, host: cdn.test}",
                   "GET / HTTP/1.1\r\nHost: cdn.test:"},
        PluginCase{"obfs_tls", "obfs-server", "obfs=tls",
                   "plugin: obfs, plugin-opts: {mode: tls, host: cdn.test}", std::string("\x16\x03\x01", 3)},
        PluginCase{"v2ray_websocket", "ss-v2ray-plugin", "server;path=/tunnel",
                   "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: plugin.test, path: /tunnel}",
                   "GET /tunnel HTTP/1.1\r\n"},
        PluginCase{"v2ray_websocket_tls", "ss-v2ray-plugin",
                   "server;tls;host=plugin.test;path=/tunnel;cert=${CERT};key=${KEY}",
                   "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: plugin.test, path: "
                   "/tunnel, "
                   "skip-cert-verify: true}",
                   std::string("\x16\x03\x01", 3)}),
    [](const auto &info) { return info.param.name; });

// The certificate of a v2ray-plugin server is checked unless the entry says otherwise: a
// self-signed one fails the connection.
TEST(ShadowsocksPluginTls, UntrustedCertificateFailsTheConnection) {
    HttpOrigin origin;
    // The two empty strings are the client options, which are passed separately below, and the
    // opening prefix, which this test does not look at.
    const PluginCase c{"tls", "ss-v2ray-plugin", "server;tls;host=plugin.test;cert=${CERT};key=${KEY}", "",
                       ""};
    PluginPeers peers(c, "plugin: v2ray-plugin, plugin-opts: {tls: true, host: plugin.test}");
    // The engine must start normally: the untrusted certificate may show only when a connection is
    // made, not when the configuration is loaded.
    ASSERT_TRUE(peers.ready()) << peers.serverLog();
    auto result = runCommand({"curl", "-s", "--max-time", "10", "-x",
                              "socks5h://127.0.0.1:" + std::to_string(peers.engine().socksPort()),
                              "http://127.0.0.1:" + std::to_string(origin.httpPort()) + "/bytes/10"});
    // Without -f, curl exits with 0 even for an HTTP error page, so a non-zero code means that the
    // transfer itself failed. The empty output shows that no part of the body came through.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
}

} // namespace
