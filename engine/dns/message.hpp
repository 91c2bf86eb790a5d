#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The DNS wire format, as far as a stub resolver needs it: address queries out, their replies in.
// Replies are outside input: the parser checks every length and pointer against the message.
namespace talvexlabfw::dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, soa = 6, aaaa = 28, opt = 41 };

// The reply size our UDP queries advertise (EDNS0); larger answers come truncated and are asked
// again over TCP.
constexpr std::uint16_t kUdpPayloadSize = 1232;

enum class ResponseCode : std::uint8_t {
    noError = 0,
    formatError = 1,
    serverFailure = 2,
    nameError = 3, // the name does not exist
    notImplemented = 4,
    refused = 5,
};

// A name as queries carry it: lowercase ASCII, no trailing dot. Nothing when the text cannot be a
// domain name (empty, an empty label, a label over 63 bytes, over 253 bytes in all).
std::optional<std::string> normalizeName(std::string_view name);

// A query for one record type of `name` (class IN, recursion desired, an EDNS0 record advertising
// kUdpPayloadSize). Nothing when `name` is not a domain name.
std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name, RecordType type);

struct Reply {
    std::uint8_t rcode = 0; // a ResponseCode value (others are passed through)
    bool truncated = false;
    // The addresses of the asked type for the name or the end of its CNAME chain, in reply order.
    std::vector<boost::asio::ip::address> addresses;
    // How long the answer may be reused, in seconds: the lowest TTL of the records used (addresses
    // and the CNAMEs that lead to them); for an answer without addresses the negative TTL of the
    // authority's SOA (the lower of its TTL and MINIMUM), 0 when there is none.
    std::uint32_t ttl = 0;
};

// Parses the reply to query `id` for `name` (normalized) and `type`. Nothing when the message is
// malformed (cut short, a bad name pointer, a record running past the end) or answers something
// else (not a reply, another id, another question); a resolver ignores such datagrams.
std::optional<Reply> parseReply(std::span<const std::uint8_t> message, std::uint16_t id,
                                std::string_view name, RecordType type);

} // namespace talvexlabfw::dns
