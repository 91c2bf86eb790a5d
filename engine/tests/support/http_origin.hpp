#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace talvexlabfw::test {

// A small real HTTP/1.1 origin on 127.0.0.1 (ports chosen by the system), served by its own
// thread, for tests that send traffic through proxies:
//   GET /bytes/N   answers N bytes of originPattern(N)
//   GET /drip/N    the same N bytes, 1000 every 10 ms, then closes (a long, slow download)
//   POST /echo     answers the request body
//   GET PATH       a document given to serve() (which takes precedence over the above)
// Connections are kept alive unless the request says "Connection: close". A second listener
// speaks first ("220 origin ready\r\n") and then echoes what it receives.
class HttpOrigin {
public:
    HttpOrigin();
    ~HttpOrigin();
    HttpOrigin(const HttpOrigin &) = delete;
    HttpOrigin &operator=(const HttpOrigin &) = delete;

    std::uint16_t httpPort() const { return httpPort_; }
    std::uint16_t bannerPort() const { return bannerPort_; }
    // Answers GET `path` with `body` from now on (an empty body: 404 again).
    void serve(const std::string &path, std::string body);
    // How many requests for `path` arrived so far.
    int requests(const std::string &path) const;

    struct Documents {
        std::mutex mutex;
        std::map<std::string, std::string> bodies;
        std::map<std::string, int> requests;
    };

private:
    std::shared_ptr<Documents> documents_ = std::make_shared<Documents>();
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor http_;
    boost::asio::ip::tcp::acceptor banner_;
    std::uint16_t httpPort_ = 0;
    std::uint16_t bannerPort_ = 0;
    std::thread thread_;
};

// Deterministic bytes that do not repeat with a short period.
std::string originPattern(std::size_t size);

} // namespace talvexlabfw::test
