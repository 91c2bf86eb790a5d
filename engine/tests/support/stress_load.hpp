#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The built talvexlabfw under a mixed load, for the stress test and its benchmark: many clients
// at once through its SOCKS5 and HTTP CONNECT ports, DIRECT and through a real ss-server, each
// moving random bytes to a loopback echo that hashes them, while controller clients switch the
// mode and the selected proxy, open and close the /connections and /traffic WebSockets and close
// connections one by one with DELETE /connections/{id}.
namespace talvexlabfw::test {

struct StressOptions {
    std::chrono::seconds duration{12}; // new connections start until then
    int connections = 200;             // clients at once
    std::size_t largestPayload = 1 << 20;
    int watchers = 2; // threads opening and closing controller WebSockets
    std::chrono::milliseconds switchEvery{100};
    std::chrono::milliseconds deleteEvery{150};
    std::chrono::seconds connectionCap{60}; // one client's whole exchange
    // Reads TALVEX_STRESS_SECONDS, TALVEX_STRESS_CONNECTIONS and TALVEX_STRESS_LARGEST (bytes)
    // over the given values.
    static StressOptions fromEnvironment(StressOptions defaults);
};

// A process's open descriptors and resident memory at one moment.
struct ProcessFootprint {
    std::size_t descriptors = 0;
    std::size_t residentKiB = 0;
};

struct StressReport {
    bool started = false; // ss-server, the echo and the engine all came up
    std::string startError;
    double seconds = 0; // from the first client to the last one's end

    std::uint64_t completed = 0;                    // connections whose bytes came back whole and matching
    std::uint64_t bytes = 0;                        // payload bytes of those, counted once each way
    std::uint64_t corrupted = 0;                    // a digest or the echoed bytes differed
    std::uint64_t cut = 0;                          // ended early without a DELETE for them
    std::uint64_t deletedCut = 0;                   // ended early after a DELETE for them (expected)
    std::uint64_t unfinished = 0;                   // did not end within the cap of one exchange
    std::size_t peakClients = 0;                    // clients connected to the engine at once, at most
    std::map<std::string, std::uint64_t> byInbound; // completed per "Socks5" / "HTTP Connect"
    std::map<std::string, std::uint64_t> byProxy;   // connections seen in snapshots per chains[0]

    std::uint64_t deleteRequests = 0;
    std::uint64_t deletesOfConnected = 0; // of those, for a client still connected when it was sent
    std::uint64_t modeChanges = 0;
    std::uint64_t selections = 0;
    std::uint64_t webSockets = 0; // opened, read from and closed
    std::uint64_t controllerErrors = 0;

    ProcessFootprint idle;          // the engine before the load
    ProcessFootprint peak;          // the largest seen during the load
    ProcessFootprint after;         // once every client ended and the tracker is empty
    std::uint64_t trackedAfter = 0; // connections the controller still lists at the end

    std::vector<std::string> problems; // the first few failures, each in a sentence

    std::string text() const; // the figures, one per line
};

StressReport runStress(const StressOptions &options);

} // namespace talvexlabfw::test
