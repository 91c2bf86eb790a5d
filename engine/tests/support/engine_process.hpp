#pragma once

#include "support/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace talvexlabfw::test {

// The built talvexlabfw running as a child on loopback with a configuration the test writes.
// Ports named in the YAML as ${HTTP}, ${SOCKS}, ${MIXED} and ${CONTROLLER} become port 0, so the
// engine binds ports the system picks; `start()` waits until the engine has named every one of
// them (its ports are then listening).
class EngineProcess {
public:
    explicit EngineProcess(std::string yaml, bool withCountryDatabase = true);
    ~EngineProcess();

    // The cap only ends a hang: a sanitizer build on a busy machine needs seconds to start.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ChildProcess &process() { return *child_; }
    std::uint16_t httpPort() const { return http_; }
    std::uint16_t socksPort() const { return socks_; }
    std::uint16_t mixedPort() const { return mixed_; }
    std::uint16_t controllerPort() const { return controller_; }
    std::string log() const; // what the engine wrote to stderr so far
    const std::filesystem::path &home() const { return home_; }

private:
    std::string yaml_;
    bool withCountryDatabase_;
    std::filesystem::path home_;
    std::uint16_t http_ = 0, socks_ = 0, mixed_ = 0, controller_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output; // stdout
};

// Runs a command (argv, no shell) with a hard cap; stdout is captured.
CommandResult runCommand(const std::vector<std::string> &argv,
                         std::chrono::seconds cap = std::chrono::seconds(20));

// Open descriptors and resident memory of a process, from /proc.
std::size_t openDescriptors(int pid);
std::size_t residentKiB(int pid);

} // namespace talvexlabfw::test
