#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A real HTTP/1.1 and WebSocket client for tests of the controller, built on Beast. Every call
// has a hard time limit: a server that does not answer makes the call fail instead of hanging.
namespace talvexlabfw::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    Headers headers;     // added as given
    bool setHost = true; // sends Host: 127.0.0.1:PORT unless `headers` has one
    std::chrono::milliseconds timeout{5000};
};

struct HttpReply {
    bool ok = false; // false: no reply (connection failed, time up); see `error`
    std::string error;
    int status = 0;
    Headers headers; // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

HttpReply httpRequest(std::uint16_t port, const HttpCall &call);

// Writes raw bytes and returns everything the server sends until it closes the connection or
// the time is up (for malformed requests a real client cannot produce).
std::string rawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A WebSocket client connection.
class WsClient {
public:
    // Upgrades `target`; on refusal `status()` tells the server's HTTP answer.
    WsClient(std::uint16_t port, std::string target, Headers headers = {},
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~WsClient();
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    bool open() const;
    int status() const; // the handshake's HTTP status (101 when open)
    const std::string &error() const;

    // The next text message, or nothing when none came in time or the connection ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when the server ends the connection (close frame or EOF) within the time.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Closes with a close handshake (normal closure); true when the server completed it in time.
    bool close(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A streaming HTTP GET (chunked newline-delimited JSON): reads line by line.
class StreamClient {
public:
    StreamClient(std::uint16_t port, std::string target, Headers headers = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~StreamClient();
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    int status() const;
    std::optional<std::string> header(std::string_view name) const;
    // The next line (without its newline), or nothing on time-out or end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace talvexlabfw::test
