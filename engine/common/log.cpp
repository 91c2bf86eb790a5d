/*
 * Sends each log message to stderr and to the registered sinks, all on the calling thread. One
 * process-wide state holds the stderr level, the subscriber map and a cached threshold, which is
 * recomputed whenever a level or subscription changes. Those changes take the subscriber mutex
 * exclusively, while deliveries share it.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace talvexlabfw::log {
namespace {

struct Subscriber {
    Level minimum;
    Sink sink;
};

// Everything the logger shares between threads. `threshold` is the lowest level anyone wants, so
// `enabled()` is one relaxed load on the hot path.
struct State {
    std::atomic<int> stderrLevel{static_cast<int>(Level::info)};
    std::atomic<int> threshold{static_cast<int>(Level::info)};
    std::shared_mutex subscribersMutex;
    std::map<std::uint64_t, Subscriber> subscribers;
    // Starts at 1 because id 0 marks a Subscription that holds nothing.
    std::uint64_t nextId = 1;
    std::mutex stderrMutex;
};

State &state() {
    static State instance;
    return instance;
}

// Called with subscribersMutex held exclusively.
void updateThreshold(State &s) {
    // With stderr at warning (2) and one subscriber at debug (0) the threshold becomes 0; once
    // that subscriber leaves it returns to 2.
    int lowest = s.stderrLevel.load(std::memory_order_relaxed);
    for (const auto &[id, subscriber] : s.subscribers)
        lowest = std::min(lowest, static_cast<int>(subscriber.minimum));
    s.threshold.store(lowest, std::memory_order_relaxed);
}

void writeStderr(Level level, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard lock(state().stderrMutex);
    // The message is a string_view and may lack a terminating null, hence the explicit length;
    // levelName returns literals, which have one. The width 7 fits "warning", the longest name.
    std::fprintf(stderr, "%s %-7s %.*s\n", stamp, levelName(level).data(), static_cast<int>(message.size()),
                 message.data());
}

} // namespace

std::optional<Level> parseLevel(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug")
        return Level::debug;
    if (lower == "info")
        return Level::info;
    if (lower == "warning" || lower == "warn")
        return Level::warning;
    if (lower == "error")
        return Level::error;
    if (lower == "silent")
        return Level::silent;
    return std::nullopt;
}

std::string_view levelName(Level level) {
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    case Level::silent:
        return "silent";
    }
    return "info";
}

void setLevel(Level level) {
    State &s = state();
    // Held exclusively so that no subscription changes while the threshold is recomputed.
    std::unique_lock lock(s.subscribersMutex);
    s.stderrLevel.store(static_cast<int>(level), std::memory_order_relaxed);
    updateThreshold(s);
}

Level level() {
    return static_cast<Level>(state().stderrLevel.load(std::memory_order_relaxed));
}

bool enabled(Level level) {
    // As the highest value, silent would pass the comparison with any threshold, so it is ruled
    // out by name.
    return level != Level::silent &&
           static_cast<int>(level) >= state().threshold.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view message) {
    if (level == Level::silent)
        return;
    State &s = state();
    // Checked again because the threshold may be lower than the stderr level on a subscriber's
    // account. A stderr level of silent (4) stops even error (3).
    if (static_cast<int>(level) >= s.stderrLevel.load(std::memory_order_relaxed))
        writeStderr(level, message);
    // Stays locked while the sinks run, so a sink that subscribes or unsubscribes would deadlock.
    // Being shared, it lets several threads call the same sink at once.
    std::shared_lock lock(s.subscribersMutex);
    for (const auto &[id, subscriber] : s.subscribers) {
        if (subscriber.minimum != Level::silent && level >= subscriber.minimum)
            subscriber.sink(level, message);
    }
}

Subscription subscribe(Level minimum, Sink sink) {
    State &s = state();
    std::unique_lock lock(s.subscribersMutex);
    std::uint64_t id = s.nextId++;
    s.subscribers.emplace(id, Subscriber{minimum, std::move(sink)});
    updateThreshold(s);
    return Subscription(id);
}

Subscription &Subscription::operator=(Subscription &&other) noexcept {
    if (this != &other) {
        // Ends the subscription held so far; overwriting its id would leave that sink registered
        // with no owner to remove it.
        reset();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void Subscription::reset() {
    // Covers default-constructed, moved-from and already reset objects, so repeated calls do
    // nothing.
    if (id_ == 0)
        return;
    State &s = state();
    // Waits until running deliveries release their shared lock; after the erase the sink is not
    // called again.
    std::unique_lock lock(s.subscribersMutex);
    s.subscribers.erase(id_);
    updateThreshold(s);
    id_ = 0;
}

} // namespace talvexlabfw::log
