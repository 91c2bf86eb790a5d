/*
 * Dials a server and wraps the connection so that Shadowsocks chunks travel in a plugin's format.
 * dialPluginTransport connects, adds TLS and the WebSocket upgrade where the settings ask for
 * them, and returns a transport behind the Stream interface; LayeredShadowsocksStream seals and
 * opens chunks on top of it. Writes go through the encoder, then the framing; reads go through the
 * framing reader, then the decoder. One read and one write may overlap, but two of a kind would
 * share buffers still in use. No locks guard this state, so both must run on one thread or strand.
 */
#include "outbound/shadowsocks/plugin_stream.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "outbound/shadowsocks/plugin_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace talvexlabfw::shadowsocks {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Operations return their error in a tuple instead of throwing, so the coroutines below can pass
// it on as a plain result.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReceiveSize = 32 * 1024;

// Bytes received from the transport and not yet decoded by a framing reader (obfs-tls records,
// Mux.Cool frames); each decode takes what it can and keeps the rest for the next read.
class Undecoded {
public:
    // What DECODER made of the held bytes into OUT: a result when it produced payload or
    // failed, nothing when it needs more bytes.
    template <class Decoder>
    std::optional<IoResult> decodeInto(Decoder &decoder, std::span<std::uint8_t> out) {
        // OUT must not be empty. With room in it, a decoder that yields neither payload nor error
        // has used up the held bytes or seen the end of its session, so the caller can read over
        // them without loss.
        if (begin_ < end_) {
            const plugin::DecodeResult result = decoder.decode({bytes_.data() + begin_, end_ - begin_}, out);
            begin_ += result.consumed;
            if (result.error) {
                return IoResult{result.error, 0};
            }
            if (result.produced > 0) {
                return IoResult{error_code{}, result.produced};
            }
        }
        return std::nullopt;
    }
    // Where the next read goes; the held bytes are all decoded by then.
    asio::mutable_buffer space() {
        // Allocated at the first read, so a stream in a mode that never uses this holds no 32 KiB
        // buffer.
        if (bytes_.empty()) {
            bytes_.resize(kReceiveSize);
        }
        return asio::buffer(bytes_);
    }
    // Must follow each successful read into space(). It replaces the old range instead of
    // extending it; a size of 0 is harmless and leads to another read.
    void filled(std::size_t size) {
        begin_ = 0;
        end_ = size;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// simple-obfs: the disguise goes out with the first bytes (the request head in front of them, or
// a ClientHello around them); the server's disguise is taken off what it sends back.
class ObfsStream final : public Stream {
public:
    ObfsStream(asio::ip::tcp::socket socket, bool tls, std::string host, std::uint16_t port)
        : socket_(std::move(socket)), tls_(tls), host_(std::move(host)), port_(port) {}

    // In http mode the response head is taken off first, then leftover_ is drained, then the
    // socket is read straight into the caller's buffer. In tls mode the bytes pass through
    // undecoded_ for the whole life of the stream.
    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        if (!tls_) {
            while (!httpReader_.done()) {
                if (received_.empty()) {
                    received_.resize(plugin::ObfsHttpResponseReader::kMaxHead);
                }
                auto [ec, n] = co_await socket_.async_read_some(asio::buffer(received_), asTuple);
                if (ec) {
                    co_return IoResult{ec, 0};
                }
                const auto result = httpReader_.consumeHead({received_.data(), n});
                if (result.error) {
                    co_return IoResult{result.error, 0};
                }
                if (result.consumed < n) { // the first bytes of the stream came with the head
                    // With 500 bytes read, a head of 129 and a buffer of 200, 200 of the 371
                    // stream bytes are returned now and 171 wait in leftover_. If the head ends
                    // exactly with the read, the loop ends and the code below reads afresh.
                    const std::size_t size = std::min(buffer.size(), n - result.consumed);
                    std::memcpy(buffer.data(), received_.data() + result.consumed, size);
                    leftover_.assign(received_.begin() + static_cast<std::ptrdiff_t>(result.consumed + size),
                                     received_.begin() + static_cast<std::ptrdiff_t>(n));
                    received_ = {};
                    co_return IoResult{error_code{}, size};
                }
            }
            // These bytes came before whatever the socket holds now, so they must be used up
            // before it is read again.
            if (!leftover_.empty()) {
                const std::size_t size = std::min(buffer.size(), leftover_.size());
                std::memcpy(buffer.data(), leftover_.data(), size);
                leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(size));
                co_return IoResult{error_code{}, size};
            }
            co_return co_await socket_.async_read_some(buffer, asTuple);
        }
        // tls: records in, payload out; a read that brings only record framing reads again.
        const auto out = std::span(static_cast<std::uint8_t *>(buffer.data()), buffer.size());
        while (true) {
            // Decoding comes before reading because one read may hold more payload than the caller
            // had room for. Waiting on the socket first could hang with data already in hand.
            if (auto decoded = undecoded_.decodeInto(tlsReader_, out)) {
                co_return *decoded;
            }
            auto [ec, n] = co_await socket_.async_read_some(undecoded_.space(), asTuple);
            if (ec) {
                co_return IoResult{ec, 0};
            }
            undecoded_.filled(n);
        }
    }

    // The buffers handed to async_write live in the coroutine frame (framed) or the object
    // (sending_) until the write completes. A second call meanwhile would clear sending_ under the
    // first, so writes must follow one another.
    asio::awaitable<error_code> writeAll(asio::const_buffer data) override {
        const auto payload = std::span(static_cast<const std::uint8_t *>(data.data()), data.size());
        if (!firstWritten_) {
            // Set before the first suspension and kept even if the write fails: the disguise is
            // sent at most once per connection.
            firstWritten_ = true;
            std::vector<std::uint8_t> framed;
            if (tls_) {
                plugin::appendObfsClientHello(host_, payload, framed);
            } else {
                const std::string head = plugin::obfsHttpRequestHead(host_, port_);
                framed.reserve(head.size() + payload.size());
                framed.assign(head.begin(), head.end());
                framed.insert(framed.end(), payload.begin(), payload.end());
            }
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(framed), asTuple);
            (void)n;
            co_return ec;
        }
        if (!tls_) {
            auto [ec, n] = co_await asio::async_write(socket_, data, asTuple);
            (void)n;
            co_return ec;
        }
        sending_.clear();
        // The hello already held the first bytes, so later writes need records alone, cut at
        // kMaxObfsRecord: 40000 bytes make records of 16384, 16384 and 7232.
        plugin::appendObfsRecords(payload, sending_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), asTuple);
        (void)n;
        co_return ec;
    }

    // Neither disguise has an end mark of its own, so the TCP half-close is what tells the server;
    // reading can go on afterwards.
    error_code shutdownWrite() override {
        error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        return ec;
    }

    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::ip::tcp::socket socket_;
    bool tls_;
    std::string host_;
    std::uint16_t port_;
    bool firstWritten_ = false;
    plugin::ObfsHttpResponseReader httpReader_;
    plugin::ObfsTlsReader tlsReader_;
    // The http mode's response head.
    std::vector<std::uint8_t> received_;
    // The tls mode's records.
    Undecoded undecoded_;
    std::vector<std::uint8_t> leftover_;
    std::vector<std::uint8_t> sending_;
};

// v2ray-plugin: binary WebSocket messages (over TLS when asked) that carry Mux.Cool frames of one
// session, or the stream itself when `mux: false`.
template <class Next> class WebSocketStream final : public Stream {
public:
    WebSocketStream(websocket::stream<Next> ws, bool mux, std::string muxHost, std::uint16_t muxPort)
        : ws_(std::move(ws)), mux_(mux), muxHost_(std::move(muxHost)), muxPort_(muxPort) {}

    // Without mux the message bytes are the stream. With it, decoded payload is returned before
    // ended() is looked at, so data that shares a message with the End frame is not lost.
    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        if (!mux_) {
            co_return co_await readFrame(buffer);
        }
        const auto out = std::span(static_cast<std::uint8_t *>(buffer.data()), buffer.size());
        while (true) {
            if (auto decoded = undecoded_.decodeInto(muxReader_, out)) {
                co_return *decoded;
            }
            if (muxReader_.ended()) {
                co_return IoResult{asio::error::eof, 0};
            }
            // A message may hold several frames or part of one; the mux reader keeps its place, so
            // message borders carry no meaning here.
            auto [ec, n] = co_await readFrame(undecoded_.space());
            if (ec) {
                co_return IoResult{ec, 0};
            }
            undecoded_.filled(n);
        }
    }

    asio::awaitable<error_code> writeAll(asio::const_buffer data) override {
        if (!mux_) {
            auto [ec, n] = co_await ws_.async_write(data, asTuple);
            (void)n;
            co_return ec;
        }
        sending_.clear();
        // The frame that opens the session shares a message with the first data and must come
        // before it. The flag is set before the write suspends, so the session is opened once at
        // most.
        if (!opened_) {
            opened_ = true;
            plugin::appendMuxNew(muxHost_, muxPort_, sending_);
        }
        plugin::appendMuxData(std::span(static_cast<const std::uint8_t *>(data.data()), data.size()),
                              sending_);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(sending_), asTuple);
        (void)n;
        co_return ec;
    }

    // WebSocket has no half-close, and a Mux.Cool End would also end the server's direction: the
    // server learns that we have finished when the connection ends.
    error_code shutdownWrite() override { return {}; }

    void close() override {
        error_code ignored;
        // Closes the TCP socket beneath the WebSocket and TLS layers without a close frame or TLS
        // shutdown. Operations still pending on it finish with an error.
        boost::beast::get_lowest_layer(ws_).close(ignored);
    }

private:
    // Bytes of the server's messages; a close frame is the stream's end.
    asio::awaitable<IoResult> readFrame(asio::mutable_buffer buffer) {
        auto [ec, n] = co_await ws_.async_read_some(buffer, asTuple);
        // A server that drops TCP without a TLS close notice is treated as a normal end as well. A
        // cut in the middle of a Shadowsocks chunk is still noticed, by the chunk boundary test in
        // LayeredShadowsocksStream::readSome.
        if (ec == websocket::error::closed || ec == ssl::error::stream_truncated) {
            ec = asio::error::eof;
        }
        co_return IoResult{ec, n};
    }

    websocket::stream<Next> ws_;
    bool mux_;
    std::string muxHost_;
    std::uint16_t muxPort_;
    bool opened_ = false;
    plugin::MuxReader muxReader_;
    Undecoded undecoded_;
    std::vector<std::uint8_t> sending_;
};

template <class Next>
asio::awaitable<std::tuple<error_code, std::unique_ptr<Stream>>>
upgrade(websocket::stream<Next> ws, const PluginSettings &plugin, const std::string &server,
        std::uint16_t port) {
    // A configured Host header wins over plugin.host, in any letter case, and the last one wins if
    // there are several. It affects the HTTP request only; the server name and certificate check
    // in dialPluginTransport use plugin.host.
    std::string host = plugin.host;
    for (const auto &[name, value] : plugin.headers) {
        if (boost::beast::iequals(name, "host")) {
            host = value;
        }
    }
    auto headers = plugin.headers;
    // The decorator runs during the handshake and owns its copy of the headers. Because set
    // replaces a field, a configured User-Agent takes the place of the default one. Host is left
    // out here as it is passed to async_handshake.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type &request) {
        request.set(boost::beast::http::field::user_agent, "Go-http-client/1.1");
        for (const auto &[name, value] : headers) {
            if (!boost::beast::iequals(name, "host")) {
                request.set(name, value);
            }
        }
    }));
    // Sealed bytes are arbitrary, while text messages must be valid UTF-8. Without automatic
    // fragmenting each write goes out as one frame, and an incoming message above 1 MiB fails the
    // read.
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(1 << 20);
    auto [ec] = co_await ws.async_handshake(host, plugin.path, asTuple);
    if (ec) {
        co_return std::tuple{ec, std::unique_ptr<Stream>()};
    }
    // The mux target is the server and port that were dialled. The stream takes its own copies,
    // since the references here need to last only until this coroutine ends.
    co_return std::tuple{error_code{}, std::unique_ptr<Stream>(std::make_unique<WebSocketStream<Next>>(
                                           std::move(ws), plugin.mux, server, port))};
}

// Depends on skipCertVerify and nothing else in the settings, which is what lets
// dialPluginTransport reuse a context for different servers. TLS 1.2 is the lowest version left
// enabled.
ssl::context makeTlsContext(const PluginSettings &plugin) {
    ssl::context context(ssl::context::tls_client);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (plugin.skipCertVerify) {
        context.set_verify_mode(ssl::verify_none);
    } else {
        error_code ec;
        context.set_default_verify_paths(ec);
        if (ec) {
            // Verification stays on after this warning, so with no trusted roots the handshake
            // fails instead of accepting an unknown certificate.
            log::warning("v2ray-plugin: no system trust store: ", ec.message());
        }
        context.set_verify_mode(ssl::verify_peer);
    }
    return context;
}

} // namespace

// The arguments are references held across suspensions, so the caller must keep them alive until
// the result arrives. On failure the pointer is null; the locals then close the socket as they go
// out of scope.
asio::awaitable<std::tuple<error_code, std::unique_ptr<Stream>>>
dialPluginTransport(const PluginSettings &plugin, const std::string &server, std::uint16_t port,
                    const route::Resolver &resolver) {
    auto [ec, socket] = co_await dialTcp(server, port, resolver);
    if (ec) {
        co_return std::tuple{ec, std::unique_ptr<Stream>()};
    }
    switch (plugin.kind) {
    case PluginSettings::Kind::obfsHttp:
    case PluginSettings::Kind::obfsTls:
        co_return std::tuple{
            error_code{},
            std::unique_ptr<Stream>(std::make_unique<ObfsStream>(
                std::move(socket), plugin.kind == PluginSettings::Kind::obfsTls, plugin.host, port))};
    case PluginSettings::Kind::websocket:
        break;
    case PluginSettings::Kind::none:
        co_return std::tuple{error_code{},
                             std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket)))};
    }
    if (!plugin.tls) {
        websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
        co_return co_await upgrade(std::move(ws), plugin, server, port);
    }
    // One context per connection keeps the outbound free of shared TLS state; loading the trust
    // store costs a few milliseconds per dial, small beside a TLS handshake on a real network.
    static thread_local std::optional<ssl::context> verifying;
    static thread_local std::optional<ssl::context> trusting;
    // Each thread keeps two contexts, one per verification mode, each built at the first dial that
    // needs it. Settings that belong to one server, the SNI name and the verify callback, must
    // therefore go on the stream and not on the context.
    auto &slot = plugin.skipCertVerify ? trusting : verifying;
    if (!slot) {
        slot.emplace(makeTlsContext(plugin));
    }
    ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), *slot);
    // An error here means that plugin.host is not an IP address, so the test below is true for
    // names.
    error_code literal;
    asio::ip::make_address(plugin.host, literal);
    if (literal) { // SNI carries names only
        SSL_set_tlsext_host_name(tls.native_handle(), plugin.host.c_str());
    }
    if (!plugin.skipCertVerify) {
        // verify_peer checks the certificate chain only; this callback also ties the certificate
        // to plugin.host. It has to be set before the handshake.
        tls.set_verify_callback(ssl::host_name_verification(plugin.host));
    }
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
    if (ec) {
        co_return std::tuple{ec, std::unique_ptr<Stream>()};
    }
    websocket::stream<ssl::stream<asio::ip::tcp::socket>> ws(std::move(tls));
    co_return co_await upgrade(std::move(ws), plugin, server, port);
}

LayeredShadowsocksStream::LayeredShadowsocksStream(asio::any_io_executor executor,
                                                   std::unique_ptr<Stream> transport, CipherKind kind,
                                                   std::span<const std::uint8_t> masterKey,
                                                   std::vector<std::uint8_t> addressHeader)
    : transport_(std::move(transport)), encoder_(kind, masterKey), decoder_(kind, masterKey),
      header_(std::move(addressHeader)), headerWait_(std::move(executor)) {}

// Gives the first write up to kHeaderHold to carry the address header along with its data, then
// sends the header alone. Without this, a client that waits for the server to speak first would
// wait forever: the server would learn no target, and the obfs and mux openings, which go out with
// the first write, would not be sent either.
asio::awaitable<error_code> LayeredShadowsocksStream::sendHeaderForRead() {
    if (headerState_ != Header::pending) {
        co_return error_code{};
    }
    headerWait_.expires_after(kHeaderHold);
    // The wait's result is ignored because a timeout and a cancelled wait are told apart by
    // headerState_, which has to be read again after the suspension.
    co_await headerWait_.async_wait(asTuple);
    if (headerState_ != Header::pending) { // a write took it along
        co_return error_code{};
    }
    // Set before the write suspends. It holds back writeAll, which uses the same encoder_ and
    // sealed_; sealing meanwhile would overwrite bytes still being sent.
    headerState_ = Header::sending;
    sealed_.resize(encoder_.sealedSize(header_.size()));
    // The buffer is first sized for the sealed data, then set to the length that seal reports.
    sealed_.resize(encoder_.seal(header_, sealed_));
    const error_code ec = co_await transport_->writeAll(asio::buffer(sealed_));
    // Holds for a failed write too: the header is not tried again, and a waiting write is released
    // to meet the transport's state itself.
    headerState_ = Header::sent;
    headerWait_.cancel(); // a write that waited for the lone header goes on
    co_return ec;
}

asio::awaitable<IoResult> LayeredShadowsocksStream::readSome(asio::mutable_buffer buffer) {
    // A read of nothing returns at once, without the header hold or a wait for data that could not
    // be delivered.
    if (buffer.size() == 0) {
        co_return IoResult{error_code{}, 0};
    }
    if (const error_code ec = co_await sendHeaderForRead()) {
        co_return IoResult{ec, 0};
    }
    // Serves what is left in plain_ first and decodes only when that is used up. The loop repeats
    // while the bytes at hand do not yet yield any payload.
    while (plainBegin_ == plainEnd_) {
        if (plain_.empty()) {
            plain_.resize(kMaxPayload);
            received_.reserve(kReceiveSize);
        }
        if (receivedBegin_ < received_.size()) {
            const auto result = decoder_.decode(
                {received_.data() + receivedBegin_, received_.size() - receivedBegin_}, plain_);
            receivedBegin_ += result.consumed;
            if (result.error) {
                co_return IoResult{result.error, 0};
            }
            plainBegin_ = 0;
            plainEnd_ = result.produced;
            if (result.produced > 0) {
                // Input that is still undecoded stays in received_ from receivedBegin_ on and is
                // tried by a later call before the transport is read.
                break;
            }
        }
        // Keep the undecoded rest, then read more behind it.
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(receivedBegin_));
        receivedBegin_ = 0;
        const std::size_t kept = received_.size();
        received_.resize(kept + kReceiveSize);
        auto [ec, n] = co_await transport_->readSome(asio::buffer(received_.data() + kept, kReceiveSize));
        received_.resize(kept + n);
        // An end inside a chunk means the stream was cut short, so it is reported as malformed and
        // not as a normal end.
        if (ec == asio::error::eof && !decoder_.atChunkBoundary()) {
            co_return IoResult{make_error_code(ProtocolError::malformed), 0};
        }
        if (ec) {
            co_return IoResult{ec, 0};
        }
    }
    const std::size_t size = std::min(buffer.size(), plainEnd_ - plainBegin_);
    std::memcpy(buffer.data(), plain_.data() + plainBegin_, size);
    plainBegin_ += size;
    co_return IoResult{error_code{}, size};
}

asio::awaitable<error_code> LayeredShadowsocksStream::writeAll(asio::const_buffer data) {
    // The expiry at the end of time leaves cancel as the only wake-up. The state is tested again
    // each time because close() cancels the timer too, not just the finished header write.
    while (headerState_ == Header::sending) { // a read is sending the header alone
        headerWait_.expires_at(asio::steady_timer::time_point::max());
        co_await headerWait_.async_wait(asTuple);
    }
    const auto plain = std::span(static_cast<const std::uint8_t *>(data.data()), data.size());
    std::span<const std::uint8_t> header;
    if (headerState_ == Header::pending) {
        // State change and sealing happen with no suspension between them, so a read that wakes
        // from its hold sees that the header is taken. Header and data are sealed in one call and
        // leave in one transport write, the header first; later calls pass an empty header.
        headerState_ = Header::sent;
        headerWait_.cancel(); // a read holding the header back need not send it
        header = header_;
    }
    if (encoder_.error()) {
        co_return encoder_.error();
    }
    sealed_.resize(encoder_.sealedSize(header.size() + plain.size()));
    sealed_.resize(encoder_.seal(header, plain, sealed_));
    co_return co_await transport_->writeAll(asio::buffer(sealed_));
}

error_code LayeredShadowsocksStream::shutdownWrite() {
    return transport_->shutdownWrite();
}

void LayeredShadowsocksStream::close() {
    // Wakes a read still in its header hold, which would otherwise sleep until the timer ran out.
    headerWait_.cancel();
    transport_->close();
}

} // namespace talvexlabfw::shadowsocks
