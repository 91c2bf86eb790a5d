#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace talvexlabfw {

// Fewer wakeups for a socket whose peer streams in bulk. A Shadowsocks server writes a download
// as one 16 KiB chunk after another; when we read faster than it writes, the kernel wakes us for
// every chunk, and each wakeup (a reactor trip, a peek, a receive, a send) costs more than the
// cipher spends on the chunk. Once receives bring whole pieces back to back, the socket's receive
// low watermark (SO_RCVLOWAT) is raised so that the kernel wakes the reader only when a batch is
// there. A receive that brings less than a piece (the peer paused or ended a burst) lowers it
// again, and so does a timer once a wait has lasted `hold`: a peer that stops with less than a
// batch buffered holds its last bytes back for at most about that long. The end of the stream and
// errors wake the reader whatever the watermark.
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

    ReceiveBatching(boost::asio::any_io_executor executor, int socket, Settings settings)
        : settings_(settings), executor_(std::move(executor)), socket_(socket) {}
    ~ReceiveBatching() { stop(); }
    ReceiveBatching(const ReceiveBatching &) = delete;
    ReceiveBatching &operator=(const ReceiveBatching &) = delete;

    void received(std::size_t size) {
        if (state_ && state_->heldUp) {
            // The last wait outlasted the hold: the peer paused, so this streak is over.
            state_->heldUp = false;
            streak_ = 0;
        }
        if (size < settings_.piece) {
            streak_ = 0;
            if (state_) {
                state_->lower();
            }
            return;
        }
        streak_ += size;
        if (streak_ < settings_.raiseAfter || stopped_ || raised()) {
            return;
        }
        if (!state_) {
            // Made for the first bulk transfer only: short exchanges never need the timer.
            state_ = std::make_shared<State>(executor_, socket_, settings_.hold);
        }
        state_->raise(settings_.mark);
    }

    // One timer serves every wait: armed when a wait starts and none is pending, it lowers the
    // mark once the wait it finds has lasted `hold`, re-arms for a wait that began later, and
    // stops while nobody waits. (Arming it per wait would cost a timerfd update per wait.)
    void waiting() {
        if (!raised()) {
            return;
        }
        State &state = *state_;
        state.waitingSince = std::chrono::steady_clock::now();
        state.isWaiting = true;
        if (!state.timerPending) {
            state.arm(state.waitingSince + state.hold);
        }
    }

    void woke() {
        if (state_) {
            state_->isWaiting = false;
        }
    }

    void stop() {
        stopped_ = true;
        if (state_) {
            state_->stopped = true;
            state_->timer.cancel();
        }
    }

    bool raised() const { return state_ && state_->raised; }

private:
    // Shared with the timer's handler, which may run after the owner is gone; `stopped` then
    // keeps it away from a socket that is closed (or whose descriptor was reused).
    struct State : std::enable_shared_from_this<State> {
        State(const boost::asio::any_io_executor &executor, int fd, std::chrono::microseconds holdFor)
            : timer(executor), socket(fd), hold(holdFor) {}
        boost::asio::steady_timer timer;
        int socket;
        std::chrono::microseconds hold;
        std::chrono::steady_clock::time_point waitingSince;
        bool isWaiting = false;
        bool timerPending = false;
        bool raised = false;
        bool stopped = false;
        bool heldUp = false; // the timer lowered the mark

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
        void arm(std::chrono::steady_clock::time_point at) {
            timerPending = true;
            timer.expires_at(at);
            timer.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
                self->timerPending = false;
                if (ec || self->stopped || !self->raised || !self->isWaiting) {
                    return;
                }
                const auto due = self->waitingSince + self->hold;
                if (std::chrono::steady_clock::now() >= due) {
                    // The kernel wakes the wait itself if bytes are there: setting the mark
                    // checks the queue at once.
                    self->heldUp = true;
                    self->lower();
                } else {
                    self->arm(due);
                }
            });
        }
    };

    Settings settings_;
    boost::asio::any_io_executor executor_;
    int socket_;
    std::size_t streak_ = 0;
    bool stopped_ = false;
    std::shared_ptr<State> state_;
};

} // namespace talvexlabfw
