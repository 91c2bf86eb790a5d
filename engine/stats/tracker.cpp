/*
 * Opening a connection puts it in the registry under a fresh id and gives the caller a handle,
 * whose end takes it out again. Traffic is added to the connection and to totals that outlast it,
 * using relaxed atomics. Closing is only a request: it posts the callback that the relay
 * registered, and the entry stays listed until the handle goes. The registry and each connection
 * have their own mutex, and the code here never holds both at once, since it copies shared
 * pointers under the first before it touches the connections.
 */
#include "stats/tracker.hpp"

#include "common/random.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <random>
#include <span>

namespace talvexlabfw::stats {

TrackedConnection::TrackedConnection(std::string id, ConnectionMetadata metadata, ConnectionRoute route,
                                     std::shared_ptr<TrafficTotals> totals)
    : id_(std::move(id)), start_(std::chrono::system_clock::now()), totals_(std::move(totals)),
      metadata_(std::move(metadata)), route_(std::move(route)) {}

// Relaxed order is enough because no other data depends on these counts. The two additions are
// separate steps, so a reader may briefly see one without the other.
void TrackedConnection::addUpload(std::uint64_t bytes) noexcept {
    upload_.fetch_add(bytes, std::memory_order_relaxed);
    totals_->upload.fetch_add(bytes, std::memory_order_relaxed);
}

void TrackedConnection::addDownload(std::uint64_t bytes) noexcept {
    download_.fetch_add(bytes, std::memory_order_relaxed);
    totals_->download.fetch_add(bytes, std::memory_order_relaxed);
}

void TrackedConnection::setRoute(ConnectionRoute route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
}

void TrackedConnection::setDestinationIP(std::string ip) {
    std::lock_guard lock(mutex_);
    metadata_.destinationIP = std::move(ip);
}

// A later call made before the close replaces the closer set earlier.
void TrackedConnection::onClose(boost::asio::any_io_executor executor, std::function<void()> closer) {
    std::unique_lock lock(mutex_);
    // Checked under the mutex that `close()` holds while it sets the flag. Either this call sees
    // the flag, or `close()` finds the stored closer, so a closer cannot be lost between the two.
    if (closeRequested()) {
        lock.unlock();
        boost::asio::post(executor, std::move(closer));
        return;
    }
    closerExecutor_ = std::move(executor);
    closer_ = std::move(closer);
}

void TrackedConnection::close() {
    std::unique_lock lock(mutex_);
    if (closeRequested_.exchange(true, std::memory_order_acq_rel))
        return;
    // Moved out so that the connection does not keep alive whatever the closer captured. The post
    // then happens without the lock.
    auto executor = std::move(closerExecutor_);
    auto closer = std::move(closer_);
    lock.unlock();
    // With no closer stored yet there is nothing to post; the flag makes a later `onClose()` post
    // it.
    if (closer && executor)
        boost::asio::post(executor, std::move(closer));
}

ConnectionSnapshot TrackedConnection::snapshot() const {
    ConnectionSnapshot copy;
    copy.id = id_;
    copy.start = start_;
    copy.upload = upload();
    copy.download = download();
    // Only the metadata and route need the lock; the id and start are const and the counters are
    // atomic.
    std::lock_guard lock(mutex_);
    copy.metadata = metadata_;
    copy.route = route_;
    return copy;
}

ConnectionHandle::ConnectionHandle(std::weak_ptr<Tracker> tracker,
                                   std::shared_ptr<TrackedConnection> connection)
    : tracker_(std::move(tracker)), connection_(std::move(connection)) {}

// Moving leaves the other handle's pointer null, so its destructor unregisters nothing.
ConnectionHandle::ConnectionHandle(ConnectionHandle &&other) noexcept
    : tracker_(std::move(other.tracker_)), connection_(std::move(other.connection_)) {}

ConnectionHandle &ConnectionHandle::operator=(ConnectionHandle &&other) noexcept {
    if (this != &other) {
        // The connection held so far must leave the registry first, or its entry would stay there
        // with no handle to remove it.
        reset();
        tracker_ = std::move(other.tracker_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

ConnectionHandle::~ConnectionHandle() {
    reset();
}

void ConnectionHandle::reset() {
    if (!connection_)
        return;
    // When the tracker is already gone there is no registry left to clean. `connection_` is
    // released only afterwards, because the id passed by reference lives inside it.
    if (auto tracker = tracker_.lock())
        tracker->remove(connection_->id());
    connection_.reset();
    tracker_.reset();
}

Tracker::Tracker() : totals_(std::make_shared<TrafficTotals>()) {}

ConnectionHandle Tracker::open(ConnectionMetadata metadata, ConnectionRoute route) {
    auto connection =
        std::make_shared<TrackedConnection>(makeUuid(), std::move(metadata), std::move(route), totals_);
    {
        std::lock_guard lock(mutex_);
        connections_.emplace(connection->id(), connection);
    }
    // The weak reference is empty unless a shared pointer owns the tracker, and a handle made from
    // an empty one could not unregister.
    return ConnectionHandle(weak_from_this(), std::move(connection));
}

// True means that the id was found, even if that connection had been asked to close before.
bool Tracker::close(const std::string &id) {
    std::shared_ptr<TrackedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        auto found = connections_.find(id);
        if (found == connections_.end())
            return false;
        connection = found->second;
    }
    connection->close();
    return true;
}

void Tracker::closeAll() {
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(mutex_);
        all.reserve(connections_.size());
        for (auto &[id, connection] : connections_)
            all.push_back(connection);
    }
    for (auto &connection : all)
        connection->close();
}

std::uint64_t Tracker::uploadTotal() const noexcept {
    return totals_->upload.load(std::memory_order_relaxed);
}

std::uint64_t Tracker::downloadTotal() const noexcept {
    return totals_->download.load(std::memory_order_relaxed);
}

std::size_t Tracker::size() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Totals and connections are read at slightly different moments while traffic goes on, so they
// need not add up exactly.
TrackerSnapshot Tracker::snapshot() const {
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(mutex_);
        all.reserve(connections_.size());
        for (auto &[id, connection] : connections_)
            all.push_back(connection);
    }
    TrackerSnapshot result;
    result.uploadTotal = uploadTotal();
    result.downloadTotal = downloadTotal();
    result.connections.reserve(all.size());
    for (auto &connection : all)
        result.connections.push_back(connection->snapshot());
    std::stable_sort(
        result.connections.begin(), result.connections.end(),
        [](const ConnectionSnapshot &a, const ConnectionSnapshot &b) { return a.start < b.start; });
    return result;
}

void Tracker::remove(const std::string &id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
}

// Starting from the current totals keeps earlier traffic out of the first sample. The tracker is
// held by reference and must outlive the meter.
TrafficMeter::TrafficMeter(const Tracker &tracker)
    : tracker_(tracker), lastUp_(tracker.uploadTotal()), lastDown_(tracker.downloadTotal()) {}

TrafficMeter::Sample TrafficMeter::next() {
    const auto up = tracker_.uploadTotal();
    const auto down = tracker_.downloadTotal();
    // With a last total of 700 and a current one of 1000, the sample is 300.
    Sample sample{up - lastUp_, down - lastDown_};
    lastUp_ = up;
    lastDown_ = down;
    return sample;
}

namespace {

// splitmix64's finaliser: a bijection of 64-bit values that scatters neighbouring inputs.
std::uint64_t mix(std::uint64_t x) {
    // Each step can be undone (a shift-xor, or a multiplication by an odd number modulo 2^64), so
    // different inputs give different results.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct IdSeed {
    std::array<std::uint64_t, 2> keys{};
    IdSeed() {
        if (!randomBytes(std::span(reinterpret_cast<std::uint8_t *>(keys.data()), sizeof(keys)))) {
            // The system's random source failed; ids only need to be unique, not secret.
            std::random_device device;
            // One draw is used as 32 bits, so two are joined for each 64-bit key.
            keys = {(std::uint64_t{device()} << 32) | device(), (std::uint64_t{device()} << 32) | device()};
        }
    }
};

} // namespace

// Ids are unique, not secret: a counter scattered by two keys drawn once per process, which
// spares each connection a system call for random bytes.
std::string makeUuid() {
    // Initialised once, even when several threads make their first id together.
    static const IdSeed seed;
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    // Adding `n` to a key or xoring it in gives a different input for each `n` until the counter
    // wraps, so the mixed halves differ between calls.
    const std::array<std::uint64_t, 2> halves{mix(seed.keys[0] + n), mix(seed.keys[1] ^ n)};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Takes the halves lowest byte first: for `i` = 9 it is `halves[1] >> 8`.
        bytes[i] = static_cast<unsigned char>(halves[i / 8] >> (8 * (i % 8)));
    }
    // Replaces the high four bits and keeps the rest: 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    // Replaces the top two bits: 0x12 becomes 0x92.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Gives groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4 hyphens fill the 36 characters
        // reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace talvexlabfw::stats
