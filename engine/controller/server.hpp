#pragma once

// The REST and WebSocket controller. main() makes one after the engine runs:
//
//     controller::Server server(io.get_executor(), {"127.0.0.1:9090", secret}, engine, tracker);
//     if (auto error = server.start()) { report *error; exit 1 }
//     ...
//     server.stop(); // on shutdown: closes the listener and every controller connection
//
// It serves only what the engine already runs: it never loads files or code named by a request.
// The /logs stream subscribes to the engine's log (common/log.hpp). The engine must outlive the
// io_context's run: connections may still finish a request after stop().

#include "controller/engine_control.hpp"
#include "stats/tracker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace talvexlabfw::controller {

struct ServerOptions {
    std::string listen; // "host:port" as `external-controller` says; port 0 picks a free port
    std::string secret; // empty: no authentication (then only a loopback address is allowed)
};

// What start() refuses before it binds, as it says it: an address that is malformed, or that is not
// loopback while no secret is set. Checked with the rest of the configuration (also at -t).
std::optional<std::string> checkOptions(const ServerOptions &options);

class Server {
public:
    Server(boost::asio::any_io_executor executor, ServerOptions options, EngineControl &engine,
           std::shared_ptr<stats::Tracker> tracker);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and starts accepting. An error text (without the address; the caller names it) when
    // the address is malformed, not loopback while no secret is set, or cannot be bound.
    std::optional<std::string> start();

    // The bound address (after start), e.g. to read back port 0.
    boost::asio::ip::tcp::endpoint endpoint() const;

    // Stops accepting and ends every open controller connection. Safe from any thread.
    void stop();

    struct State; // shared with the connection coroutines

private:
    std::shared_ptr<State> state_;
};

} // namespace talvexlabfw::controller
