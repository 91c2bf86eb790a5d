#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace talvexlabfw {

// Fewer wakeups for a socket whose peer streams in bulk. A Shadowsocks server writes a download
// as one 16 KiB chunk after another; when we read faster than it writes, the kernel wakes us for
// every chunk, and each wakeup (a reactor trip, a peek, a receive, a send) costs more than the
// cipher spends on the chunk. Once receives bring whole pieces back to back, the socket's receive
// low watermark (SO_RCVLOWAT) is raised so that the kernel wakes the reader only when a batch is
// there. A receive that brings less than a piece (the peer paused or ended a burst) lowers it
// again, and so does a short timer armed for every wait: a peer that stops with less than a batch
// buffered holds its last bytes back for at most that long. The end of the stream and errors
// wake the reader whatever the watermark.
//
// Used by one connection on its own executor, like the stream that owns it: received() after each
// receive that brought bytes, waiting() before and woke() after each wait for the socket, stop()
// before the socket closes.
class ReceiveBatching {
public:
    struct Settings {
        std::size_t piece;              // a receive of at least this much continues a streak
        std::size_t raiseAfter;         // bytes in one streak before the watermark goes up
        int mark;                       // the raised watermark: the batch the reader wakes for
        std::chrono::microseconds hold; // longest a wait holds back bytes under the mark
    };

    ReceiveBatching(const boost::asio::any_io_executor &executor, int socket, Settings settings)
        : settings_(settings), state_(std::make_shared<State>(executor, socket)) {}
    ~ReceiveBatching() { stop(); }
    ReceiveBatching(const ReceiveBatching &) = delete;
    ReceiveBatching &operator=(const ReceiveBatching &) = delete;

    void received(std::size_t size) {
        State &state = *state_;
        if (size < settings_.piece) {
            state.streak = 0;
            state.lower();
            return;
        }
        state.streak += size;
        if (!state.raised && !state.stopped && state.streak >= settings_.raiseAfter) {
            state.raise(settings_.mark);
        }
    }

    // One timer serves every wait: armed when a wait starts and none is pending, it lowers the
    // mark once the wait it finds has lasted `hold`, re-arms for a wait that began later, and
    // stops while nobody waits. (Arming it per wait would cost a timerfd update per wait.)
    void waiting() {
        State &state = *state_;
        state.waitingSince = std::chrono::steady_clock::now();
        state.isWaiting = true;
        if (state.raised && !state.stopped && !state.timerPending) {
            state.arm(state.waitingSince + settings_.hold, settings_.hold);
        }
    }

    void woke() { state_->isWaiting = false; }

    void stop() {
        state_->stopped = true;
        state_->timer.cancel();
    }

    bool raised() const { return state_->raised; }

private:
    // Shared with the timer's handler, which may run after the owner is gone; `stopped` then
    // keeps it away from a socket that is closed (or whose descriptor was reused).
    struct State : std::enable_shared_from_this<State> {
        State(const boost::asio::any_io_executor &executor, int fd) : timer(executor), socket(fd) {}
        boost::asio::steady_timer timer;
        int socket;
        std::size_t streak = 0;
        std::chrono::steady_clock::time_point waitingSince;
        bool isWaiting = false;
        bool timerPending = false;
        bool raised = false;
        bool stopped = false;

        void raise(int mark) {
            if (::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) {
                raised = true;
            }
        }
        void lower() {
            if (!raised || stopped) {
                return;
            }
            const int one = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
            raised = false;
        }
        void arm(std::chrono::steady_clock::time_point at, std::chrono::microseconds hold) {
            timerPending = true;
            timer.expires_at(at);
            timer.async_wait([self = shared_from_this(), hold](const boost::system::error_code &ec) {
                self->timerPending = false;
                if (ec || self->stopped || !self->raised || !self->isWaiting) {
                    return;
                }
                const auto due = self->waitingSince + hold;
                if (std::chrono::steady_clock::now() >= due) {
                    // The kernel wakes the wait itself if bytes are there: setting the mark
                    // checks the queue at once.
                    self->streak = 0;
                    self->lower();
                } else {
                    self->arm(due, hold);
                }
            });
        }
    };

    Settings settings_;
    std::shared_ptr<State> state_;
};

} // namespace talvexlabfw
