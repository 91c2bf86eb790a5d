/*
 * Gives tests blocking clients for HTTP, raw bytes, WebSocket and chunked streams, all driven the
 * same way: set an expiry on the tcp_stream, start an asynchronous Beast operation whose handler
 * stores its error in a local, then run the io_context until no work is left. The expiry has to be
 * set before the operation starts, because it is what bounds the run. The one-shot functions build
 * an io_context per call; the two client classes keep theirs in Impl together with the connection,
 * so it lives on between calls. Failures are reported through return values and stored state.
 */
#include "support/controller_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

namespace talvexlabfw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Takes unsigned char because std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Both sides are lowered, so "HOST" matches "host". Callers use this to avoid adding a second Host
// field beside the test's own.
bool hasHeader(const Headers &headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &h) { return lower(h.first) == lower(name); });
}

// Runs the io_context until the started operation completes; the tcp_stream's expiry bounds it.
void runToCompletion(asio::io_context &io) {
    // After a finished run() the context stays stopped, and the next run() would return at once
    // without doing the new work.
    io.restart();
    io.run();
}

error_code connectLoopback(asio::io_context &io, beast::tcp_stream &stream, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
    error_code result;
    stream.expires_after(timeout);
    // The handler writes to a local by reference, which is valid because the context is run to the
    // end before this function returns.
    stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](error_code error) { result = error; });
    runToCompletion(io);
    return result;
}

// Repeated fields stay separate entries. Names are lowered here so that HttpReply::header() only
// has to lower the name it is asked for.
template <class Fields> Headers collect(const Fields &fields) {
    Headers out;
    for (const auto &field : fields)
        out.emplace_back(lower(field.name_string()), std::string(field.value()));
    return out;
}

} // namespace

// Gives the first field of that name; further ones can only be found in `headers`. A field with an
// empty value is still returned, unlike a missing one.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto &[key, value] : headers)
        if (key == lower(name))
            return value;
    return std::nullopt;
}

// Connecting, writing and reading each get the full timeout, so with the default of 5000 ms a call
// may take up to about 15 s.
HttpReply httpRequest(std::uint16_t port, const HttpCall &call) {
    HttpReply reply;
    asio::io_context io;
    beast::tcp_stream stream(io);
    if (auto error = connectLoopback(io, stream, port, call.timeout)) {
        reply.error = "connect: " + error.message();
        return reply;
    }
    http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
    // A method Beast has no verb for becomes `unknown`; its text is then sent as the test gave it.
    if (request.method() == http::verb::unknown)
        request.method_string(call.method);
    if (call.setHost && !hasHeader(call.headers, "host"))
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert() adds without replacing, so a name listed twice goes out twice.
    for (const auto &[name, value] : call.headers)
        request.insert(name, value);
    // Set after the test's headers, so it replaces a Connection field given there.
    request.set(http::field::connection, "close");
    request.body() = call.body;
    // An empty POST or PUT still needs "Content-Length: 0" to show that no body follows; a GET
    // without a body gets no length from here.
    if (!call.body.empty() || call.method == "PUT" || call.method == "PATCH" || call.method == "POST")
        request.prepare_payload();

    error_code error;
    stream.expires_after(call.timeout);
    http::async_write(stream, request, [&](error_code e, std::size_t) { error = e; });
    runToCompletion(io);
    // A server may answer and close before reading a refused body; try to read its answer anyway.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 * 1024 * 1024 is 67108864 bytes, more than Beast accepts by default; a longer body ends
    // the read with an error.
    parser.body_limit(64 * 1024 * 1024);
    error_code readError;
    stream.expires_after(call.timeout);
    http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { readError = e; });
    runToCompletion(io);
    // Only a missing header makes the call fail. If the body breaks off later, the reply is still
    // `ok` and holds the part that arrived. An earlier write error is named first, since it may
    // explain why no answer came.
    if (readError && !parser.is_header_done()) {
        reply.error =
            (error ? "write: " + error.message() + "; " : std::string()) + "read: " + readError.message();
        return reply;
    }
    auto response = parser.release();
    reply.ok = true;
    reply.status = static_cast<int>(response.result_int());
    reply.headers = collect(response);
    reply.body = std::move(response.body());
    return reply;
}

std::string rawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    if (connectLoopback(io, stream, port, timeout))
        return {};
    stream.expires_after(timeout);
    // The write's error is dropped: a server may reject malformed bytes and close while they are
    // being sent, and its answer is still worth reading.
    asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), [](error_code, std::size_t) {});
    runToCompletion(io);
    std::string received;
    std::array<char, 4096> chunk;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        error_code error;
        std::size_t got = 0;
        // A fixed deadline covers all reads together. Starting a new time span each round would
        // let a server that trickles bytes hold the call open.
        stream.expires_at(deadline);
        stream.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t n) {
            error = e;
            got = n;
        });
        runToCompletion(io);
        received.append(chunk.data(), got);
        if (error)
            break;
    }
    return received;
}

// --- WebSocket ---------------------------------------------------------------------------------

struct WsClient::Impl {
    asio::io_context io;
    // Uses `io`, so it must be declared after it: members are built in order and destroyed in
    // reverse.
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    bool open = false;
    int status = 0;
    std::string error;
};

// A failed step leaves open() false and names itself in error(). status() stays 0 when no TCP
// connection was made.
WsClient::WsClient(std::uint16_t port, std::string target, Headers headers, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    // The time limit belongs to the tcp_stream below the WebSocket layer, so it is set there for
    // the handshake too.
    auto &lowest = beast::get_lowest_layer(impl_->ws);
    if (auto error = connectLoopback(impl_->io, lowest, port, timeout)) {
        impl_->error = "connect: " + error.message();
        return;
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Beast takes the Host field from the handshake argument, so a Host given by the test goes
    // there and is skipped in the decorator.
    for (const auto &[name, value] : headers)
        if (lower(name) == "host")
            host = value;
    // The stream keeps the decorator after the constructor has returned, hence the copy of the
    // headers. set() replaces, so the last of two equal names is sent.
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type &request) {
        for (const auto &[name, value] : headers)
            if (lower(name) != "host")
                request.set(name, value);
    }));
    websocket::response_type response;
    error_code error;
    lowest.expires_after(timeout);
    impl_->ws.async_handshake(response, host, target, [&](error_code e) { error = e; });
    runToCompletion(impl_->io);
    // Stored before the error check, so that a refused upgrade still shows the server's code, such
    // as 403.
    impl_->status = static_cast<int>(response.result_int());
    if (error) {
        impl_->error = "handshake: " + error.message();
        return;
    }
    impl_->open = true;
}

WsClient::~WsClient() = default;

bool WsClient::open() const {
    return impl_->open;
}
int WsClient::status() const {
    return impl_->status;
}
const std::string &WsClient::error() const {
    return impl_->error;
}

// Any error, a time-out included, ends this client: open() turns false and later calls return
// nothing at once. A test that expects silence can therefore read nothing afterwards.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (!impl_->open)
        return std::nullopt;
    error_code error;
    beast::get_lowest_layer(impl_->ws).expires_after(timeout);
    impl_->ws.async_read(impl_->buffer, [&](error_code e, std::size_t) { error = e; });
    runToCompletion(impl_->io);
    if (error) {
        impl_->open = false;
        impl_->error = "read: " + error.message();
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    // async_read appends to the buffer; without this the next message would begin with the text of
    // this one.
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

// Messages that arrive while waiting are read and dropped. If the connection had ended before the
// call, the loop is skipped and the error stored then decides.
bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->open && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The cast rounds down, so 0.4 ms left would become 0; the floor of 1 ms keeps the expiry
        // in the future.
        read(std::max(left, std::chrono::milliseconds(1)));
    }
    // read() also clears `open` when its own time runs out, so the error text has to tell that
    // from an end by the server. Beast's message says "timeout", the system's "timed out".
    return !impl_->open && impl_->error.find("timeout") == std::string::npos &&
           impl_->error.find("timed out") == std::string::npos;
}

// Beast discards messages still arriving before the server's close frame. The client counts as
// closed afterwards even if the handshake failed, so a second call returns false.
bool WsClient::close(std::chrono::milliseconds timeout) {
    if (!impl_->open)
        return false;
    error_code error;
    beast::get_lowest_layer(impl_->ws).expires_after(timeout);
    impl_->ws.async_close(websocket::close_code::normal, [&](error_code e) { error = e; });
    runToCompletion(impl_->io);
    impl_->open = false;
    if (error)
        impl_->error = "close: " + error.message();
    return !error;
}

// --- chunked stream ---------------------------------------------------------------------------

struct StreamClient::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Decoded body bytes not yet handed out; they may stop in the middle of a line.
    std::string pending;
    // Set when connecting or reading fails; from then on readLine() only serves what is in
    // `pending`.
    bool ended = false;
    // The parser keeps a reference to its chunk callback, so the callback lives here.
    std::function<std::size_t(std::uint64_t, std::string_view, error_code &)> onChunk;
};

// Returns once the response header is read and leaves the body to readLine(). Without a header,
// status() is 0.
StreamClient::StreamClient(std::uint16_t port, std::string target, Headers headers,
                           std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    if (connectLoopback(impl_->io, impl_->stream, port, timeout)) {
        impl_->ended = true;
        return;
    }
    http::request<http::empty_body> request{http::verb::get, target, 11};
    if (!hasHeader(headers, "host"))
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto &[name, value] : headers)
        request.insert(name, value);
    error_code error;
    impl_->stream.expires_after(timeout);
    http::async_write(impl_->stream, request, [&](error_code e, std::size_t) { error = e; });
    runToCompletion(impl_->io);
    // The stream may go on without end, and Beast's default body limit would cut it off.
    impl_->parser.body_limit(boost::none);
    // Runs for chunked bodies only, so a body sent with Content-Length never reaches `pending`.
    // Returning data.size() tells the parser that all bytes were taken.
    impl_->onChunk = [impl = impl_.get()](std::uint64_t, std::string_view data, error_code &) {
        impl->pending.append(data);
        return data.size();
    };
    impl_->parser.on_chunk_body(impl_->onChunk);
    impl_->stream.expires_after(timeout);
    http::async_read_header(impl_->stream, impl_->buffer, impl_->parser,
                            [&](error_code e, std::size_t) { error = e; });
    runToCompletion(impl_->io);
    // The header read has overwritten the write's error, so only its own result counts here.
    if (error)
        impl_->ended = true;
}

StreamClient::~StreamClient() = default;

int StreamClient::status() const {
    return impl_->parser.is_header_done() ? static_cast<int>(impl_->parser.get().result_int()) : 0;
}

std::optional<std::string> StreamClient::header(std::string_view name) const {
    if (!impl_->parser.is_header_done())
        return std::nullopt;
    auto found = impl_->parser.get().find(name);
    if (found == impl_->parser.get().end())
        return std::nullopt;
    return std::string(found->value());
}

// Lines already received come first, even after the end. With "a\nb\nc" pending, two calls give
// "a" and "b"; the rest waits for its newline and is not returned if the stream ends without one.
std::optional<std::string> StreamClient::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto newline = impl_->pending.find('\n'); newline != std::string::npos) {
            std::string line = impl_->pending.substr(0, newline);
            impl_->pending.erase(0, newline + 1);
            return line;
        }
        if (impl_->ended || impl_->parser.is_done() || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        error_code error;
        impl_->stream.expires_at(deadline);
        // One step may bring part of a line or several lines, so the loop searches `pending` again
        // after it.
        http::async_read_some(impl_->stream, impl_->buffer, impl_->parser,
                              [&](error_code e, std::size_t) { error = e; });
        runToCompletion(impl_->io);
        if (error)
            impl_->ended = true;
    }
}

} // namespace talvexlabfw::test
