/*
 * Runs two loopback servers on one background thread: an HTTP origin, and a server that sends a
 * banner and then echoes. Each listener has an accept loop that spawns a coroutine per connection.
 * The test sets documents and reads request counts from its own thread while the coroutines use
 * them, so both maps are guarded by the mutex in `documents_`. Generated bodies depend only on
 * their size, so a test can rebuild the bytes it expects and compare.
 */
#include "support/http_origin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace talvexlabfw::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Errors come back as values instead of exceptions, so a client that disconnects simply ends its
// coroutine.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Sends `size` bytes of originPattern(size) in 1000-byte pieces, one every 10 ms, so that
// nothing piles up in the buffers on the way, then closes.
asio::awaitable<void> drip(tcp::socket &socket, std::size_t size) {
    const std::string body = originPattern(size);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    auto [headError, headWritten] = co_await asio::async_write(socket, asio::buffer(head), asTuple);
    (void)headWritten;
    asio::steady_timer pause(socket.get_executor());
    // For 2500 bytes the pieces are 1000, 1000 and 500. If the head could not be sent, the loop
    // does not start.
    for (std::size_t offset = 0; !headError && offset < body.size(); offset += 1000) {
        auto piece = asio::buffer(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
        auto [error, written] = co_await asio::async_write(socket, piece, asTuple);
        (void)written;
        if (error)
            co_return;
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asTuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serveHttp(tcp::socket socket, std::shared_ptr<HttpOrigin::Documents> documents) {
    // Kept across requests, because a read may already take in bytes of the next request on the
    // connection. The parser is new each round, as it handles a single message.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 512 << 20 is 536870912 bytes (512 MiB), so large uploads to /echo pass Beast's much
        // smaller default limit.
        parser.body_limit(512u << 20);
        auto [readError, readSize] = co_await http::async_read(socket, buffer, parser, asTuple);
        (void)readSize;
        if (readError) {
            co_return;
        }
        const auto &request = parser.get();
        http::response<http::string_body> response{http::status::ok, request.version()};
        const std::string target(request.target());
        // Answered before the counter below, so requests() does not see these paths. For
        // "/drip/5000" substr(6) leaves "5000".
        if (request.method() == http::verb::get && target.starts_with("/drip/")) {
            co_await drip(socket, std::stoul(target.substr(6)));
            co_return;
        }
        std::optional<std::string> document;
        {
            // The body is copied so that the lock is released before the next co_await; holding it
            // there would block the test's thread during a slow write. Paths that end in 404 are
            // counted too.
            std::lock_guard lock(documents->mutex);
            ++documents->requests[target];
            if (auto found = documents->bodies.find(target); found != documents->bodies.end())
                document = found->second;
        }
        // A document set by the test is looked at first, so it can replace even a "/bytes/" path.
        if (request.method() == http::verb::get && document) {
            response.body() = *document;
        } else if (request.method() == http::verb::get && target.starts_with("/bytes/")) {
            response.body() = originPattern(std::stoul(target.substr(7)));
        } else if (request.method() == http::verb::post && target == "/echo") {
            response.body() = request.body();
        } else {
            response.result(http::status::not_found);
        }
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to follow the branches that fill it.
        response.prepare_payload();
        auto [writeError, written] = co_await http::async_write(socket, response, asTuple);
        (void)written;
        if (writeError || !request.keep_alive()) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> serveBanner(tcp::socket socket) {
    static const std::string banner = "220 origin ready\r\n";
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(banner), asTuple);
    (void)written;
    char data[4096];
    while (!error) {
        auto [readError, size] = co_await socket.async_read_some(asio::buffer(data), asTuple);
        if (readError) {
            break;
        }
        // Assigns to the existing `error`, so the loop condition sees a failed write.
        std::tie(error, written) = co_await asio::async_write(socket, asio::buffer(data, size), asTuple);
    }
}

// `serve` is taken by value so that it lives in the coroutine's frame; a reference to the lambda
// passed in would dangle after co_spawn. The acceptor is a reference and must outlive the loop.
template <class Serve> asio::awaitable<void> acceptLoop(tcp::acceptor &acceptor, Serve serve) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asTuple);
        if (error) {
            co_return;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

} // namespace

void HttpOrigin::serve(const std::string &path, std::string body) {
    std::lock_guard lock(documents_->mutex);
    // An empty body removes the document, so a path that only existed through serve() gives 404
    // again.
    if (body.empty())
        documents_->bodies.erase(path);
    else
        documents_->bodies[path] = std::move(body);
}

int HttpOrigin::requests(const std::string &path) const {
    std::lock_guard lock(documents_->mutex);
    // find() instead of operator[], so that asking about a path never requested adds no entry.
    auto found = documents_->requests.find(path);
    return found == documents_->requests.end() ? 0 : found->second;
}

std::string originPattern(std::size_t size) {
    std::string out(size, '\0');
    // The fixed start value makes equal sizes give equal bytes, and a shorter pattern is the
    // beginning of a longer one. It must not be 0, because shifts and xors would keep it 0.
    std::uint32_t x = 0x12345678;
    for (auto &c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

HttpOrigin::HttpOrigin()
    : http_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      banner_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    httpPort_ = http_.local_endpoint().port();
    bannerPort_ = banner_.local_endpoint().port();
    asio::co_spawn(io_,
                   acceptLoop(http_,
                              [documents = documents_](tcp::socket socket) {
                                  return serveHttp(std::move(socket), documents);
                              }),
                   asio::detached);
    asio::co_spawn(io_, acceptLoop(banner_, serveBanner), asio::detached);
    // Started after both loops are spawned: run() returns as soon as it has no work, and the
    // servers would then never answer.
    thread_ = std::thread([this] { io_.run(); });
}

HttpOrigin::~HttpOrigin() {
    // stop() makes run() return without waiting for open connections. The join must follow before
    // the members are destroyed, since the thread uses them.
    io_.stop();
    thread_.join();
}

} // namespace talvexlabfw::test
