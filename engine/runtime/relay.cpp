#include "runtime/relay.hpp"

#include "common/buffer_pool.hpp"
#include "common/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace talvexlabfw::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A pipe starts at the kernel's default size and grows to this once a splice fills it: bulk
// transfers then move up to 1 MiB per system call, while interactive ones keep small pipes.
constexpr int grownPipeSize = 1024 * 1024;

// Shared state of one relay: both directions and the idle watch touch it on the connection's
// executor (a strand, or the one thread).
struct RelayState {
    asio::ip::tcp::socket &client;
    Stream &remote;
    stats::TrackedConnection *counters;
    Clock::time_point lastActivity = Clock::now();
    bool closed = false;
    bool oneWayEnded = false;

    void closeBoth() {
        if (closed) {
            return;
        }
        closed = true;
        error_code ignored;
        client.close(ignored);
        remote.close();
    }
    // A sender ended in order: its end is passed on with `halfClose` (a FIN toward the other
    // side) while the other direction still runs. The second end closes both sockets instead:
    // everything was read from both, so the close sends the FIN itself.
    template <class HalfClose> void endOneWay(HalfClose halfClose) {
        if (oneWayEnded) {
            closeBoth();
            return;
        }
        oneWayEnded = true;
        halfClose();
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

// A kernel pipe for splice(2), both ends non-blocking. Only empty pipes are ever released, and
// those go to a short free list: a direction that waits for its sender holds no pipe (idle
// connections hold no descriptors and no pipe pages), and a busy one takes a pipe back at once.
// The list lives only while some splicing relay runs (PipeCacheUser).
struct Pipe {
    int read = -1;
    int write = -1;
    int capacity = 0;
};

void closePipe(const Pipe &pipe) {
    ::close(pipe.read);
    ::close(pipe.write);
}

struct PipeCache {
    static constexpr std::size_t keep = 16;
    std::mutex mutex;
    std::vector<Pipe> free;
    std::size_t users = 0;
    void drain() {
        for (const Pipe &pipe : free) {
            closePipe(pipe);
        }
        free.clear();
    }
};

PipeCache &pipeCache() {
    static PipeCache cache;
    return cache;
}

struct PipeCacheUser {
    PipeCacheUser() {
        std::lock_guard lock(pipeCache().mutex);
        ++pipeCache().users;
    }
    ~PipeCacheUser() {
        std::lock_guard lock(pipeCache().mutex);
        if (--pipeCache().users == 0) {
            pipeCache().drain();
        }
    }
    PipeCacheUser(const PipeCacheUser &) = delete;
    PipeCacheUser &operator=(const PipeCacheUser &) = delete;
};

std::optional<Pipe> takePipe() {
    auto &cache = pipeCache();
    {
        std::lock_guard lock(cache.mutex);
        if (!cache.free.empty()) {
            Pipe pipe = cache.free.back();
            cache.free.pop_back();
            return pipe;
        }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    Pipe pipe{fds[0], fds[1], ::fcntl(fds[1], F_GETPIPE_SZ)};
    if (pipe.capacity <= 0) {
        pipe.capacity = 64 * 1024;
    }
    return pipe;
}

// Pipes with bytes in them are closed (the relay ends then anyway).
void givePipe(std::optional<Pipe> &pipe, bool empty) {
    if (!pipe) {
        return;
    }
    auto &cache = pipeCache();
    {
        std::lock_guard lock(cache.mutex);
        if (empty && cache.users > 0 && cache.free.size() < PipeCache::keep) {
            cache.free.push_back(*pipe);
            pipe.reset();
            return;
        }
    }
    closePipe(*pipe);
    pipe.reset();
}

// Bytes read per step on the copying relay (streams without a plain socket, e.g. Shadowsocks).
constexpr std::size_t copyChunk = relayBufferSize;
static_assert(copyChunk <= pooledBlockSize);

// A receive smaller than this emptied the socket of a sender that is not streaming (a request,
// an answer, a keystroke): the next bytes are waited for rather than tried for at once, as the
// attempt would almost always find nothing and cost a system call of its own.
constexpr std::size_t streamingReceive = 16 * 1024;

// Copies what a plain socket sends, piece by piece, each handed to `send` (which answers an
// error). A wait receives into a small buffer in the coroutine's frame, so a short message needs
// no pooled block; longer ones continue in a block, held only between a read that found bytes and
// the end of their write. Ends when the sender ends (passed on with `atEnd`), on an error (both
// sides closed), or, with `untilFull`, after a read that filled its block: only that case answers
// true.
struct CopyOptions {
    bool upload = false;    // bytes go towards the destination (else back to the client)
    bool untilFull = false; // stop after a read that filled its block (a bulk transfer began)
    bool waitFirst = false; // start by waiting: the sender has just been told it may send
};

template <class Send, class AtEnd>
asio::awaitable<bool> copyFromSocket(RelayState &state, asio::ip::tcp::socket &from, CopyOptions options,
                                     Send send, AtEnd atEnd) {
    const bool upload = options.upload;
    bool waitFirst = options.waitFirst;
    std::array<std::uint8_t, socket_io::waitStash> stash;
    while (true) {
        PooledBlock block;
        std::size_t n = 0;
        error_code ec;
        if (waitFirst) {
            std::tie(ec, n) = co_await from.async_receive(asio::buffer(stash), tuple_awaitable);
            if (!ec && state.closed) {
                ec = asio::error::operation_aborted;
            }
            if (!ec && n == stash.size()) {
                // More may be behind it: taken now into a block, sent with it in one piece.
                block = acquireBlock();
                std::memcpy(block.get(), stash.data(), n);
                std::size_t more = 0;
                std::tie(ec, more) = socket_io::takeMore(from, asio::buffer(block.get() + n, copyChunk - n));
                n += more;
            }
        } else {
            block = acquireBlock();
            std::tie(ec, n) = socket_io::tryReceive(from, asio::buffer(block.get(), copyChunk));
            if (ec == asio::error::would_block) {
                waitFirst = true;
                continue; // the block goes back: nothing held while the sender is quiet
            }
        }
        if (ec == asio::error::eof) {
            state.endOneWay(atEnd);
            co_return false;
        }
        if (ec) {
            state.closeBoth();
            co_return false;
        }
        upload ? state.countUp(n) : state.countDown(n);
        waitFirst = n < streamingReceive;
        const std::uint8_t *data = block ? block.get() : stash.data();
        const error_code writeError = co_await send(asio::const_buffer(data, n));
        if (writeError) {
            state.closeBoth();
            co_return false;
        }
        if (options.untilFull && n == copyChunk) {
            co_return true;
        }
    }
}

// Client to remote stream.
asio::awaitable<void> copyUp(RelayState &state) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto send = [&state](asio::const_buffer data) { return state.remote.writeAll(data); };
    auto atEnd = [&state] { state.remote.shutdownWrite(); };
    // Tried at once: a request already there goes out with the stream's opening bytes (for
    // Shadowsocks, the target address) in one piece.
    co_await copyFromSocket(state, state.client, CopyOptions{.upload = true}, send, atEnd);
}

// Remote stream to client, with the same rule for the block.
asio::awaitable<void> copyDown(RelayState &state) {
    while (true) {
        const error_code waitError = co_await state.remote.waitReadable();
        if (waitError || state.closed) {
            state.closeBoth();
            co_return;
        }
        PooledBlock block = acquireBlock();
        auto [ec, n] = co_await state.remote.readSome(asio::buffer(block.get(), copyChunk));
        if (ec == asio::error::eof) {
            state.endOneWay([&state] {
                error_code ignored;
                state.client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            });
            co_return;
        }
        if (ec) {
            state.closeBoth();
            co_return;
        }
        state.countDown(n);
        const error_code writeError = co_await socket_io::sendAll(state.client, asio::buffer(block.get(), n));
        if (writeError) {
            state.closeBoth();
            co_return;
        }
    }
}

// The start of one direction between two plain sockets: pieces are copied until one read fills
// a block. Requests and small answers never need a pipe, which would cost four system calls to
// make and close on top of two splices per piece. True: a bulk transfer began (its first block
// is already sent) and the caller splices the rest; false: this direction ended.
asio::awaitable<bool> copyUntilBulk(RelayState &state, asio::ip::tcp::socket &from, asio::ip::tcp::socket &to,
                                    bool upload) {
    auto send = [&to](asio::const_buffer data) { return socket_io::sendAll(to, data); };
    auto atEnd = [&to] {
        error_code ignored;
        to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    };
    const CopyOptions options{.upload = upload, .untilFull = true, .waitFirst = true};
    const bool bulk = co_await copyFromSocket(state, from, options, send, atEnd);
    co_return bulk;
}

// One direction between two plain sockets: copied while pieces are small, then socket -> pipe ->
// socket inside the kernel. Splices until the sender has nothing more before it waits, so a
// steady stream costs two splices per pipeful and no trip through the reactor.
asio::awaitable<void> spliceOneWay(RelayState &state, asio::ip::tcp::socket &from, asio::ip::tcp::socket &to,
                                   bool upload) {
    if (!co_await copyUntilBulk(state, from, to, upload)) {
        co_return;
    }
    std::optional<Pipe> pipe;
    auto fail = [&] {
        givePipe(pipe, false);
        state.closeBoth();
    };
    while (true) {
        if (!pipe) {
            pipe = takePipe();
            if (!pipe) {
                fail();
                co_return;
            }
        }
        ssize_t n = ::splice(from.native_handle(), nullptr, pipe->write, nullptr,
                             static_cast<std::size_t>(pipe->capacity), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            givePipe(pipe, true);
            state.endOneWay([&to] {
                error_code ignored;
                to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            });
            co_return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                fail();
                co_return;
            }
            givePipe(pipe, true); // empty: everything read so far went out
            const error_code ec = co_await socket_io::waitReadable(from);
            if (ec || state.closed) {
                state.closeBoth();
                co_return;
            }
            continue;
        }
        if (n >= pipe->capacity && pipe->capacity < grownPipeSize) {
            // A full pipe: a bulk transfer. Best effort (the per-user pipe quota may refuse).
            const int grown = ::fcntl(pipe->write, F_SETPIPE_SZ, grownPipeSize);
            if (grown > 0) {
                pipe->capacity = grown;
            }
        }
        upload ? state.countUp(static_cast<std::size_t>(n)) : state.countDown(static_cast<std::size_t>(n));
        std::size_t pending = static_cast<std::size_t>(n);
        while (pending > 0) {
            ssize_t m = ::splice(pipe->read, nullptr, to.native_handle(), nullptr, pending,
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
                    fail();
                    co_return;
                }
                continue;
            }
            fail();
            co_return;
        }
    }
}

// Closes the relay when nothing moved for a while. A timer with a plain handler rather than a
// third coroutine beside the two directions: racing them (`||`) would cost a coroutine and a
// parallel group per connection. The handler keeps the watch alive; the relay detaches it from
// its state before that state goes away, and a detached watch does nothing.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
    asio::steady_timer timer;
    RelayState *state;
    std::chrono::milliseconds limit;

    IdleWatch(const asio::any_io_executor &executor, RelayState &relayState,
              std::chrono::milliseconds idleLimit)
        : timer(executor), state(&relayState), limit(idleLimit) {}

    void arm(Clock::time_point deadline) {
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this()](const error_code &ec) { self->fired(ec); });
    }
    void fired(const error_code &ec) {
        if (ec || !state || state->closed) {
            return;
        }
        const auto deadline = state->lastActivity + limit;
        if (Clock::now() >= deadline) {
            state->closeBoth();
            return;
        }
        arm(deadline);
    }
};

// Starts the watch for the lifetime of one relay.
class IdleWatchScope {
public:
    IdleWatchScope(const asio::any_io_executor &executor, RelayState &state, std::chrono::milliseconds limit)
        : watch_(std::make_shared<IdleWatch>(executor, state, limit)) {
        watch_->arm(state.lastActivity + limit);
    }
    ~IdleWatchScope() {
        watch_->state = nullptr;
        watch_->timer.cancel();
    }
    IdleWatchScope(const IdleWatchScope &) = delete;
    IdleWatchScope &operator=(const IdleWatchScope &) = delete;

private:
    std::shared_ptr<IdleWatch> watch_;
};

} // namespace

asio::awaitable<void> relay(asio::ip::tcp::socket &client, Stream &remote, stats::TrackedConnection *counters,
                            std::chrono::milliseconds idleTimeout) {
    RelayState state{client, remote, counters};
    IdleWatchScope idle(co_await asio::this_coro::executor, state, idleTimeout);
    asio::ip::tcp::socket *plain = remote.plainSocket();
    error_code ec;
    if (plain) {
        client.native_non_blocking(true, ec);
        if (!ec) {
            plain->native_non_blocking(true, ec);
        }
    }
    if (plain && !ec) {
        PipeCacheUser pipes;
        BlockCacheUser blocks;
        co_await (spliceOneWay(state, client, *plain, true) && spliceOneWay(state, *plain, client, false));
    } else {
        BlockCacheUser blocks;
        co_await (copyUp(state) && copyDown(state));
    }
}

} // namespace talvexlabfw::runtime
