/*
 * Runs the proxy: binds the local HTTP, SOCKS5 and mixed ports, accepts clients, picks an outbound
 * for each request and reports or changes this state for a controller. The constructor builds the
 * model and the shared Core, start() binds the ports and launches background work, and stop()
 * closes the listeners and cancels that work. An accepted client runs against Core, which routes
 * by mode and rules, dials under a deadline and opens a tracker entry on success. Listener state
 * is guarded by listenMutex_, background work lives on the control strand, and coroutines hold
 * shared pointers to what they need because they may outlast the Engine.
 */
#include "runtime/engine.hpp"

#include "common/address_text.hpp"
#include "common/error.hpp"
#include "common/listen.hpp"
#include "common/log.hpp"
#include "config/document.hpp"
#include "runtime/rule_refresh.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace talvexlabfw::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
// Makes an awaited operation hand back its error code as a value instead of throwing, so the
// accept loop and the timers can inspect it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Serves as the completion handler of spawned coroutines. A null pointer means the coroutine ended
// normally. Anything else is logged and swallowed here, since an exception leaving a handler would
// come out of the io_context's run().
void logException(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        log::error("connection task failed: ", e.what());
    } catch (...) {
        log::error("connection task failed");
    }
}

std::string_view kindName(inbound::InboundKind kind) {
    switch (kind) {
    case inbound::InboundKind::http:
        return "HTTP";
    case inbound::InboundKind::socks5:
        return "SOCKS5";
    case inbound::InboundKind::mixed:
        return "mixed";
    }
    return "";
}

// The loop has no early exit, so its length depends on the sizes and not on where the first
// difference lies. A size mismatch seeds diff with 1, which makes a prefix fail: for "ab" and
// "abc" the two compared bytes add nothing, yet diff stays 1 and the result is false.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // OR-ing keeps a difference once seen; a later equal pair cannot clear it.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace

// Returns null when the file is absent, or when its existence cannot be determined, because the
// error_code overload of exists() reports false instead of throwing. The Engine can therefore run
// without the database.
std::shared_ptr<const route::GeoIp> loadCountryDatabase(const std::filesystem::path &home) {
    auto path = home / "Country.mmdb";
    std::error_code fsError;
    if (!std::filesystem::exists(path, fsError)) {
        log::warning(path.string(), " not found: GEOIP rules will not match");
        return nullptr;
    }
    return std::make_shared<route::GeoIp>(path);
}

// Routes and dials inbound requests. Shared: every connection it serves holds it until it ends,
// so it outlives the Engine when connections are still finishing.
class Engine::Core final : public inbound::Dispatcher {
public:
    Core(std::shared_ptr<Model> model, std::shared_ptr<stats::Tracker> tracker, config::Mode mode,
         inbound::Timeouts timeouts)
        : model_(std::move(model)), tracker_(std::move(tracker)), mode_(mode), timeouts_(timeouts) {}

    config::Mode mode() const { return mode_.load(std::memory_order_relaxed); }
    // Relaxed ordering is enough because the mode is a lone value: no other data is published
    // along with it. A change reaches requests that are routed afterwards, while those already
    // routed keep their outbound.
    void setMode(config::Mode mode) { mode_.store(mode, std::memory_order_relaxed); }

    asio::awaitable<inbound::Connected> connect(inbound::ConnectRequest request) override;
    asio::awaitable<inbound::PacketRoute> routePacket(const inbound::ConnectRequest &request) override;
    asio::awaitable<inbound::PacketPath> openPackets(const inbound::ConnectRequest &request,
                                                     const inbound::PacketRoute &route) override;
    // An empty user list means no login is asked for. checkUser() returns false for every user in
    // that case, so this has to be consulted first.
    bool authenticationRequired() const override { return !model_->config.authentication.empty(); }
    bool checkUser(std::string_view user, std::string_view password) const override;
    inbound::Timeouts timeouts() const override { return timeouts_; }

private:
    // The outbound a request goes to (by mode and rules) and how it was chosen.
    using Routed = std::pair<group::Chain, stats::ConnectionRoute>;
    // At once when it can, else resolving under the dial deadline; nothing when that passed.
    asio::awaitable<std::optional<Routed>> routeRequest(const inbound::ConnectRequest &request,
                                                        route::Metadata &metadata);
    // Without waiting; nothing when a rule needs the destination's address first.
    std::optional<Routed> routeAtOnce(const route::Metadata &metadata) const;
    asio::awaitable<std::optional<Routed>> routeResolving(const inbound::ConnectRequest &request,
                                                          route::Metadata &metadata);
    Routed routedBy(const route::Match &match) const;
    stats::ConnectionMetadata trackedMetadata(const inbound::ConnectRequest &request,
                                              const route::Metadata &metadata) const;

    const std::shared_ptr<Model> model_;
    const std::shared_ptr<stats::Tracker> tracker_;
    // Atomic because patchConfigs() may store it on the caller's thread while connections read it
    // on theirs.
    std::atomic<config::Mode> mode_;
    const inbound::Timeouts timeouts_;
};

// The cancellation of each running health check and rule set refresh; touched on the control
// strand only.
struct Engine::HealthChecks {
    // A list, because running work stays bound to the slot of its signal: adding further elements
    // must not move the ones already there.
    std::list<asio::cancellation_signal> signals;
    // Set by stop() and not cleared again, so background work still queued at that point gives up
    // instead of starting after the cancellations were sent.
    bool stopped = false;
};

// Goes through the whole list even after a match, gathering the outcome in ok. If a name is listed
// twice with different passwords, either one is accepted.
bool Engine::Core::checkUser(std::string_view user, std::string_view password) const {
    bool ok = false;
    for (const auto &entry : model_->config.authentication) {
        // Both compared every time, and no short cut: the time does not tell which one differed.
        const bool nameMatches = constantTimeEquals(entry.name, user);
        const bool passwordMatches = constantTimeEquals(entry.password, password);
        ok |= nameMatches & passwordMatches;
    }
    return ok;
}

namespace {

// The dial deadline: a timer with a plain handler that cancels the dial when it fires (racing
// the dial against the timer with `||` would cost a coroutine and a parallel group more per
// connection). The handler keeps the state alive until it has run.
struct DialDeadline {
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    // Tells a dial cancelled by the deadline from one that failed by itself; after a cancellation
    // the error alone would not show which it was.
    bool expired = false;
    DialDeadline(const asio::any_io_executor &executor, std::chrono::milliseconds limit)
        : timer(executor, limit) {}
};

// Runs the dial as its own coroutine so that a cancellation slot can be bound to it. A passed
// deadline becomes a timeout result, an exception from the dial is thrown on to the caller, and
// otherwise the dial's own result, which may itself carry an error, is returned.
asio::awaitable<DialResult> dialWithDeadline(Outbound &outbound, const Destination &destination,
                                             std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<DialDeadline>(executor, limit);
    deadline->timer.async_wait([deadline](const error_code &ec) {
        // An error here means the timer was cancelled because the dial ended first, so there is
        // nothing left to cancel.
        if (!ec) {
            // Set before the signal is emitted, so the flag is already true whenever the cancelled
            // dial completes.
            deadline->expired = true;
            // Terminal is the type that coroutines started by co_spawn react to by default; a
            // weaker request would be filtered out.
            deadline->cancel.emit(asio::cancellation_type::terminal);
        }
    });
    auto [failure, result] = co_await asio::co_spawn(
        executor, outbound.dial(destination),
        asio::bind_cancellation_slot(deadline->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // Wakes the waiting handler at once so it releases its share of the state. Otherwise each
    // finished dial would keep a timer pending for the rest of the limit.
    deadline->timer.cancel();
    // Checked before failure, since a dial cut off by the deadline usually ends in an exception
    // that would otherwise be rethrown instead of reported as a timeout. With a limit of 5000 ms,
    // a dial still pending at that moment is cancelled and yields ProtocolError::timeout with a
    // null stream.
    if (deadline->expired) {
        co_return DialResult{make_error_code(ProtocolError::timeout), nullptr};
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(result);
}

} // namespace

// In direct and global mode no rule is consulted, so rule and rulePayload stay empty and the log
// lines leave out their rule part. Rule mode yields nothing when the router cannot decide without
// an address, and routeRequest() then takes the waiting path.
std::optional<Engine::Core::Routed> Engine::Core::routeAtOnce(const route::Metadata &metadata) const {
    std::shared_ptr<Outbound> target;
    stats::ConnectionRoute route;
    switch (mode()) {
    case config::Mode::direct:
        target = model_->direct;
        break;
    case config::Mode::global:
        target = model_->global;
        break;
    case config::Mode::rule: {
        std::optional<route::Match> match = model_->router->matchWithoutResolving(metadata);
        if (!match) {
            return std::nullopt;
        }
        return routedBy(*match);
    }
    }
    group::Chain chain = group::resolveChain(target);
    // Copied while chain is still intact; the return statement moves it away.
    route.chains = chain.names;
    return Routed{std::move(chain), std::move(route)};
}

Engine::Core::Routed Engine::Core::routedBy(const route::Match &match) const {
    stats::ConnectionRoute route;
    if (match.rule) {
        route.rule = match.rule->typeName;
        route.rulePayload = match.rule->payload;
    }
    // A match without a target falls back to the direct outbound, so a request that no rule sends
    // elsewhere still gets a way out.
    group::Chain chain = group::resolveChain(match.target ? match.target : model_->direct);
    route.chains = chain.names;
    return Routed{std::move(chain), std::move(route)};
}

// metadata is shared with the caller by reference and must live until this completes, because
// connect() reads the destination back from it after routing.
asio::awaitable<std::optional<Engine::Core::Routed>>
Engine::Core::routeRequest(const inbound::ConnectRequest &request, route::Metadata &metadata) {
    // Most requests are routed at once; only a rule that needs the address waits, under the dial
    // deadline.
    if (auto routed = routeAtOnce(metadata)) {
        co_return routed;
    }
    auto routed = co_await routeResolving(request, metadata);
    co_return routed;
}

asio::awaitable<std::optional<Engine::Core::Routed>>
Engine::Core::routeResolving(const inbound::ConnectRequest &request, route::Metadata &metadata) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeouts_.dial);
    // The first side to finish successfully wins and the other is cancelled. Index 0 holds the
    // router's match and index 1 the timer. Routing has this timer to itself and connect() later
    // gives the dial a fresh one, so with a limit of 5 s a request that must resolve can take
    // nearly 10 s.
    auto routed = co_await (model_->router->match(metadata) || timer.async_wait(tuple_awaitable));
    if (routed.index() == 1) {
        log::warning("routing ", describe(request.destination), " timed out");
        co_return std::nullopt;
    }
    co_return routedBy(std::get<0>(routed));
}

// Source and destination port come from the request, but the destination IP comes from metadata,
// which may hold more after routing. The host is filled in only when the client asked for a name,
// so a request for a bare IP leaves it empty.
stats::ConnectionMetadata Engine::Core::trackedMetadata(const inbound::ConnectRequest &request,
                                                        const route::Metadata &metadata) const {
    stats::ConnectionMetadata tracked;
    tracked.type = request.type;
    tracked.sourceIP = addressText(request.source.address());
    tracked.sourcePort = request.source.port();
    if (metadata.destination.ip) {
        tracked.destinationIP = addressText(*metadata.destination.ip);
    }
    tracked.destinationPort = request.destination.port;
    if (!request.destination.isIp()) {
        tracked.host = request.destination.host;
    }
    return tracked;
}

// Order matters here: route, dial, log, then open the tracker entry. A request that times out in
// routing or fails to dial returns early with a null stream and an empty handle, so it does not
// show up among the tracked connections.
asio::awaitable<inbound::Connected> Engine::Core::connect(inbound::ConnectRequest request) {
    route::Metadata metadata{request.destination, request.source.address(), request.source.port(), false};
    auto routed = co_await routeRequest(request, metadata);
    if (!routed) {
        co_return inbound::Connected{ProtocolError::timeout, nullptr, {}};
    }
    auto &[chain, how] = *routed;
    // Copied from metadata, not from the request, so an address placed there during routing is
    // used for the dial.
    Destination destination = metadata.destination;
    if (!destination.ip) {
        // Only this copy receives the hosts entry. metadata stays as routing left it, so
        // trackedMetadata() below does not report an address found here.
        destination.ip = model_->resolver->lookupHosts(destination.host);
    }

    DialResult result = co_await dialWithDeadline(*chain.leaf, destination, timeouts_.dial);
    if (result.error) {
        // A rejection is an expected outcome of the configuration and is logged as information;
        // other errors count as warnings and name the outbound that was tried.
        if (result.error == ProtocolError::rejected) {
            log::info(request.type, " ", request.source, " -> ", describe(request.destination), " rejected",
                      how.rule.empty() ? "" : " by rule ", how.rule);
        } else {
            log::warning(request.type, " ", request.source, " -> ", describe(request.destination), " via ",
                         chain.leaf->name(), " failed: ", result.error.message());
        }
        co_return inbound::Connected{result.error, nullptr, {}};
    }
    log::info(request.type, " ", request.source, " -> ", describe(request.destination), " via ",
              how.chains.empty() ? "" : how.chains.front(), how.rule.empty() ? "" : " (", how.rule,
              how.rule.empty() ? "" : ")");
    // how is moved away here, so the log statement that reads its rule and chains has to come
    // before.
    auto handle = tracker_->open(trackedMetadata(request, metadata), std::move(how));
    co_return inbound::Connected{{}, std::move(result.stream), std::move(handle)};
}

// Only chooses the outbound for UDP; nothing is opened yet. The returned leaf and route are what
// openPackets() later takes, so the rules need not be run again at that point.
asio::awaitable<inbound::PacketRoute> Engine::Core::routePacket(const inbound::ConnectRequest &request) {
    route::Metadata metadata{request.destination, request.source.address(), request.source.port(), false,
                             true};
    auto routed = co_await routeRequest(request, metadata);
    if (!routed) {
        co_return inbound::PacketRoute{ProtocolError::timeout, nullptr, {}};
    }
    co_return inbound::PacketRoute{{}, std::move(routed->first.leaf), std::move(routed->second)};
}

// Both arguments are references held across a suspension, so the caller must keep them alive until
// the coroutine ends. As in connect(), a tracker entry is opened only after the outbound has
// supplied its packet connection.
asio::awaitable<inbound::PacketPath> Engine::Core::openPackets(const inbound::ConnectRequest &request,
                                                               const inbound::PacketRoute &route) {
    const auto &leaf = route.leaf;
    PacketDialResult result = co_await leaf->dialPackets();
    if (result.error) {
        if (result.error == ProtocolError::rejected) {
            log::info(request.type, " UDP ", request.source, " -> ", describe(request.destination),
                      " rejected", route.route.rule.empty() ? "" : " by rule ", route.route.rule);
        } else {
            log::warning(request.type, " UDP ", request.source, " -> ", describe(request.destination),
                         " via ", leaf->name(), " failed: ",
                         result.error == ProtocolError::unsupported_command ? "it carries no UDP"
                                                                            : result.error.message());
        }
        co_return inbound::PacketPath{result.error, nullptr, {}};
    }
    log::info(request.type, " UDP ", request.source, " -> ", describe(request.destination), " via ",
              leaf->name(), route.route.rule.empty() ? "" : " (", route.route.rule,
              route.route.rule.empty() ? "" : ")");
    // Built anew from the request, so a destination IP is reported only if the request itself
    // carried one, not if routing had to look it up.
    route::Metadata metadata{request.destination, request.source.address(), request.source.port(), false};
    auto tracked = trackedMetadata(request, metadata);
    tracked.network = "udp";
    // The route is copied because the caller's PacketRoute is const and stays usable after this
    // call.
    auto handle = tracker_->open(std::move(tracked), route.route);
    co_return inbound::PacketPath{{}, std::move(result.conn), std::move(handle)};
}

Engine::Engine(asio::io_context &io, config::Config config, EngineOptions options)
    : io_(io), options_(std::move(options)), tracker_(std::make_shared<stats::Tracker>()),
      control_(asio::make_strand(io)), healthChecks_(std::make_shared<HealthChecks>()) {
    // Everything still needed from config, the mode below included, is taken out before config is
    // moved into buildModel().
    listen_ = {config.port,     config.socksPort,   config.mixedPort,
               config.allowLan, config.bindAddress, config.ipv6};
    const auto mode = config.mode;
    auto geoip = loadCountryDatabase(options_.home);
    model_ = buildModel(std::move(config), std::move(geoip), options_.home);
    for (const auto &warning : model_->warnings)
        log::warning(warning);
    // Said when the configuration is checked (-t) as much as at start.
    if (!model_->router->geoipAvailable()) {
        for (const auto &rule : model_->router->rules())
            if (rule.settings.type == config::RuleType::geoip &&
                !config::isLocalNetworkCode(rule.settings.payload)) {
                log::warning("GEOIP rules need Country.mmdb in ", options_.home.string(),
                             "; they will not match");
                break;
            }
    }
    core_ = std::make_shared<Core>(model_, tracker_, mode, options_.timeouts);
}

Engine::~Engine() {
    // Harmless after an explicit stop(): the listener list is already empty and the stopped flag
    // is simply set again.
    stop();
}

// Binds all the wanted ports or none, and returns the error text on failure. If HTTP gets 8080 but
// SOCKS5 finds 1080 taken, the acceptor on 8080 is closed, out is emptied and the message names
// the SOCKS5 port. Accepting is left to startAccepting(), so no client is served from a half-bound
// set.
std::optional<std::string> Engine::bindAll(const ListenSettings &settings, std::vector<Listener> &out) {
    struct Wanted {
        inbound::InboundKind kind;
        std::optional<int> port;
    };
    const Wanted wanted[] = {{inbound::InboundKind::http, settings.port},
                             {inbound::InboundKind::socks5, settings.socksPort},
                             {inbound::InboundKind::mixed, settings.mixedPort}};
    // Without allowLan the address stays loopback and bindAddress is ignored. With it, "*" or an
    // empty string selects the unspecified IPv6 address, and other text must parse as an IP, since
    // this form of make_address throws if it does not.
    asio::ip::address address = asio::ip::address_v4::loopback();
    if (settings.allowLan) {
        if (settings.bindAddress == "*" || settings.bindAddress.empty()) {
            address = asio::ip::address_v6::any();
        } else {
            address = asio::ip::make_address(settings.bindAddress);
        }
    }
    for (const auto &[kind, port] : wanted) {
        // An unset port means no listener of this kind. A port of 0 is different: it is bound, and
        // the system picks a free number that boundPort() reports.
        if (!port) {
            continue;
        }
        auto acceptor = std::make_shared<tcp::acceptor>(io_);
        const auto ec = listenOn(*acceptor, tcp::endpoint(address, static_cast<std::uint16_t>(*port)));
        if (ec) {
            for (auto &listener : out) {
                error_code ignored; // the reason reported stays the one of this port
                listener.acceptor->close(ignored);
            }
            out.clear();
            return std::string(kindName(kind)) + " port " + std::to_string(*port) + " on " +
                   address.to_string() + ": " + ec.message();
        }
        out.push_back({kind, acceptor});
    }
    return std::nullopt;
}

void Engine::startAccepting(const Listener &listener) {
    auto acceptor = listener.acceptor;
    auto kind = listener.kind;
    error_code ec;
    log::info(kindName(kind), " proxy listening on ", acceptor->local_endpoint(ec));
    // The loop holds what it uses (never the Engine itself): it may end after the Engine is gone.
    asio::co_spawn(
        io_,
        [&io = io_, oneThread = options_.oneThread, core = core_, acceptor, kind]() -> asio::awaitable<void> {
            asio::steady_timer pause(io);
            asio::ip::tcp::endpoint peer; // filled by accept(2) itself
            while (acceptor->is_open()) {
                // Each connection's handlers run one at a time: on a strand, unless one thread
                // runs everything anyway.
                const asio::any_io_executor executor = oneThread
                                                           ? asio::any_io_executor(io.get_executor())
                                                           : asio::any_io_executor(asio::make_strand(io));
                // The accepted socket is created on this connection's executor, so its completions
                // run there and not on the accept loop's.
                auto [ec, socket] = co_await acceptor->async_accept(executor, peer, tuple_awaitable);
                // This is how the loop ends: stop() or patchConfigs() closes the acceptor, which
                // aborts the pending accept. The second test covers an accept that had already
                // completed when the close came.
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
                    co_return;
                }
                if (ec) {
                    // E.g. out of descriptors: wait a moment instead of spinning.
                    log::warning("accept on ", kindName(kind), " port failed: ", ec.message());
                    pause.expires_after(std::chrono::milliseconds(50));
                    co_await pause.async_wait(tuple_awaitable);
                    continue;
                }
                // The completion handler keeps the core alive as long as the connection runs.
                asio::co_spawn(executor, inbound::serveClient(std::move(socket), peer, kind, *core),
                               [core](std::exception_ptr error) { logException(error); });
            }
        },
        logException);
}

std::optional<std::string> Engine::start() {
    // Held over both binding and starting, so configs() and boundPort() do not see a partly filled
    // listener list. If binding fails the list is left empty and no background work is started.
    std::lock_guard lock(listenMutex_);
    if (auto error = bindAll(listen_, listeners_)) {
        return error;
    }
    for (const auto &listener : listeners_) {
        startAccepting(listener);
    }
    // Each runs on the control strand, cancelled by stop(); the handler holds the signal the work
    // is bound to until it has ended.
    auto background = [this](auto makeWork) {
        asio::post(control_, [checks = healthChecks_, control = control_, makeWork] {
            if (checks->stopped) {
                return;
            }
            auto &signal = checks->signals.emplace_back();
            asio::co_spawn(control, makeWork(),
                           asio::bind_cancellation_slot(
                               signal.slot(), [checks](std::exception_ptr error) { logException(error); }));
        });
    };
    for (const auto &group : model_->checked) {
        background([group] { return group::runHealthChecks(group); });
    }
    for (const auto &entry : model_->ruleProviders) {
        // Providers backed by a local file get no periodic task here; they are read again when
        // refreshRuleProvider() is called for them.
        if (entry.second->settings().http) {
            background([provider = entry.second, direct = model_->direct] {
                return runRuleProviderRefresh(provider, direct, ruleSetFetchTimeout);
            });
        }
    }
    if (const auto *dns = model_->resolver->dnsClient()) {
        std::string servers;
        for (const auto &server : dns->servers()) {
            servers += (servers.empty() ? "" : ", ") + server.text();
        }
        log::info("dns: names are resolved through ", servers);
    }
    return std::nullopt;
}

// The listeners close before this returns, whereas the background work is cancelled later, when
// the strand runs the posted handler. The io_context must therefore keep running for that work to
// end.
void Engine::stop() {
    {
        std::lock_guard lock(listenMutex_);
        for (auto &listener : listeners_) {
            error_code ignored;
            listener.acceptor->close(ignored);
        }
        listeners_.clear();
    }
    // Runs on the strand, maybe after the Engine is gone: it holds only the checks' state.
    asio::post(control_, [checks = healthChecks_] {
        checks->stopped = true;
        for (auto &signal : checks->signals) {
            signal.emit(asio::cancellation_type::terminal);
        }
    });
    tracker_->closeAll();
}

config::Mode Engine::mode() const {
    return core_->mode();
}

inbound::Dispatcher &Engine::dispatcher() const {
    return *core_;
}

std::uint16_t Engine::boundPort(inbound::InboundKind kind) const {
    std::lock_guard lock(listenMutex_);
    return boundPortLocked(kind);
}

// The caller must already hold listenMutex_, as boundPort() and configs() do. The result is 0 if
// no listener of this kind exists or its endpoint cannot be read.
std::uint16_t Engine::boundPortLocked(inbound::InboundKind kind) const {
    for (const auto &listener : listeners_) {
        error_code ec;
        if (listener.kind == kind) {
            return listener.acceptor->local_endpoint(ec).port();
        }
    }
    return 0;
}

controller::ConfigsView Engine::configs() const {
    std::lock_guard lock(listenMutex_);
    controller::ConfigsView view;
    // The bound port where a listener runs (a configured 0 reads back as the port it got).
    const auto reported = [&](inbound::InboundKind kind, const std::optional<int> &configured) {
        const auto bound = boundPortLocked(kind);
        // A configured 0 that was bound to 50123 reads back as 50123. A configured 8080 without a
        // listener reads back as 8080, and an unset port as 0.
        return bound ? int{bound} : configured.value_or(0);
    };
    view.port = reported(inbound::InboundKind::http, listen_.port);
    view.socksPort = reported(inbound::InboundKind::socks5, listen_.socksPort);
    view.mixedPort = reported(inbound::InboundKind::mixed, listen_.mixedPort);
    view.allowLan = listen_.allowLan;
    view.bindAddress = listen_.bindAddress;
    view.mode = std::string(config::modeName(mode()));
    view.logLevel = std::string(log::levelName(log::level()));
    view.ipv6 = listen_.ipv6;
    return view;
}

// Mode and log level are parsed before anything is changed and applied only after the listener
// part has succeeded, so a patch that returns an error leaves both as they were.
std::optional<std::string> Engine::patchConfigs(const controller::ConfigsPatch &patch) {
    std::optional<config::Mode> mode;
    // The assignment inside the condition is intended: it stores the parsed mode for later use and
    // tests whether parsing worked.
    if (patch.mode && !(mode = config::parseMode(*patch.mode))) {
        return "unknown mode " + *patch.mode;
    }
    std::optional<log::Level> level;
    if (patch.logLevel && !(level = log::parseLevel(*patch.logLevel))) {
        return "unknown log level " + *patch.logLevel;
    }
    // The listening settings the patch makes of `next`; nothing when its bind address is malformed.
    const auto patched = [&patch](ListenSettings next) -> std::optional<ListenSettings> {
        // As Clash dashboards expect, a port of 0 here turns that listener off.
        const auto wanted = [](int port) { return port > 0 ? std::optional<int>(port) : std::nullopt; };
        if (patch.port) {
            next.port = wanted(*patch.port);
        }
        if (patch.socksPort) {
            next.socksPort = wanted(*patch.socksPort);
        }
        if (patch.mixedPort) {
            next.mixedPort = wanted(*patch.mixedPort);
        }
        if (patch.allowLan) {
            next.allowLan = *patch.allowLan;
        }
        if (patch.bindAddress) {
            error_code ec;
            // The comma first lets make_address fill ec, then tests it. Unlike in bindAll(), an
            // empty string is refused here, as it does not parse as an address.
            if (*patch.bindAddress != "*" && (asio::ip::make_address(*patch.bindAddress, ec), ec)) {
                return std::nullopt;
            }
            next.bindAddress = *patch.bindAddress;
        }
        if (patch.ipv6) {
            next.ipv6 = *patch.ipv6;
        }
        return next;
    };
    // ipv6 is left out on purpose of the comparison's role: bindAll() does not read it, so
    // changing it alone is recorded without touching the listeners.
    const auto rebinds = [](const ListenSettings &next, const ListenSettings &now) {
        return next.port != now.port || next.socksPort != now.socksPort || next.mixedPort != now.mixedPort ||
               next.allowLan != now.allowLan || next.bindAddress != now.bindAddress;
    };
    const auto apply = [this, patched, rebinds]() -> std::optional<std::string> {
        std::lock_guard lock(listenMutex_);
        // Worked out again under the lock because listen_ may have changed since the check below
        // that chose the thread.
        const std::optional<ListenSettings> next = patched(listen_);
        if (!next) {
            return "bind-address must be * or an IP address";
        }
        if (rebinds(*next, listen_)) {
            // Free the old ports first (a port may move between kinds), then bind the new set;
            // if that fails, bind the old set again.
            for (auto &listener : listeners_) {
                error_code ignored;
                listener.acceptor->close(ignored);
            }
            listeners_.clear();
            std::vector<Listener> fresh;
            if (auto error = bindAll(*next, fresh)) {
                std::vector<Listener> old;
                // bindAll() returns an empty optional on success, so the negation means that the
                // old ports were bound again. listen_ has not been touched by then and still
                // describes that old set.
                if (!bindAll(listen_, old)) {
                    listeners_ = std::move(old);
                    for (const auto &listener : listeners_) {
                        startAccepting(listener);
                    }
                }
                return error;
            }
            listeners_ = std::move(fresh);
            for (const auto &listener : listeners_) {
                startAccepting(listener);
            }
        }
        // Reached only when no rebinding was needed or the new ports are bound, so refused
        // settings are not recorded.
        listen_ = *next;
        return std::nullopt;
    };
    bool rebind = false;
    {
        std::lock_guard lock(listenMutex_);
        const auto next = patched(listen_);
        // A malformed bind address gives rebind = false, and apply() then returns the error text
        // directly on the caller's thread.
        rebind = next && rebinds(*next, listen_);
    }
    // Listeners are closed and bound on the io_context's thread only (see onIoThread()); a patch
    // that leaves them alone (the mode, say) takes effect at once on the caller's thread.
    auto error = rebind ? onIoThread(apply) : apply();
    if (error) {
        return error;
    }
    if (mode) {
        core_->setMode(*mode);
        log::info("mode is now ", config::modeName(*mode));
    }
    if (level) {
        log::setLevel(*level);
    }
    return std::nullopt;
}

// Runs work on the io_context and blocks the caller for its answer. An exception thrown by work
// comes out of answer.get() on the calling thread when it was posted.
std::optional<std::string> Engine::onIoThread(std::function<std::optional<std::string>()> work) {
    // Waiting here for a posted task could block the very thread that has to run it, so the work
    // is done in place.
    if (io_.get_executor().running_in_this_thread()) {
        return work();
    }
    // Shared so that the task still exists if the queue runs or drops it after this function has
    // given up waiting.
    auto task = std::make_shared<std::packaged_task<std::optional<std::string>()>>(std::move(work));
    auto answer = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    // Waits in steps of 100 ms because a stopped io_context may not run the task at all, and a
    // plain get() would then block for good.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (io_.stopped()) {
            return "the engine is stopping";
        }
    }
    return answer.get();
}

controller::ProxyView Engine::view(const Outbound &outbound) const {
    controller::ProxyView view;
    view.name = outbound.name();
    view.type = std::string(outbound.typeName());
    view.udp = outbound.udp();
    view.alive = outbound.alive();
    for (const auto &sample : outbound.history()) {
        view.history.push_back({sample.time, static_cast<int>(sample.delayMs)});
    }
    if (outbound.isGroup()) {
        // The unchecked cast relies on isGroup() being true only for ProxyGroup and classes
        // derived from it; a new outbound type must keep to that.
        const auto &group = static_cast<const group::ProxyGroup &>(outbound);
        view.isGroup = true;
        view.now = group.current()->name();
        view.all = group.memberNames();
    }
    return view;
}

std::vector<controller::ProxyView> Engine::proxies() const {
    std::vector<controller::ProxyView> views;
    for (const auto &[name, outbound] : model_->byName) {
        views.push_back(view(*outbound));
    }
    return views;
}

std::optional<controller::ProxyView> Engine::proxy(std::string_view name) const {
    auto outbound = model_->find(name);
    if (!outbound) {
        return std::nullopt;
    }
    return view(*outbound);
}

controller::SelectResult Engine::select(std::string_view groupName, std::string_view member) {
    auto outbound = model_->find(groupName);
    if (!outbound) {
        return controller::SelectResult::unknownGroup;
    }
    // The cast yields null both for a plain outbound and for a group of another kind, so either
    // one is answered with notSelector.
    auto selector = std::dynamic_pointer_cast<group::SelectGroup>(outbound);
    if (!selector) {
        return controller::SelectResult::notSelector;
    }
    if (!selector->select(member)) {
        return controller::SelectResult::notMember;
    }
    return controller::SelectResult::ok;
}

// name and url are taken by value because the coroutine may suspend, and a reference to a caller's
// string could be gone when it resumes.
asio::awaitable<controller::DelayResult> Engine::testDelay(std::string name, std::string url,
                                                           std::chrono::milliseconds timeout) {
    controller::DelayResult result;
    auto outbound = model_->find(name);
    if (!outbound) {
        result.outcome = controller::DelayResult::Outcome::unknownProxy;
        co_return result;
    }
    auto [ec, delay] = co_await group::measureDelay(outbound, url, timeout);
    if (!ec) {
        result.outcome = controller::DelayResult::Outcome::ok;
        result.delayMs = static_cast<int>(delay);
    } else if (ec == ProtocolError::timeout) {
        result.outcome = controller::DelayResult::Outcome::timeout;
        result.message = "timed out";
    } else {
        result.outcome = controller::DelayResult::Outcome::failure;
        result.message = ec.message();
    }
    co_return result;
}

// Keeps the router's own order and shows the configured target name, not the outbound that a group
// currently leads to.
std::vector<controller::RuleView> Engine::rules() const {
    std::vector<controller::RuleView> views;
    for (const auto &rule : model_->router->rules()) {
        views.push_back({rule.settings.typeName, rule.settings.payload, rule.settings.target});
    }
    return views;
}

std::vector<controller::RuleProviderView> Engine::ruleProviders() const {
    std::vector<controller::RuleProviderView> views;
    for (const auto &[name, provider] : model_->ruleProviders) {
        const auto &settings = provider->settings();
        controller::RuleProviderView view;
        view.name = name;
        view.vehicleType = settings.http ? "HTTP" : "File";
        switch (settings.behavior) {
        case config::RuleBehavior::classical:
            view.behavior = "Classical";
            break;
        case config::RuleBehavior::domain:
            view.behavior = "Domain";
            break;
        case config::RuleBehavior::ipcidr:
            view.behavior = "IPCIDR";
            break;
        }
        view.format = settings.format == config::RuleFormat::yaml ? "YamlRule" : "TextRule";
        view.ruleCount = provider->content()->count;
        view.updatedAt = provider->updatedAt();
        views.push_back(std::move(view));
    }
    return views;
}

// An HTTP provider is fetched through the direct outbound while the coroutine waits; a file
// provider is loaded on the spot without suspending. An unknown name is answered before either is
// tried.
asio::awaitable<controller::RefreshResult> Engine::refreshRuleProvider(std::string name) {
    using Outcome = controller::RefreshResult::Outcome;
    auto found = model_->ruleProviders.find(name);
    if (found == model_->ruleProviders.end()) {
        co_return controller::RefreshResult{Outcome::unknownProvider, {}};
    }
    const auto provider = found->second;
    if (provider->settings().http) {
        // The runtime:: qualifier is required: without it the lookup would find this member
        // function, which hides the free function of the same name.
        auto error = co_await runtime::refreshRuleProvider(provider, model_->direct, ruleSetFetchTimeout);
        co_return controller::RefreshResult{error ? Outcome::failure : Outcome::ok, error.value_or("")};
    }
    std::string error, skipped;
    const std::string named = "rule-providers \"" + name + "\"";
    if (!route::loadProviderFile(*provider, error, skipped)) {
        log::warning(named, ": ", config::printable(error), "; keeping the ", provider->content()->count,
                     " entries it had");
        co_return controller::RefreshResult{Outcome::failure, error};
    }
    // Entries may be skipped in a load that still counts as successful, so this only warns and the
    // outcome remains ok.
    if (!skipped.empty()) {
        log::warning(named, ": ", skipped);
    }
    log::info(named, ": ", provider->content()->count, " entries from ", provider->file().string());
    co_return controller::RefreshResult{Outcome::ok, {}};
}

} // namespace talvexlabfw::runtime
