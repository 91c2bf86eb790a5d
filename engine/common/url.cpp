/*
 * Splits an http or https URL into TLS flag, host, port and request target by consuming the text
 * from the left: scheme, then authority, then the rest. Whatever remains of the authority once the
 * host is cut off must be empty or a port, and each failure returns nullopt.
 */
#include "common/url.hpp"

#include <algorithm>
#include <charconv>

namespace talvexlabfw {

std::optional<Url> parseUrl(std::string_view text) {
    // The URL goes into the request head: a space or a line break would split it.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return std::nullopt;
    Url url;
    if (text.starts_with("http://")) {
        text.remove_prefix(7);
    } else if (text.starts_with("https://")) {
        text.remove_prefix(8);
        url.tls = true;
        url.port = 443;
    } else {
        return std::nullopt;
    }
    auto slash = text.find_first_of("/?");
    std::string_view authority = text.substr(0, slash);
    if (slash != std::string_view::npos) {
        url.target = std::string(text.substr(slash));
    }
    if (url.target.front() == '?') {
        url.target = "/" + url.target;
    }
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        url.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
    } else {
        auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        // Keeps the colon, so that the port check below sees the same ":8080" form after a name as
        // after a bracketed address.
        authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
    }
    if (authority.starts_with(":")) {
        unsigned port = 0;
        auto digits = authority.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
            return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(port);
    } else if (!authority.empty()) {
        return std::nullopt;
    }
    if (url.host.empty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace talvexlabfw
