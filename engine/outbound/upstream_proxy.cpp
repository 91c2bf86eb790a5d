#include "outbound/upstream_proxy.hpp"

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

namespace talvexlabfw {

namespace asio = boost::asio;
using boost::system::error_code;
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string hostForRequest(const Destination &destination) {
    if (destination.host.find(':') != std::string::npos) {
        return "[" + destination.host + "]:" + std::to_string(destination.port);
    }
    return destination.host + ":" + std::to_string(destination.port);
}

} // namespace

std::vector<std::uint8_t> encodeSocks5Connect(const Destination &destination) {
    std::vector<std::uint8_t> out = {5, 1, 0};
    error_code ec;
    auto address = asio::ip::make_address(destination.host, ec);
    if (!ec && address.is_v4()) {
        out.push_back(1);
        auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (!ec) {
        out.push_back(4);
        auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(destination.host.size(), 255)));
        out.insert(out.end(), destination.host.begin(), destination.host.begin() + out.back());
    }
    out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
    out.push_back(static_cast<std::uint8_t>(destination.port & 0xff));
    return out;
}

std::string encodeHttpConnect(const Destination &destination, const ProxySettings &settings) {
    std::string target = hostForRequest(destination);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!settings.username.empty() || !settings.password.empty()) {
        head += "Proxy-Authorization: Basic " + base64Encode(settings.username + ":" + settings.password) +
                "\r\n";
    }
    for (const auto &[name, value] : settings.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue; // a header that would split the request is dropped
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    return head;
}

int parseHttpStatus(std::string_view head) {
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
        return -1;
    }
    int status = 0;
    auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (ec != std::errc() || end != head.data() + 12) {
        return -1;
    }
    return status;
}

Socks5Outbound::Socks5Outbound(const ProxySettings &settings)
    : Outbound(settings.name, settings.udp), settings_(settings) {}

asio::awaitable<DialResult> Socks5Outbound::dial(const Destination &destination) {
    auto [ec, socket] = co_await dialTcp(settings_.server, settings_.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    bool withPassword = !settings_.username.empty() || !settings_.password.empty();
    std::array<std::uint8_t, 4> greeting = {5, 1, withPassword ? std::uint8_t{2} : std::uint8_t{0}, 0};
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket, asio::buffer(greeting.data(), 3), tuple_awaitable);
    std::array<std::uint8_t, 2> choice{};
    if (!ec) {
        std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(choice), tuple_awaitable);
    }
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    if (choice[0] != 5) {
        co_return DialResult{ProtocolError::unsupported_version, nullptr};
    }
    if (choice[1] == 0xff || choice[1] != greeting[2]) {
        co_return DialResult{ProtocolError::no_acceptable_method, nullptr};
    }
    if (withPassword) {
        std::vector<std::uint8_t> auth = {1};
        auto user = settings_.username.substr(0, 255), password = settings_.password.substr(0, 255);
        auth.push_back(static_cast<std::uint8_t>(user.size()));
        auth.insert(auth.end(), user.begin(), user.end());
        auth.push_back(static_cast<std::uint8_t>(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(auth), tuple_awaitable);
        std::array<std::uint8_t, 2> status{};
        if (!ec) {
            std::tie(ec, std::ignore) =
                co_await asio::async_read(socket, asio::buffer(status), tuple_awaitable);
        }
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        if (status[1] != 0) {
            co_return DialResult{ProtocolError::authentication_failed, nullptr};
        }
    }
    auto request = encodeSocks5Connect(destination);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
    // Reply: VER REP RSV ATYP, then the bound address (length by type) and port.
    std::array<std::uint8_t, 262> reply{};
    if (!ec) {
        std::tie(ec, std::ignore) =
            co_await asio::async_read(socket, asio::buffer(reply.data(), 5), tuple_awaitable);
    }
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    if (reply[0] != 5) {
        co_return DialResult{ProtocolError::unsupported_version, nullptr};
    }
    if (reply[1] != 0) {
        log::debug("socks5 upstream ", name(), " refused ", destination.host, ": reply ", int(reply[1]));
        co_return DialResult{ProtocolError::upstream_refused, nullptr};
    }
    std::size_t rest = 0; // bytes after the first five
    switch (reply[3]) {
    case 1:
        rest = 4 - 1 + 2;
        break;
    case 4:
        rest = 16 - 1 + 2;
        break;
    case 3:
        rest = reply[4] + 2;
        break;
    default:
        co_return DialResult{ProtocolError::unsupported_address, nullptr};
    }
    std::tie(ec, std::ignore) =
        co_await asio::async_read(socket, asio::buffer(reply.data() + 5, rest), tuple_awaitable);
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
}

HttpOutbound::HttpOutbound(const ProxySettings &settings)
    : Outbound(settings.name, settings.udp), settings_(settings) {}

asio::awaitable<DialResult> HttpOutbound::dial(const Destination &destination) {
    auto [ec, socket] = co_await dialTcp(settings_.server, settings_.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    std::string request = encodeHttpConnect(destination, settings_);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    // Read the response head without consuming bytes past it: peek, find the blank line, then
    // take exactly the head. Whatever follows belongs to the tunnel.
    constexpr std::size_t maxHead = 16 * 1024;
    std::string head(maxHead, '\0');
    std::size_t seen = 0;
    while (true) {
        std::tie(ec) = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, tuple_awaitable);
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        std::size_t peeked = socket.receive(asio::buffer(head), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block) {
            continue; // woken with nothing there yet (the socket is non-blocking)
        }
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        if (peeked == 0) {
            co_return DialResult{asio::error::eof, nullptr};
        }
        auto end = std::string_view(head.data(), peeked).find("\r\n\r\n");
        if (end != std::string_view::npos) {
            std::size_t length = end + 4;
            std::tie(ec, std::ignore) =
                co_await asio::async_read(socket, asio::buffer(head.data(), length), tuple_awaitable);
            if (ec) {
                co_return DialResult{ec, nullptr};
            }
            int status = parseHttpStatus(std::string_view(head.data(), length));
            if (status < 0) {
                co_return DialResult{ProtocolError::malformed, nullptr};
            }
            if (status == 407) {
                co_return DialResult{ProtocolError::authentication_required, nullptr};
            }
            if (status / 100 != 2) {
                log::debug("http upstream ", name(), " answered ", status, " for ", destination.host);
                co_return DialResult{ProtocolError::upstream_refused, nullptr};
            }
            co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
        }
        if (peeked >= maxHead) {
            co_return DialResult{ProtocolError::message_too_large, nullptr};
        }
        if (peeked == seen) {
            // Nothing new arrived since the last peek (spurious wake-up): wait for more.
            asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(1));
            co_await pause.async_wait(tuple_awaitable);
        }
        seen = peeked;
    }
}

} // namespace talvexlabfw
