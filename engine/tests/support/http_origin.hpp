#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace talvexlabfw::test {

// A small real HTTP/1.1 origin on 127.0.0.1 (ports chosen by the system), served by its own
// thread, for tests that send traffic through proxies:
//   GET /bytes/N   answers N bytes of originPattern(N)
//   GET /drip/N    the same N bytes, 1000 every 10 ms, then closes (a long, slow download)
//   POST /echo     answers the request body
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

private:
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
