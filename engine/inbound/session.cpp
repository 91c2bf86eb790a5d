#include "inbound/session.hpp"

#include "common/address_text.hpp"
#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/socket_io.hpp"
#include "inbound/http_message.hpp"
#include "inbound/socks5_message.hpp"
#include "inbound/udp_association.hpp"
#include "runtime/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>

// A note on style: results are awaited into named locals before an `if` looks at them. g++ 12
// miscompiled this file's coroutines when a co_await stood inside an if-condition (the frame of
// the next coroutine came up uninitialised); clang compiled the same code correctly.
namespace talvexlabfw::inbound {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Everything one session may have to close from outside its own flow: the stage deadline and the
// tracker's close request. Lives on the session's executor. The deadline is a timer with a plain
// handler (not a coroutine of its own per connection); the handler keeps the guard alive, and
// once the session finished it touches nothing else.
struct Guard : std::enable_shared_from_this<Guard> {
    tcp::socket &client;
    Stream *remote = nullptr;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool closed = false;
    bool finished = false;

    Guard(tcp::socket &socket) : client(socket), timer(socket.get_executor()) {}

    void closeAll() {
        if (closed) {
            return;
        }
        closed = true;
        error_code ignored;
        client.close(ignored);
        if (remote) {
            remote->close();
        }
    }
    // Starts a stage that must end within `limit` (max(): no stage deadline, e.g. while relaying).
    void stage(std::chrono::milliseconds limit) {
        if (limit == std::chrono::milliseconds::max()) {
            deadline = Clock::time_point::max();
            timer.cancel();
            return;
        }
        deadline = Clock::now() + limit;
        arm();
    }
    // Ends the session's waiting: the deadline no longer applies.
    void finish() {
        finished = true;
        timer.cancel();
    }

private:
    void arm() {
        timer.expires_at(deadline); // a wait still pending ends with operation_aborted
        timer.async_wait([self = shared_from_this()](const error_code &ec) {
            if (!ec) {
                self->expire();
            }
        });
    }
    void expire() {
        if (finished || closed || deadline == Clock::time_point::max()) {
            return;
        }
        if (Clock::now() < deadline) {
            arm(); // the stage changed after this wait had already ended
            return;
        }
        log::debug("closing ", client.is_open() ? "a client" : "a closed client", ": stage deadline passed");
        closeAll();
    }
};

// Short answers and requests usually fit the socket's buffers at once: these try the system call
// first and go through the reactor only when they must wait.
asio::awaitable<error_code> writeText(tcp::socket &socket, std::string_view text) {
    co_return co_await socket_io::sendAll(socket, asio::buffer(text));
}

// Appends what the socket has (at least one byte) to `buffer`. asio tries the receive at once and
// waits only when nothing is there; after the wait it receives straight away (no separate peek).
asio::awaitable<error_code> readMore(tcp::socket &socket, std::string &buffer) {
    std::array<char, 8192> chunk;
    auto [ec, n] = co_await socket.async_receive(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        buffer.append(chunk.data(), n);
    }
    co_return ec;
}

asio::awaitable<error_code> readMore(Stream &stream, std::string &buffer) {
    std::array<char, 8192> chunk;
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk));
    if (!ec) {
        buffer.append(chunk.data(), n);
    }
    co_return ec;
}

// Arranges for a tracker close request to end this session.
void closeOnRequest(Connected &connected, Guard &guard, const std::shared_ptr<Guard *> &alive) {
    if (!connected.connection) {
        return;
    }
    std::weak_ptr<Guard *> weak = alive;
    connected.connection->onClose(guard.client.get_executor(), [weak] {
        if (auto guardPointer = weak.lock()) {
            (*guardPointer)->closeAll();
        }
    });
}

// A status the HTTP inbound answers by itself, just before it closes the client's connection.
struct HttpRefusal {
    int code;
    std::string_view reason;
    std::string_view extraHeaders = {};
};

constexpr HttpRefusal badRequest{400, "Bad Request"};
constexpr HttpRefusal authenticationRequired{407, "Proxy Authentication Required",
                                             "Proxy-Authenticate: Basic realm=\"talvexlabfw\"\r\n"};
constexpr HttpRefusal forbidden{403, "Forbidden"};
constexpr HttpRefusal badGateway{502, "Bad Gateway"};
constexpr HttpRefusal gatewayTimeout{504, "Gateway Timeout"};

std::string httpError(const HttpRefusal &refusal) {
    const std::string status = std::to_string(refusal.code) + " " + std::string(refusal.reason);
    const std::string body = status + "\n";
    return "HTTP/1.1 " + status + "\r\n" + std::string(refusal.extraHeaders) +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

HttpRefusal dialFailure(const error_code &ec) {
    if (ec == ProtocolError::rejected) {
        return forbidden;
    }
    if (ec == ProtocolError::timeout) {
        return gatewayTimeout;
    }
    return badGateway;
}

socks5::Reply socksReplyFor(const error_code &ec) {
    if (ec == ProtocolError::rejected) {
        return socks5::notAllowed;
    }
    if (ec == asio::error::connection_refused) {
        return socks5::connectionRefused;
    }
    if (ec == asio::error::network_unreachable) {
        return socks5::networkUnreachable;
    }
    if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
        ec == asio::error::host_not_found_try_again || ec == ProtocolError::timeout)
        return socks5::hostUnreachable;
    return socks5::generalFailure;
}

class Session {
public:
    Session(tcp::socket &socket, const tcp::endpoint &source, Dispatcher &dispatcher)
        : socket_(socket), dispatcher_(dispatcher), timeouts_(dispatcher.timeouts()),
          guardOwner_(std::make_shared<Guard>(socket)), guard_(*guardOwner_),
          alive_(std::make_shared<Guard *>(&guard_)), source_(source) {}
    ~Session() { guard_.finish(); }

    asio::awaitable<void> run(InboundKind kind) {
        co_await dispatch(kind);
        guard_.remote = nullptr;
        guard_.closeAll();
        guard_.finish();
    }

private:
    asio::awaitable<void> dispatch(InboundKind kind) {
        guard_.stage(timeouts_.handshake);
        if (kind == InboundKind::mixed) {
            const auto readFailed = co_await readMore(socket_, buffer_);
            if (readFailed) {
                co_return;
            }
            kind = static_cast<unsigned char>(buffer_[0]) == 5 ? InboundKind::socks5 : InboundKind::http;
        }
        if (kind == InboundKind::socks5) {
            co_await serveSocks5();
        } else {
            co_await serveHttp();
        }
        guard_.remote = nullptr; // the outbound stream ended with the protocol coroutine
        guard_.finish();
    }

    asio::awaitable<Connected> connect(const Destination &destination, std::string type) {
        guard_.stage(std::chrono::milliseconds::max()); // the dispatcher has its own dial deadline
        // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
        ConnectRequest request{destination, source_, std::move(type)};
        Connected connected = co_await dispatcher_.connect(std::move(request));
        if (!connected.error) {
            guard_.remote = connected.stream.get();
            closeOnRequest(connected, guard_, alive_);
        }
        co_return connected;
    }

    asio::awaitable<void> relayWith(Connected &connected, std::string_view early) {
        guard_.stage(std::chrono::milliseconds::max());
        if (!early.empty()) {
            auto ec = co_await connected.stream->writeAll(asio::buffer(early));
            if (ec) {
                co_return;
            }
            if (connected.connection) {
                connected.connection->addUpload(early.size());
            }
        }
        co_await runtime::relay(socket_, *connected.stream,
                                connected.connection ? &*connected.connection : nullptr, timeouts_.idle);
    }

    // ---- SOCKS5 ----

    template <class T, class Parser> asio::awaitable<std::optional<T>> readSocks(Parser parser) {
        while (true) {
            auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(buffer_.data()), buffer_.size());
            auto parsed = parser(bytes);
            if (parsed.status == ParseStatus::complete) {
                buffer_.erase(0, parsed.length);
                co_return std::optional<T>(std::move(parsed));
            }
            if (parsed.status == ParseStatus::error) {
                log::debug("socks5 client ", source_, ": ", parsed.error);
                lastSocksRefusal_ = parsed.refusal;
                co_return std::nullopt;
            }
            const auto readFailed = co_await readMore(socket_, buffer_);
            if (readFailed) {
                co_return std::nullopt;
            }
        }
    }

    asio::awaitable<void> serveSocks5() {
        auto greeting = co_await readSocks<socks5::Parse<std::vector<std::uint8_t>>>(socks5::parseGreeting);
        if (!greeting) {
            co_return;
        }
        const auto &methods = greeting->value;
        auto offers = [&](std::uint8_t method) {
            return std::find(methods.begin(), methods.end(), method) != methods.end();
        };
        std::uint8_t method = socks5::methodNone;
        if (dispatcher_.authenticationRequired()) {
            method = offers(socks5::methodUserPassword) ? socks5::methodUserPassword : socks5::methodNone;
        } else if (offers(socks5::methodNoAuth)) {
            method = socks5::methodNoAuth;
        } else if (offers(socks5::methodUserPassword)) {
            method = socks5::methodUserPassword; // any credentials do when none are configured
        }
        std::array<char, 2> choice = {5, static_cast<char>(method)};
        const auto choiceFailed = co_await writeText(socket_, std::string_view(choice.data(), 2));
        if (choiceFailed || method == socks5::methodNone) {
            co_return;
        }
        if (method == socks5::methodUserPassword) {
            auto credentials =
                co_await readSocks<socks5::Parse<socks5::Credentials>>(socks5::parseCredentials);
            if (!credentials) {
                co_return;
            }
            bool ok = !dispatcher_.authenticationRequired() ||
                      dispatcher_.checkUser(credentials->value.user, credentials->value.password);
            std::array<char, 2> status = {1, ok ? char{0} : char{1}};
            const auto statusFailed = co_await writeText(socket_, std::string_view(status.data(), 2));
            if (statusFailed || !ok) {
                if (!ok) {
                    log::info("socks5 client ", source_, ": wrong user name or password");
                }
                co_return;
            }
        }
        auto request = co_await readSocks<socks5::Parse<socks5::Request>>(socks5::parseRequest);
        if (!request) {
            if (!lastSocksRefusal_) {
                co_return; // the client went away
            }
            const auto reply = socks5::encodeReply(*lastSocksRefusal_);
            co_await sendSocksReply(reply);
            co_return;
        }
        if (request->value.command == 3) {
            co_await serveUdpAssociate(request->value);
            co_return;
        }
        if (request->value.command != 1) {
            const auto reply = socks5::encodeReply(socks5::commandNotSupported);
            co_await sendSocksReply(reply);
            co_return;
        }
        Destination destination = makeDestination(request->value.host, request->value.port);
        Connected connected = co_await connect(destination, "Socks5");
        const auto reply =
            socks5::encodeReply(connected.error ? socksReplyFor(connected.error) : socks5::succeeded);
        const auto replyFailed = co_await sendSocksReply(reply);
        if (replyFailed || connected.error) {
            co_return;
        }
        std::string early = std::move(buffer_);
        co_await relayWith(connected, early);
    }

    // A reply to the SOCKS5 request: success, or the code that tells the client why it was refused
    // (the caller ends the exchange after a refusal).
    asio::awaitable<error_code> sendSocksReply(const std::vector<std::uint8_t> &reply) {
        const auto failed = co_await writeText(
            socket_, std::string_view(reinterpret_cast<const char *>(reply.data()), reply.size()));
        co_return failed;
    }

    // UDP ASSOCIATE: a relay socket on the address the client reached us at, then datagrams until
    // this connection closes.
    asio::awaitable<void> serveUdpAssociate(const socks5::Request &request) {
        guard_.stage(std::chrono::milliseconds::max());
        error_code ec;
        const auto local = unmapped(socket_.local_endpoint(ec).address());
        asio::ip::udp::socket relay(socket_.get_executor());
        if (!ec) {
            relay.open(local.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        }
        if (!ec) {
            relay.bind({local, 0}, ec);
        }
        std::uint16_t relayPort = 0;
        if (!ec) {
            relayPort = relay.local_endpoint(ec).port();
        }
        if (ec) {
            log::warning("socks5 client ", source_, ": no UDP relay socket: ", ec.message());
        }
        const auto reply = ec ? socks5::encodeReply(socks5::generalFailure)
                              : socks5::encodeReply(socks5::succeeded, local, relayPort);
        const auto replyFailed = co_await sendSocksReply(reply);
        if (replyFailed || ec) {
            co_return;
        }
        // The client may name the port it will send from; an address of zeros or a name says nothing.
        const std::uint16_t clientPort = request.isIp ? request.port : 0;
        co_await serveUdpAssociation(socket_, std::move(relay), source_, clientPort, dispatcher_,
                                     timeouts_.idle);
    }

    // ---- HTTP ----

    bool authorized(const HttpRequest &request) const {
        if (!dispatcher_.authenticationRequired()) {
            return true;
        }
        const std::string *value = request.header("Proxy-Authorization");
        if (!value || value->size() < 6 ||
            !std::equal(value->begin(), value->begin() + 6, "Basic ", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return false;
        auto decoded = base64Decode(std::string_view(*value).substr(6));
        if (!decoded) {
            return false;
        }
        auto colon = decoded->find(':');
        if (colon == std::string::npos) {
            return false;
        }
        return dispatcher_.checkUser(std::string_view(*decoded).substr(0, colon),
                                     std::string_view(*decoded).substr(colon + 1));
    }

    // One request after another on the client's connection: read its head, then either open a
    // tunnel (CONNECT) or route it, forward it to the origin and pass the answer back, until either
    // side ends the connection.
    asio::awaitable<void> serveHttp() {
        bool first = true;
        while (true) {
            guard_.stage(first ? timeouts_.handshake : timeouts_.idle);
            first = false;
            std::optional<HttpRequest> request = co_await readRequest();
            if (!request) {
                co_return;
            }
            Destination destination = makeDestination(request->host, request->port);
            if (request->isConnect()) {
                co_await tunnel(destination);
                co_return;
            }
            const bool keepGoing = co_await forward(*request, destination);
            if (!keepGoing) {
                co_return;
            }
        }
    }

    // Reads the next request head and checks the client's credentials. Nothing when the exchange
    // ended: the client went away (between requests that is the normal end) or was refused.
    asio::awaitable<std::optional<HttpRequest>> readRequest() {
        HeadParse<HttpRequest> parsed;
        while ((parsed = parseRequestHead(buffer_)).status == ParseStatus::incomplete) {
            const auto readFailed = co_await readMore(socket_, buffer_);
            if (readFailed) {
                co_return std::nullopt;
            }
        }
        if (parsed.status == ParseStatus::error) {
            log::debug("http client ", source_, ": ", parsed.error);
            co_await refuse(badRequest);
            co_return std::nullopt;
        }
        buffer_.erase(0, parsed.length);
        if (!authorized(parsed.message)) {
            co_await refuse(authenticationRequired);
            co_return std::nullopt;
        }
        co_return std::move(parsed.message);
    }

    // CONNECT: dial, tell the client, then relay both ways until either side ends.
    asio::awaitable<void> tunnel(const Destination &destination) {
        closeUpstream();
        Connected connected = co_await connect(destination, "HTTP Connect");
        if (connected.error) {
            co_await refuse(dialFailure(connected.error));
            co_return;
        }
        const auto replyFailed = co_await writeText(socket_, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (replyFailed) {
            co_return;
        }
        std::string early = std::move(buffer_);
        co_await relayWith(connected, early);
    }

    // A plain request: to the origin (over the connection kept from the last request when it goes to
    // the same place) and its answer back. True when the client's connection stays open for the next.
    asio::awaitable<bool> forward(const HttpRequest &request, const Destination &destination) {
        auto framing = requestFraming(request);
        if (!framing) {
            co_await refuse(badRequest);
            co_return false;
        }
        const bool dialed = co_await dialUpstream(destination);
        if (!dialed) {
            co_return false;
        }
        guard_.stage(timeouts_.idle);
        const bool sent = co_await sendRequest(request, *framing);
        if (!sent) {
            co_return false;
        }
        std::optional<HttpResponse> response = co_await readFinalResponse();
        if (!response) {
            co_return false;
        }
        if (response->status == 101) {
            co_await switchProtocols(*response);
            co_return false;
        }
        const bool keptOpen = co_await passResponse(request, *response);
        co_return keptOpen;
    }

    // Makes sure the upstream connection goes to `destination`, closing one to elsewhere first.
    // False (after the client was told) when the dial fails.
    asio::awaitable<bool> dialUpstream(const Destination &destination) {
        std::string key = describe(destination);
        if (upstream_.stream && key == upstreamKey_) {
            co_return true;
        }
        closeUpstream();
        upstream_ = co_await connect(destination, "HTTP");
        if (upstream_.error) {
            co_await refuse(dialFailure(upstream_.error));
            co_return false;
        }
        upstreamKey_ = std::move(key);
        co_return true;
    }

    // The request head (in origin form, without hop-by-hop headers) and its body.
    asio::awaitable<bool> sendRequest(const HttpRequest &request, const BodyFraming &framing) {
        auto counters = upstreamCounters();
        std::string head = forwardRequestHead(request);
        const auto headFailed = co_await upstream_.stream->writeAll(asio::buffer(head));
        if (headFailed) {
            co_return false;
        }
        if (counters) {
            counters->addUpload(head.size());
        }
        const bool bodyForwarded = co_await forwardRequestBody(framing, *upstream_.stream, counters);
        co_return bodyForwarded;
    }

    // The origin's final answer head (or 101); interim 1xx heads before it are passed on. Nothing
    // when the exchange ended (a broken or missing answer gets 502).
    asio::awaitable<std::optional<HttpResponse>> readFinalResponse() {
        auto counters = upstreamCounters();
        while (true) {
            HeadParse<HttpResponse> response;
            while ((response = parseResponseHead(upstreamBuffer_)).status == ParseStatus::incomplete) {
                guard_.stage(timeouts_.idle);
                const auto readFailed = co_await readMore(*upstream_.stream, upstreamBuffer_);
                if (readFailed) {
                    co_await refuse(badGateway);
                    co_return std::nullopt;
                }
            }
            if (response.status == ParseStatus::error) {
                log::debug("http origin ", upstreamKey_, ": ", response.error);
                co_await refuse(badGateway);
                co_return std::nullopt;
            }
            upstreamBuffer_.erase(0, response.length);
            if (counters) {
                counters->addDownload(response.length);
            }
            const int status = response.message.status;
            if (status / 100 != 1 || status == 101) {
                co_return std::move(response.message);
            }
            const std::string interimHead = forwardResponseHead(response.message, true);
            const auto interimFailed = co_await writeText(socket_, interimHead);
            if (interimFailed) {
                co_return std::nullopt;
            }
        }
    }

    // 101: the head, whatever the origin already sent after it, then both ways as they come.
    asio::awaitable<void> switchProtocols(const HttpResponse &response) {
        const std::string head = forwardResponseHead(response, true);
        const auto headFailed = co_await writeText(socket_, head);
        if (headFailed) {
            co_return;
        }
        if (!upstreamBuffer_.empty()) {
            const auto earlyFailed = co_await writeText(socket_, upstreamBuffer_);
            if (earlyFailed) {
                co_return;
            }
            upstreamBuffer_.clear();
        }
        std::string early = std::move(buffer_);
        co_await relayWith(upstream_, early);
    }

    // The final answer to the client. True when both ends may serve another request; the upstream
    // connection is closed when the origin ends it after this answer.
    asio::awaitable<bool> passResponse(const HttpRequest &request, const HttpResponse &response) {
        auto responseBody = responseFraming(response, request.method);
        if (!responseBody) {
            co_await refuse(badGateway);
            co_return false;
        }
        const bool originKeepsAlive = keepAlive(response.minorVersion, response.headers);
        const bool keep = keepAlive(request.minorVersion, request.headers) && originKeepsAlive &&
                          responseBody->kind != BodyFraming::Kind::untilClose;
        const std::string head = forwardResponseHead(response, keep);
        const auto headFailed = co_await writeText(socket_, head);
        if (headFailed) {
            co_return false;
        }
        const auto bodyForwarded = co_await forwardResponseBody(*responseBody, *upstream_.stream,
                                                                upstreamBuffer_, upstreamCounters());
        if (!bodyForwarded || !keep) {
            co_return false;
        }
        if (!originKeepsAlive) {
            closeUpstream();
        }
        co_return true;
    }

    void closeUpstream() {
        guard_.remote = nullptr;
        if (upstream_.stream) {
            upstream_.stream->close();
        }
        upstream_ = {};
        upstreamBuffer_.clear();
    }

    stats::TrackedConnection *upstreamCounters() {
        return upstream_.connection ? &*upstream_.connection : nullptr;
    }

    // Tells the client `refusal`; the caller ends the exchange right after.
    asio::awaitable<void> refuse(HttpRefusal refusal) {
        const std::string reply = httpError(refusal);
        co_await writeText(socket_, reply);
    }

    // Copies a body from `read` (which fills `pending`) to `write`, as `framing` delimits it.
    template <class Read, class Write>
    asio::awaitable<bool> forwardBody(const BodyFraming &framing, std::string &pending, Read read,
                                      Write write) {
        if (framing.kind == BodyFraming::Kind::none) {
            co_return true;
        }
        std::uint64_t remaining = framing.length;
        ChunkedScanner chunks;
        while (true) {
            if (pending.empty()) {
                guard_.stage(timeouts_.idle);
                error_code ec = co_await read(pending);
                if (ec == asio::error::eof && framing.kind == BodyFraming::Kind::untilClose) {
                    co_return true;
                }
                if (ec) {
                    co_return false;
                }
            }
            std::size_t take = pending.size();
            if (framing.kind == BodyFraming::Kind::length) {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, take));
            } else if (framing.kind == BodyFraming::Kind::chunked) {
                take = chunks.feed(pending);
                if (chunks.failed()) {
                    co_return false;
                }
            }
            const auto written = co_await write(std::string_view(pending).substr(0, take));
            if (!written) {
                co_return false;
            }
            pending.erase(0, take);
            remaining -= take;
            if ((framing.kind == BodyFraming::Kind::length && remaining == 0) ||
                (framing.kind == BodyFraming::Kind::chunked && chunks.done()))
                co_return true;
        }
    }

    asio::awaitable<bool> forwardRequestBody(const BodyFraming &framing, Stream &upstream,
                                             stats::TrackedConnection *counters) {
        bool forwarded = co_await forwardBody(
            framing, buffer_, [this](std::string &pending) { return readMore(socket_, pending); },
            [&upstream, counters](std::string_view data) -> asio::awaitable<bool> {
                const auto writeFailed = co_await upstream.writeAll(asio::buffer(data));
                if (writeFailed) {
                    co_return false;
                }
                if (counters) {
                    counters->addUpload(data.size());
                }
                co_return true;
            });
        co_return forwarded;
    }

    asio::awaitable<bool> forwardResponseBody(const BodyFraming &framing, Stream &upstream,
                                              std::string &pending, stats::TrackedConnection *counters) {
        bool forwarded = co_await forwardBody(
            framing, pending, [&upstream](std::string &into) { return readMore(upstream, into); },
            [this, counters](std::string_view data) -> asio::awaitable<bool> {
                if (counters) {
                    counters->addDownload(data.size());
                }
                const auto failed = co_await writeText(socket_, data);
                co_return !failed;
            });
        co_return forwarded;
    }

    tcp::socket &socket_;
    Dispatcher &dispatcher_;
    Timeouts timeouts_;
    std::shared_ptr<Guard> guardOwner_;
    Guard &guard_;
    std::shared_ptr<Guard *> alive_;
    tcp::endpoint source_;
    std::string buffer_;                            // client bytes read but not yet used
    Connected upstream_;                            // HTTP: the origin connection kept between requests
    std::string upstreamKey_;                       // where upstream_ goes (describe() of the destination)
    std::string upstreamBuffer_;                    // origin bytes read but not yet passed on
    std::optional<socks5::Reply> lastSocksRefusal_; // why the last SOCKS message was refused
};

} // namespace

asio::awaitable<void> serveClient(tcp::socket socket, tcp::endpoint source, InboundKind kind,
                                  Dispatcher &dispatcher) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Session session(socket, source, dispatcher);
    co_await session.run(kind);
}

} // namespace talvexlabfw::inbound
