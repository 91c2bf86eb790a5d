/*
 * Implements outbounds that stand for a list of other outbounds, and the tests that choose among
 * them. Each group keeps an atomic index into its member list: dialing reads it, while a manual
 * select or an update after a check writes it. A check runs measureDelay on the members, which
 * follows nested groups down to a leaf, sends one HEAD request through it and records the delay.
 * Once the members are measured, update picks from those records. Later dials follow the new
 * index, while dials already running keep the member they started with.
 */
#include "group/group.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "outbound/stream_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>

namespace talvexlabfw::group {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxParallelChecks = 10;
constexpr std::chrono::seconds checkTimeout{5};

// Sends a HEAD request over `io` and waits for the status line.
template <class AsyncStream> asio::awaitable<error_code> exchange(AsyncStream &io, const Url &url) {
    // An IPv6 host is held without brackets but needs them in the Host header, and a port is added
    // when it is not the scheme's default: "::1" with port 8080 becomes "[::1]:8080".
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != (url.tls ? 443 : 80)) {
        hostHeader += ":" + std::to_string(url.port);
    }
    std::string request = "HEAD " + url.target + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nUser-Agent: talvexlabfw\r\nConnection: close\r\n\r\n";
    auto [writeError, written] = co_await asio::async_write(io, asio::buffer(request), tuple_awaitable);
    (void)written;
    if (writeError) {
        co_return writeError;
    }
    std::array<char, 512> reply{};
    std::size_t have = 0;
    // Twelve bytes are enough for "HTTP/1.1 200". A read may deliver fewer, so the loop goes on
    // until they are there; the rest of the reply is left unread.
    while (have < 12) {
        auto [readError, n] = co_await io.async_read_some(
            asio::buffer(reply.data() + have, reply.size() - have), tuple_awaitable);
        if (readError) {
            co_return readError;
        }
        have += n;
    }
    // The status code is not looked at: a 404 or 500 counts as success too, because it shows that
    // the path carried a reply.
    if (!std::string_view(reply.data(), have).starts_with("HTTP/1.")) {
        co_return ProtocolError::malformed;
    }
    co_return error_code{};
}

// Dials the leaf, adds TLS for https and runs the exchange. The adapter refers to the dialed
// stream and the TLS stream refers to the adapter, so all of them stay in this coroutine's frame
// until the exchange ends. Failures come back as error codes, which measureDelay needs for its
// race against the timer.
asio::awaitable<error_code> request(std::shared_ptr<Outbound> leaf, Url url) {
    Destination destination{url.host, url.port, std::nullopt};
    error_code ec;
    // A host that is an IP literal is passed on as an address as well; for a name the parse fails,
    // `ip` stays empty and the leaf gets the name alone.
    auto literal = asio::ip::make_address(url.host, ec);
    if (!ec) {
        destination.ip = literal;
    }
    DialResult dialed = co_await leaf->dial(destination);
    if (dialed.error) {
        co_return dialed.error;
    }
    auto executor = co_await asio::this_coro::executor;
    StreamAdapter adapter(*dialed.stream, executor);
    if (!url.tls) {
        co_return co_await exchange(adapter, url);
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    // A delay test asks only whether the path works; the certificate is not what it measures.
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<StreamAdapter &> tls(adapter, context);
    SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());
    auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (handshakeError) {
        co_return handshakeError;
    }
    co_return co_await exchange(tls, url);
}

} // namespace

ProxyGroup::ProxyGroup(std::string name, std::vector<std::shared_ptr<Outbound>> members)
    : Outbound(std::move(name), false), members_(std::move(members)) {}

std::vector<std::string> ProxyGroup::memberNames() const {
    std::vector<std::string> names;
    for (const auto &member : members_) {
        names.push_back(member->name());
    }
    return names;
}

// Marks the group as used before dialing. If the current member is a group itself, its own dial
// does the same one level down. The pointer returned by current() lives until the dial ends, so a
// change of choice meanwhile does not affect it.
asio::awaitable<DialResult> ProxyGroup::dial(const Destination &destination) {
    touch();
    co_return co_await current()->dial(destination);
}

SelectGroup::SelectGroup(std::string name, std::vector<std::shared_ptr<Outbound>> members)
    : ProxyGroup(std::move(name), std::move(members)) {}

// The index starts at 0 and is not checked here, so the member list must not be empty.
std::shared_ptr<Outbound> SelectGroup::current() const {
    return members_[index_.load(std::memory_order_acquire)];
}

// With duplicate names the first match wins. An unknown name leaves the choice as it was.
bool SelectGroup::select(std::string_view member) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->name() == member) {
            index_.store(i, std::memory_order_release);
            return true;
        }
    }
    return false;
}

CheckedGroup::CheckedGroup(const config::GroupSettings &settings,
                           std::vector<std::shared_ptr<Outbound>> members)
    : ProxyGroup(settings.name, std::move(members)), url_(settings.url), interval_(settings.intervalSeconds),
      lazy_(settings.lazy) {}

std::shared_ptr<Outbound> CheckedGroup::current() const {
    return members_[index_.load(std::memory_order_acquire)];
}

UrlTestGroup::UrlTestGroup(const config::GroupSettings &settings,
                           std::vector<std::shared_ptr<Outbound>> members)
    : CheckedGroup(settings, std::move(members)),
      toleranceMs_(static_cast<std::uint32_t>(settings.toleranceMs)) {}

// Finds the lowest delay, then moves only if the gain is big enough. On equal delays the earlier
// member wins because the comparison is strict. Members without a delay are passed over.
void UrlTestGroup::update() {
    std::optional<std::size_t> best;
    std::uint32_t bestDelay = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        auto delay = members_[i]->lastDelay();
        if (delay && (!best || *delay < bestDelay)) {
            best = i;
            bestDelay = *delay;
        }
    }
    if (!best) {
        return; // nothing alive: keep what we have
    }
    std::size_t now = index_.load(std::memory_order_acquire);
    auto currentDelay = members_[now]->lastDelay();
    // The tolerance stops flapping between members of similar speed. With a best of 80 ms and a
    // tolerance of 50, a current member at 130 ms stays and one at 131 ms is replaced; one without
    // a delay is replaced at once.
    if (!currentDelay || *currentDelay > bestDelay + toleranceMs_) {
        index_.store(*best, std::memory_order_release);
    }
}

// If no member is alive, the index keeps its old value, so dials still have a target.
void FallbackGroup::update() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->alive()) {
            index_.store(i, std::memory_order_release);
            return;
        }
    }
}

Chain resolveChain(const std::shared_ptr<Outbound> &outbound) {
    Chain chain;
    std::vector<std::string> outer;
    std::shared_ptr<Outbound> node = outbound;
    // Groups form no cycles (checked when the configuration is built); the bound is a safety net.
    for (int depth = 0; node->isGroup() && depth < 64; ++depth) {
        auto *group = static_cast<ProxyGroup *>(node.get());
        group->touch();
        outer.push_back(node->name());
        node = group->current();
    }
    chain.leaf = node;
    chain.names.push_back(node->name());
    for (auto it = outer.rbegin(); it != outer.rend(); ++it) {
        chain.names.push_back(*it);
    }
    return chain;
}

asio::awaitable<std::tuple<error_code, std::uint32_t>>
measureDelay(std::shared_ptr<Outbound> outbound, std::string url, std::chrono::milliseconds timeout) {
    auto parsed = parseUrl(url);
    if (!parsed) {
        co_return std::tuple{make_error_code(ProtocolError::malformed), 0u};
    }
    auto leaf = resolveChain(outbound).leaf;
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The first to finish cancels the other. A failed request also ends the race at once, since
    // its error is a returned value and not an exception.
    auto outcome = co_await (request(leaf, *parsed) || timer.async_wait(tuple_awaitable));
    error_code ec = outcome.index() == 0 ? std::get<0>(outcome) : make_error_code(ProtocolError::timeout);
    std::uint32_t delay = 0;
    if (!ec) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // A fast reply is rounded up to 1 ms, which keeps 0 free to be recorded for a failed test.
        delay = static_cast<std::uint32_t>(std::max<std::int64_t>(1, elapsed.count()));
    }
    // The result goes to the outbound that was asked for and to the leaf behind it, so a nested
    // group has a delay of its own for its parent to compare. Groups between the two get no
    // record.
    outbound->recordDelay(delay);
    if (leaf != outbound) {
        leaf->recordDelay(delay);
    }
    co_return std::tuple{ec, delay};
}

asio::awaitable<void> checkGroup(std::shared_ptr<CheckedGroup> group) {
    auto executor = co_await asio::this_coro::executor;
    const auto &members = group->members();
    // Up to ten members at a time; each batch finishes before the next starts.
    for (std::size_t start = 0; start < members.size(); start += maxParallelChecks) {
        std::size_t end = std::min(members.size(), start + maxParallelChecks);
        // With 23 members the batches are 0-9, 10-19 and 20-22. The counter is a plain number, so
        // the completion handlers must not run at the same time as each other.
        auto remaining = std::make_shared<std::size_t>(end - start);
        // Used as a signal, not a clock: it never expires by itself, and the last test to finish
        // cancels it to wake the wait below. A test that ends with an exception is counted down as
        // well.
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        for (std::size_t i = start; i < end; ++i) {
            asio::co_spawn(executor, measureDelay(members[i], group->url(), checkTimeout),
                           [remaining, &done](std::exception_ptr, std::tuple<error_code, std::uint32_t>) {
                               if (--*remaining == 0) {
                                   done.cancel();
                               }
                           });
        }
        co_await done.async_wait(tuple_awaitable);
    }
    auto before = group->current()->name();
    group->update();
    if (group->current()->name() != before) {
        log::info("group ", group->name(), " now uses ", group->current()->name());
    }
}

asio::awaitable<void> runHealthChecks(std::shared_ptr<CheckedGroup> group) {
    auto executor = co_await asio::this_coro::executor;
    // The first check runs even for a lazy group, so that its choice rests on measurements from
    // the start. An interval of 0 means this is the only one.
    co_await checkGroup(group);
    if (group->interval().count() == 0) {
        co_return;
    }
    asio::steady_timer timer(executor);
    while (true) {
        // Armed again after each check, so the interval runs from the end of one check to the
        // start of the next.
        timer.expires_after(group->interval());
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) {
            co_return;
        }
        // takeUsed() clears the mark, so a lazy group needs a new use in each interval to be
        // tested again. The checks measure the members and not the group itself, so they do not
        // set its mark.
        if (group->lazy() && !group->takeUsed()) {
            continue;
        }
        co_await checkGroup(group);
    }
}

} // namespace talvexlabfw::group
