#pragma once

// The connection tracker: every proxied connection registers here so the controller can list,
// count and close it. The relay path only touches atomics; the registry lock is taken when a
// connection opens, ends, or is listed.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvexlabfw::stats {

// Who talks to whom, as the inbound saw it.
struct ConnectionMetadata {
    std::string network = "tcp";
    std::string type; // "HTTP", "HTTP Connect" or "Socks5"
    std::string sourceIP;
    std::uint16_t sourcePort = 0;
    std::string destinationIP; // empty when the request named a host that was not resolved
    std::uint16_t destinationPort = 0;
    std::string host; // the requested host name; empty for an IP-literal request
    std::string dnsMode = "normal";
};

// How the router sent the connection.
struct ConnectionRoute {
    std::vector<std::string> chains; // the proxy actually used first, then each group around it
    std::string rule;                // rule type, e.g. "DOMAIN-SUFFIX"; "Match" or empty
    std::string rulePayload;         // empty in global and direct mode
};

// A copy of one connection at one moment.
struct ConnectionSnapshot {
    std::string id;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::chrono::system_clock::time_point start;
    ConnectionMetadata metadata;
    ConnectionRoute route;
};

struct TrackerSnapshot {
    std::uint64_t uploadTotal = 0;
    std::uint64_t downloadTotal = 0;
    std::vector<ConnectionSnapshot> connections; // oldest first
};

// Byte totals of everything ever relayed; shared by the tracker and its connections so a
// connection that outlives the tracker still counts into valid memory.
struct TrafficTotals {
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
};

class Tracker;

// One tracked connection. Its counters are safe to bump from any thread without locks.
class TrackedConnection {
public:
    TrackedConnection(std::string id, ConnectionMetadata metadata, ConnectionRoute route,
                      std::shared_ptr<TrafficTotals> totals);

    const std::string &id() const noexcept { return id_; }
    std::chrono::system_clock::time_point start() const noexcept { return start_; }

    // Bytes sent towards the destination (upload) and received from it (download).
    void addUpload(std::uint64_t bytes) noexcept;
    void addDownload(std::uint64_t bytes) noexcept;
    std::uint64_t upload() const noexcept { return upload_.load(std::memory_order_relaxed); }
    std::uint64_t download() const noexcept { return download_.load(std::memory_order_relaxed); }

    // The route may be known only after the connection registered (routing, dialing).
    void setRoute(ConnectionRoute route);
    void setDestinationIP(std::string ip);

    // The relay says how to stop it: `closer` is posted to `executor` once, when close() is
    // called. Set after close() already happened, it is posted at once.
    void onClose(boost::asio::any_io_executor executor, std::function<void()> closer);

    // Asks the relay to stop (controller DELETE, shutdown). Safe from any thread; only the
    // first call has an effect.
    void close();
    bool closeRequested() const noexcept { return closeRequested_.load(std::memory_order_acquire); }

    ConnectionSnapshot snapshot() const;

private:
    const std::string id_;
    const std::chrono::system_clock::time_point start_;
    std::shared_ptr<TrafficTotals> totals_;
    std::atomic<std::uint64_t> upload_{0};
    std::atomic<std::uint64_t> download_{0};
    std::atomic<bool> closeRequested_{false};

    mutable std::mutex mutex_; // guards the members below
    ConnectionMetadata metadata_;
    ConnectionRoute route_;
    boost::asio::any_io_executor closerExecutor_;
    std::function<void()> closer_;
};

// Owns a registration: the connection leaves the tracker when the handle is destroyed.
class ConnectionHandle {
public:
    ConnectionHandle() = default;
    ConnectionHandle(std::weak_ptr<Tracker> tracker, std::shared_ptr<TrackedConnection> connection);
    ConnectionHandle(ConnectionHandle &&other) noexcept;
    ConnectionHandle &operator=(ConnectionHandle &&other) noexcept;
    ConnectionHandle(const ConnectionHandle &) = delete;
    ConnectionHandle &operator=(const ConnectionHandle &) = delete;
    ~ConnectionHandle();

    explicit operator bool() const noexcept { return connection_ != nullptr; }
    TrackedConnection *operator->() const noexcept { return connection_.get(); }
    TrackedConnection &operator*() const noexcept { return *connection_; }
    const std::shared_ptr<TrackedConnection> &connection() const noexcept { return connection_; }

    // Unregisters now (same as destroying the handle).
    void reset();

private:
    std::weak_ptr<Tracker> tracker_;
    std::shared_ptr<TrackedConnection> connection_;
};

// The registry. Create it with std::make_shared (handles keep a weak reference).
class Tracker : public std::enable_shared_from_this<Tracker> {
public:
    Tracker();

    ConnectionHandle open(ConnectionMetadata metadata, ConnectionRoute route = {});

    // Closes one connection by id; false when there is none.
    bool close(const std::string &id);
    // Closes every connection.
    void closeAll();

    std::uint64_t uploadTotal() const noexcept;
    std::uint64_t downloadTotal() const noexcept;
    std::size_t size() const;
    TrackerSnapshot snapshot() const;

private:
    friend class ConnectionHandle;
    void remove(const std::string &id);

    std::shared_ptr<TrafficTotals> totals_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<TrackedConnection>> connections_;
};

// Turns the ever-growing totals into bytes per interval: each next() answers what moved since
// the previous call (the first call: since the meter was made). One meter per reader.
class TrafficMeter {
public:
    struct Sample {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
    };

    explicit TrafficMeter(const Tracker &tracker);
    Sample next();

private:
    const Tracker &tracker_;
    std::uint64_t lastUp_;
    std::uint64_t lastDown_;
};

// A random version-4 UUID in its 36-character text form.
std::string makeUuid();

} // namespace talvexlabfw::stats
