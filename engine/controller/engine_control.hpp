#pragma once

// What the controller needs from the running engine. The runtime implements it; the controller
// turns these plain records into JSON. Every member may be called from any io_context thread,
// so an implementation guards its own state.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvexlabfw::controller {

// The running settings that GET /configs reports.
struct ConfigsView {
    int port = 0;
    int socksPort = 0;
    int mixedPort = 0;
    bool allowLan = false;
    std::string bindAddress = "*";
    std::string mode = "rule";     // "rule", "global" or "direct"
    std::string logLevel = "info"; // "debug", "info", "warning", "error" or "silent"
    bool ipv6 = false;
};

// A PATCH /configs body: only the members that were present are set. The controller already
// checked the JSON types and ranges (ports 0..65535) and lower-cased mode and log level, which
// are one of the values listed above.
struct ConfigsPatch {
    std::optional<int> port;
    std::optional<int> socksPort;
    std::optional<int> mixedPort;
    std::optional<bool> allowLan;
    std::optional<std::string> bindAddress;
    std::optional<std::string> mode;
    std::optional<std::string> logLevel;
    std::optional<bool> ipv6;

    bool operator==(const ConfigsPatch &) const = default;
};

// One delay measurement; delay 0 means the test failed.
struct DelayRecord {
    std::chrono::system_clock::time_point time;
    int delay = 0;
};

// A proxy or group as GET /proxies shows it.
struct ProxyView {
    std::string name;
    std::string type; // Direct, Reject, Shadowsocks, Socks5, Http, Selector, URLTest, Fallback
    bool udp = false;
    bool alive = true;
    std::vector<DelayRecord> history; // the last 10, oldest first
    bool isGroup = false;             // groups also report `now` and `all`
    std::string now;
    std::vector<std::string> all; // member names in configuration order
};

enum class SelectResult { ok, unknownGroup, notSelector, notMember };

struct DelayResult {
    enum class Outcome { ok, unknownProxy, timeout, failure };
    Outcome outcome = Outcome::failure;
    int delayMs = 0;
    std::string message; // for failure: what went wrong (for the log)
};

struct RuleView {
    std::string type;
    std::string payload;
    std::string proxy;
};

// A rule provider as GET /providers/rules shows it.
struct RuleProviderView {
    std::string name;
    std::string vehicleType; // "HTTP" or "File"
    std::string behavior;    // "Classical", "Domain" or "IPCIDR"
    std::string format;      // "YamlRule" or "TextRule"
    std::size_t ruleCount = 0;
    std::chrono::system_clock::time_point updatedAt; // the epoch: never loaded
};

struct RefreshResult {
    enum class Outcome { ok, unknownProvider, failure };
    Outcome outcome = Outcome::failure;
    std::string message; // for failure: why
};

class EngineControl {
public:
    virtual ~EngineControl() = default;

    virtual ConfigsView configs() const = 0;
    // Applies the present members all at once; an error text when a value cannot be applied
    // (nothing is changed then). A mode change holds for new connections at once.
    virtual std::optional<std::string> patchConfigs(const ConfigsPatch &patch) = 0;

    // Every proxy and group including DIRECT, REJECT and GLOBAL, in any order.
    virtual std::vector<ProxyView> proxies() const = 0;
    virtual std::optional<ProxyView> proxy(std::string_view name) const = 0;

    // Makes `member` the current member of the selector `group`.
    virtual SelectResult select(std::string_view group, std::string_view member) = 0;

    // Measures a request to `url` through the proxy or group `name`, giving up after `timeout`.
    // The result also enters the proxy's history.
    virtual boost::asio::awaitable<DelayResult> testDelay(std::string name, std::string url,
                                                          std::chrono::milliseconds timeout) = 0;

    virtual std::vector<RuleView> rules() const = 0;

    // Every rule provider, in any order.
    virtual std::vector<RuleProviderView> ruleProviders() const = 0;
    // Loads the provider again: fetched for type http, read from its file for type file.
    virtual boost::asio::awaitable<RefreshResult> refreshRuleProvider(std::string name) = 0;
};

} // namespace talvexlabfw::controller
