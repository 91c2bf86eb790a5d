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
class Engine final : public inbound::Dispatcher, public controller::EngineControl {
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
    config::Mode mode() const { return mode_.load(std::memory_order_relaxed); }
    // The bound port of a listener kind (0 when not listening), e.g. after configuring port 0.
    std::uint16_t boundPort(inbound::InboundKind kind) const;

    // inbound::Dispatcher
    boost::asio::awaitable<inbound::Connected> connect(inbound::ConnectRequest request) override;
    boost::asio::awaitable<inbound::PacketRoute> routePacket(const inbound::ConnectRequest &request) override;
    boost::asio::awaitable<inbound::PacketPath> openPackets(const inbound::ConnectRequest &request,
                                                            const inbound::PacketRoute &route) override;
    bool authenticationRequired() const override { return !model_->config.authentication.empty(); }
    bool checkUser(std::string_view user, std::string_view password) const override;
    inbound::Timeouts timeouts() const override { return options_.timeouts; }

    // controller::EngineControl
    controller::ConfigsView configs() const override;
    std::optional<std::string> patchConfigs(const controller::ConfigsPatch &patch) override;
    std::vector<controller::ProxyView> proxies() const override;
    std::optional<controller::ProxyView> proxy(std::string_view name) const override;
    controller::SelectResult select(std::string_view group, std::string_view member) override;
    boost::asio::awaitable<controller::DelayResult> testDelay(std::string name, std::string url,
                                                              std::chrono::milliseconds timeout) override;
    std::vector<controller::RuleView> rules() const override;

private:
    struct Listener {
        inbound::InboundKind kind;
        std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    };
    // The listening settings that PATCH /configs may change.
    struct ListenSettings {
        int port = 0;
        int socksPort = 0;
        int mixedPort = 0;
        bool allowLan = false;
        std::string bindAddress = "*";
        bool ipv6 = false;
    };

    std::optional<std::string> bindAll(const ListenSettings &settings, std::vector<Listener> &out);
    void startAccepting(const Listener &listener);
    controller::ProxyView view(const Outbound &outbound) const;
    // The outbound a request goes to (by mode and rules) and how it was chosen.
    using Routed = std::pair<group::Chain, stats::ConnectionRoute>;
    // Without waiting; nothing when a rule needs the destination's address first.
    std::optional<Routed> routeAtOnce(const route::Metadata &metadata) const;
    // Resolving under the dial deadline; nothing when that passed.
    boost::asio::awaitable<std::optional<Routed>> routeResolving(const inbound::ConnectRequest &request,
                                                                 route::Metadata &metadata);
    Routed routedBy(const route::Match &match) const;
    stats::ConnectionMetadata trackedMetadata(const inbound::ConnectRequest &request,
                                              const route::Metadata &metadata) const;

    boost::asio::io_context &io_;
    EngineOptions options_;
    std::shared_ptr<Model> model_;
    std::shared_ptr<stats::Tracker> tracker_;
    std::atomic<config::Mode> mode_;
    boost::asio::strand<boost::asio::io_context::executor_type> control_;
    std::list<boost::asio::cancellation_signal> healthChecks_; // used on control_ only

    mutable std::mutex listenMutex_;
    ListenSettings listen_;
    std::vector<Listener> listeners_;
};

} // namespace talvexlabfw::runtime
