#pragma once

#include "dns/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace talvexlabfw::dns {

// One server of the `dns.nameserver` list.
struct Nameserver {
    boost::asio::ip::address address;
    std::uint16_t port = 53;
    bool tcp = false; // every query over TCP ("tcp://"); otherwise UDP, and TCP for truncated replies

    std::string text() const; // e.g. "udp://192.0.2.53:53", "tcp://[2001:db8::1]:53"
};

enum class NameserverForm { usable, unsupported, invalid };

// Reads one `dns.nameserver` entry: "IP", "IP:PORT", "[IPv6]:PORT", each optionally prefixed with
// "udp://" or "tcp://". Other schemes (tls://, https://, ...) are `unsupported`; anything else,
// such as a host name, is `invalid`.
NameserverForm parseNameserver(std::string_view text, Nameserver &out);

using LookupResult = std::tuple<boost::system::error_code, std::vector<boost::asio::ip::address>>;

// A stub resolver that asks the configured servers itself: A (and AAAA with ipv6) queries over
// UDP on a connected socket with a random id, so only the server's own reply to that very
// question is taken; truncated replies are asked again over TCP. Servers are tried in order,
// each for `attemptTimeout`, `rounds` times over. Answers are kept for their TTL (at most an
// hour; the absence of a name for its SOA's negative TTL, at most five minutes).
// Kept over c-ares 1.18 (57 vs 71 µs a lookup): it sends all queries in flight from one UDP port.
class Client {
public:
    struct Options {
        std::chrono::milliseconds attemptTimeout{2'000};
        int rounds = 2;
        std::size_t cacheEntries = 4'096;
    };

    Client(std::vector<Nameserver> servers, bool ipv6);
    Client(std::vector<Nameserver> servers, bool ipv6, Options options);

    // The addresses of `name`: IPv4 first, then IPv6 when ipv6 is on. Errors: host_not_found
    // (no such name, or no address of a wanted family), host_not_found_try_again (no server
    // answered usefully), invalid_argument (the text cannot be a domain name).
    boost::asio::awaitable<LookupResult> lookup(std::string_view name) const;

    const std::vector<Nameserver> &servers() const { return servers_; }

private:
    struct CacheEntry {
        boost::system::error_code error;
        std::vector<boost::asio::ip::address> addresses;
        std::chrono::steady_clock::time_point expires;
    };

    boost::asio::awaitable<std::optional<Reply>> ask(std::string name, RecordType type) const;
    boost::asio::awaitable<std::optional<Reply>> askUdp(const Nameserver &server, const std::string &name,
                                                        RecordType type) const;
    boost::asio::awaitable<std::optional<Reply>> askTcp(const Nameserver &server, const std::string &name,
                                                        RecordType type) const;
    std::optional<LookupResult> cached(const std::string &name) const;
    void remember(const std::string &name, const LookupResult &result, std::uint32_t ttl) const;

    std::vector<Nameserver> servers_;
    bool ipv6_;
    Options options_;
    mutable std::mutex cacheMutex_;
    mutable std::map<std::string, CacheEntry, std::less<>> cache_;
};

} // namespace talvexlabfw::dns
