#include "outbound/direct.hpp"

#include "common/error.hpp"
#include "common/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talvexlabfw {

namespace asio = boost::asio;

asio::awaitable<DialResult> DirectOutbound::dial(const Destination &destination) {
    if (destination.ip) {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        const auto ec = co_await socket_io::connect(socket, {*destination.ip, destination.port});
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
    }
    auto [ec, socket] = co_await dialTcp(destination.host, destination.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
}

asio::awaitable<DialResult> RejectOutbound::dial(const Destination &) {
    co_return DialResult{make_error_code(ProtocolError::rejected), nullptr};
}

} // namespace talvexlabfw
