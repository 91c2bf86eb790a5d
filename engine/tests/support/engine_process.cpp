/*
 * Runs the built engine in a temporary home directory of its own and learns its ports from what it
 * prints. start() writes the configuration, spawns the engine with stderr.txt as its output and
 * polls that file until each requested listener has announced itself. log() reads the same file,
 * which also receives a note when the engine ends too early. The free functions run a command with
 * a time cap and read a process's descriptors and memory from /proc, which ties them to Linux.
 */
#include "support/engine_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvexlabfw::test {

namespace {
void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a `to` containing `from` is not replaced
    // again. `from` must not be empty, or the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}
} // namespace

EngineProcess::EngineProcess(std::string yaml, bool withCountryDatabase)
    : yaml_(std::move(yaml)), withCountryDatabase_(withCountryDatabase) {
    static int counter = 0;
    // The process id separates test programs running at the same time, and the counter separates
    // objects within one of them.
    home_ = std::filesystem::temp_directory_path() /
            ("talvexlabfw-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(home_);
}

EngineProcess::~EngineProcess() {
    // The engine must be gone before its directory is removed, or it could still write there. The
    // error_code overload keeps the destructor from throwing.
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
}

// True once each port used in the YAML is known. Without placeholders there is nothing to wait
// for, and the result only says that the process was spawned.
bool EngineProcess::start(std::chrono::milliseconds timeout) {
    // Every placeholder becomes port 0: the engine binds a port the system picks and names it.
    struct Wanted {
        const char *placeholder;
        const char *announced; // "talvexlabfw: <this> listening on port N"
        // Refers to the EngineProcess member, so storing the parsed number here is what makes
        // httpPort() and its siblings answer.
        std::uint16_t &port;
    };
    Wanted wanted[] = {{"${HTTP}", "HTTP proxy", http_},
                       {"${SOCKS}", "SOCKS5 proxy", socks_},
                       {"${MIXED}", "mixed proxy", mixed_},
                       {"${CONTROLLER}", "controller", controller_}};
    std::string text = yaml_;
    std::vector<Wanted *> pending;
    for (auto &entry : wanted) {
        // A listener the configuration does not mention is not waited for, and its port stays 0.
        if (text.find(entry.placeholder) == std::string::npos)
            continue;
        replaceAll(text, entry.placeholder, "0");
        pending.push_back(&entry);
    }
    std::ofstream(home_ / "config.yaml") << text;
    if (withCountryDatabase_)
        std::filesystem::copy_file(TALVEX_COUNTRY_MMDB, home_ / "Country.mmdb",
                                   std::filesystem::copy_options::overwrite_existing);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{TALVEXLABFW_BINARY, "-d", home_.string(),
                                                                     "-f", (home_ / "config.yaml").string()},
                                            (home_ / "stderr.txt").string());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pending.empty()) {
        const std::string output = log();
        std::erase_if(pending, [&](Wanted *entry) {
            const std::string marker =
                std::string("talvexlabfw: ") + entry->announced + " listening on port ";
            const auto at = output.find(marker);
            // The newline must be there too: the file may be read while the line is half written,
            // and "port 43" of "port 43210" would give 43.
            if (at == std::string::npos || output.find('\n', at) == std::string::npos)
                return false;
            entry->port = static_cast<std::uint16_t>(std::stoul(output.substr(at + marker.size())));
            return true;
        });
        if (pending.empty())
            break;
        // Looked at after the log was searched, so an engine that announced its ports and then
        // ended is not reported here.
        if (child_->exited()) {
            // Said in the log, which every failing test shows: a signal from outside is no fault of
            // the core (the client and its tests end every talvexlabfw process of the user).
            const int status = child_->status();
            std::ofstream(home_ / "stderr.txt", std::ios::app)
                << "(test) the core ended before it was ready: "
                << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "exit code " + std::to_string(WEXITSTATUS(status)))
                << "\n";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child_->started();
}

std::string EngineProcess::log() const {
    std::ifstream file(home_ / "stderr.txt");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

CommandResult runCommand(const std::vector<std::string> &argv, std::chrono::seconds cap) {
    static int counter = 0;
    auto out = std::filesystem::temp_directory_path() /
               ("talvexlabfw-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".out");
    // With a cap of 20 s this runs `timeout -s KILL 20 ...`, which is why the waiting loop below
    // has no deadline.
    std::vector<std::string> capped = {"timeout", "-s", "KILL", std::to_string(cap.count())};
    capped.insert(capped.end(), argv.begin(), argv.end());
    CommandResult result;
    {
        ChildProcess child(capped, out.string());
        while (!child.exited())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int status = child.stop();
        // A status that is not a normal exit, such as death by a signal, gives -1.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream file(out);
    result.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return result;
}

// Gives 0 when the directory cannot be opened, for example because the process has ended. A
// process counting itself also counts the descriptor used for the listing.
std::size_t openDescriptors(int pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

std::size_t residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmRSS:" has six characters. From "VmRSS:   5120 kB" the rest is "   5120 kB", where
        // stoul skips the blanks and stops at the unit, giving 5120. Without such a line the
        // result is 0.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    }
    return 0;
}

} // namespace talvexlabfw::test
