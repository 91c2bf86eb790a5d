#pragma once

#include "config/config.hpp"
#include "controller/engine_control.hpp"
#include "inbound/dispatcher.hpp"
#include "inbound/session.hpp"
#include "runtime/model.hpp"
#include "stats/tracker.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvexlabfw::runtime {

struct EngineOptions {
    std::filesystem::path home; // holds Country.mmdb
    inbound::Timeouts timeouts;
    // The io_context runs on one thread only: a connection's handlers can never run at once, so
    // they skip the per-connection strand (an eighth of the user-space work of a short
    // connection). Leave false when several threads run the io_context.
    bool oneThread = false;
};

// Opens HOME/Country.mmdb: nothing (with one warning) when the file is missing; throws
// std::runtime_error naming the file when it is damaged.
std::shared_ptr<const route::GeoIp> loadCountryDatabase(const std::filesystem::path &home);

// The running engine: owns the live model, the listeners and the connection tracker, routes and
// dials every inbound request, and answers the controller.
//
// Teardown: destroying an Engine is safe from any thread, also while its io_context still runs.
// The destructor stops it (see stop()); connections, accept loops and health checks still
// finishing on the io_context hold the part of the engine they use (the routing core, the model,
// the tracker) until they end, and never touch the Engine object itself. What must outlive it:
// the io_context, and callers of the controller::EngineControl side (stop the controller first).
class Engine final : public controller::EngineControl {
public:
    // Builds everything the configuration describes. Throws config::ConfigError or
    // std::runtime_error (damaged country database).
    Engine(boost::asio::io_context &io, config::Config config, EngineOptions options);
    ~Engine() override;

    // Binds every configured listener and starts the health checks. An error text (nothing is
    // left listening then) when a port cannot be bound.
    std::optional<std::string> start();
    // Closes the listeners, stops health checks and closes every tracked connection. Thread-safe.
    void stop();

    const std::shared_ptr<stats::Tracker> &tracker() const { return tracker_; }
    const Model &model() const { return *model_; }
    config::Mode mode() const;
    // The bound port of a listener kind (0 when not listening), e.g. after configuring port 0.
    std::uint16_t boundPort(inbound::InboundKind kind) const;
    // What routes and dials the inbound requests (shared with the connections it serves).
    inbound::Dispatcher &dispatcher() const;

    // controller::EngineControl
    controller::ConfigsView configs() const override;
    std::optional<std::string> patchConfigs(const controller::ConfigsPatch &patch) override;
    std::vector<controller::ProxyView> proxies() const override;
    std::optional<controller::ProxyView> proxy(std::string_view name) const override;
    controller::SelectResult select(std::string_view group, std::string_view member) override;
    boost::asio::awaitable<controller::DelayResult> testDelay(std::string name, std::string url,
                                                              std::chrono::milliseconds timeout) override;
    std::vector<controller::RuleView> rules() const override;
    std::vector<controller::RuleProviderView> ruleProviders() const override;
    boost::asio::awaitable<controller::RefreshResult> refreshRuleProvider(std::string name) override;

private:
    struct Listener {
        inbound::InboundKind kind;
        std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    };
    // The listening settings that PATCH /configs may change.
    struct ListenSettings {
        std::optional<int> port; // none: no listener; 0: a port the system picks
        std::optional<int> socksPort;
        std::optional<int> mixedPort;
        bool allowLan = false;
        std::string bindAddress = "*";
        bool ipv6 = false;
    };

    std::uint16_t boundPortLocked(inbound::InboundKind kind) const; // with listenMutex_ held
    std::optional<std::string> bindAll(const ListenSettings &settings, std::vector<Listener> &out);
    void startAccepting(const Listener &listener);
    controller::ProxyView view(const Outbound &outbound) const;
    // Runs `work` on a thread that runs the io_context and waits for its answer (at once when the
    // caller is such a thread; "the engine is stopping" once the io_context stopped). Listeners
    // are closed and opened there only: a close from another thread could fall between an accept
    // loop's look at its acceptor and its next accept, when the descriptor number may already
    // belong to another socket.
    std::optional<std::string> onIoThread(std::function<std::optional<std::string>()> work);

    class Core; // the inbound::Dispatcher: routing and dialing
    struct HealthChecks;

    boost::asio::io_context &io_;
    EngineOptions options_;
    std::shared_ptr<Model> model_;
    std::shared_ptr<stats::Tracker> tracker_;
    std::shared_ptr<Core> core_;
    boost::asio::strand<boost::asio::io_context::executor_type> control_;
    std::shared_ptr<HealthChecks> healthChecks_; // used on control_ only

    mutable std::mutex listenMutex_;
    ListenSettings listen_;
    std::vector<Listener> listeners_;
};

} // namespace talvexlabfw::runtime
