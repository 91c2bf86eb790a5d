/*
 * The periodic loop runs one refresh at a time, and a refresh goes through fetching, parsing,
 * storing the copy and swapping the content in, in that order. A fetch is a chain of coroutines:
 * the outer one owns the time limit, the next follows redirects, and below it each hop dials a
 * fresh connection and exchanges one request and reply. Ordinary failures travel upwards as text
 * in an error field, which callers test before they look at the body. The hops share one deadline
 * object, which is how the timer reaches whichever connection is in use at that moment.
 */
#include "runtime/rule_refresh.hpp"

#include "common/log.hpp"
#include "common/url.hpp"
#include "config/document.hpp"
#include "outbound/stream_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fstream>

namespace talvexlabfw::runtime {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The time limit of one fetch. At its end the connection in use is closed (reads over a stream
// adapter do not see a cancellation) and the fetch is cancelled.
struct FetchDeadline {
    // The wait handler holds a shared pointer to the object that contains this timer, so the
    // object lives until the handler has run or been cancelled.
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    Stream *open = nullptr; // the connection in use, if any
    // Set before the connection is closed, so that the errors which the closing causes can be told
    // apart from real ones.
    bool expired = false;
    FetchDeadline(const asio::any_io_executor &executor, std::chrono::milliseconds limit)
        : timer(executor, limit) {}
};

struct Reply {
    unsigned status = 0;
    std::string location; // of a redirect
    std::string body;
    std::string error;
};

// One template serves both plain and TLS streams. A non-empty `error` means that the other fields
// carry nothing useful.
template <class AsyncStream>
asio::awaitable<Reply> exchange(AsyncStream &stream, const Url &url, std::size_t maxBytes) {
    Reply reply;
    // A colon in the host marks an IPv6 literal, which needs brackets so that its colons are not
    // mistaken for the port separator: `::1` on port 8080 becomes `[::1]:8080`.
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // The port is named only when it is not the scheme's default, so https on 443 sends the bare
    // host and https on 8443 appends `:8443`.
    if (url.port != (url.tls ? 443 : 80))
        host += ":" + std::to_string(url.port);
    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "talvexlabfw");
    request.set(http::field::connection, "close");
    auto [writeError, written] = co_await http::async_write(stream, request, tuple_awaitable);
    (void)written;
    if (writeError) {
        reply.error = writeError.message();
        co_return reply;
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Replaces Beast's own default limit for response bodies, which is lower than the sizes
    // accepted here. Going over it ends the read with the error tested below.
    parser.body_limit(maxBytes);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)read;
    if (readError == http::error::body_limit) {
        reply.error = "larger than " + std::to_string(maxBytes / (1024 * 1024)) + " MiB";
        co_return reply;
    }
    if (readError) {
        reply.error = readError.message();
        co_return reply;
    }
    auto response = parser.release();
    reply.status = response.result_int();
    reply.location = std::string(response[http::field::location]);
    reply.body = std::move(response.body());
    co_return reply;
}

asio::awaitable<Reply> get(std::shared_ptr<Outbound> outbound, Url url, std::size_t maxBytes,
                           std::shared_ptr<FetchDeadline> deadline) {
    Destination destination{url.host, url.port, std::nullopt};
    error_code literal;
    auto address = asio::ip::make_address(url.host, literal);
    // An error here means the host is a name, not an IP literal. Only a literal fills in `ip`; a
    // name is left for the outbound to deal with.
    if (!literal)
        destination.ip = address;
    DialResult dialed = co_await outbound->dial(destination);
    if (dialed.error)
        co_return Reply{0, {}, {}, dialed.error.message()};
    // If time ran out during the dial, `open` was still null and the timer had no connection to
    // close, so a dial that succeeds late is caught here.
    if (deadline->expired)
        co_return Reply{0, {}, {}, "timed out"};
    deadline->open = dialed.stream.get();
    // Clears the pointer on every way out, exceptions included. It is declared after `dialed` and
    // is therefore destroyed before it, so the timer cannot find a pointer to a destroyed stream.
    struct Forget {
        FetchDeadline &deadline;
        ~Forget() { deadline.open = nullptr; }
    } forget{*deadline};
    StreamAdapter adapter(*dialed.stream, co_await asio::this_coro::executor);
    if (!url.tls)
        co_return co_await exchange(adapter, url, maxBytes);
    // What a rule set says decides where traffic goes: its server's certificate is checked.
    asio::ssl::context context(asio::ssl::context::tls_client);
    error_code ec;
    context.set_default_verify_paths(ec);
    context.set_verify_mode(asio::ssl::verify_peer);
    // Holds the adapter by reference, so the adapter must outlive it; the order of declaration
    // ensures that.
    asio::ssl::stream<StreamAdapter &> tls(adapter, context);
    // `literal` holds the parse error, so this branch runs for host names only: SNI does not allow
    // IP addresses.
    if (literal)
        SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
    // A valid chain alone would accept a certificate issued for some other host; this ties it to
    // the host in the URL.
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (handshakeError)
        co_return Reply{0, {}, {}, "TLS: " + handshakeError.message()};
    co_return co_await exchange(tls, url, maxBytes);
}

asio::awaitable<Fetched> fetchFollowing(std::shared_ptr<Outbound> outbound, std::string text,
                                        std::size_t maxBytes, std::shared_ptr<FetchDeadline> deadline) {
    // Redirects are followed while the count is 0, 1 or 2, so at most four requests are made. A
    // fourth redirect falls through to the status check and is reported as, say, "HTTP status
    // 302".
    for (int redirects = 0;; ++redirects) {
        auto url = parseUrl(text);
        if (!url)
            co_return Fetched{{}, "not a usable http:// or https:// URL: " + config::printable(text)};
        Reply reply = co_await get(outbound, *url, maxBytes, deadline);
        if (!reply.error.empty())
            co_return Fetched{{}, reply.error};
        const bool redirect = reply.status == 301 || reply.status == 302 || reply.status == 303 ||
                              reply.status == 307 || reply.status == 308;
        if (redirect && !reply.location.empty() && redirects < 3) {
            text = reply.location.starts_with("/")
                       ? std::string(url->tls ? "https://" : "http://") +
                             (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) +
                             ":" + std::to_string(url->port) + reply.location
                       : reply.location;
            continue;
        }
        if (reply.status != 200)
            co_return Fetched{{}, "HTTP status " + std::to_string(reply.status)};
        co_return Fetched{std::move(reply.body), {}};
    }
}

// Writes the copy next to its place, then moves it there: a reader never sees half a file.
std::optional<std::string> writeCopy(const std::filesystem::path &file, const std::string &text) {
    std::error_code ec;
    // The result is not checked here, because a missing directory makes the write below fail and
    // that is reported.
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto partial = std::filesystem::path(file).concat(".partial");
    {
        // The inner scope closes the stream before the rename. A failed open also shows up at the
        // flush, since the stream stays in its failed state.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return "cannot write " + partial.string();
    }
    std::filesystem::rename(partial, file, ec);
    if (ec)
        return "cannot write " + file.string() + ": " + ec.message();
    return std::nullopt;
}

} // namespace

asio::awaitable<Fetched> fetchText(std::shared_ptr<Outbound> outbound, std::string url,
                                   std::chrono::milliseconds timeout, std::size_t maxBytes) {
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<FetchDeadline>(executor, timeout);
    // The order matters: mark as expired, close the connection, then cancel. A cancelled timer
    // arrives with an error and must do none of this.
    deadline->timer.async_wait([deadline](const error_code &ec) {
        if (ec)
            return;
        deadline->expired = true;
        if (deadline->open)
            deadline->open->close();
        deadline->cancel.emit(asio::cancellation_type::terminal);
    });
    // `as_tuple` hands over an exception from the fetch as a value, so the timer is stopped below
    // before anything is rethrown.
    auto [failure, fetched] = co_await asio::co_spawn(
        executor, fetchFollowing(std::move(outbound), std::move(url), maxBytes, deadline),
        asio::bind_cancellation_slot(deadline->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    deadline->timer.cancel();
    // Tested before the results, because closing the connection makes the fetch end with some
    // unrelated error. Once the limit has passed, even a finished body is dropped.
    if (deadline->expired)
        co_return Fetched{{}, "timed out after " + std::to_string(timeout.count()) + " ms"};
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(fetched);
}

asio::awaitable<std::optional<std::string>> refreshRuleProvider(std::shared_ptr<route::RuleProvider> provider,
                                                                std::shared_ptr<Outbound> direct,
                                                                std::chrono::milliseconds timeout) {
    // A reference into the provider, which the shared pointer held by this coroutine keeps alive
    // across the waits.
    const auto &settings = provider->settings();
    const std::string named = "rule-providers \"" + settings.name + "\"";
    auto fail = [&](const std::string &why) -> std::optional<std::string> {
        log::warning(named, ": fetching ", config::printable(settings.url), " failed (",
                     config::printable(why), "); keeping the ", provider->content()->count,
                     " entries it had");
        return why;
    };
    Fetched fetched = co_await fetchText(direct, settings.url, timeout);
    if (!fetched.error.empty())
        co_return fail(fetched.error);
    std::string skipped;
    std::shared_ptr<const route::RuleSetContent> content;
    try {
        // Parsing comes before writing, so a body that cannot be parsed neither replaces the good
        // copy on disk nor the set in use.
        content = route::parseRuleSet(fetched.body, settings.behavior, settings.format, skipped);
    } catch (const config::ConfigError &e) {
        co_return fail(e.what());
    }
    if (auto error = writeCopy(provider->file(), fetched.body))
        log::warning(named, ": ", *error, " (the fetched set is used all the same)");
    // Read now because the next line moves `content` away.
    const std::size_t count = content->count;
    provider->replace(std::move(content), std::chrono::system_clock::now());
    if (!skipped.empty())
        log::warning(named, ": ", skipped);
    log::info(named, ": ", count, " entries from ", config::printable(settings.url));
    co_return std::nullopt;
}

asio::awaitable<void> runRuleProviderRefresh(std::shared_ptr<route::RuleProvider> provider,
                                             std::shared_ptr<Outbound> direct,
                                             std::chrono::milliseconds timeout) {
    const std::chrono::seconds interval(provider->settings().intervalSeconds);
    // An update time equal to the clock's epoch stands for "no copy yet".
    const bool hasCopy = provider->updatedAt() != std::chrono::system_clock::time_point{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (hasCopy) {
        if (interval.count() == 0)
            co_return;
        const auto age = std::chrono::system_clock::now() - provider->updatedAt();
        if (age < interval) {
            // Waits only for what is left of the interval: with 3600 s and a copy 600 s old, the
            // first fetch comes after 3000 s.
            timer.expires_after(interval - age);
            auto [ec] = co_await timer.async_wait(tuple_awaitable);
            if (ec)
                co_return;
        }
    }
    while (true) {
        // The answer is dropped because a returned failure has been logged already. The next
        // attempt then waits a full interval, and with an interval of 0 there is none.
        co_await refreshRuleProvider(provider, direct, timeout);
        if (interval.count() == 0)
            co_return;
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        // An error from the wait means it was cancelled, which ends the loop.
        if (ec)
            co_return;
    }
}

} // namespace talvexlabfw::runtime
