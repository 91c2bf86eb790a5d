/*
 * Parses HTTP/1.x heads, works out how their bodies are delimited and writes the heads that a
 * proxy passes on. A parse first splits the head off the buffered bytes, so the caller can add
 * data and try again while the status is incomplete. It then checks the first line and the headers
 * and, for a request, turns the target into host, port and path. Framing and forwarding work on
 * that parsed message; forwarding joins names and values into text unchecked, so it relies on the
 * parser having refused line breaks inside them. ChunkedScanner keeps its state between calls and
 * finds where a chunked body ends.
 */
#include "inbound/http_message.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace talvexlabfw::inbound {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (auto &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The characters HTTP allows in methods and header names. Space and colon are not among them, so
// "Name : value" is refused by parseHeaders.
bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Splits the head at "\r\n\r\n" (after optional empty lines before it). Returns the start of the
// first line and the head length, or status incomplete/error.
struct Split {
    ParseStatus status = ParseStatus::incomplete;
    // Offset of the first line, after any empty lines.
    std::size_t begin = 0;
    // Counted from the start of the input and not from `begin`, so it is the number of bytes the
    // caller has to drop.
    std::size_t length = 0;
};

Split splitHead(std::string_view data) {
    Split split;
    while (data.substr(split.begin).starts_with("\r\n"))
        split.begin += 2;
    auto end = data.find("\r\n\r\n", split.begin);
    if (end == std::string_view::npos) {
        // Without this limit a peer that never sends the empty line would make the caller's buffer
        // grow without end.
        if (data.size() > maxHeadSize)
            split.status = ParseStatus::error;
        return split;
    }
    if (end + 4 > maxHeadSize) {
        split.status = ParseStatus::error;
        return split;
    }
    // For "\r\nGET / HTTP/1.1\r\n\r\n", `begin` is 2, the end is found at 16 and the length is 20.
    split.status = ParseStatus::complete;
    split.length = end + 4;
    return split;
}

// Parses "Name: value" lines after the first line. False on a malformed line.
bool parseHeaders(std::string_view lines, std::vector<Header> &headers) {
    while (!lines.empty()) {
        auto eol = lines.find("\r\n");
        std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
        if (line.empty())
            continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return false; // also rejects obsolete line folding (a line starting with space)
        // A bare CR, LF or NUL within the value is refused below, because the value is later
        // written into a forwarded head, where a line break could start a header of its own.
        std::string_view value = trimOws(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return false;
        headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return true;
}

// Accepts exactly "HTTP/1.0" and "HTTP/1.1"; `minor` is left alone on failure.
bool parseVersion(std::string_view text, int &minor) {
    if (text.size() != 8 || !text.starts_with("HTTP/1.") || (text[7] != '0' && text[7] != '1'))
        return false;
    minor = text[7] - '0';
    return true;
}

bool parsePort(std::string_view text, std::uint16_t &port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "80x", an empty text, 0 and 65536 all fail.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "host:port", "[v6]:port", or (when defaultPort != 0) without the port.
bool parseAuthority(std::string_view authority, std::string &host, std::uint16_t &port,
                    std::uint16_t defaultPort) {
    // `rest` is what follows the host, either empty or beginning with the colon: "[::1]:8080"
    // gives host "::1" and rest ":8080". `host` may already have been changed when the result is
    // false.
    std::string_view rest;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        host = std::string(authority.substr(1, close - 1));
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.rfind(':');
        host = std::string(authority.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        // Splitting at the last colon leaves a colon in the host only for something like an IPv6
        // address without brackets, where the port can't be told apart.
        if (host.find(':') != std::string::npos)
            return false;
    }
    // Refusing '@' rules out user information before the host, and refusing spaces and control
    // characters keeps them out of the Host header built from it.
    if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
            return c == '@' || c == '/' || c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        }))
        return false;
    // A default of 0 means that the port is mandatory, as for CONNECT.
    if (rest.empty()) {
        port = defaultPort;
        return defaultPort != 0;
    }
    if (rest.front() != ':')
        return false;
    return parsePort(rest.substr(1), port);
}

// Collects the lowercase names from both headers, over repeated lines and comma lists: "close,
// X-Foo" gives "close" and "x-foo". These are options such as "close" as well as names of headers
// meant for this hop alone.
std::set<std::string> connectionTokens(const std::vector<Header> &headers) {
    std::set<std::string> tokens;
    for (const auto &header : headers) {
        if (!iequals(header.name, "connection") && !iequals(header.name, "proxy-connection"))
            continue;
        std::string_view value = header.value;
        while (!value.empty()) {
            auto comma = value.find(',');
            auto token = trimOws(value.substr(0, comma));
            if (!token.empty())
                tokens.insert(lowercase(token));
            value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        }
    }
    return tokens;
}

// Decides which headers stop at the proxy, including those the sender listed in Connection. The
// "proxy-" prefix covers Proxy-Authorization, so the client's proxy credentials are not passed on.
// Transfer-Encoding is not in the fixed set, since the receiver needs it to read a chunked body.
bool isHopByHop(std::string_view name, const std::set<std::string> &listed) {
    std::string lower = lowercase(name);
    return lower == "connection" || lower == "keep-alive" || lower.starts_with("proxy-") || lower == "te" ||
           lower == "trailer" || lower == "upgrade" || listed.count(lower) > 0;
}

const std::string *findHeader(const std::vector<Header> &headers, std::string_view name) {
    for (const auto &header : headers)
        if (iequals(header.name, name))
            return &header.value;
    return nullptr;
}

// The header alone is not enough: it has to be named in Connection too, as HTTP requires for an
// upgrade.
bool isUpgrade(const std::vector<Header> &headers) {
    return connectionTokens(headers).count("upgrade") > 0 && findHeader(headers, "upgrade") != nullptr;
}

// Works out the body's framing, or returns nothing when the headers contradict each other or can't
// be read. `present` tells whether a header decided it, which lets responseFraming tell
// "Content-Length: 0" from no length at all.
std::optional<BodyFraming> framingFromHeaders(const std::vector<Header> &headers, bool &present) {
    present = false;
    const std::string *transfer = nullptr;
    std::optional<std::uint64_t> length;
    for (const auto &header : headers) {
        if (iequals(header.name, "transfer-encoding")) {
            // A second Transfer-Encoding line is refused, not merged with the first.
            if (transfer)
                return std::nullopt;
            transfer = &header.value;
        } else if (iequals(header.name, "content-length")) {
            std::uint64_t value = 0;
            auto [end, ec] =
                std::from_chars(header.value.data(), header.value.data() + header.value.size(), value);
            if (ec != std::errc() || end != header.value.data() + header.value.size() || header.value.empty())
                return std::nullopt;
            // Repeated Content-Length lines pass if their values agree; 5 and 6 together are
            // refused, since the next hop might pick the other one.
            if (length && *length != value)
                return std::nullopt;
            length = value;
        }
    }
    if (transfer) {
        // Both headers together are how requests get smuggled; refuse them.
        if (length)
            return std::nullopt;
        std::string value = lowercase(*transfer);
        // The last coding must be chunked, as nothing else marks the end of the body: "gzip,
        // chunked" is accepted and "chunked, gzip" is not.
        auto last = value.rfind(',');
        if (trimOws(std::string_view(value).substr(last == std::string::npos ? 0 : last + 1)) != "chunked")
            return std::nullopt;
        present = true;
        return BodyFraming{BodyFraming::Kind::chunked, 0};
    }
    if (length) {
        present = true;
        return BodyFraming{*length == 0 ? BodyFraming::Kind::none : BodyFraming::Kind::length, *length};
    }
    return BodyFraming{};
}

// A complete head: its lines without the final empty one, and the bytes it takes in the input.
struct HeadSpan {
    std::string_view head;
    std::size_t length = 0;
};

// Splits the head off DATA. While it is incomplete, or when it is too large (TOO_LARGE then
// becomes the error), RESULT says so and there is nothing.
template <typename Message>
std::optional<HeadSpan> splitOff(std::string_view data, const char *tooLarge, HeadParse<Message> &result) {
    const Split split = splitHead(data);
    if (split.status != ParseStatus::complete) {
        result.status = split.status;
        if (split.status == ParseStatus::error)
            result.error = tooLarge;
        return std::nullopt;
    }
    // Cuts off the final empty line but keeps the line break before it, so the head contains at
    // least one "\r\n". Both parsers depend on this when they use the position of the first line's
    // end without checking it.
    return HeadSpan{data.substr(split.begin, split.length - split.begin - 2), split.length};
}

// Marks the result as failed and returns a copy. Fields of the message parsed before the error
// stay filled in, so callers must look at the status first.
template <typename Message> HeadParse<Message> failed(HeadParse<Message> &result, std::string message) {
    result.status = ParseStatus::error;
    result.error = std::move(message);
    return result;
}

} // namespace

const std::string *HttpRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}
const std::string *HttpResponse::header(std::string_view name) const {
    return findHeader(headers, name);
}

// Fills host and port, and for anything but CONNECT the path, from the request target. Returns the
// error text, or nothing on success.
std::optional<std::string> interpretTarget(HttpRequest &request) {
    if (request.isConnect()) {
        if (!parseAuthority(request.target, request.host, request.port, 0))
            return std::string("CONNECT needs host:port");
    } else {
        std::string_view target = request.target;
        if (target.size() < 7 || !iequals(target.substr(0, 7), "http://"))
            return std::string("not a proxy request (absolute http:// URI expected)");
        target.remove_prefix(7);
        auto slash = target.find_first_of("/?#");
        if (!parseAuthority(target.substr(0, slash), request.host, request.port, 80))
            return std::string("malformed host in request URI");
        request.path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
        if (request.path.front() != '/')
            request.path.insert(0, "/");
        if (auto hash = request.path.find('#'); hash != std::string::npos)
            request.path.erase(hash);
    }
    return std::nullopt;
}

HeadParse<HttpRequest> parseRequestHead(std::string_view data) {
    HeadParse<HttpRequest> result;
    const std::optional<HeadSpan> split = splitOff(data, "request head too large", result);
    if (!split)
        return result;
    auto fail = [&result](std::string message) { return failed(result, std::move(message)); };
    std::string_view head = split->head;
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto space1 = line.find(' ');
    // When there is no first space, the search starts at the line's end and finds nothing, so the
    // test below covers both cases. A third space is an error, since it would be unclear where the
    // target ends.
    auto space2 = line.find(' ', space1 == std::string_view::npos ? line.size() : space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
        line.find(' ', space2 + 1) != std::string_view::npos)
        return fail("malformed request line");
    HttpRequest &request = result.message;
    request.method = std::string(line.substr(0, space1));
    request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
    if (!isToken(request.method) || request.target.empty())
        return fail("malformed request line");
    // The target becomes part of the forwarded request line, so control characters must not get
    // through.
    if (std::any_of(request.target.begin(), request.target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return fail("malformed request target");
    if (!parseVersion(line.substr(space2 + 1), request.minorVersion))
        return fail("unsupported HTTP version");
    if (!parseHeaders(head.substr(eol + 2), request.headers))
        return fail("malformed header");

    // Runs last because it needs the method and target; the status becomes complete only if it
    // succeeds.
    if (auto error = interpretTarget(request))
        return fail(std::move(*error));
    result.status = ParseStatus::complete;
    result.length = split->length;
    return result;
}

HeadParse<HttpResponse> parseResponseHead(std::string_view data) {
    HeadParse<HttpResponse> result;
    const std::optional<HeadSpan> split = splitOff(data, "response head too large", result);
    if (!split)
        return result;
    auto fail = [&result](std::string message) { return failed(result, std::move(message)); };
    std::string_view head = split->head;
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    HttpResponse &response = result.message;
    // In "HTTP/1.1 200 OK" the version takes positions 0-7, the code 9-11 and the reason starts at
    // 13. The size check comes first so that the fixed positions below exist.
    if (line.size() < 12 || !parseVersion(line.substr(0, 8), response.minorVersion) || line[8] != ' ')
        return fail("malformed status line");
    auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, response.status);
    // All three characters must be digits of the code, so "20x" fails, and "099" fails for being
    // below 100. The reason may be missing, as in "HTTP/1.1 204".
    if (ec != std::errc() || end != line.data() + 12 || response.status < 100 || response.status > 999 ||
        (line.size() > 12 && line[12] != ' '))
        return fail("malformed status line");
    response.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
    if (!parseHeaders(head.substr(eol + 2), response.headers))
        return fail("malformed header");
    result.status = ParseStatus::complete;
    result.length = split->length;
    return result;
}

std::optional<BodyFraming> requestFraming(const HttpRequest &request) {
    bool present = false;
    return framingFromHeaders(request.headers, present);
}

// Needs the method of the request being answered, because a reply to HEAD may carry the
// Content-Length of a body that is not sent. The headers are examined first, so contradictory ones
// are refused even for replies without a body.
std::optional<BodyFraming> responseFraming(const HttpResponse &response, std::string_view requestMethod) {
    bool present = false;
    auto framing = framingFromHeaders(response.headers, present);
    if (!framing)
        return std::nullopt;
    if (requestMethod == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
        response.status == 304)
        return BodyFraming{};
    // A response with neither header runs until the server closes, so its connection can't be used
    // for another message.
    if (!present)
        return BodyFraming{BodyFraming::Kind::untilClose, 0};
    return framing;
}

// "close" wins if both options are listed. With neither, HTTP/1.1 stays open and HTTP/1.0 closes.
bool keepAlive(int minorVersion, const std::vector<Header> &headers) {
    auto tokens = connectionTokens(headers);
    if (tokens.count("close"))
        return false;
    if (tokens.count("keep-alive"))
        return true;
    return minorVersion >= 1;
}

// Writes the request for the origin server, with the path in place of the absolute URI. It needs
// the host, port and path that interpretTarget fills in for requests other than CONNECT.
std::string forwardRequestHead(const HttpRequest &request) {
    auto listed = connectionTokens(request.headers);
    bool upgrade = isUpgrade(request.headers);
    std::string head =
        request.method + " " + request.path + " HTTP/1." + std::to_string(request.minorVersion) + "\r\n";
    bool hasHost = false;
    for (const auto &header : request.headers) {
        // Has to come before the hop-by-hop test, which would drop Upgrade. The Connection header
        // that goes with it is written anew at the end, without the client's other options.
        if (upgrade && iequals(header.name, "upgrade")) {
            head += header.name + ": " + header.value + "\r\n";
            continue;
        }
        if (isHopByHop(header.name, listed))
            continue;
        hasHost = hasHost || iequals(header.name, "host");
        head += header.name + ": " + header.value + "\r\n";
    }
    // Also reached when the client listed Host in Connection and it was dropped above. Host "::1"
    // with port 8080 gives "[::1]:8080"; port 80 is left out as the default.
    if (!hasHost) {
        std::string host =
            request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
        if (request.port != 80)
            host += ":" + std::to_string(request.port);
        head += "Host: " + host + "\r\n";
    }
    if (upgrade)
        head += "Connection: Upgrade\r\n";
    head += "\r\n";
    return head;
}

// The head announces HTTP/1.1 whatever version the server used, because it describes the
// connection between proxy and client. The caller decides whether that connection stays open.
std::string forwardResponseHead(const HttpResponse &response, bool keepClientAlive) {
    auto listed = connectionTokens(response.headers);
    bool upgrade = response.status == 101;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto &header : response.headers) {
        if (upgrade && iequals(header.name, "upgrade")) {
            head += header.name + ": " + header.value + "\r\n";
            continue;
        }
        if (isHopByHop(header.name, listed))
            continue;
        head += header.name + ": " + header.value + "\r\n";
    }
    if (upgrade)
        head += "Connection: Upgrade\r\n";
    else if (response.status / 100 != 1)
        head += keepClientAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// Follows the chunk structure without removing it and returns how many bytes it used. Input may be
// cut anywhere, as the state carries over to the next call. "4\r\nWiki\r\n0\r\n\r\n" uses 14 bytes
// and ends in `done`; bytes after that are left for the caller. After a failure the count is not a
// message boundary.
std::size_t ChunkedScanner::feed(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && state_ != State::done && state_ != State::failed) {
        char c = data[i];
        switch (state_) {
        case State::size: {
            int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
            if (digit >= 0) {
                // Fifteen hex digits make 60 bits, so the size can't overflow 64 bits. Leading
                // zeros count towards the limit.
                if (++sizeDigits_ > 15) {
                    state_ = State::failed;
                    break;
                }
                // Builds the size digit by digit: "1a" gives 1, then 1 * 16 + 10 = 26.
                remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
            } else if (sizeDigits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::sizeExtension;
            } else if (sizeDigits_ > 0 && c == '\r') {
                state_ = State::sizeLf;
            } else {
                state_ = State::failed;
                break;
            }
            ++i;
            break;
        }
        // Chunk extensions are skipped up to the CR; a bare LF is refused, so that the line's end
        // is not open to two readings.
        case State::sizeExtension:
            if (c == '\r')
                state_ = State::sizeLf;
            else if (c == '\n')
                state_ = State::failed;
            ++i;
            break;
        case State::sizeLf:
            if (c != '\n') {
                state_ = State::failed;
                break;
            }
            // Size 0 marks the last chunk, after which come the trailers instead of data.
            state_ = remaining_ == 0 ? State::trailerStart : State::data;
            ++i;
            break;
        case State::data: {
            // Takes what this input holds of the chunk in one step; the rest stays in `remaining_`
            // for the next call.
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
            remaining_ -= take;
            i += take;
            if (remaining_ == 0)
                state_ = State::dataCr;
            break;
        }
        case State::dataCr:
            state_ = c == '\r' ? State::dataLf : State::failed;
            ++i;
            break;
        case State::dataLf:
            if (c == '\n') {
                state_ = State::size;
                // The digit count starts over for each chunk. `remaining_` needs no reset, as a
                // chunk's data ends only when it reaches 0.
                sizeDigits_ = 0;
            } else {
                state_ = State::failed;
            }
            ++i;
            break;
        case State::trailerStart:
            // A CR at the start of a line means the empty line that ends the body; anything else
            // starts a trailer field, which is skipped without being parsed.
            state_ = c == '\r' ? State::finalLf : State::trailerLine;
            ++i;
            break;
        case State::trailerLine:
            if (c == '\r')
                state_ = State::trailerLf;
            ++i;
            break;
        case State::trailerLf:
            state_ = c == '\n' ? State::trailerStart : State::failed;
            ++i;
            break;
        case State::finalLf:
            state_ = c == '\n' ? State::done : State::failed;
            ++i;
            break;
        case State::done:
        case State::failed:
            break;
        }
    }
    return i;
}

} // namespace talvexlabfw::inbound
