#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Helpers for tests that run real peers (ss-server, ss-local, the built engine) on loopback.
namespace talvexlabfw::test {

// A child process started with posix_spawnp; its output goes to `logFile`. Destroying it sends
// SIGTERM, then SIGKILL if it has not ended within two seconds, and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &argv, const std::string &logFile = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True once the process has ended (without waiting).
    bool exited();
    // The wait status once exited() said so, else -1.
    int status() const { return status_; }
    // Ends the process (SIGTERM, then SIGKILL) and reaps it; returns the wait status or -1.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A loopback TCP port that was free a moment ago (for peers that must be told their port), never
// one the kernel could hand to an outgoing connection meanwhile, nor one this process was given
// before.
std::uint16_t unusedLoopbackPort();

// Polls 127.0.0.1:port until a connection succeeds or the time is up; gives up at once when
// `ended` answers true (e.g. the process that should listen has exited).
bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout,
                     const std::function<bool()> &ended = {});

} // namespace talvexlabfw::test
