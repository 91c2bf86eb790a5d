/*
 * Resolves host names by sending DNS queries to a configured list of servers, and parses the text
 * entries that make up that list. A lookup normalizes the name, tries the cache, then asks for A
 * and, if wanted, AAAA records at the same time. Each question walks the servers in order until
 * one gives a usable answer, over UDP with a switch to TCP for truncated replies, or over TCP from
 * the start. The outcome goes back into the cache, which concurrent lookups share under one mutex
 * that is never held across a network wait. The coroutines use the client's members throughout, so
 * the client must outlive its lookups.
 */
#include "dns/client.hpp"

#include "common/address_text.hpp"
#include "common/random.hpp"
#include "common/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace talvexlabfw::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
// Makes operations return their error code as the first tuple element instead of throwing. The
// timeouts below rely on this: `||` waits for the first success, so a receive that threw would be
// noticed only once the timer had run out.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Both caps are in seconds and apply only to what the cache keeps.
constexpr std::uint32_t kMaxPositiveTtl = 3'600;
constexpr std::uint32_t kMaxNegativeTtl = 300;

std::uint16_t randomId() {
    std::array<std::uint8_t, 2> bytes{};
    if (!randomBytes(bytes)) {
        // Without the kernel's random source the id is still unpredictable enough to tell our own
        // replies apart; the connected socket already drops datagrams from anyone but the server.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Folds bits 16 to 31 onto the low 16, so the id depends on more than the fastest-changing
        // part of the clock.
        return static_cast<std::uint16_t>(now ^ (now >> 16));
    }
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// True for a reply that settles the question, including "no such name" and a success without
// addresses. No reply, or any other response code, leaves it open, so ask() moves on and lookup()
// does not cache a failure.
bool isAnswer(const std::optional<Reply> &reply) {
    return reply && (reply->rcode == static_cast<std::uint8_t>(ResponseCode::noError) ||
                     reply->rcode == static_cast<std::uint8_t>(ResponseCode::nameError));
}

// Adds a reply's addresses; `ttl` becomes the lowest TTL of the replies that had any.
void takeAddresses(const std::optional<Reply> &reply, std::vector<asio::ip::address> &addresses,
                   std::uint32_t &ttl) {
    // An empty reply leaves `ttl` alone: with an A reply of TTL 300 and an empty AAAA reply of TTL
    // 60, the addresses keep 300.
    if (reply && !reply->addresses.empty()) {
        addresses.insert(addresses.end(), reply->addresses.begin(), reply->addresses.end());
        ttl = std::min(ttl, reply->ttl);
    }
}

// Accepts 1 to 65535 with nothing before or after the digits. "53x" stops short of the end, "" and
// "-1" fail to parse, and "70000" parses but is out of range.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string Nameserver::text() const {
    std::string host = addressText(address);
    if (address.is_v6()) {
        // The brackets keep the address's own colons apart from the one before the port.
        host = "[" + host + "]";
    }
    return std::string(tcp ? "tcp://" : "udp://") + host + ":" + std::to_string(port);
}

NameserverForm parseNameserver(std::string_view text, Nameserver &out) {
    Nameserver server;
    if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
        std::string name(text.substr(0, scheme));
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold for non-ASCII bytes.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "tcp") {
            server.tcp = true;
        } else if (name != "udp") {
            return NameserverForm::unsupported;
        }
        text.remove_prefix(scheme + 3);
    } else if (text == "system") {
        return NameserverForm::unsupported;
    }
    error_code ec;
    std::string_view host = text;
    // Stays 53 unless the text carries a port. An empty optional marks a bad port and is turned
    // into `invalid` at the end, together with address errors.
    std::optional<std::uint16_t> port = 53;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return NameserverForm::invalid;
        }
        // `close` is at least 1, since the text starts with '[', so the length cannot wrap around.
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Anything after the bracket must be a colon and a port: "[::1]53" is invalid.
            port = rest.starts_with(':') ? parsePort(rest.substr(1)) : std::nullopt;
        }
        server.address = asio::ip::make_address_v6(std::string(host), ec);
    } else {
        // The whole text is tried as an address first, so a bare IPv6 address is not cut at its
        // last colon. This also means "2001:db8::1:5353" is one address with port 53, not an
        // address with port 5353.
        server.address = asio::ip::make_address(std::string(text), ec);
        if (ec) {
            // "IPv4:PORT"; an IPv6 address with a port needs its brackets.
            const auto colon = text.rfind(':');
            if (colon == std::string_view::npos) {
                return NameserverForm::invalid;
            }
            port = parsePort(text.substr(colon + 1));
            // Drops the error of the whole-text attempt, so the final check judges only this
            // second one.
            ec = {};
            server.address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
        }
    }
    if (ec || !port) {
        return NameserverForm::invalid;
    }
    server.port = *port;
    out = server;
    return NameserverForm::usable;
}

Client::Client(std::vector<Nameserver> servers, bool ipv6) : Client(std::move(servers), ipv6, Options{}) {}

Client::Client(std::vector<Nameserver> servers, bool ipv6, Options options)
    : servers_(std::move(servers)), ipv6_(ipv6), options_(options) {}

// The coroutine body starts only when awaited, so the text behind `name` must live until then.
// After normalizing, only the coroutine's own copy is used, as cache key and as question.
asio::awaitable<LookupResult> Client::lookup(std::string_view name) const {
    auto normalized = normalizeName(name);
    if (!normalized) {
        co_return LookupResult{asio::error::invalid_argument, {}};
    }
    if (auto hit = cached(*normalized)) {
        co_return std::move(*hit);
    }
    std::optional<Reply> v4;
    std::optional<Reply> v6;
    if (ipv6_) {
        // `&&` runs both questions side by side and waits for both, so the pair takes as long as
        // the slower one. `ask` takes the name by value, which gives each its own copy.
        std::tie(v4, v6) = co_await (ask(*normalized, RecordType::a) && ask(*normalized, RecordType::aaaa));
    } else {
        v4 = co_await ask(*normalized, RecordType::a);
    }

    std::vector<asio::ip::address> addresses;
    // The largest value is a neutral start for the minimum taken over the replies.
    std::uint32_t ttl = UINT32_MAX;
    takeAddresses(v4, addresses, ttl);
    takeAddresses(v6, addresses, ttl);
    // Addresses of one family are enough for success, even if the other query found none or
    // failed.
    if (!addresses.empty()) {
        LookupResult result{boost::system::error_code{}, std::move(addresses)};
        remember(*normalized, result, std::min(ttl, kMaxPositiveTtl));
        co_return result;
    }
    // An open question is not remembered, so the next lookup asks the servers again.
    if (!isAnswer(v4) || (ipv6_ && !isAnswer(v6))) {
        co_return LookupResult{asio::error::host_not_found_try_again, {}};
    }
    LookupResult result{asio::error::host_not_found, {}};
    // The check above guarantees that the replies read here exist. With negative TTLs of 900 and
    // 120 the entry lives 120 seconds; with 900 and 900 the cap makes it 300.
    ttl = ipv6_ ? std::min(v4->ttl, v6->ttl) : v4->ttl;
    remember(*normalized, result, std::min(ttl, kMaxNegativeTtl));
    co_return result;
}

// Goes through the whole list before starting the next round. With the default options and two
// silent UDP servers it gives up after 2 x 2 x 2 = 8 seconds.
asio::awaitable<std::optional<Reply>> Client::ask(std::string name, RecordType type) const {
    for (int round = 0; round < options_.rounds; ++round) {
        for (const auto &server : servers_) {
            // (Two co_awaits in one conditional expression are miscompiled by g++ 12.)
            std::optional<Reply> reply;
            if (server.tcp) {
                reply = co_await askTcp(server, name, type);
            } else {
                reply = co_await askUdp(server, name, type);
            }
            // A refusal or a server failure is that server's problem: the next one may answer.
            if (isAnswer(reply)) {
                co_return reply;
            }
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Reply>> Client::askUdp(const Nameserver &server, const std::string &name,
                                                     RecordType type) const {
    auto executor = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint endpoint(server.address, server.port);
    asio::ip::udp::socket socket(executor);
    error_code ec;
    // Connected: the kernel drops datagrams from any other address or port.
    if (socket.open(endpoint.protocol(), ec); !ec) {
        // Skipped if open failed, so `ec` keeps the first error until the check below.
        socket.connect(endpoint, ec);
    }
    const std::uint16_t id = randomId();
    auto query = buildQuery(id, name, type);
    if (ec || !query) {
        co_return std::nullopt;
    }
    std::tie(ec, std::ignore) = co_await socket.async_send(asio::buffer(*query), asTuple);
    if (ec) {
        co_return std::nullopt;
    }
    // One deadline covers the whole wait. It is not restarted in the loop, so unrelated datagrams
    // cannot prolong the attempt.
    asio::steady_timer deadline(executor, options_.attemptTimeout);
    std::array<std::uint8_t, kUdpPayloadSize> datagram{};
    while (true) {
        auto received =
            co_await (socket.async_receive(asio::buffer(datagram), asTuple) || deadline.async_wait(asTuple));
        // The index tells which side finished first: 0 is the receive, with or without an error,
        // and 1 is the timer. The loser is cancelled.
        if (received.index() == 1) {
            co_return std::nullopt; // no answer in time
        }
        auto [receiveError, size] = std::get<0>(received);
        if (receiveError) {
            co_return std::nullopt; // e.g. refused: nothing listens there
        }
        auto reply = parseReply(std::span(datagram.data(), size), id, name, type);
        if (!reply) {
            continue; // not the answer to this question: keep waiting for it
        }
        if (reply->truncated) {
            // The partial reply is dropped even if TCP then fails. The TCP attempt has a deadline
            // of its own, so this server may take up to about twice `attemptTimeout`.
            co_return co_await askTcp(server, name, type);
        }
        co_return reply;
    }
}

asio::awaitable<std::optional<Reply>> Client::askTcp(const Nameserver &server, const std::string &name,
                                                     RecordType type) const {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    const std::uint16_t id = randomId();
    auto query = buildQuery(id, name, type);
    if (!query) {
        co_return std::nullopt;
    }
    // Captures nothing: the endpoint and query are parameters by value, so they live in the
    // coroutine's own frame across its suspensions. The socket is a reference into the enclosing
    // frame, which waits for the result. Every failure comes back as an empty message, which ends
    // the wait below at once.
    auto exchange = [](asio::ip::tcp::socket &socket, asio::ip::tcp::endpoint endpoint,
                       std::vector<std::uint8_t> query) -> asio::awaitable<std::vector<std::uint8_t>> {
        const auto connectError = co_await socket_io::connect(socket, endpoint);
        if (connectError) {
            co_return std::vector<std::uint8_t>{};
        }
        // DNS over TCP puts the message size in front as two bytes, high byte first: 300 is sent
        // as 1, 44.
        std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(query.size() >> 8),
                                              static_cast<std::uint8_t>(query.size() & 0xff)};
        std::array<asio::const_buffer, 2> out = {asio::buffer(length), asio::buffer(query)};
        auto [writeError, written] = co_await asio::async_write(socket, out, asTuple);
        if (!writeError) {
            // Reuses `length` for the size of the reply, and `writeError` for the outcome of this
            // read, so one check covers both steps.
            std::tie(writeError, written) = co_await asio::async_read(socket, asio::buffer(length), asTuple);
        }
        if (writeError) {
            co_return std::vector<std::uint8_t>{};
        }
        // Two bytes limit the allocation to 65535. A size of 0 gives an empty message, and the
        // read of it completes at once.
        std::vector<std::uint8_t> message(static_cast<std::size_t>(length[0] << 8 | length[1]));
        auto [readError, read] = co_await asio::async_read(socket, asio::buffer(message), asTuple);
        if (readError) {
            message.clear();
        }
        co_return message;
    };
    // Covers connecting, sending and both reads together, not each step.
    asio::steady_timer deadline(executor, options_.attemptTimeout);
    auto outcome = co_await (exchange(socket, {server.address, server.port}, std::move(*query)) ||
                             deadline.async_wait(asTuple));
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    const auto &message = std::get<0>(outcome);
    co_return parseReply(message, id, name, type);
}

// Returns a copy made under the lock, negative entries included. An entry counts as expired from
// its exact expiry time on and is erased when it is found that way.
std::optional<LookupResult> Client::cached(const std::string &name) const {
    std::lock_guard lock(cacheMutex_);
    auto found = cache_.find(name);
    if (found == cache_.end()) {
        return std::nullopt;
    }
    if (found->second.expires <= std::chrono::steady_clock::now()) {
        cache_.erase(found);
        return std::nullopt;
    }
    return LookupResult{found->second.error, found->second.addresses};
}

void Client::remember(const std::string &name, const LookupResult &result, std::uint32_t ttl) const {
    // Besides turning the cache off, refusing a limit of 0 ensures that a full cache below has at
    // least one entry, which the eviction needs.
    if (ttl == 0 || options_.cacheEntries == 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(cacheMutex_);
    // Replacing an existing name does not grow the map, so it needs no room.
    if (cache_.size() >= options_.cacheEntries && !cache_.contains(name)) {
        std::erase_if(cache_, [now](const auto &entry) { return entry.second.expires <= now; });
        // If every entry is still live, the one closest to its expiry makes way.
        if (cache_.size() >= options_.cacheEntries) {
            cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto &a, const auto &b) {
                return a.second.expires < b.second.expires;
            }));
        }
    }
    cache_[name] = CacheEntry{std::get<0>(result), std::get<1>(result), now + std::chrono::seconds(ttl)};
}

} // namespace talvexlabfw::dns
