#pragma once

// The controller's gatekeeping and URL helpers, kept free of sockets so they can be tested alone.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvexlabfw::controller {

// `external-controller`: "127.0.0.1:9090", "localhost:9090", "[::1]:9090", ":9090" (every
// interface). Nothing else; a host name other than localhost is not resolved.
struct ListenAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// Compares a presented secret with the configured one in time that depends on neither.
bool secretMatches(std::string_view presented, std::string_view secret);

// The secret in an Authorization header "Bearer SECRET" (scheme case-insensitive); nothing for
// any other form, including a bare "Bearer".
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Who may talk to the controller bound at `bound`: the Host header must name it as
// 127.0.0.1:PORT, localhost:PORT or [::1]:PORT (or its own address when bound to one other
// address), and an Origin header, when present, must be http://HOST:PORT of one of those.
class LocalAccess {
public:
    LocalAccess(boost::asio::ip::address bound, std::uint16_t port);
    bool hostAllowed(std::string_view host) const;
    bool originAllowed(std::string_view origin) const;

private:
    bool authorityAllowed(std::string_view authority) const;
    boost::asio::ip::address bound_;
    std::uint16_t port_;
};

// Percent-decoding; with `plusIsSpace` (query strings) '+' becomes a space. Nothing when an
// escape is malformed or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

bool isValidUtf8(std::string_view text);

// A request target split into its path and decoded query parameters (the first of repeated
// names wins). Nothing when the query cannot be decoded.
struct Target {
    std::string_view path; // still percent-encoded
    std::map<std::string, std::string> query;
};
std::optional<Target> splitTarget(std::string_view target);

} // namespace talvexlabfw::controller
