// talvexlabfw: the proxy core. `talvexlabfw -d HOME -f CONFIG` serves the configured proxy ports and
// controller until SIGINT or SIGTERM; `-t` only checks the configuration; `-v` prints the version.

#include "common/log.hpp"
#include "common/version.hpp"
#include "config/config.hpp"
#include "config/document.hpp"
#include "controller/server.hpp"
#include "runtime/engine.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace talvexlabfw;

struct Arguments {
    fs::path home;
    fs::path config;
    bool test = false;
    bool version = false;
};

void usage() {
    std::fputs("usage: talvexlabfw [-d HOME] [-f CONFIG] [-t] [-v]\n"
               "  -d HOME    home folder (holds Country.mmdb); default: the working directory\n"
               "  -f CONFIG  configuration file; default: HOME/config.yaml\n"
               "  -t         check the configuration and exit (0: valid, 1: the first error on stderr)\n"
               "  -v         print the version and exit\n",
               stderr);
}

std::optional<Arguments> parseArguments(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if ((argument == "-d" || argument == "-f") && i + 1 < argc) {
            (argument == "-d" ? arguments.home : arguments.config) = argv[++i];
        } else if (argument == "-t") {
            arguments.test = true;
        } else if (argument == "-v") {
            arguments.version = true;
        } else {
            return std::nullopt;
        }
    }
    std::error_code ec;
    arguments.home = fs::absolute(arguments.home.empty() ? fs::current_path(ec) : arguments.home, ec);
    arguments.config =
        arguments.config.empty() ? arguments.home / "config.yaml" : fs::absolute(arguments.config, ec);
    return arguments;
}

// Each connection needs a few descriptors (two sockets, two pipes while relaying): use all we may.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Who sent a stop signal, for the log line that says why the core stops: other programs end
// every process of this name (the client does, before it starts its own core).
std::string signalSender(const signalfd_siginfo &info) {
    if (info.ssi_code != SI_USER && info.ssi_code != SI_QUEUE && info.ssi_code != SI_TKILL)
        return "the terminal or the kernel";
    std::ifstream comm("/proc/" + std::to_string(info.ssi_pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "process " + std::to_string(info.ssi_pid) + (name.empty() ? "" : " (" + name + ")") + " of user " +
           std::to_string(info.ssi_uid);
}

} // namespace

int main(int argc, char **argv) {
    auto arguments = parseArguments(argc, argv);
    if (!arguments) {
        usage();
        return 2;
    }
    if (arguments->version) {
        std::printf("talvexlabfw %.*s\n", static_cast<int>(version().size()), version().data());
        return 0;
    }
    prctl(PR_SET_NAME, "talvexlabfw", 0, 0, 0);
    // SIGINT and SIGTERM are read from a descriptor (which also tells who sent them); blocked
    // before any thread starts, so that every thread (the controller's too) inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The relays run on one thread (the controller's and the resolver's helper threads allocate
    // little): one malloc arena is enough, and a second one would keep its own free pages.
    mallopt(M_ARENA_MAX, 1);
    std::signal(SIGPIPE, SIG_IGN); // a peer that went away is an error value, not a signal

    // One thread runs the relays: a connection's work is short bursts of syscalls and crypto, and a
    // second thread mostly woke up for readiness events that nobody waited for (each costing an
    // epoll_wait and a cross-CPU wakeup per chunk relayed).
    asio::io_context io(1);
    std::unique_ptr<runtime::Engine> engine;
    try {
        config::Config config = config::load(arguments->config);
        log::setLevel(config.logLevel);
        for (const auto &warning : config.warnings) {
            log::warning(warning);
        }
        // Everything the start refuses before it binds is refused here, so that -t says it too.
        if (!config.externalController.empty()) {
            if (auto error = controller::checkOptions({config.externalController, config.secret}))
                throw config::ConfigError("external-controller " +
                                          config::printable(config.externalController) + ": " + *error);
        }
        engine = std::make_unique<runtime::Engine>(
            io, std::move(config),
            runtime::EngineOptions{.home = arguments->home, .timeouts = {}, .oneThread = true});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "talvexlabfw: %s: %s\n", arguments->config.string().c_str(), e.what());
        return 1;
    }
    if (arguments->test) {
        std::printf("configuration file %s test is successful\n", arguments->config.string().c_str());
        return 0;
    }

    raiseDescriptorLimit();
    if (auto error = engine->start()) {
        std::fprintf(stderr, "talvexlabfw: %s\n", error->c_str());
        return 1;
    }
    // The controller answers on a thread of its own, so that its requests never queue behind the
    // relays' work (nor a large /connections snapshot behind a relay's next chunk).
    asio::io_context controllerIo(1);
    auto controllerWork = asio::make_work_guard(controllerIo);
    std::thread controllerThread;
    std::unique_ptr<controller::Server> server;
    const auto &settings = engine->model().config;
    if (!settings.externalController.empty()) {
        server = std::make_unique<controller::Server>(
            controllerIo.get_executor(),
            controller::ServerOptions{settings.externalController, settings.secret}, *engine,
            engine->tracker());
        if (auto error = server->start()) {
            std::fprintf(stderr, "talvexlabfw: external-controller %s: %s\n",
                         settings.externalController.c_str(), error->c_str());
            engine->stop();
            return 1;
        }
        log::info("controller listening on ", server->endpoint());
        controllerThread = std::thread([&controllerIo] {
            prctl(PR_SET_NAME, "controller", 0, 0, 0);
            controllerIo.run();
        });
    }
    // A port configured as 0 is the system's pick: say which one, whatever the log level.
    const auto announce = [](const char *what, bool picked, std::uint16_t port) {
        if (picked)
            std::printf("talvexlabfw: %s listening on port %u\n", what, static_cast<unsigned>(port));
    };
    announce("HTTP proxy", settings.port == 0, engine->boundPort(inbound::InboundKind::http));
    announce("SOCKS5 proxy", settings.socksPort == 0, engine->boundPort(inbound::InboundKind::socks5));
    announce("mixed proxy", settings.mixedPort == 0, engine->boundPort(inbound::InboundKind::mixed));
    announce("controller", server && settings.externalController.ends_with(":0"),
             server ? server->endpoint().port() : 0);
    std::fflush(stdout);

    // Graceful first (stop accepting, close connections), forced after a second; a second signal
    // forces at once.
    const int signalDescriptor = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalDescriptor < 0) {
        log::warning("signals cannot be read (", std::strerror(errno), "): SIGTERM ends the core at once");
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    }
    asio::posix::stream_descriptor signals(io);
    if (signalDescriptor >= 0)
        signals.assign(signalDescriptor);
    asio::steady_timer forced(io);
    bool stopping = false;
    signalfd_siginfo received{};
    std::function<void(const boost::system::error_code &, std::size_t)> onSignal =
        [&](const boost::system::error_code &ec, std::size_t) {
            if (ec)
                return;
            if (stopping) {
                io.stop();
                return;
            }
            stopping = true;
            log::info("signal ", received.ssi_signo, " from ", signalSender(received), ": shutting down");
            if (server)
                server->stop();
            engine->stop();
            forced.expires_after(std::chrono::milliseconds(1000));
            forced.async_wait([&](const boost::system::error_code &) { io.stop(); });
            asio::async_read(signals, asio::buffer(&received, sizeof received), onSignal);
        };
    if (signals.is_open())
        asio::async_read(signals, asio::buffer(&received, sizeof received), onSignal);

    io.run();
    // The controller calls into the engine: its thread ends before the engine goes.
    controllerWork.reset();
    controllerIo.stop();
    if (controllerThread.joinable())
        controllerThread.join();
    server.reset();
    engine.reset();
    return 0;
}
