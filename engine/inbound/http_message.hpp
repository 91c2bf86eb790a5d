#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/1.x message heads as the proxy inbound reads them from clients and origins. The parsers take
// everything received so far and answer "need more", a parsed head (with its length), or an error;
// they never read past the given bytes.
// Kept over Beast's parser, which takes obsolete line folding; a whole head costs 1.1-1.2 µs in both.
namespace talvexlabfw::inbound {

constexpr std::size_t maxHeadSize = 64 * 1024;

enum class ParseStatus { incomplete, complete, error };

struct Header {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;
    std::string target; // as sent: authority (CONNECT) or absolute URI
    int minorVersion = 1;
    std::vector<Header> headers;
    // From the target:
    std::string host;       // without brackets
    std::uint16_t port = 0; // 80 by default for http://
    std::string path;       // origin-form for forwarding ("/" at least); empty for CONNECT

    bool isConnect() const { return method == "CONNECT"; }
    const std::string *header(std::string_view name) const; // first one, case-insensitive
};

struct HttpResponse {
    int minorVersion = 1;
    int status = 0;
    std::string reason;
    std::vector<Header> headers;
    const std::string *header(std::string_view name) const;
};

template <class T> struct HeadParse {
    ParseStatus status = ParseStatus::incomplete;
    std::size_t length = 0; // bytes of the head including the blank line (when complete)
    T message;
    std::string error; // when status == error
};

// A proxy request head: "CONNECT host:port" or an absolute http:// URI for other methods.
HeadParse<HttpRequest> parseRequestHead(std::string_view data);
// Fills host, port and path of a request whose method and target are set: CONNECT takes
// "host:port", every other method an absolute http:// URI. An error text for any other target.
std::optional<std::string> interpretTarget(HttpRequest &request);
// An origin's response head.
HeadParse<HttpResponse> parseResponseHead(std::string_view data);

// How a body is delimited.
struct BodyFraming {
    enum class Kind { none, length, chunked, untilClose } kind = Kind::none;
    std::uint64_t length = 0;
};
// Request bodies: chunked, Content-Length, or none. Nothing for a malformed Content-Length.
std::optional<BodyFraming> requestFraming(const HttpRequest &request);
// Response bodies, given the request's method (HEAD has none).
std::optional<BodyFraming> responseFraming(const HttpResponse &response, std::string_view requestMethod);

// Whether the connection stays open after this message (HTTP/1.1 default yes, 1.0 default no).
bool keepAlive(int minorVersion, const std::vector<Header> &headers);

// The head sent to the origin: origin-form request line, the client's headers without hop-by-hop
// ones (Connection and what it lists, Keep-Alive, Proxy-*, TE, Trailer); Host added when missing.
std::string forwardRequestHead(const HttpRequest &request);
// The head sent back to the client: hop-by-hop headers removed, Connection as we decide.
std::string forwardResponseHead(const HttpResponse &response, bool keepClientAlive);

// Walks a chunked body as it passes through unchanged: feed bytes, learn where it ends.
class ChunkedScanner {
public:
    // Consumes up to data.size() bytes; returns how many belong to the body (fewer only when the
    // body ended inside `data`). Sets failed() on a malformed chunk header.
    std::size_t feed(std::string_view data);
    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }

private:
    enum class State {
        size,
        sizeExtension,
        sizeLf,
        data,
        dataCr,
        dataLf,
        trailerStart,
        trailerLine,
        trailerLf,
        finalLf,
        done,
        failed
    };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    int sizeDigits_ = 0;
};

} // namespace talvexlabfw::inbound
