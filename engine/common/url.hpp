#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvexlabfw {

// An http:// or https:// URL as a request needs it.
struct Url {
    bool tls = false;
    std::string host; // without brackets for IPv6
    std::uint16_t port = 80;
    std::string target = "/"; // path and query
};

// Nothing for another scheme, a missing host, a bad port, or a space or control character (the
// URL goes into a request head, where they would split it).
std::optional<Url> parseUrl(std::string_view text);

} // namespace talvexlabfw
