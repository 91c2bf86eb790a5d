#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

// Engine logging: one process-wide level for stderr, plus subscribers (the controller's /logs stream)
// that each choose their own minimum level. A message is formatted only when someone wants it.
namespace talvexlabfw::log {

enum class Level : int { debug = 0, info = 1, warning = 2, error = 3, silent = 4 };

// "debug", "info", "warning" (also "warn"), "error", "silent"; case-insensitive.
std::optional<Level> parseLevel(std::string_view text);
// The lowercase name used in the configuration and in the controller's log events.
std::string_view levelName(Level level);

// The level of messages written to stderr (the configuration's `log-level`).
void setLevel(Level level);
Level level();

// True when stderr or at least one subscriber takes messages of this level.
bool enabled(Level level);

// Delivers one message to stderr (if its level is enabled there) and to every subscriber that wants it.
void write(Level level, std::string_view message);

// Receives messages on the thread that logged them. It must be quick, must not throw and must not log
// or (un)subscribe itself: post the message to your own executor and return.
using Sink = std::function<void(Level level, std::string_view message)>;

// Ends its subscription when destroyed (waits for a delivery in progress on another thread).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::uint64_t id) : id_(id) {}
    Subscription(Subscription &&other) noexcept : id_(other.id_) { other.id_ = 0; }
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { reset(); }
    void reset();

private:
    std::uint64_t id_ = 0;
};

// Subscribes `sink` to messages of `minimum` and above (Level::silent receives nothing).
[[nodiscard]] Subscription subscribe(Level minimum, Sink sink);

namespace detail {
template <class... Parts> void format(Level level, const Parts &...parts) {
    if (!enabled(level))
        return;
    std::ostringstream out;
    (out << ... << parts);
    write(level, out.str());
}
} // namespace detail

// log::info("listening on ", endpoint): the parts are streamed together only when the level is enabled.
template <class... Parts> void debug(const Parts &...parts) {
    detail::format(Level::debug, parts...);
}
template <class... Parts> void info(const Parts &...parts) {
    detail::format(Level::info, parts...);
}
template <class... Parts> void warning(const Parts &...parts) {
    detail::format(Level::warning, parts...);
}
template <class... Parts> void error(const Parts &...parts) {
    detail::format(Level::error, parts...);
}

} // namespace talvexlabfw::log
