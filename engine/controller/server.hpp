#pragma once

// The REST and WebSocket controller. main() makes one after the engine runs:
//
//     controller::Server server(io.get_executor(), {"127.0.0.1:9090", secret}, engine, tracker, logs);
//     if (auto error = server.start()) { report *error; exit 1 }
//     ...
//     server.stop(); // on shutdown: closes the listener and every controller connection
//
// It serves only what the engine already runs: it never loads files or code named by a request.

#include "controller/engine_control.hpp"
#include "stats/tracker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvexlabfw::controller {

// A log line as the /logs stream carries it; level is "debug", "info", "warning" or "error".
using LogSink = std::function<void(std::string_view level, std::string_view text)>;
// Subscribes a sink to the engine's log. The sink may be called from any thread and must be
// called no more once the returned token is destroyed. An empty function means "no log feed".
using LogSubscriber = std::function<std::shared_ptr<void>(LogSink sink)>;

struct ServerOptions {
    std::string listen; // "host:port" as `external-controller` says; port 0 picks a free port
    std::string secret; // empty: no authentication (then only a loopback address is allowed)
};

class Server {
public:
    Server(boost::asio::any_io_executor executor, ServerOptions options, EngineControl &engine,
           std::shared_ptr<stats::Tracker> tracker, LogSubscriber logs = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and starts accepting. An error text when the address is malformed, not loopback
    // while no secret is set, or cannot be bound.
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
