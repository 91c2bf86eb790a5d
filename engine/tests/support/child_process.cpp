#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char **environ;

namespace talvexlabfw::test {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &logFile) {
    std::vector<char *> args;
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::exited() {
    if (pid_ <= 0) {
        return true;
    }
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
    }
    return false;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (exited()) {
        return status_;
    }
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!exited()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

namespace {

// Binds 127.0.0.1:port (0: the kernel picks) and answers the port bound, or 0.
std::uint16_t bindAndRelease(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof(address);
    std::uint16_t bound = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
        bound = ntohs(address.sin_port);
    }
    close(fd);
    return bound;
}

// The lowest local port the kernel gives to outgoing connections.
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 32768;
}

} // namespace

std::uint16_t unusedLoopbackPort() {
    // Below the kernel's range for outgoing connections: a port from that range can become the
    // local port of a connection that any test running beside makes before our peer binds it.
    // A port is handed out once per process: the picks for one engine's ports are all free
    // before any of them is bound, so two equal picks would both look free.
    constexpr int first = 10000;
    const int end = firstEphemeralPort();
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    std::lock_guard lock(mutex);
    if (end > first + 1000) {
        static std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> pick(first, end - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto candidate = static_cast<std::uint16_t>(pick(random));
            if (given.contains(candidate)) {
                continue;
            }
            if (const std::uint16_t port = bindAndRelease(candidate)) {
                given.insert(port);
                return port;
            }
        }
    }
    const std::uint16_t port = bindAndRelease(0);
    given.insert(port);
    return port;
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout,
                     const std::function<bool()> &ended) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended && ended()) {
            return false;
        }
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        close(fd);
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace talvexlabfw::test
