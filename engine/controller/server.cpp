/*
 * Serves the controller's HTTP and WebSocket interface on Boost.Asio coroutines. The accept loop
 * gives each connection its own strand and a session, which reads a request's header, checks
 * access, reads the body, and then either answers once and loops or hands the connection to a
 * stream until it ends. Server, the accept loop and the sessions share one State by shared_ptr, so
 * sessions may still be winding down after Server is gone. Stopping marks the State and posts
 * socket closes to the strands that own the sockets; the pending operations then fail and the
 * coroutines leave by their normal error paths.
 */
#include "controller/server.hpp"

#include "common/listen.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "controller/access.hpp"
#include "controller/json_render.hpp"
#include "controller/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace talvexlabfw::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto requestTimeout = std::chrono::seconds(30); // reading a request, writing a reply
// Applies to the declared Content-Length as well as to the bytes of a chunked body.
constexpr std::size_t bodyLimit = 1024 * 1024;
constexpr std::size_t logBacklog = 512; // log lines queued for a slow /logs reader before dropping
constexpr auto defaultInterval = std::chrono::milliseconds(1000);
constexpr int maxDelayTimeoutMs = 60000;
// Makes a wait return its error as the first tuple element instead of throwing it, so that an
// ordinary disconnect is handled by a plain test.
constexpr auto awaitResult = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The socket of one controller connection, so that stop() can close it. Touched only on the
// connection's strand.
struct SessionEntry {
    tcp::socket *socket = nullptr;
};

} // namespace

// Shared by Server, the accept loop and the sessions. The engine is held by reference only, so it
// must outlive the last session coroutine, not merely the Server object.
struct Server::State {
    State(asio::any_io_executor executor, ServerOptions options, EngineControl &engine,
          std::shared_ptr<stats::Tracker> tracker)
        : executor(executor), options(std::move(options)), engine(engine), tracker(std::move(tracker)),
          acceptor(asio::make_strand(executor)) {}

    asio::any_io_executor executor;
    const ServerOptions options;
    EngineControl &engine;
    const std::shared_ptr<stats::Tracker> tracker;
    // Has a strand of its own: the accept loop runs there, and stop() posts the close there, so
    // the two do not touch the acceptor at the same time.
    tcp::acceptor acceptor;
    tcp::endpoint bound;
    std::optional<LocalAccess> access; // set once bound, before the first accept

    std::mutex mutex; // guards the members below
    // Goes from false to true once and is not reset, so a stopped server cannot serve again.
    bool stopping = false;
    std::uint64_t nextSession = 0;
    // The executor is the strand on which the entry may be touched. The weak pointer keeps the map
    // from prolonging a session's life.
    std::map<std::uint64_t, std::pair<asio::any_io_executor, std::weak_ptr<SessionEntry>>> sessions;
};

namespace {

using State = Server::State;

// --- replies -------------------------------------------------------------------------------

Response jsonReply(unsigned version, bool keepAlive, http::status status, const json &body) {
    Response response{status, version};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.body() = toLine(body);
    response.keep_alive(keepAlive);
    // Has to follow the assignment of the body, because it derives Content-Length from the body's
    // size.
    response.prepare_payload();
    return response;
}

Response jsonReply(const Request &request, http::status status, const json &body) {
    return jsonReply(request.version(), request.keep_alive(), status, body);
}

Response errorReply(const Request &request, http::status status, std::string_view message) {
    return jsonReply(request, status, messageJson(message));
}

Response noContent(const Request &request) {
    Response response{http::status::no_content, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

Response badRequest(const Request &request) {
    return errorReply(request, http::status::bad_request, "Body invalid");
}
Response notFound(const Request &request) {
    return errorReply(request, http::status::not_found, "Resource not found");
}

// --- routing -------------------------------------------------------------------------------

enum class Endpoint {
    hello,
    version,
    configs,
    proxies,
    proxy,
    proxyDelay,
    rules,
    ruleProviders,
    ruleProvider,
    connections,
    connection,
    traffic,
    logs,
    unknown
};

struct Route {
    Endpoint endpoint = Endpoint::unknown;
    std::string_view rawName; // the NAME or ID segment, still percent-encoded
};

// Splits before any percent-decoding, so an encoded slash (%2F) in a name does not start a new
// segment. "/" gives no segments, "/proxies/A/delay" gives three, and "/proxies/" gives "proxies"
// and an empty one, which route() does not accept as a name.
std::vector<std::string_view> pathSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    // A target without a leading slash, such as "*", must not look like "/", which is the empty
    // list; hence one segment that equals no route word.
    if (path.empty() || path.front() != '/')
        return {std::string_view{"\0", 1}}; // matches nothing
    path.remove_prefix(1);
    if (path.empty())
        return segments;
    while (true) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Looks only at the path; whether the method fits is decided later by methodAllowed(). The
// result's rawName is a view into `path` and is valid only as long as the request text behind it.
Route route(std::string_view path) {
    auto s = pathSegments(path);
    if (s.empty())
        return {Endpoint::hello, {}};
    if (s.size() == 1) {
        if (s[0] == "version")
            return {Endpoint::version, {}};
        if (s[0] == "configs")
            return {Endpoint::configs, {}};
        if (s[0] == "proxies")
            return {Endpoint::proxies, {}};
        if (s[0] == "rules")
            return {Endpoint::rules, {}};
        if (s[0] == "connections")
            return {Endpoint::connections, {}};
        if (s[0] == "traffic")
            return {Endpoint::traffic, {}};
        if (s[0] == "logs")
            return {Endpoint::logs, {}};
    }
    if (s.size() == 2 && !s[1].empty()) {
        if (s[0] == "proxies")
            return {Endpoint::proxy, s[1]};
        if (s[0] == "connections")
            return {Endpoint::connection, s[1]};
    }
    if (s.size() == 3 && s[0] == "proxies" && !s[1].empty() && s[2] == "delay")
        return {Endpoint::proxyDelay, s[1]};
    if (s.size() == 2 && s[0] == "providers" && s[1] == "rules")
        return {Endpoint::ruleProviders, {}};
    if (s.size() == 3 && s[0] == "providers" && s[1] == "rules" && !s[2].empty())
        return {Endpoint::ruleProvider, s[2]};
    return {};
}

bool methodAllowed(Endpoint endpoint, http::verb method) {
    switch (endpoint) {
    case Endpoint::configs:
        return method == http::verb::get || method == http::verb::patch;
    case Endpoint::proxy:
        return method == http::verb::get || method == http::verb::put;
    case Endpoint::connections:
        return method == http::verb::get || method == http::verb::delete_;
    case Endpoint::connection:
        return method == http::verb::delete_;
    case Endpoint::ruleProvider:
        return method == http::verb::get || method == http::verb::put;
    case Endpoint::unknown:
        return true; // answered 404 instead
    default:
        return method == http::verb::get;
    }
}

// These can stream, but /connections does so only after a WebSocket upgrade; a plain GET of it is
// answered with one snapshot.
bool isStreamEndpoint(Endpoint endpoint) {
    return endpoint == Endpoint::connections || endpoint == Endpoint::traffic || endpoint == Endpoint::logs;
}

// A whole positive number within `limit`.
std::optional<int> positiveNumber(std::string_view text, int limit) {
    int value = 0;
    // from_chars takes no leading space or plus sign and reports overflow as an error. It does
    // stop quietly at the first foreign character, so `end` must be checked: with a limit of
    // 60000, "5000" gives 5000, while "5s", "0" and "60001" give nothing.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value <= 0 ||
        value > limit)
        return std::nullopt;
    return value;
}

// --- the gate: Host, Origin, secret -----------------------------------------------------------

std::optional<Response> checkAccess(const State &state, const Request &request, const Target &target,
                                    bool upgrade) {
    // Refusals close the connection because they are sent before the body is read; the unread
    // bytes would otherwise be taken for the next request.
    const auto forbidden = [&] {
        auto reply = errorReply(request, http::status::forbidden, "Forbidden");
        reply.keep_alive(false);
        return reply;
    };
    // Returns nothing when the request may go on, otherwise the reply to send. Host and Origin are
    // checked even when no secret is set, so a page from another site is refused although the
    // browser runs on this machine.
    if (!state.access->hostAllowed(request[http::field::host]))
        return forbidden();
    // Programs other than browsers usually send no Origin, so its absence is accepted.
    if (auto origin = request.find(http::field::origin);
        origin != request.end() && !state.access->originAllowed(origin->value()))
        return forbidden();

    const auto &secret = state.options.secret;
    // checkOptions() lets an empty secret through only for a loopback address.
    if (secret.empty())
        return std::nullopt;
    bool authorized = false;
    if (auto token = bearerToken(request[http::field::authorization]))
        authorized = secretMatches(*token, secret);
    // Browser scripts cannot set an Authorization header on a WebSocket, so there the secret may
    // come as the query parameter `token`. For other requests the parameter is ignored.
    if (!authorized && upgrade) {
        if (auto token = target.query.find("token"); token != target.query.end())
            authorized = secretMatches(token->second, secret);
    }
    if (authorized)
        return std::nullopt;
    auto reply = errorReply(request, http::status::unauthorized, "Unauthorized");
    reply.keep_alive(false);
    return reply;
}

// --- plain requests ----------------------------------------------------------------------------

asio::awaitable<Response> proxyDelay(State &state, const Request &request, const std::string &name,
                                     const Target &target) {
    auto url = target.query.find("url");
    auto timeoutText = target.query.find("timeout");
    if (url == target.query.end() || url->second.empty() || timeoutText == target.query.end())
        co_return badRequest(request);
    // A timeout outside 1..60000 ms is refused, not clamped.
    auto timeout = positiveNumber(timeoutText->second, maxDelayTimeoutMs);
    if (!timeout)
        co_return badRequest(request);
    if (!state.engine.proxy(name))
        co_return notFound(request);
    // The reference parameters stay valid across this wait because session(), which owns what they
    // refer to, is suspended until the reply is there. The engine may still answer unknownProxy
    // although the lookup above succeeded, so that case is handled again.
    auto result = co_await state.engine.testDelay(name, url->second, std::chrono::milliseconds(*timeout));
    switch (result.outcome) {
    case DelayResult::Outcome::ok:
        co_return jsonReply(request, http::status::ok, json{{"delay", result.delayMs}});
    case DelayResult::Outcome::unknownProxy:
        co_return notFound(request);
    case DelayResult::Outcome::timeout:
        co_return errorReply(request, http::status::gateway_timeout, "Timeout");
    case DelayResult::Outcome::failure:
        break;
    }
    // The detail goes to the debug log only; the client gets a fixed text.
    log::debug("controller: delay test of ", name, " failed: ", result.message);
    co_return errorReply(request, http::status::service_unavailable, "An error occurred in the delay test");
}

Response selectProxy(State &state, const Request &request, const std::string &group) {
    auto member = parseSelection(request.body());
    if (!member)
        return badRequest(request);
    switch (state.engine.select(group, *member)) {
    case SelectResult::ok:
        log::info("controller: ", group, " now uses ", *member);
        return noContent(request);
    case SelectResult::unknownGroup:
        return notFound(request);
    case SelectResult::notSelector:
        return errorReply(request, http::status::bad_request, "Must be a Selector");
    case SelectResult::notMember:
        return errorReply(request, http::status::bad_request, "Selector update error: proxy not exist");
    }
    // Reached only if the engine returns a value outside the enumeration.
    return badRequest(request);
}

Response patchConfigs(State &state, const Request &request) {
    auto patch = parseConfigsPatch(request.body());
    if (!patch)
        return badRequest(request);
    // The client sees the same 400 as for a malformed body; the engine's reason appears only in
    // the log.
    if (auto error = state.engine.patchConfigs(*patch)) {
        log::warning("controller: configuration change refused: ", *error);
        return badRequest(request);
    }
    return noContent(request);
}

// GET shows one provider; PUT loads it again (204, or 503 with why it failed).
asio::awaitable<Response> ruleProvider(State &state, const Request &request, const std::string &name) {
    if (request.method() == http::verb::get) {
        for (const auto &provider : state.engine.ruleProviders())
            if (provider.name == name)
                co_return jsonReply(request, http::status::ok, toJson(provider));
        co_return notFound(request);
    }
    const RefreshResult result = co_await state.engine.refreshRuleProvider(name);
    switch (result.outcome) {
    case RefreshResult::Outcome::ok:
        co_return noContent(request);
    case RefreshResult::Outcome::unknownProvider:
        co_return notFound(request);
    case RefreshResult::Outcome::failure:
        break;
    }
    // Here the engine's message is sent to the client, unlike for a failed delay test.
    co_return errorReply(request, http::status::service_unavailable, result.message);
}

// Answers one request that is not a stream. The order decides the status: an unknown path gives
// 404 whatever the method, then a wrong method gives 405, then a name that cannot be decoded gives
// 400. Exceptions from the engine pass through to session(), which turns them into a 500.
asio::awaitable<Response> handle(State &state, const Request &request, const Route &where,
                                 const Target &target) {
    const auto method = request.method();
    if (where.endpoint == Endpoint::unknown)
        co_return notFound(request);
    if (!methodAllowed(where.endpoint, method))
        co_return errorReply(request, http::status::method_not_allowed, "Method not allowed");

    std::string name;
    if (!where.rawName.empty()) {
        // The name comes from the path, where '+' is an ordinary character: "A+B" stays "A+B".
        auto decoded = percentDecode(where.rawName, false);
        if (!decoded)
            co_return badRequest(request);
        name = std::move(*decoded);
    }

    switch (where.endpoint) {
    case Endpoint::hello:
        co_return jsonReply(request, http::status::ok, json{{"hello", "talvexlabfw"}});
    case Endpoint::version:
        co_return jsonReply(request, http::status::ok, json{{"version", version()}});
    case Endpoint::configs:
        if (method == http::verb::patch)
            co_return patchConfigs(state, request);
        co_return jsonReply(request, http::status::ok, toJson(state.engine.configs()));
    case Endpoint::proxies:
        co_return jsonReply(request, http::status::ok, proxiesToJson(state.engine.proxies()));
    case Endpoint::proxy: {
        if (method == http::verb::put)
            co_return selectProxy(state, request, name);
        auto proxy = state.engine.proxy(name);
        if (!proxy)
            co_return notFound(request);
        co_return jsonReply(request, http::status::ok, toJson(*proxy));
    }
    case Endpoint::proxyDelay:
        co_return co_await proxyDelay(state, request, name, target);
    case Endpoint::rules:
        co_return jsonReply(request, http::status::ok, rulesToJson(state.engine.rules()));
    case Endpoint::ruleProviders:
        co_return jsonReply(request, http::status::ok, ruleProvidersToJson(state.engine.ruleProviders()));
    case Endpoint::ruleProvider:
        co_return co_await ruleProvider(state, request, name);
    case Endpoint::connections:
        if (method == http::verb::delete_) {
            state.tracker->closeAll();
            co_return noContent(request);
        }
        co_return jsonReply(request, http::status::ok, toJson(state.tracker->snapshot()));
    case Endpoint::connection:
        state.tracker->close(name); // an id that is already gone is closed too
        co_return noContent(request);
    // A GET of either has already gone to a stream in session() and other methods were refused
    // above, so these cases only complete the switch.
    case Endpoint::traffic:
    case Endpoint::logs:
    case Endpoint::unknown:
        break;
    }
    co_return notFound(request);
}

// --- streams: /connections, /traffic, /logs over WebSocket or chunked HTTP ----------------------

// What a stream needs to know, checked before the stream starts.
struct StreamPlan {
    Endpoint endpoint;
    std::chrono::milliseconds interval = defaultInterval;
    log::Level level = log::Level::info;
};

// Runs before any stream output, so a bad parameter can still be answered with a plain 400. Each
// parameter is read only for its own endpoint: `interval` (1 to 3600000 ms) for connections,
// `level` for logs; elsewhere it is ignored, even when malformed.
std::optional<StreamPlan> planStream(Endpoint endpoint, const Target &target) {
    StreamPlan plan{endpoint};
    if (auto interval = target.query.find("interval");
        interval != target.query.end() && endpoint == Endpoint::connections) {
        auto ms = positiveNumber(interval->second, 3600 * 1000);
        if (!ms)
            return std::nullopt;
        plan.interval = std::chrono::milliseconds(*ms);
    }
    if (auto level = target.query.find("level"); level != target.query.end() && endpoint == Endpoint::logs) {
        auto parsed = log::parseLevel(level->second);
        if (!parsed)
            return std::nullopt;
        plan.level = *parsed;
    }
    return plan;
}

using LogChannel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// Produces the stream's lines and hands each to `send` (which answers false once the peer is
// gone) until sending fails or the wait is cancelled.
template <class Send> asio::awaitable<void> feed(State &state, StreamPlan plan, Send send) {
    // This is the connection's strand, so the timer and the sends run in step with the code that
    // reads from the peer.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);

    if (plan.endpoint == Endpoint::connections) {
        // The first snapshot goes out at once. The pause starts only when a send has finished, so
        // a slow peer lengthens the period instead of piling up snapshots.
        while (co_await send(toLine(toJson(state.tracker->snapshot())))) {
            timer.expires_after(plan.interval);
            auto [error] = co_await timer.async_wait(awaitResult);
            if (error)
                co_return;
        }
    } else if (plan.endpoint == Endpoint::traffic) {
        stats::TrafficMeter meter(*state.tracker);
        auto next = std::chrono::steady_clock::now();
        while (true) {
            // Advances a fixed schedule instead of counting from now, so the time spent sending
            // does not add up: lines are due 1 s, 2 s, 3 s after the start even if each send takes
            // 0.2 s.
            next += std::chrono::seconds(1);
            timer.expires_at(next);
            auto [error] = co_await timer.async_wait(awaitResult);
            if (error)
                co_return;
            auto sample = meter.next();
            json traffic{{"up", sample.up}, {"down", sample.down}};
            if (!co_await send(toLine(traffic)))
                co_return;
        }
    } else if (plan.endpoint == Endpoint::logs) {
        // Log lines arrive on whichever thread logged them; the channel hands them to us.
        auto channel = std::make_shared<LogChannel>(executor, logBacklog);
        log::Subscription subscription;
        // At level silent there is no subscription; the stream stays open without lines until the
        // peer leaves.
        if (plan.level != log::Level::silent) {
            subscription = log::subscribe(plan.level, [channel](log::Level level, std::string_view text) {
                // try_send does not wait, so a slow reader cannot hold up the thread that is
                // logging; once the backlog is full, the new line is lost. The callback's own
                // shared pointer keeps the channel alive for as long as the callback exists.
                channel->try_send(error_code{},
                                  toLine(json{{"type", log::levelName(level)}, {"payload", text}}));
            });
        }
        while (true) {
            auto [error, line] = co_await channel->async_receive(awaitResult);
            if (error || !co_await send(std::move(line)))
                break;
        }
        // Unsubscribes before closing so that new lines stop arriving at the channel first.
        subscription.reset();
        channel->close();
    }
}

// Reads and drops whatever the peer sends; returns when the peer closes or the read fails.
template <class Stream, class Buffer> asio::awaitable<void> drain(Stream &stream, Buffer &buffer) {
    while (true) {
        auto [error, bytes] = co_await stream.async_read(buffer, awaitResult);
        if (error)
            co_return;
        // Without this the buffer would keep all that the peer sends for the life of the stream.
        buffer.consume(bytes);
    }
}

asio::awaitable<void> serveWebSocket(State &state, beast::tcp_stream stream, Request request, StreamPlan plan,
                                     SessionEntry &entry) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Moving the stream moved its socket, so the address stored by session() is stale. It is
    // replaced before the first wait; a close posted by stop() runs on this strand and so cannot
    // see the old one.
    entry.socket = &beast::get_lowest_layer(ws).socket();
    // Also clears the deadline set for reading the request, which moved here along with the
    // stream.
    beast::get_lowest_layer(ws).expires_never(); // the websocket keeps its own timeouts
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &response) { response.set(http::field::server, "talvexlabfw"); }));
    // Incoming messages are thrown away anyway; a larger one fails the read and thereby ends the
    // stream.
    ws.read_message_max(64 * 1024);
    auto [error] = co_await ws.async_accept(request, awaitResult);
    if (error) {
        // `ws` is destroyed on return, so stop() must not find a pointer to its socket.
        entry.socket = nullptr;
        co_return;
    }
    ws.text(true);

    auto closeSocket = [&] {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    };
    // `line` is taken by value so that it lives in the coroutine's frame until the write is done.
    // feed() waits for each send, which keeps to one write at a time, as the websocket requires.
    auto send = [&](std::string line) -> asio::awaitable<bool> {
        auto [writeError, bytes] = co_await ws.async_write(asio::buffer(line), awaitResult);
        co_return !writeError;
    };
    auto produce = [&]() -> asio::awaitable<void> {
        co_await feed(state, plan, send);
        closeSocket();
    };
    // Reading is needed even though the data is dropped: Beast handles ping and close frames only
    // while a read is in progress, and the failing read is how a vanished peer is noticed.
    auto consume = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        co_await drain(ws, buffer);
        closeSocket();
    };
    try {
        // `||` cancels the other side when one finishes but still waits for it to end. Each side
        // closes the socket as it finishes, so the other's pending read or write fails promptly.
        co_await (produce() || consume());
    } catch (const std::exception &e) {
        log::debug("controller: websocket ended: ", e.what());
    }
    entry.socket = nullptr;
}

asio::awaitable<void> serveHttpStream(State &state, beast::tcp_stream &stream, const Request &request,
                                      StreamPlan plan) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.keep_alive(false);
    // HTTP/1.0 has no chunked encoding. Such a client gets the bare lines, and the end of the
    // connection marks the end of the body.
    const bool chunked = request.version() >= 11;
    if (chunked)
        response.chunked(true);
    // Only the header is written through the serializer; the body has no known length and is sent
    // piece by piece below.
    http::response_serializer<http::empty_body> serializer{response};
    stream.expires_after(requestTimeout);
    if (auto [error, bytes] = co_await http::async_write_header(stream, serializer, awaitResult); error)
        co_return;

    auto send = [&](std::string line) -> asio::awaitable<bool> {
        // Each line gets a fresh 30 seconds, so a peer that stops reading ends the stream, while a
        // quiet spell between log lines does not.
        stream.expires_after(requestTimeout);
        error_code error;
        if (chunked)
            std::tie(error, std::ignore) =
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)), awaitResult);
        else
            std::tie(error, std::ignore) =
                co_await asio::async_write(stream, asio::buffer(line), awaitResult);
        co_return !error;
    };
    auto closeSocket = [&] {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    };
    auto produce = [&]() -> asio::awaitable<void> {
        co_await feed(state, plan, send);
        closeSocket();
    };
    // A streaming client sends nothing more; its read ends when it goes away.
    auto consume = [&]() -> asio::awaitable<void> {
        std::array<char, 512> scratch;
        while (true) {
            // Reads from the socket itself, not through `stream`, so the deadline that send() sets
            // does not apply to a client that rightly stays silent.
            auto [error, bytes] =
                co_await stream.socket().async_read_some(asio::buffer(scratch), awaitResult);
            if (error)
                break;
        }
        closeSocket();
    };
    stream.expires_never();
    try {
        co_await (produce() || consume());
    } catch (const std::exception &e) {
        log::debug("controller: stream ended: ", e.what());
    }
}

// --- one controller connection ------------------------------------------------------------------

// Registers the connection so stop() can close it, and forgets it when the session ends.
class SessionRegistration {
public:
    // Reading the flag and adding the entry happen under one lock. Either stop() came first and
    // the session sees `stopping`, or the entry is in the map when stop() copies it; no connection
    // slips between the two.
    SessionRegistration(State &state, std::shared_ptr<SessionEntry> entry, asio::any_io_executor executor)
        : state_(state) {
        std::lock_guard lock(state_.mutex);
        stopping_ = state_.stopping;
        id_ = ++state_.nextSession;
        state_.sessions.emplace(id_, std::pair{std::move(executor), std::weak_ptr<SessionEntry>(entry)});
    }
    ~SessionRegistration() {
        std::lock_guard lock(state_.mutex);
        state_.sessions.erase(id_);
    }
    SessionRegistration(const SessionRegistration &) = delete;
    SessionRegistration &operator=(const SessionRegistration &) = delete;
    bool stopping() const { return stopping_; }

private:
    State &state_;
    std::uint64_t id_ = 0;
    bool stopping_ = false;
};

asio::awaitable<void> writeReply(beast::tcp_stream &stream, Response response) {
    // Starts a new deadline, since the one for reading may have passed while the request was
    // handled: a delay test may take 60 s, the read deadline is 30 s.
    stream.expires_after(requestTimeout);
    // The error is dropped on purpose of the callers' flow: they either close next or read again,
    // and a dead connection shows up in that read.
    co_await http::async_write(stream, response, awaitResult);
}

// Runs on the socket's own strand from start to end. `state` is held by value, which keeps it
// alive for the registration's destructor.
asio::awaitable<void> session(std::shared_ptr<State> state, tcp::socket socket) {
    auto entry = std::make_shared<SessionEntry>();
    SessionRegistration registration(*state, entry, socket.get_executor());
    if (registration.stopping())
        co_return;
    beast::tcp_stream stream(std::move(socket));
    // No wait lies between the registration and this line, so a close posted by stop() in the
    // meantime runs later and finds the pointer set.
    entry->socket = &stream.socket();
    // Lives outside the loop because one read may already bring in the beginning of the next
    // request.
    beast::flat_buffer buffer;

    while (true) {
        // A parser handles a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(bodyLimit);
        // Covers header and body together, and also the idle time before the next request: a
        // kept-alive connection that stays quiet for 30 s is closed.
        stream.expires_after(requestTimeout);
        auto [headerError, headerBytes] =
            co_await http::async_read_header(stream, buffer, parser, awaitResult);
        // Happens when Content-Length already exceeds the limit. No complete request exists yet,
        // so the reply uses fixed values: version 11 (HTTP/1.1) and no keep-alive.
        if (headerError == http::error::body_limit) {
            co_await writeReply(stream, jsonReply(11, false, http::status::payload_too_large,
                                                  messageJson("Request body too large")));
            break;
        }
        if (headerError) {
            // Only a peer that sent something malformed gets a 400. A clean close, a timeout, a
            // reset or our own close by stop() leaves nobody to answer.
            if (headerError != http::error::end_of_stream && headerError != beast::error::timeout &&
                headerError != asio::error::operation_aborted &&
                headerError != asio::error::connection_reset && headerError != asio::error::eof &&
                headerError != asio::error::bad_descriptor)
                co_await writeReply(
                    stream, jsonReply(11, false, http::status::bad_request, messageJson("Bad request")));
            break;
        }

        const Request &head = parser.get();
        auto target = splitTarget(head.target());
        // Only a WebSocket upgrade of a stream may carry the secret in its query.
        if (!target) {
            auto reply = badRequest(head);
            // The body has not been read, so the connection cannot go on to another request.
            reply.keep_alive(false);
            co_await writeReply(stream, std::move(reply));
            break;
        }
        // Only a WebSocket upgrade of a stream may carry the secret in its query.
        const bool upgrade = websocket::is_upgrade(head) && head.method() == http::verb::get &&
                             isStreamEndpoint(route(target->path).endpoint);
        // Checked on the header alone, before up to 1 MiB of body is collected from a peer that
        // may be refused.
        if (auto refusal = checkAccess(*state, head, *target, upgrade)) {
            co_await writeReply(stream, std::move(*refusal));
            break;
        }

        // Continues with the same parser and buffer. The limit can still be hit here by a chunked
        // body, whose size the header did not tell.
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, awaitResult);
        if (bodyError == http::error::body_limit) {
            co_await writeReply(stream, jsonReply(11, false, http::status::payload_too_large,
                                                  messageJson("Request body too large")));
            break;
        }
        if (bodyError)
            break;

        // Moves the message out of the parser; `head` and the views taken from it must not be used
        // after this.
        Request request = parser.release();
        // Needs no check, because the same text was split successfully above.
        target = splitTarget(request.target()); // the views now point into `request`
        const auto where = route(target->path);

        if (isStreamEndpoint(where.endpoint) && request.method() == http::verb::get &&
            (upgrade || where.endpoint != Endpoint::connections)) {
            auto plan = planStream(where.endpoint, *target);
            if (!plan) {
                co_await writeReply(stream, badRequest(request));
                continue;
            }
            if (upgrade) {
                // The websocket takes over the connection; `stream` is left empty.
                co_await serveWebSocket(*state, std::move(stream), std::move(request), *plan, *entry);
                // Leaves at once, since the closing code at the end would use the stream that was
                // moved away.
                co_return;
            }
            co_await serveHttpStream(*state, stream, request, *plan);
            break;
        }

        Response response;
        // Without this an exception would end the session with no reply; now the client gets a 500
        // and the connection may go on.
        try {
            response = co_await handle(*state, request, where, *target);
        } catch (const std::exception &e) {
            log::error("controller: ", request.method_string(), " ", request.target(), " failed: ", e.what());
            response = errorReply(request, http::status::internal_server_error, e.what());
        }
        // Read before the response is moved into writeReply().
        const bool keepAlive = response.keep_alive();
        co_await writeReply(stream, std::move(response));
        if (!keepAlive)
            break;
    }
    // The socket may be closed already, for instance by a stream; the errors this gives are
    // ignored.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    // Must come before `stream` is destroyed, because stop() reaches the socket through this
    // pointer.
    entry->socket = nullptr;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
    while (true) {
        // A strand for each connection lets sessions run in parallel on several threads while the
        // handlers of one session do not overlap.
        tcp::socket socket(asio::make_strand(state->executor));
        auto [error] = co_await state->acceptor.async_accept(socket, awaitResult);
        if (error) {
            // The second test matters when stop() closes the acceptor during the pause below: the
            // next accept then fails with another error than operation_aborted, and the loop still
            // has to end.
            if (error == asio::error::operation_aborted || !state->acceptor.is_open())
                co_return;
            // Out of descriptors and the like: pause briefly instead of spinning.
            log::warning("controller: accept failed: ", error.message());
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(awaitResult);
            continue;
        }
        auto executor = socket.get_executor();
        // This handler receives what escapes from session(); one failed connection is logged and
        // the accept loop goes on.
        asio::co_spawn(executor, session(state, std::move(socket)), [](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                log::error("controller: connection failed: ", e.what());
            }
        });
    }
}

} // namespace

Server::Server(asio::any_io_executor executor, ServerOptions options, EngineControl &engine,
               std::shared_ptr<stats::Tracker> tracker)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), engine, std::move(tracker))) {}

Server::~Server() {
    // Does not wait: the closes are only posted, so the executor has to keep running for the
    // sessions to finish.
    stop();
}

std::optional<std::string> checkOptions(const ServerOptions &options) {
    auto listen = parseListenAddress(options.listen);
    if (!listen)
        return "not of the form HOST:PORT";
    if (!listen->address.is_loopback() && options.secret.empty())
        return "reachable from other machines without a secret: set a secret or use 127.0.0.1";
    return std::nullopt;
}

std::optional<std::string> Server::start() {
    auto &state = *state_;
    if (auto error = checkOptions(state.options))
        return error;
    const auto listen = parseListenAddress(state.options.listen); // well-formed: checked above

    if (auto error = listenOn(state.acceptor, tcp::endpoint(listen->address, listen->port)))
        return "cannot listen: " + error.message();
    // Read back from the socket, so that if the system picked the port, the Host and Origin checks
    // expect the real one.
    state.bound = state.acceptor.local_endpoint();
    // Must precede the accept loop: sessions read `access` without a lock, which holds only
    // because it no longer changes once they run.
    state.access.emplace(state.bound.address(), state.bound.port());
    log::debug("controller listening on ", state.bound);
    asio::co_spawn(state.acceptor.get_executor(), acceptLoop(state_), asio::detached);
    return std::nullopt;
}

asio::ip::tcp::endpoint Server::endpoint() const {
    return state_->bound;
}

void Server::stop() {
    // The copy is captured by the posted close, so the acceptor still exists when that runs, even
    // after Server has been destroyed.
    auto state = state_;
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<SessionEntry>>> sessions;
    {
        std::lock_guard lock(state->mutex);
        // A second call, such as the destructor's after an explicit stop(), does nothing.
        if (state->stopping)
            return;
        state->stopping = true;
        // The strands and weak entries are copied so that the posting below happens without the
        // lock, which ending sessions need to remove themselves.
        for (auto &[id, session] : state->sessions)
            sessions.push_back(session);
    }
    asio::post(state->acceptor.get_executor(), [state] {
        error_code ignored;
        state->acceptor.close(ignored);
    });
    for (auto &session : sessions) {
        // A named copy: clang 14 cannot capture a structured binding in a lambda.
        std::weak_ptr<SessionEntry> weakEntry = session.second;
        // The socket may be touched only on its session's strand. By the time this runs the
        // session may have ended, in which case the entry is gone or its pointer is null.
        asio::post(session.first, [weakEntry] {
            auto entry = weakEntry.lock();
            if (!entry || !entry->socket)
                return;
            error_code ignored;
            entry->socket->shutdown(tcp::socket::shutdown_both, ignored);
            entry->socket->close(ignored);
        });
    }
}

} // namespace talvexlabfw::controller
