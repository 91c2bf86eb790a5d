// Our Shadowsocks outbound and codec against shadowsocks-libev: ss-server as the server for our
// outbound, and ss-local as the client of our decoder and encoder. Every cipher, small and large
// transfers in both directions, a server that speaks first, a wrong password, and every way the
// server's side of a stream can end.
#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/address.hpp"
#include "outbound/shadowsocks/codec.hpp"
#include "outbound/shadowsocks/stream.hpp"
#include "support/child_process.hpp"
#include "support/http_origin.hpp"
#include "support/run_with_cap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace asio = boost::asio;
namespace ss = talvexlabfw::shadowsocks;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using talvexlabfw::test::ChildProcess;
using talvexlabfw::test::runWithCap;

namespace {

// Makes an asio operation return its error code as part of a tuple instead of throwing, so an
// ending can be examined as a value.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Outcome of one request. A failed dial is also reported as writeError, since nothing could be
// written then.
struct Exchange {
    error_code writeError;
    error_code readError; // eof when the server ended the stream in order
    std::string received;
};

// Writes `request` and reads until the stream ends, with a caller buffer of `bufferSize`.
asio::awaitable<Exchange> exchange(talvexlabfw::Stream &stream, std::string request, std::size_t bufferSize) {
    Exchange result;
    result.writeError = co_await stream.writeAll(asio::buffer(request));
    std::string buffer(bufferSize, '\0');
    // A failed write skips reading altogether. Otherwise the loop runs until a read reports an
    // error, and an orderly end counts as one; bytes that come with the error are appended before
    // it is looked at.
    while (!result.writeError) {
        auto [ec, size] = co_await stream.readSome(asio::buffer(buffer));
        result.received.append(buffer.data(), size);
        if (ec) {
            result.readError = ec;
            break;
        }
    }
    co_return result;
}

// What `encoder` makes of `plain` (the salt first while unsent), as bytes to write.
std::string sealText(ss::Encoder &encoder, std::string_view plain) {
    std::vector<std::uint8_t> out(encoder.sealedSize(plain.size()));
    // The buffer is cut to what seal reports as written, so no unused tail can reach the wire.
    out.resize(encoder.seal({reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size()}, out));
    return std::string(out.begin(), out.end());
}

// Gives an empty string while the blank line after the head is missing, so an incomplete head
// cannot pass for a body.
std::string bodyOf(const std::string &response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// An ss-server on a loopback port for one cipher and password, logging to a file.
class SsServer {
public:
    SsServer(const std::string &cipher, const std::string &password)
        : port_(talvexlabfw::test::unusedLoopbackPort()),
          log_(testing::TempDir() + "ss-server-" + std::to_string(port_) + ".log"),
          process_({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", cipher,
                    "-v"},
                   log_) {}
    ~SsServer() {
        // The process is stopped first so that the log is no longer written to when it is removed.
        process_.stop();
        std::remove(log_.c_str());
    }
    // Waits until the port accepts connections; a started process alone may not be listening yet.
    bool ready() { return process_.started() && talvexlabfw::test::waitForListener(port_, 5s); }
    std::uint16_t port() const { return port_; }
    // Reads the file anew at each call, so the text is what the server has logged up to that
    // moment.
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    // The order of these members matters: the log name is built from the port, and the process is
    // started with both, so each must be initialised before the next.
    std::uint16_t port_;
    std::string log_;
    ChildProcess process_;
};

std::unique_ptr<talvexlabfw::Outbound> makeOutbound(const std::string &cipher, const std::string &password,
                                                    std::uint16_t port) {
    talvexlabfw::ProxySettings settings;
    settings.name = "ss-test";
    settings.type = "ss";
    settings.server = "127.0.0.1";
    settings.port = port;
    settings.cipher = cipher;
    settings.password = password;
    std::string error;
    auto outbound = talvexlabfw::makeShadowsocksOutbound(settings, error);
    EXPECT_TRUE(outbound) << error;
    return outbound;
}

const char *const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

std::string testName(const testing::TestParamInfo<const char *> &info) {
    std::string name = info.param;
    std::erase(name, '-');
    return name;
}

} // namespace

TEST(ShadowsocksOutbound, RefusesUnusableSettings) {
    talvexlabfw::ProxySettings settings;
    settings.name = "bad";
    settings.server = "127.0.0.1";
    settings.port = 8388;
    settings.password = "x";
    std::string error;
    settings.cipher = "rc4-md5";
    EXPECT_FALSE(talvexlabfw::makeShadowsocksOutbound(settings, error));
    EXPECT_EQ(error, "unsupported cipher: rc4-md5");
    settings.cipher = "aes-256-gcm";
    settings.password.clear();
    EXPECT_FALSE(talvexlabfw::makeShadowsocksOutbound(settings, error));
    EXPECT_EQ(error, "missing password");
    settings.password = "x";
    // The same settings with the cipher and the password put right are accepted, which ties the
    // two refusals above to those fields alone.
    auto outbound = talvexlabfw::makeShadowsocksOutbound(settings, error);
    ASSERT_TRUE(outbound);
    EXPECT_EQ(outbound->typeName(), "Shadowsocks");
    EXPECT_EQ(outbound->name(), "bad");
}

// Each test gets a fresh ss-server for its cipher, an origin behind it and an io context. A test
// reaches the origin by dialing an outbound that has the server's port and password.
class ShadowsocksThroughSsServer : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ready()) << "ss-server did not start"; }

    Exchange get(const std::string &target, std::size_t bufferSize, const std::string &body = {}) {
        auto outbound = makeOutbound(GetParam(), "interop-pass", server_.port());
        talvexlabfw::Destination destination{"127.0.0.1", origin_.httpPort(),
                                             asio::ip::make_address("127.0.0.1")};
        // "Connection: close" makes the origin end the stream after its answer. That end is what
        // stops exchange(), which does not look at the content length.
        std::string request = (body.empty() ? "GET " : "POST ") + target +
                              " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        // The closure is a temporary that lives until this whole statement is done, and the
        // coroutine reads its captures through it. The coroutine therefore has to be run inside
        // the same statement, as runWithCap does.
        return runWithCap(io_, [&]() -> asio::awaitable<Exchange> {
            auto dialed = co_await outbound->dial(destination);
            if (dialed.error) {
                co_return Exchange{dialed.error, {}, {}};
            }
            // Awaited here and not handed back, because the stream belongs to `dialed` in this
            // coroutine's frame and has to outlive the exchange.
            co_return co_await exchange(*dialed.stream, request, bufferSize);
        }());
    }

    talvexlabfw::test::HttpOrigin origin_;
    SsServer server_{GetParam(), "interop-pass"};
    asio::io_context io_;
};

TEST_P(ShadowsocksThroughSsServer, DownloadsSmallAndLarge) {
    struct Case {
        std::size_t size;
        std::size_t buffer;
    };
    // Buffers of 7 and 1000 bytes are smaller than the chunks can be, so the stream has to hand
    // out one decoded chunk over several reads without losing its rest. 16u << 20 is 16 MiB, more
    // than a thousand full chunks.
    for (const Case c : {Case{100, 65536}, Case{100, 7}, Case{16u << 20, 65536}, Case{300000, 1000}}) {
        const auto result = get("/bytes/" + std::to_string(c.size), c.buffer);
        ASSERT_FALSE(result.writeError) << result.writeError.message();
        // An ending in order must come as eof, after the last byte of the body was delivered.
        EXPECT_EQ(result.readError, asio::error::eof) << result.readError.message();
        EXPECT_TRUE(result.received.starts_with("HTTP/1.1 200 OK\r\n"));
        const std::string body = bodyOf(result.received);
        EXPECT_EQ(body.size(), c.size);
        EXPECT_TRUE(body == talvexlabfw::test::originPattern(c.size)) << "size " << c.size;
    }
}

TEST_P(ShadowsocksThroughSsServer, UploadsAreEchoedIntact) {
    // One byte, 32771 bytes, which is just over two full payloads of 0x3FFF, and 6 MiB.
    for (std::size_t size : {std::size_t{1}, std::size_t{0x3FFF * 2 + 5}, std::size_t{6u << 20}}) {
        const std::string upload = talvexlabfw::test::originPattern(size + 3).substr(3);
        const auto result = get("/echo", 65536, upload);
        ASSERT_FALSE(result.writeError) << result.writeError.message();
        EXPECT_EQ(result.readError, asio::error::eof) << result.readError.message();
        EXPECT_TRUE(bodyOf(result.received) == upload) << "size " << size;
    }
}

TEST_P(ShadowsocksThroughSsServer, ServerThatSpeaksFirstIsReached) {
    // Reading before writing sends the target address on its own once the hold for a first write
    // has passed; so does waiting for something to read, which is how the relay starts (it takes
    // a buffer only once bytes are there).
    for (const bool waitFirst : {false, true}) {
        auto outbound = makeOutbound(GetParam(), "interop-pass", server_.port());
        // Given by name with no address, unlike the other destinations, so the outbound has to
        // work from the name alone.
        talvexlabfw::Destination destination{"localhost", origin_.bannerPort(), std::nullopt};
        const auto lines = runWithCap(io_, [&]() -> asio::awaitable<std::string> {
            auto dialed = co_await outbound->dial(destination);
            if (dialed.error) {
                co_return "dial failed: " + dialed.error.message();
            }
            if (waitFirst) {
                if (auto waitError = co_await dialed.stream->waitReadable()) {
                    co_return "wait failed: " + waitError.message();
                }
            }
            std::string seen(64, '\0');
            auto [ec, size] = co_await dialed.stream->readSome(asio::buffer(seen));
            // Trimmed to the bytes read before it is used, or the comparison at the end would see
            // the zero padding.
            seen.resize(size);
            if (ec) {
                co_return "read failed: " + ec.message();
            }
            static const std::string ping = "ping\r\n";
            if (auto writeError = co_await dialed.stream->writeAll(asio::buffer(ping))) {
                co_return "write failed: " + writeError.message();
            }
            std::string echo(64, '\0');
            std::tie(ec, size) = co_await dialed.stream->readSome(asio::buffer(echo));
            dialed.stream->close();
            // The error of the second read is not reported apart; a missing echo shows as missing
            // text in the comparison.
            co_return seen + echo.substr(0, size);
        }());
        EXPECT_EQ(lines, "220 origin ready\r\nping\r\n")
            << (waitFirst ? "waitReadable first" : "readSome first");
    }
}

TEST_P(ShadowsocksThroughSsServer, ReadStartedBeforeTheFirstWrite) {
    // How a relay uses the stream: the downstream read is waiting before the client's first bytes
    // arrive. A prompt first write carries the address; one that comes as the hold ends meets
    // the address going out alone, and its data must follow it, never interleaved.
    for (const auto writeAfter : {0ms, ss::ShadowsocksStream::kHeaderHold}) {
        SCOPED_TRACE("write after " + std::to_string(writeAfter.count()) + " ms");
        auto outbound = makeOutbound(GetParam(), "interop-pass", server_.port());
        talvexlabfw::Destination destination{"127.0.0.1", origin_.httpPort(),
                                             asio::ip::make_address("127.0.0.1")};
        // 49160 bytes, so the request takes several chunks and the address that goes out alone
        // could be caught between them if the order were not kept.
        const std::string upload = talvexlabfw::test::originPattern(3 * ss::kMaxPayload + 11);
        const auto received = runWithCap(io_, [&]() -> asio::awaitable<std::string> {
            auto dialed = co_await outbound->dial(destination);
            if (dialed.error) {
                co_return "dial failed: " + dialed.error.message();
            }
            auto &stream = *dialed.stream;
            auto reader = [&]() -> asio::awaitable<std::string> {
                std::string all;
                std::string buffer(65536, '\0');
                for (;;) {
                    auto [ec, size] = co_await stream.readSome(asio::buffer(buffer));
                    all.append(buffer.data(), size);
                    if (ec) {
                        // Just an orderly end yields the collected answer. Another error replaces
                        // it with a message, which then shows in the failed comparison.
                        co_return ec == asio::error::eof ? all : "read failed: " + ec.message();
                    }
                }
            };
            auto writer = [&]() -> asio::awaitable<std::string> {
                asio::steady_timer pause(co_await asio::this_coro::executor, writeAfter);
                co_await pause.async_wait(asTuple);
                // A local of the coroutine, so the bytes stay in place while writeAll is
                // suspended.
                const std::string request =
                    "POST /echo HTTP/1.1\r\nHost: o\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(upload.size()) + "\r\n\r\n" + upload;
                const auto ec = co_await stream.writeAll(asio::buffer(request));
                co_return ec ? "write failed: " + ec.message() : std::string();
            };
            using namespace asio::experimental::awaitable_operators;
            // Runs both sides at once on the one context and goes on when both are done. They
            // return their failures as text and do not throw, so a failure on one side does not
            // cancel the other and both can be reported.
            auto [answer, writeOutcome] = co_await (reader() && writer());
            co_return writeOutcome.empty() ? answer : writeOutcome;
        }());
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, 200);
        EXPECT_TRUE(bodyOf(received) == upload)
            << bodyOf(received).size() << " of " << upload.size() << " bytes";
    }
}

TEST_P(ShadowsocksThroughSsServer, KeptAliveAnswersArriveWholeWhileTheServerWaits) {
    // A large answer makes the stream wait for batches of chunks; the server then falls silent
    // with the last, smaller part of the answer sent, waiting for the next request on the same
    // connection. That part must still arrive, and so must every later answer, small or large.
    // Read the way the relay reads: waitReadable, then readSome.
    auto outbound = makeOutbound(GetParam(), "interop-pass", server_.port());
    talvexlabfw::Destination destination{"127.0.0.1", origin_.httpPort(),
                                         asio::ip::make_address("127.0.0.1")};
    // 3 MiB, then small and large in turn down to a single byte. A small answer right after a
    // large one shows whether the stream still waits for a big batch when few bytes are coming.
    const std::size_t sizes[] = {3u << 20, 100, 300000, (2u << 20) + 12345, 1};
    const auto outcome = runWithCap(
        io_,
        [&]() -> asio::awaitable<std::string> {
            auto dialed = co_await outbound->dial(destination);
            if (dialed.error) {
                co_return "dial failed: " + dialed.error.message();
            }
            auto &stream = *dialed.stream;
            std::string buffer(65536, '\0');
            for (const std::size_t size : sizes) {
                // Without "Connection: close" the connection stays open for the next request of
                // the list.
                const std::string request =
                    "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: o\r\n\r\n";
                if (auto ec = co_await stream.writeAll(asio::buffer(request))) {
                    co_return "write failed: " + ec.message();
                }
                std::string answer;
                const std::string expected = talvexlabfw::test::originPattern(size);
                // The end has to be found by counting, since no eof arrives between answers. The
                // test for the blank line comes first: until the head is complete there is no body
                // to measure.
                while (answer.find("\r\n\r\n") == std::string::npos || bodyOf(answer).size() < size) {
                    if (auto ec = co_await stream.waitReadable()) {
                        co_return "wait failed: " + ec.message();
                    }
                    // The wait takes no buffer and hands over no data; the bytes come from this
                    // read, which may return less than a full answer.
                    auto [ec, got] = co_await stream.readSome(asio::buffer(buffer));
                    answer.append(buffer.data(), got);
                    if (ec) {
                        co_return "read failed after " + std::to_string(answer.size()) +
                            " bytes: " + ec.message();
                    }
                }
                // Compared as a whole, so surplus bytes after the expected ones fail as well as
                // wrong ones.
                if (bodyOf(answer) != expected) {
                    co_return "answer of " + std::to_string(size) + " bytes differs";
                }
            }
            stream.close();
            co_return "all answers";
        }(),
        20s);
    EXPECT_EQ(outcome, "all answers");
}

TEST_P(ShadowsocksThroughSsServer, WrongPasswordIsRejectedByTheServer) {
    // ss-server answers a session that fails authentication with silence (so that probes learn
    // nothing) and keeps it open; our side sees no data, and its deadline ends the read cleanly.
    auto outbound = makeOutbound(GetParam(), "not-the-password", server_.port());
    talvexlabfw::Destination destination{"127.0.0.1", origin_.httpPort(),
                                         asio::ip::make_address("127.0.0.1")};
    const auto outcome = runWithCap(io_, [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await outbound->dial(destination);
        if (dialed.error) {
            co_return "dial failed: " + dialed.error.message();
        }
        static const std::string request = "GET /bytes/10 HTTP/1.1\r\nHost: o\r\n\r\n";
        if (auto ec = co_await dialed.stream->writeAll(asio::buffer(request))) {
            co_return "write failed: " + ec.message();
        }
        std::string buffer(1024, '\0');
        asio::steady_timer deadline(co_await asio::this_coro::executor, 1500ms);
        using namespace asio::experimental::awaitable_operators;
        // The first side to finish wins and the other is cancelled. The index of the variant tells
        // which: 0 is the read, 1 the deadline. Without the timer the read would wait until the
        // test's cap.
        auto first = co_await (dialed.stream->readSome(asio::buffer(buffer)) || deadline.async_wait(asTuple));
        dialed.stream->close();
        if (first.index() == 0) {
            auto [ec, size] = std::get<0>(first);
            co_return "read ended: " + ec.message() + ", " + std::to_string(size) + " bytes";
        }
        co_return "deadline";
    }());
    EXPECT_EQ(outcome, "deadline");
    // Silence alone could have other causes, such as a lost request. The server's own log line
    // shows that it got the session and refused its authentication.
    EXPECT_NE(server_.log().find("authentication error"), std::string::npos) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksThroughSsServer, testing::ValuesIn(kCiphers), testName);

// How the server's side of a stream ends, as our stream reports it. ss-server cannot be made to
// cut a chunk in half, so a loopback server of this test answers with prepared bytes: sealed by
// our encoder (which ss-local reads, above) or cut or spoiled by hand. Each ending is read twice:
// with readSome alone, and the way the relay reads (waitReadable before every readSome).
TEST(ShadowsocksStreamEnd, EveryEndingIsReported) {
    const auto kind = ss::CipherKind::chacha20_ietf_poly1305;
    const std::string password = "end-pass";
    // For the bytes prepared by this test. The outbound is given the password and has to arrive at
    // the same key itself.
    const auto key = ss::deriveMasterKey(password, ss::cipherInfo(kind).keySize);
    // The salt and a chunk "hello", then a full-size second chunk.
    ss::Encoder encoder(kind, key);
    // 71 bytes: a salt of 32, the sealed length of 2 + 16, and the text of 5 + 16.
    const std::string one = sealText(encoder, "hello");
    // The same encoder goes on, so the second chunk carries no salt and continues the stream of
    // the first.
    const std::string two = one + sealText(encoder, std::string(ss::kMaxPayload, 'w'));
    struct Case {
        const char *name;
        std::string answer;
        std::string received;
        error_code end;
    };
    // The expected end depends on how far the answer got: no byte at all is a refusal, a stop
    // between chunks is a normal end, a stop inside the salt or a chunk is malformed. The cut 100
    // bytes into the second chunk leaves its 18 byte sealed length and 82 bytes of payload, and
    // "hello" must still arrive. Byte 40 lies behind the 32 byte salt and the 2 byte length, so
    // inside the length's tag.
    const Case cases[] = {
        {"silent close", "", "", talvexlabfw::ProtocolError::upstream_refused},
        {"whole chunk", one, "hello", asio::error::eof},
        {"cut inside the second chunk", two.substr(0, one.size() + 100), "hello",
         talvexlabfw::ProtocolError::malformed},
        {"cut inside the salt", one.substr(0, 10), "", talvexlabfw::ProtocolError::malformed},
        {"spoiled length tag",
         one.substr(0, 40) + std::string(1, static_cast<char>(one[40] ^ 1)) + one.substr(41), "",
         talvexlabfw::ProtocolError::decryption_failed},
    };
    for (const Case &c : cases) {
        for (const bool waitFirst : {false, true}) {
            asio::io_context io;
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            // Answers once the client's first bytes are in, then ends its side and drains ours.
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto [acceptError, peer] = co_await acceptor.async_accept(asTuple);
                    if (acceptError) {
                        co_return;
                    }
                    std::array<char, 4096> sink;
                    // Waiting for the first bytes keeps the close from overtaking the client's
                    // write. The content does not matter here, so it is not decoded.
                    co_await peer.async_read_some(asio::buffer(sink), asTuple);
                    co_await asio::async_write(peer, asio::buffer(c.answer), asTuple);
                    error_code ignored;
                    // Ends just the sending side: the client sees the end of the stream after the
                    // answer, while its own bytes can still be received.
                    peer.shutdown(tcp::socket::shutdown_send, ignored);
                    // Closing a socket with unread input can make TCP send a reset, which could
                    // reach the client in place of the prepared ending. Reading until the client
                    // closes avoids that.
                    while (true) {
                        auto [ec, n] = co_await peer.async_read_some(asio::buffer(sink), asTuple);
                        if (ec) {
                            break;
                        }
                    }
                },
                asio::detached);
            auto outbound =
                makeOutbound("chacha20-ietf-poly1305", password, acceptor.local_endpoint().port());
            talvexlabfw::Destination destination{"example.com", 80, std::nullopt};
            const auto outcome = runWithCap(
                io,
                [&]() -> asio::awaitable<Exchange> {
                    auto dialed = co_await outbound->dial(destination);
                    if (dialed.error) {
                        co_return Exchange{dialed.error, {}, {}};
                    }
                    Exchange result;
                    static const std::string request = "GET / HTTP/1.1\r\n\r\n";
                    result.writeError = co_await dialed.stream->writeAll(asio::buffer(request));
                    std::string buffer(65536, '\0');
                    while (!result.writeError) {
                        if (waitFirst) {
                            // The wait may be the call that reports the ending. It is recorded the
                            // same way as from a read, so both variants are held to the same
                            // expected error.
                            if (const error_code ec = co_await dialed.stream->waitReadable()) {
                                result.readError = ec;
                                break;
                            }
                        }
                        auto [ec, size] = co_await dialed.stream->readSome(asio::buffer(buffer));
                        result.received.append(buffer.data(), size);
                        if (ec) {
                            result.readError = ec;
                            break;
                        }
                    }
                    dialed.stream->close();
                    co_return result;
                }(),
                10s);
            const std::string label =
                std::string(c.name) + (waitFirst ? ", waiting first" : ", reading only");
            EXPECT_FALSE(outcome.writeError) << label << ": " << outcome.writeError.message();
            EXPECT_EQ(outcome.readError, c.end) << label << ": " << outcome.readError.message();
            EXPECT_EQ(outcome.received, c.received) << label;
        }
    }
}

TEST(ShadowsocksStreamHeader, AWaitingReadLeavesTheAddressToAPromptFirstWrite) {
    // A relay waits for the server's bytes before the client's request is in. A request that
    // follows within the hold carries the target address in its own chunk (one chunk, one wakeup
    // for the server); one that comes later finds the address already sent alone, as a server
    // that speaks first needs it. The server here counts the chunks it got: every chunk adds its
    // sealed length and two tags to the plain text.
    const auto kind = ss::CipherKind::chacha20_ietf_poly1305;
    const std::string password = "hold-pass";
    const auto key = ss::deriveMasterKey(password, ss::cipherInfo(kind).keySize);
    static const std::string request = "GET / HTTP/1.1\r\n\r\n";
    struct Case {
        const char *name;
        std::chrono::milliseconds writeAfter;
        std::size_t chunks;
    };
    // The first write comes well inside the hold. The second comes 40 ms past its end, a margin
    // for the timer that sends the address alone.
    const Case cases[] = {
        {"request within the hold", 1ms, 1},
        {"request after the hold", ss::ShadowsocksStream::kHeaderHold + 40ms, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::string wire; // everything the client sent, until its end
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto [acceptError, peer] = co_await acceptor.async_accept(asTuple);
                if (!acceptError) {
                    // Reads into a growing buffer until an error, normally the end of the client's
                    // stream, so `wire` then holds the entire session.
                    co_await asio::async_read(peer, asio::dynamic_buffer(wire), asTuple);
                }
            },
            asio::detached);
        auto outbound = makeOutbound("chacha20-ietf-poly1305", password, acceptor.local_endpoint().port());
        talvexlabfw::Destination destination{"example.com", 80, std::nullopt};
        const auto outcome = runWithCap(
            io,
            [&]() -> asio::awaitable<std::string> {
                auto dialed = co_await outbound->dial(destination);
                if (dialed.error) {
                    co_return "dial failed: " + dialed.error.message();
                }
                auto &stream = *dialed.stream;
                // The read waits from the start, as the relay's does; the write ends it by closing.
                auto reader = [&stream]() -> asio::awaitable<void> { co_await stream.waitReadable(); };
                auto writer = [&stream, &c]() -> asio::awaitable<std::string> {
                    asio::steady_timer pause(co_await asio::this_coro::executor, c.writeAfter);
                    co_await pause.async_wait(asTuple);
                    if (const error_code ec = co_await stream.writeAll(asio::buffer(request))) {
                        co_return "write failed: " + ec.message();
                    }
                    // Ends the sending side so that the server's read of the whole stream can
                    // finish, while our side is still open for the waiting read.
                    if (const error_code ec = stream.shutdownWrite()) {
                        co_return "shutdown failed: " + ec.message();
                    }
                    pause.expires_after(50ms); // the server reads to our end
                    co_await pause.async_wait(asTuple);
                    stream.close();
                    co_return "written";
                };
                using namespace asio::experimental::awaitable_operators;
                // The reader returns nothing, so the combined result is the writer's text alone.
                co_return co_await (reader() && writer());
            }(),
            10s);
        ASSERT_EQ(outcome, "written");
        ss::Decoder decoder(kind, key);
        std::string plain(ss::kMaxPayload, '\0');
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(wire.data()), wire.size());
        const auto decoded =
            decoder.decode(bytes, std::span(reinterpret_cast<std::uint8_t *>(plain.data()), plain.size()));
        ASSERT_FALSE(decoded.error) << decoded.error.message();
        // A single call has to take the whole wire, in both cases, or the sizes used below would
        // not describe all chunks.
        ASSERT_EQ(decoded.consumed, wire.size());
        plain.resize(decoded.produced);
        EXPECT_TRUE(plain.ends_with(request)) << plain;
        // What is left after the salt and the plain text is the cost of the chunks. The plain text
        // is 15 bytes of address and 18 of request; with 34 bytes of overhead the wire has 99
        // bytes for one chunk and 133 for two.
        const std::size_t framing = wire.size() - ss::cipherInfo(kind).saltSize - plain.size();
        EXPECT_EQ(framing, c.chunks * ss::ShadowsocksStream::kChunkOverhead);
    }
}

// ss-local encodes what a SOCKS5 client sends; our decoder must read it, and ss-local must read
// what our encoder sends back.
class ShadowsocksWithSsLocal : public testing::TestWithParam<const char *> {};

TEST_P(ShadowsocksWithSsLocal, BothDirectionsInteroperate) {
    const std::string cipher = GetParam();
    const std::string password = "local-pass";
    asio::io_context io;
    // The test plays the remote server itself. It has to listen first, because ss-local is given
    // its port on the command line.
    tcp::acceptor server(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t socksPort = talvexlabfw::test::unusedLoopbackPort();
    ChildProcess local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.local_endpoint().port()),
                        "-b", "127.0.0.1", "-l", std::to_string(socksPort), "-k", password, "-m", cipher});
    ASSERT_TRUE(local.started() && talvexlabfw::test::waitForListener(socksPort, 5s));

    const std::string upload = talvexlabfw::test::originPattern(200000);
    // 499000 bytes, a different length from the upload, so the two directions cannot be mistaken
    // for each other.
    const std::string download = talvexlabfw::test::originPattern(500000).substr(1000);
    const auto kind = ss::findCipher(cipher)->kind;
    const auto key = ss::deriveMasterKey(password, ss::findCipher(cipher)->keySize);

    // What the server side learned from the session. If `error` is set, the other fields keep
    // their empty defaults.
    struct ServerSide {
        std::string host;
        std::uint16_t port = 0;
        std::string payload;
        std::string error;
    };
    // Accepts the connection of ss-local, decodes until the address and the full upload are in,
    // then seals the download as the answer on the same connection.
    auto serverSide = [&]() -> asio::awaitable<ServerSide> {
        ServerSide seen;
        auto [acceptError, socket] = co_await server.async_accept(asTuple);
        if (acceptError) {
            seen.error = acceptError.message();
            co_return seen;
        }
        ss::Decoder decoder(kind, key);
        std::vector<std::uint8_t> wire(4096), plain(ss::kMaxPayload), text;
        // Number of undecoded bytes at the front of `wire`; new input is read in behind them.
        std::size_t held = 0;
        ss::ParsedAddress address;
        // The client keeps its side open, so the loop stops by length and not at an end of stream.
        // The status is tested first because the size of an address is of use just when the
        // address is complete.
        while (address.status != ss::ParsedAddress::Status::complete ||
               text.size() < address.size + upload.size()) {
            auto [ec, size] = co_await socket.async_read_some(
                asio::buffer(wire.data() + held, wire.size() - held), asTuple);
            if (ec) {
                seen.error = "read: " + ec.message();
                co_return seen;
            }
            held += size;
            for (;;) {
                const auto r = decoder.decode({wire.data(), held}, plain);
                // Moves the bytes not consumed to the front for the next round. Source and target
                // can overlap, which memmove allows and memcpy does not.
                std::memmove(wire.data(), wire.data() + r.consumed, held - r.consumed);
                held -= r.consumed;
                text.insert(text.end(), plain.begin(), plain.begin() + static_cast<long>(r.produced));
                if (r.error) {
                    seen.error = "decode: " + r.error.message();
                    co_return seen;
                }
                if (r.produced == 0) {
                    break;
                }
            }
            // Parsed again from the start after each read, as the header may be incomplete at
            // first. Once complete, more text behind it does not change the result.
            address = ss::parseAddress(text);
        }
        seen.host = address.host;
        seen.port = address.port;
        // The header of origin.test is 1 + 1 + 11 + 2 = 15 bytes, and the payload follows
        // directly.
        seen.payload.assign(text.begin() + static_cast<long>(address.size), text.end());

        ss::Encoder encoder(kind, key);
        const std::string sealed = sealText(encoder, download);
        co_await asio::async_write(socket, asio::buffer(sealed), asTuple);
        // Tells ss-local that the answer is complete. It passes the end on to the client, whose
        // last loop runs until then.
        socket.shutdown(tcp::socket::shutdown_send);
        co_return seen;
    };

    // A minimal SOCKS5 client. The errors and contents of the handshake replies are not examined;
    // a handshake that went wrong shows in the comparisons at the end.
    auto clientSide = [&]() -> asio::awaitable<std::string> {
        tcp::socket socket(io);
        auto [connectError] =
            co_await socket.async_connect({asio::ip::address_v4::loopback(), socksPort}, asTuple);
        if (connectError) {
            co_return "connect: " + connectError.message();
        }
        std::string reply(2, '\0');
        // Version 5, one method offered, no authentication. The length is given because the text
        // contains a zero byte, at which a plain literal would end.
        co_await asio::async_write(socket, asio::buffer(std::string("\x05\x01\x00", 3)), asTuple);
        co_await asio::async_read(socket, asio::buffer(reply), asTuple);
        // CONNECT with address type 3, a name of 11 bytes, and port 0x1f90, which is 8080: 5 + 11
        // + 2 = 18 bytes. ss-local passes the name on, so the server side can expect it unchanged.
        const std::string request = std::string("\x05\x01\x00\x03\x0borigin.test\x1f\x90", 18);
        co_await asio::async_write(socket, asio::buffer(request), asTuple);
        // A reply that carries an IPv4 address has 10 bytes: 4 of head, 4 of address and 2 of
        // port. They have to be read here or they would count as part of the download.
        reply.resize(10);
        co_await asio::async_read(socket, asio::buffer(reply), asTuple);
        co_await asio::async_write(socket, asio::buffer(upload), asTuple);
        std::string received;
        std::string buffer(65536, '\0');
        for (;;) {
            auto [ec, size] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
            received.append(buffer.data(), size);
            if (ec) {
                break;
            }
        }
        co_return received;
    };

    using namespace asio::experimental::awaitable_operators;
    const auto [seen, received] =
        runWithCap(io, [&]() -> asio::awaitable<std::tuple<ServerSide, std::string>> {
            // Both sides have to run at the same time: the server side waits for a connection that
            // ss-local opens on behalf of the client, and the client then waits for the server's
            // answer.
            co_return co_await (serverSide() && clientSide());
        }());
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.host, "origin.test");
    EXPECT_EQ(seen.port, 8080);
    EXPECT_TRUE(seen.payload == upload) << "uploaded " << seen.payload.size() << " of " << upload.size();
    EXPECT_TRUE(received == download) << "received " << received.size() << " of " << download.size();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksWithSsLocal, testing::ValuesIn(kCiphers), testName);
