#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

// Non-blocking attempts on a connected TCP socket that leave its mode alone (MSG_DONTWAIT). The
// relay and the stream codecs try these first and go through the reactor only when the kernel has
// nothing to give or no room to take: a completed asynchronous operation costs a trip through the
// scheduler (and an epoll_wait) on top of the system call itself.
namespace talvexlabfw::socket_io {

// (error, bytes): boost::asio::error::would_block when nothing is there, eof at the orderly end.
inline std::pair<boost::system::error_code, std::size_t> tryReceive(boost::asio::ip::tcp::socket &socket,
                                                                    boost::asio::mutable_buffer buffer) {
    while (true) {
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            return {{}, static_cast<std::size_t>(n)};
        }
        if (n == 0) {
            return {buffer.size() == 0 ? boost::system::error_code{} : boost::asio::error::eof, 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {boost::asio::error::would_block, 0};
        }
        return {{errno, boost::asio::error::get_system_category()}, 0};
    }
}

// Takes what else the socket holds right now, behind bytes a receive just brought: nothing there
// and the end of stream are no errors here (the next receive finds the end again).
inline std::pair<boost::system::error_code, std::size_t> takeMore(boost::asio::ip::tcp::socket &socket,
                                                                  boost::asio::mutable_buffer buffer) {
    auto [ec, n] = tryReceive(socket, buffer);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::eof) {
        ec = {};
    }
    return {ec, n};
}

// What a wait receives by itself before it hands over (a request or a short answer whole); a
// full one continues with takeMore.
inline constexpr std::size_t waitStash = 2048;

// (error, bytes sent, possibly fewer than offered): would_block when the send buffer is full.
inline std::pair<boost::system::error_code, std::size_t> trySend(boost::asio::ip::tcp::socket &socket,
                                                                 boost::asio::const_buffer data) {
    while (true) {
        const ssize_t n =
            ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return {{}, static_cast<std::size_t>(n)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {boost::asio::error::would_block, 0};
        }
        return {{errno, boost::asio::error::get_system_category()}, 0};
    }
}

// Completes when the socket has bytes (or its end) to read, taking none. It is a one-byte peek
// that asio performs under the reactor's lock, so a readiness event picked up by another thread
// between our own would-block attempt and this wait is not lost. (A bare wait_read re-arms the
// socket with EPOLL_CTL_MOD, which also reports "writable" again on every socket that once
// waited to write, e.g. every outgoing one after its connect: one wasted reactor wakeup per
// wait.) Errors other than the end of stream are reported.
inline boost::asio::awaitable<boost::system::error_code> waitReadable(boost::asio::ip::tcp::socket &socket) {
    std::uint8_t byte;
    auto [ec, n] =
        co_await socket.async_receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek,
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    co_return ec == boost::asio::error::eof ? boost::system::error_code{} : ec;
}

// Completes when the kernel reports the socket readable, taking nothing and trying nothing first,
// so the socket's receive low watermark (SO_RCVLOWAT) decides when that is. It costs what the peek
// above avoids (a re-arm, and a spurious "writable" report on a socket that once waited to write),
// so it is for waits that are few next to the bytes they bring. Errors are left to the next read.
inline boost::asio::awaitable<boost::system::error_code> waitReadiness(boost::asio::ip::tcp::socket &socket) {
    auto [ec] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

// Connects a closed socket to `endpoint`. Unlike async_connect, the outcome is read once
// (SO_ERROR) when the socket turns writable, without asio's extra poll(2) per connection.
// Leaves the socket in non-blocking mode.
inline boost::asio::awaitable<boost::system::error_code>
connect(boost::asio::ip::tcp::socket &socket, const boost::asio::ip::tcp::endpoint &endpoint) {
    boost::system::error_code ec;
    if (!socket.is_open()) {
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            co_return ec;
        }
    }
    socket.native_non_blocking(true, ec);
    if (ec) {
        co_return ec;
    }
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        co_return boost::system::error_code{};
    }
    // EINTR: the connection goes on in the background, as with EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        co_return boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    // A local peer has usually answered by now: asking again settles it without a wait.
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
        errno == EISCONN) {
        co_return boost::system::error_code{};
    }
    if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
        co_return boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    auto [waitError] = co_await socket.async_wait(boost::asio::socket_base::wait_write,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waitError) {
        co_return waitError;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    co_return error == 0 ? boost::system::error_code{}
                         : boost::system::error_code(error, boost::asio::error::get_system_category());
}

// Connects to each endpoint in turn until one answers (or the wait is cancelled); the error is
// the last endpoint's, host_not_found when there is none.
template <class Endpoints>
boost::asio::awaitable<boost::system::error_code> connectFirst(boost::asio::ip::tcp::socket &socket,
                                                               const Endpoints &endpoints) {
    boost::system::error_code ec = boost::asio::error::host_not_found;
    for (const auto &entry : endpoints) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = co_await connect(socket, boost::asio::ip::tcp::endpoint(entry));
        if (!ec || ec == boost::asio::error::operation_aborted) {
            break;
        }
    }
    co_return ec;
}

// Sends all of data: at once when the kernel takes it, else the rest through the reactor.
inline boost::asio::awaitable<boost::system::error_code> sendAll(boost::asio::ip::tcp::socket &socket,
                                                                 boost::asio::const_buffer data) {
    auto [ec, sent] = trySend(socket, data);
    if (ec && ec != boost::asio::error::would_block) {
        co_return ec;
    }
    if (sent < data.size()) {
        auto [writeError, written] = co_await boost::asio::async_write(
            socket, data + sent, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)written;
        co_return writeError;
    }
    co_return boost::system::error_code{};
}

} // namespace talvexlabfw::socket_io
