/*
 * Interprets the text that decides where an HTTP controller listens and which requests it accepts:
 * listen addresses, bearer tokens, Host and Origin values, and request targets. Parsers report
 * malformed input with an empty optional rather than an exception. Listen addresses and the Host
 * and Origin checks share one way of splitting host from port, and the latter two are compared
 * with the bound address and port held by LocalAccess. Query strings go through percent decoding,
 * which also requires the decoded bytes to be valid UTF-8. Several results are views into the
 * caller's text and must not outlive it.
 */
#include "controller/access.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace talvexlabfw::controller {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Takes decimal digits only, from 0 to 65535. The limit of five characters still lets 65536 to
// 99999 through to the value check, and signs, blanks or trailing text fail because from_chars
// must consume everything.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Splits "host:port" / "[v6]:port" into its host (without brackets) and port text.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The colon has to follow the bracket directly: "[::1]:9090" gives "::1" and "9090", while
        // "[::1]" alone has no port and gives nothing.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
    }
    auto colon = text.rfind(':');
    // Without brackets a second colon makes the split ambiguous, so "::1:80" is refused. ":9090"
    // passes with an empty host.
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
        return std::nullopt;
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ":9090" listens on the IPv6 unspecified address, and "localhost" stands for IPv4 loopback. Any
// other host must be a literal address, as no name is looked up.
std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    auto parts = splitHostPort(text);
    if (!parts)
        return std::nullopt;
    auto port = parsePort(parts->second);
    if (!port)
        return std::nullopt;
    auto [host, portText] = *parts;
    if (host.empty())
        return ListenAddress{boost::asio::ip::address_v6::any(), *port};
    if (equalsIgnoreCase(host, "localhost"))
        return ListenAddress{boost::asio::ip::address_v4::loopback(), *port};
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error)
        return std::nullopt;
    if (text.front() != '[' && address.is_v6())
        return std::nullopt; // an IPv6 address needs brackets before its port
    return ListenAddress{address, *port};
}

bool secretMatches(std::string_view presented, std::string_view secret) {
    // Hashing first makes the comparison independent of both lengths and contents.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char *>(presented.data()), presented.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char *>(secret.data()), secret.size(), b.data());
    // Both digests have the same fixed size, so one length serves for both. Unlike memcmp,
    // CRYPTO_memcmp does not stop at the first difference.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    // The scheme matches in any case, and "<=" also refuses a header that holds the scheme but no
    // token after it.
    if (authorization.size() <= scheme.size() ||
        !equalsIgnoreCase(authorization.substr(0, scheme.size()), scheme))
        return std::nullopt;
    return authorization.substr(scheme.size());
}

LocalAccess::LocalAccess(boost::asio::ip::address bound, std::uint16_t port) : bound_(bound), port_(port) {}

// Accepts an authority only if its port equals the listening port and its host is a loopback name
// or address, or the bound address itself.
bool LocalAccess::authorityAllowed(std::string_view authority) const {
    std::string_view host = authority;
    std::optional<std::uint16_t> port = 80; // a browser leaves out the default port
    if (auto parts = splitHostPort(authority)) {
        host = parts->first;
        // A port that does not parse leaves the optional empty, which the test below refuses
        // instead of falling back to 80.
        port = parsePort(parts->second);
    } else if (!authority.empty() && authority.front() == '[' && authority.back() == ']') {
        // A bracketed address without a port, such as "[::1]", is not split above; it keeps port
        // 80.
        host = authority.substr(1, authority.size() - 2);
    } else if (authority.find(':') != std::string_view::npos) {
        return false;
    }
    if (!port || *port != port_)
        return false;
    if (equalsIgnoreCase(host, "localhost") || host == "127.0.0.1" || host == "::1")
        return true;
    // Bound to one particular non-loopback address (allowed with a secret): that address too.
    if (bound_.is_unspecified() || bound_.is_loopback())
        return false;
    // Comparing parsed addresses lets different spellings of one IPv6 address match. Host names
    // other than localhost fail to parse and are refused, even if they would resolve to the bound
    // address.
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(host), error);
    return !error && address == bound_;
}

bool LocalAccess::hostAllowed(std::string_view host) const {
    return authorityAllowed(host);
}

bool LocalAccess::originAllowed(std::string_view origin) const {
    constexpr std::string_view http = "http://";
    if (origin.size() <= http.size() || !equalsIgnoreCase(origin.substr(0, http.size()), http))
        return false;
    return authorityAllowed(origin.substr(http.size()));
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must exist before they are read; "%4" at the end of the text is
            // refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits, and the loop's own step passes the percent sign. Decoded
            // characters are not examined again, so "%2B" stays a plus even when plusIsSpace is
            // set.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // The check needs the whole result, since one character may span several escapes: "%C3%A9" is
    // valid only as a pair.
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t codePoint;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xe0) == 0xc0) {
            length = 2;
            codePoint = byte & 0x1f;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            codePoint = byte & 0x0f;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        // Makes sure the whole sequence is present before its continuation bytes are read.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // Indexed by sequence length, giving the lowest code point that needs that many bytes. C0
        // 80 decodes to 0, below 0x80, and is refused as overlong; surrogates and values above
        // 0x10FFFF are refused as well.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10ffff ||
            (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Splits at the first question mark. The path is left percent-encoded, while query names and
// values are decoded.
std::optional<Target> splitTarget(std::string_view target) {
    Target result;
    auto question = target.find('?');
    result.path = target.substr(0, question);
    if (question == std::string_view::npos)
        return result;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Moves past this pair before looking at it, so the skip of an empty pair, as in
        // "a=1&&b=2", still makes progress.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        // Only the first equals sign separates, so "a=b=c" has the value "b=c", and a bare "flag"
        // gets an empty value. One bad escape in a name or value refuses the whole target.
        auto equals = pair.find('=');
        auto name = percentDecode(pair.substr(0, equals), true);
        auto value = percentDecode(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true);
        if (!name || !value)
            return std::nullopt;
        result.query.emplace(std::move(*name), std::move(*value));
    }
    return result;
}

} // namespace talvexlabfw::controller
