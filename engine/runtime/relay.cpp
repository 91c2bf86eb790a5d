#include "runtime/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace talvexlabfw::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t pipeCapacity = 256 * 1024;

// Shared state of one relay: both directions and the idle watchdog touch it on one strand.
struct RelayState {
    asio::ip::tcp::socket &client;
    Stream &remote;
    stats::TrackedConnection *counters;
    Clock::time_point lastActivity = Clock::now();
    bool closed = false;

    void closeBoth() {
        if (closed) {
            return;
        }
        closed = true;
        error_code ignored;
        client.close(ignored);
        remote.close();
    }
    void countUp(std::size_t n) {
        lastActivity = Clock::now();
        if (counters) {
            counters->addUpload(n);
        }
    }
    void countDown(std::size_t n) {
        lastActivity = Clock::now();
        if (counters) {
            counters->addDownload(n);
        }
    }
};

// A kernel pipe for splice(2); both ends non-blocking.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
            ::fcntl(write, F_SETPIPE_SZ, static_cast<int>(pipeCapacity)); // best effort
        }
    }
    ~Pipe() {
        if (read >= 0) {
            ::close(read);
        }
        if (write >= 0) {
            ::close(write);
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool ok() const { return read >= 0; }
};

asio::awaitable<void> copyUp(RelayState &state) {
    auto buffer = std::make_unique<char[]>(relayBufferSize);
    while (true) {
        auto [ec, n] = co_await state.client.async_read_some(asio::buffer(buffer.get(), relayBufferSize),
                                                             tuple_awaitable);
        if (ec == asio::error::eof) {
            state.remote.shutdownWrite();
            co_return;
        }
        if (ec) {
            state.closeBoth();
            co_return;
        }
        state.countUp(n);
        auto writeError = co_await state.remote.writeAll(asio::buffer(buffer.get(), n));
        if (writeError) {
            state.closeBoth();
            co_return;
        }
    }
}

asio::awaitable<void> copyDown(RelayState &state) {
    auto buffer = std::make_unique<char[]>(relayBufferSize);
    while (true) {
        auto [ec, n] = co_await state.remote.readSome(asio::buffer(buffer.get(), relayBufferSize));
        if (ec == asio::error::eof) {
            error_code ignored;
            state.client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) {
            state.closeBoth();
            co_return;
        }
        state.countDown(n);
        auto [writeError, written] =
            co_await asio::async_write(state.client, asio::buffer(buffer.get(), n), tuple_awaitable);
        (void)written;
        if (writeError) {
            state.closeBoth();
            co_return;
        }
    }
}

// One direction between two plain sockets: socket -> pipe -> socket inside the kernel.
asio::awaitable<void> spliceOneWay(RelayState &state, asio::ip::tcp::socket &from, asio::ip::tcp::socket &to,
                                   bool upload) {
    Pipe pipe;
    if (!pipe.ok()) {
        state.closeBoth();
        co_return;
    }
    while (true) {
        ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, pipeCapacity,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            error_code ignored;
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                state.closeBoth();
                co_return;
            }
            auto [ec] = co_await from.async_wait(asio::socket_base::wait_read, tuple_awaitable);
            if (ec || state.closed) {
                state.closeBoth();
                co_return;
            }
            continue;
        }
        upload ? state.countUp(static_cast<std::size_t>(n)) : state.countDown(static_cast<std::size_t>(n));
        std::size_t pending = static_cast<std::size_t>(n);
        while (pending > 0) {
            ssize_t m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, pending,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                pending -= static_cast<std::size_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m < 0 && errno == EAGAIN) {
                auto [ec] = co_await to.async_wait(asio::socket_base::wait_write, tuple_awaitable);
                if (ec || state.closed) {
                    state.closeBoth();
                    co_return;
                }
                continue;
            }
            state.closeBoth();
            co_return;
        }
    }
}

asio::awaitable<void> watchIdle(RelayState &state, std::chrono::milliseconds idleTimeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!state.closed) {
        auto deadline = state.lastActivity + idleTimeout;
        if (Clock::now() >= deadline) {
            state.closeBoth();
            co_return;
        }
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec)
            co_return; // the relay finished
    }
}

} // namespace

asio::awaitable<void> relay(asio::ip::tcp::socket &client, Stream &remote, stats::TrackedConnection *counters,
                            std::chrono::milliseconds idleTimeout) {
    RelayState state{client, remote, counters};
    asio::ip::tcp::socket *plain = remote.plainSocket();
    error_code ec;
    if (plain) {
        client.native_non_blocking(true, ec);
        if (!ec) {
            plain->native_non_blocking(true, ec);
        }
    }
    if (plain && !ec) {
        co_await ((spliceOneWay(state, client, *plain, true) && spliceOneWay(state, *plain, client, false)) ||
                  watchIdle(state, idleTimeout));
    } else {
        co_await ((copyUp(state) && copyDown(state)) || watchIdle(state, idleTimeout));
    }
}

} // namespace talvexlabfw::runtime
