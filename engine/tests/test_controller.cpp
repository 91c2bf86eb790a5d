// The controller over real loopback sockets: REST endpoints, streams and the safety gate. The
// engine side is a recording double (the controller itself, its HTTP/WebSocket stack and the
// connection tracker are the real ones).

#include "common/log.hpp"
#include "common/version.hpp"
#include "controller/server.hpp"
#include "support/controller_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace talvexlabfw::controller {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpCall;
using test::httpRequest;

// The engine side as the controller sees it, with a small model of groups so selections show up
// in later reads. Every call is recorded.
class RecordingEngine : public EngineControl {
public:
    // Registration order is what proxies() reports. The groups refer to the leaves by name, and a
    // group starts with its first member selected, so "Proxy Group" begins on "auto" and "GLOBAL"
    // on "DIRECT"; the tests rely on those starting values.
    RecordingEngine() {
        add(leaf("DIRECT", "Direct"));
        add(leaf("REJECT", "Reject"));
        add(leaf("Tokyo ü", "Shadowsocks", true));
        add(leaf("socks-up", "Socks5"));
        add(group("auto", "URLTest", {"Tokyo ü", "socks-up"}));
        add(group("Proxy Group", "Selector", {"auto", "Tokyo ü", "DIRECT"}));
        add(group("GLOBAL", "Selector", {"DIRECT", "REJECT", "Tokyo ü", "socks-up", "auto", "Proxy Group"}));
        // One delay sample with a millisecond part: 1700000000123 ms after the epoch is
        // 2023-11-14T22:13:20.123Z, the text the /proxies test expects next to delay 42.
        proxies_["Tokyo ü"].history = {{std::chrono::system_clock::time_point(1700000000123ms), 42}};
    }

    // Even this const read takes the lock and writes to the call record, because handlers may run
    // on either of the two io threads while the test thread reads the record.
    ConfigsView configs() const override {
        std::lock_guard lock(mutex_);
        calls.push_back("configs");
        return configs_;
    }
    // The patch is recorded before the refusal check, so takePatches() also shows patches the
    // engine turned down. Of the patch's fields, mode and port are carried over into configs_; the
    // others are visible through the record alone.
    std::optional<std::string> patchConfigs(const ConfigsPatch &patch) override {
        std::lock_guard lock(mutex_);
        calls.push_back("patchConfigs");
        patches.push_back(patch);
        // An empty refusal means patches are accepted. Otherwise its text is returned as the error
        // and configs_ stays unchanged.
        if (!refusal.empty())
            return refusal;
        if (patch.mode)
            configs_.mode = *patch.mode;
        if (patch.port)
            configs_.port = *patch.port;
        return std::nullopt;
    }
    // Returns copies in registration order, so the caller holds no reference into the map once the
    // lock is gone. The at() lookup relies on add() keeping order_ and proxies_ in step.
    std::vector<ProxyView> proxies() const override {
        std::lock_guard lock(mutex_);
        calls.push_back("proxies");
        std::vector<ProxyView> all;
        for (const auto &name : order_)
            all.push_back(proxies_.at(name));
        return all;
    }
    std::optional<ProxyView> proxy(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        calls.push_back("proxy " + std::string(name));
        auto found = proxies_.find(std::string(name));
        if (found == proxies_.end())
            return std::nullopt;
        return found->second;
    }
    // The checks run from the outside in: the group must exist, then be a "Selector", then list
    // the member. A leaf such as "DIRECT" or a "URLTest" group therefore gives notSelector even
    // when the member name is wrong too. Only a call that passes all three changes the selection.
    SelectResult select(std::string_view group, std::string_view member) override {
        std::lock_guard lock(mutex_);
        calls.push_back("select " + std::string(group) + " -> " + std::string(member));
        auto found = proxies_.find(std::string(group));
        if (found == proxies_.end())
            return SelectResult::unknownGroup;
        if (found->second.type != "Selector")
            return SelectResult::notSelector;
        auto &all = found->second.all;
        if (std::find(all.begin(), all.end(), member) == all.end())
            return SelectResult::notMember;
        found->second.now = member;
        return SelectResult::ok;
    }
    // The name and URL are taken by value so that they live in the coroutine frame and stay valid
    // across the wait below.
    boost::asio::awaitable<DelayResult> testDelay(std::string name, std::string url,
                                                  std::chrono::milliseconds timeout) override {
        {
            // The inner scope releases the mutex before the co_await. A std::mutex must be
            // unlocked by the thread that locked it, and the coroutine may resume on the other io
            // thread; holding it would also block other handlers during the wait.
            std::lock_guard lock(mutex_);
            calls.push_back("testDelay " + name + " " + url + " " + std::to_string(timeout.count()));
        }
        // Answers after a real wait, as a measurement would.
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 10ms);
        co_await wait.async_wait(boost::asio::use_awaitable);
        // The name alone picks the outcome: "socks-up" times out, "auto" fails, anything else
        // measures 87. The URL and timeout have no effect beyond the recorded call.
        if (name == "socks-up")
            co_return DelayResult{DelayResult::Outcome::timeout, 0, {}};
        if (name == "auto")
            co_return DelayResult{DelayResult::Outcome::failure, 0, "connection refused"};
        co_return DelayResult{DelayResult::Outcome::ok, 87, {}};
    }
    std::vector<RuleView> rules() const override {
        std::lock_guard lock(mutex_);
        calls.push_back("rules");
        return {{"DOMAIN-SUFFIX", "example.com", "Proxy Group"},
                {"GEOIP", "CN", "DIRECT"},
                {"MATCH", "", "auto"}};
    }
    std::vector<RuleProviderView> ruleProviders() const override {
        std::lock_guard lock(mutex_);
        calls.push_back("ruleProviders");
        // The providers are listed out of alphabetical order, "reject-list" before "apps", so the
        // test can tell that the reply sorts its keys.
        return {
            {"reject-list", "HTTP", "Domain", "TextRule", 120,
             std::chrono::system_clock::time_point(1700000000s)},
            {"apps", "File", "Classical", "YamlRule", 3, std::chrono::system_clock::time_point(1700000060s)}};
    }
    // Finishes without suspending. As in testDelay(), the name decides the outcome; a name outside
    // the two listed providers gives unknownProvider.
    boost::asio::awaitable<RefreshResult> refreshRuleProvider(std::string name) override {
        {
            std::lock_guard lock(mutex_);
            calls.push_back("refreshRuleProvider " + name);
        }
        if (name == "reject-list")
            co_return RefreshResult{RefreshResult::Outcome::failure, "HTTP status 404"};
        if (name == "apps")
            co_return RefreshResult{RefreshResult::Outcome::ok, {}};
        co_return RefreshResult{RefreshResult::Outcome::unknownProvider, {}};
    }

    // Hands over the record and leaves an empty one, so a later call returns just what happened in
    // between. Tests use this to discard set-up calls before the part they check.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls, {});
    }
    std::vector<ConfigsPatch> takePatches() {
        std::lock_guard lock(mutex_);
        return std::exchange(patches, {});
    }
    // Stays in force for later patches until it is set again; an empty reason makes the engine
    // accept patches once more.
    void refuse(std::string reason) {
        std::lock_guard lock(mutex_);
        refusal = std::move(reason);
    }

private:
    static ProxyView leaf(std::string name, std::string type, bool udp = false) {
        ProxyView view;
        view.name = std::move(name);
        view.type = std::move(type);
        view.udp = udp;
        return view;
    }
    static ProxyView group(std::string name, std::string type, std::vector<std::string> members) {
        ProxyView view = leaf(std::move(name), std::move(type));
        view.isGroup = true;
        // Copies the first member before the next line moves the list away. The list must not be
        // empty, since front() on an empty vector is undefined.
        view.now = members.front();
        view.all = std::move(members);
        return view;
    }
    void add(ProxyView view) {
        // The name is copied into order_ before the view is moved into the map. Adding a name
        // twice would list it twice in order_ while the map kept the later view.
        order_.push_back(view.name);
        proxies_[view.name] = std::move(view);
    }

    // Guards the members below. It is mutable, like the call record, so that const reads can lock
    // and record.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls;
    std::vector<ConfigsPatch> patches;
    std::string refusal;
    // The values are positional and match the /configs reply the read test expects: port 7890,
    // socks-port 7891, mixed-port 0, allow-lan false, bind-address "*", mode "rule", log-level
    // "info", ipv6 false.
    ConfigsView configs_{7890, 7891, 0, false, "*", "rule", "info", false};
    std::vector<std::string> order_;
    std::map<std::string, ProxyView> proxies_;
};

// A controller on 127.0.0.1 with a free port, served by two threads.
class ControllerTest : public ::testing::Test {
protected:
    // To be called once at the start of a test, before any request. Port 0 lets the system pick a
    // free port, so the real one is read back from the endpoint after start(). A failed ASSERT
    // leaves this function alone: the test body goes on with port 0 and no io threads.
    void startServer(std::string secret = {}, std::string listen = "127.0.0.1:0") {
        server = std::make_unique<Server>(
            io.get_executor(), ServerOptions{std::move(listen), std::move(secret)}, engine, tracker);
        auto error = server->start();
        ASSERT_FALSE(error) << *error;
        port = server->endpoint().port();
        // The threads start last, when the server is listening and the port is known. With two of
        // them, handlers of different connections can run at the same time, which is why the
        // engine double locks.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }

    // The order matters: stop the server so its pending operations end, drop the work guard so
    // that io.run() can return once nothing is left, then join. Joining with the guard in place
    // would hang. A test that never started a server skips the stop.
    void TearDown() override {
        if (server)
            server->stop();
        work.reset();
        for (auto &thread : threads)
            thread.join();
    }

    test::HttpReply call(std::string method, std::string target, std::string body = {},
                         test::Headers headers = {}) {
        HttpCall request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.body = std::move(body);
        request.headers = std::move(headers);
        return httpRequest(port, request);
    }

    // Parses with exceptions turned off: a body that is not JSON yields a discarded value, so a
    // comparison with the expected object fails instead of throwing.
    static json bodyJson(const test::HttpReply &reply) { return json::parse(reply.body, nullptr, false); }

    boost::asio::io_context io;
    // Keeps io.run() from returning while no operation is pending, for example between two
    // requests. It is optional so that TearDown() can release it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    std::vector<std::thread> threads;
    RecordingEngine engine;
    // Shared with the server, so a test can open connections and add traffic here and see them
    // through the endpoints without any proxying.
    std::shared_ptr<stats::Tracker> tracker = std::make_shared<stats::Tracker>();
    // Declared after the io context, engine and tracker it works with, so it is destroyed before
    // them.
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
};

TEST_F(ControllerTest, ReadEndpointsAnswerJsonLinesInTheirShapes) {
    startServer();

    auto hello = call("GET", "/");
    ASSERT_TRUE(hello.ok) << hello.error;
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "{\"hello\":\"talvexlabfw\"}\n");
    EXPECT_EQ(hello.header("content-type").value_or(""), "application/json; charset=utf-8");
    // No cross-origin header is sent, so a browser page from another origin cannot read the reply.
    EXPECT_FALSE(hello.header("access-control-allow-origin"));

    auto version = call("GET", "/version");
    EXPECT_EQ(bodyJson(version), json({{"version", std::string(talvexlabfw::version())}}));

    auto configs = bodyJson(call("GET", "/configs"));
    EXPECT_EQ(configs, json::parse(R"({"port":7890,"socks-port":7891,"mixed-port":0,"allow-lan":false,
        "bind-address":"*","mode":"rule","log-level":"info","ipv6":false})"));

    auto proxies = call("GET", "/proxies");
    ASSERT_EQ(proxies.status, 200);
    // The reply ends with a newline, as a line of JSON does. This is an ASSERT because the checks
    // after it take the body apart.
    ASSERT_EQ(proxies.body.back(), '\n');
    // Keys come sorted by their bytes, whatever order the engine lists them in.
    const std::string sortedKeys = R"({"proxies":{"DIRECT":)";
    EXPECT_EQ(proxies.body.substr(0, sortedKeys.size()), sortedKeys);
    auto all = bodyJson(proxies)["proxies"];
    std::vector<std::string> keys;
    for (auto &[key, value] : all.items())
        keys.push_back(key);
    // Byte order puts capitals before small letters: the "T" of "Tokyo ü" is 0x54 and the "a" of
    // "auto" is 0x61.
    EXPECT_EQ(keys, (std::vector<std::string>{"DIRECT", "GLOBAL", "Proxy Group", "REJECT", "Tokyo ü", "auto",
                                              "socks-up"}));
    EXPECT_EQ(all["Proxy Group"], json::parse(R"({"name":"Proxy Group","type":"Selector","udp":false,
        "alive":true,"history":[],"now":"auto","all":["auto","Tokyo ü","DIRECT"]})"));
    EXPECT_EQ(all["Tokyo ü"], json::parse(R"({"name":"Tokyo ü","type":"Shadowsocks","udp":true,"alive":true,
        "history":[{"time":"2023-11-14T22:13:20.123Z","delay":42}]})"));

    // NAME is percent-decoded UTF-8: "Tokyo ü".
    auto one = call("GET", "/proxies/Tokyo%20%C3%BC");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(bodyJson(one)["name"], "Tokyo ü");

    auto rules = bodyJson(call("GET", "/rules"));
    EXPECT_EQ(rules,
              json::parse(R"({"rules":[{"type":"DOMAIN-SUFFIX","payload":"example.com","proxy":"Proxy Group"},
        {"type":"GEOIP","payload":"CN","proxy":"DIRECT"},{"type":"MATCH","payload":"","proxy":"auto"}]})"));
}

TEST_F(ControllerTest, UnknownResourcesMethodsAndNamesAreRefused) {
    startServer();
    struct Case {
        std::string method, target;
        int status;
        std::string message;
    };
    // A known path with the wrong method gives 405, while an unknown path or name gives 404,
    // including the empty name in "/proxies/". Names that cannot be decoded give 400: "%ZZ" has no
    // hex digits, and in "%C3%28" the lead byte 0xC3 needs a continuation byte from 0x80 to 0xBF,
    // which 0x28 is not.
    const std::vector<Case> cases = {
        {"GET", "/proxies/nobody", 404, "Resource not found"},
        {"PUT", "/proxies/nobody", 404, "Resource not found"},
        {"GET", "/proxies/nobody/delay?url=http%3A%2F%2F127.0.0.1%2F&timeout=100", 404, "Resource not found"},
        {"GET", "/ui", 404, "Resource not found"},
        {"GET", "/proxies/", 404, "Resource not found"},
        {"PUT", "/configs", 405, "Method not allowed"}, // no configuration upload
        {"POST", "/configs", 405, "Method not allowed"},
        {"GET", "/proxies/%ZZ", 400, "Body invalid"},    // broken escape
        {"GET", "/proxies/%C3%28", 400, "Body invalid"}, // not UTF-8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // PUT requests get a well-formed selection body, so that the 404 for "nobody" comes from
        // the name and not from a missing body.
        auto reply = call(c.method, c.target, c.method == "PUT" ? R"({"name":"DIRECT"})" : "");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(bodyJson(reply), json({{"message", c.message}}));
    }
}

TEST_F(ControllerTest, RuleProvidersAreListedAndRefreshed) {
    startServer();
    auto all = call("GET", "/providers/rules");
    ASSERT_EQ(all.status, 200);
    // The raw text is compared because a parsed nlohmann object keeps its keys sorted and would
    // hide the order sent. The expected prefix is 22 characters long, and the engine lists
    // "reject-list" first, so "apps" in front shows the sorting.
    EXPECT_EQ(all.body.substr(0, 22), R"({"providers":{"apps":{)") << "keys sorted";
    EXPECT_EQ(bodyJson(all)["providers"]["reject-list"],
              json::parse(R"({"name":"reject-list","type":"Rule","vehicleType":"HTTP","behavior":"Domain",
                  "format":"TextRule","ruleCount":120,"updatedAt":"2023-11-14T22:13:20.000Z"})"));
    auto one = call("GET", "/providers/rules/apps");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(bodyJson(one)["behavior"], "Classical");
    // Drops the calls made by the reads above, so the counts at the end cover just the table
    // below.
    engine.takeCalls();

    struct Case {
        std::string method, target;
        int status;
        std::string message; // empty: no body
    };
    // The three refresh outcomes map to three statuses: ok to 204 without a body, failure to 503
    // with the engine's own text as the message, unknownProvider to 404. The "HTTP status 404" in
    // the second row is that text, not the status of the reply.
    const std::vector<Case> cases = {
        {"PUT", "/providers/rules/apps", 204, ""},
        {"PUT", "/providers/rules/reject-list", 503, "HTTP status 404"},
        {"PUT", "/providers/rules/nobody", 404, "Resource not found"},
        {"GET", "/providers/rules/nobody", 404, "Resource not found"},
        {"DELETE", "/providers/rules/apps", 405, "Method not allowed"},
        {"PUT", "/providers/rules", 405, "Method not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = call(c.method, c.target);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, c.status);
        if (c.message.empty())
            EXPECT_TRUE(reply.body.empty());
        else
            EXPECT_EQ(bodyJson(reply), json({{"message", c.message}}));
    }
    auto calls = engine.takeCalls();
    // Exactly one refresh for "apps" shows that the DELETE on the same path did not reach the
    // engine as a refresh.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refreshRuleProvider apps"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refreshRuleProvider reject-list"), 1);
}

TEST_F(ControllerTest, PatchConfigsAppliesValidBodiesAndRefusesBadOnes) {
    startServer();
    // The mode is sent in capitals and reaches the engine as "global", so the controller accepts
    // other letter cases and passes on the lower-case form.
    auto changed = call("PATCH", "/configs", R"({"mode":"GLOBAL"})");
    EXPECT_EQ(changed.status, 204);
    EXPECT_TRUE(changed.body.empty());
    auto patches = engine.takePatches();
    ASSERT_EQ(patches.size(), 1u);
    ConfigsPatch expected;
    expected.mode = "global";
    // Comparing whole patches also shows that the fields missing from the body stay unset rather
    // than arriving as defaults.
    EXPECT_EQ(patches[0], expected);
    EXPECT_EQ(bodyJson(call("GET", "/configs"))["mode"], "global");

    // Covers an empty body, JSON of the wrong kind, broken JSON, an unknown mode, wrong value
    // types, ports outside 0 to 65535 such as 70000 and -1, a fraction, and text after a complete
    // object.
    for (const std::string body : {"", "[]", "{", R"({"mode":"fast"})", R"({"mode":1})", R"({"port":"7890"})",
                                   R"({"port":70000})", R"({"port":-1})", R"({"port":7890.5})",
                                   R"({"allow-lan":"yes"})", R"({"mode":"rule"} trailing)", "\"mode\""}) {
        SCOPED_TRACE(body);
        auto reply = call("PATCH", "/configs", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(bodyJson(reply), json({{"message", "Body invalid"}}));
    }
    EXPECT_TRUE(engine.takePatches().empty()) << "a refused body must not reach the engine";

    // Port 1 is a valid number, so this body passes the controller's own checks and the refusal
    // comes from the engine. The client gets the same "Body invalid" as for a bad body, without
    // the engine's reason.
    engine.refuse("port 1 is taken");
    auto refused = call("PATCH", "/configs", R"({"port":1})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(bodyJson(refused), json({{"message", "Body invalid"}}));
}

TEST_F(ControllerTest, PutProxySelectsMembersOfSelectorsOnly) {
    startServer();
    // The client's own body form: one space after the colon, group name percent-encoded.
    auto selected = call("PUT", "/proxies/Proxy%20Group", R"({"name": "Tokyo ü"})");
    EXPECT_EQ(selected.status, 204);
    EXPECT_TRUE(selected.body.empty());
    EXPECT_EQ(bodyJson(call("GET", "/proxies/Proxy%20Group"))["now"], "Tokyo ü");

    struct Case {
        std::string target, body;
        int status;
        std::string message;
    };
    // The first three rows reach the engine's select() and show its three refusals; "socks-up" is
    // a member of "auto", so that row fails on the group type alone. The last three are bodies
    // without a string "name".
    const std::vector<Case> cases = {
        {"/proxies/auto", R"({"name":"socks-up"})", 400, "Must be a Selector"},
        {"/proxies/GLOBAL", R"({"name":"elsewhere"})", 400, "Selector update error: proxy not exist"},
        {"/proxies/missing", R"({"name":"DIRECT"})", 404, "Resource not found"},
        {"/proxies/GLOBAL", R"({"name":5})", 400, "Body invalid"},
        {"/proxies/GLOBAL", R"({"nom":"DIRECT"})", 400, "Body invalid"},
        {"/proxies/GLOBAL", "name=DIRECT", 400, "Body invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        auto reply = call("PUT", c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(bodyJson(reply), json({{"message", c.message}}));
    }
    // None of the refused requests above moved the selection: "GLOBAL" is still on its first
    // member.
    EXPECT_EQ(bodyJson(call("GET", "/proxies/GLOBAL"))["now"], "DIRECT");
}

TEST_F(ControllerTest, DelayTestMapsOutcomesToStatuses) {
    startServer();
    auto ok = call(
        "GET", "/proxies/Tokyo%20%C3%BC/delay?url=http%3A%2F%2F127.0.0.1%3A9%2Fgenerate_204&timeout=2500");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(bodyJson(ok), json({{"delay", 87}}));
    auto calls = engine.takeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "testDelay Tokyo ü http://127.0.0.1:9/generate_204 2500"),
              calls.end());

    // The URL may also come with its colon and slashes unescaped. "socks-up" and "auto" are the
    // names for which the double reports a timeout and a failure, giving 504 and 503.
    auto timeout = call("GET", "/proxies/socks-up/delay?url=http://127.0.0.1/&timeout=100");
    EXPECT_EQ(timeout.status, 504);
    EXPECT_EQ(bodyJson(timeout), json({{"message", "Timeout"}}));
    auto failure = call("GET", "/proxies/auto/delay?url=http://127.0.0.1/&timeout=100");
    EXPECT_EQ(failure.status, 503);

    // A missing or empty URL and a missing, zero or non-numeric timeout are refused. The target is
    // "auto", whose measurement would give 503, so a 400 shows that the query is checked first.
    for (const std::string query :
         {"?timeout=100", "?url=http://127.0.0.1/", "?url=http://127.0.0.1/&timeout=0",
          "?url=http://127.0.0.1/&timeout=abc", "?url=&timeout=100"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call("GET", "/proxies/auto/delay" + query).status, 400);
    }
}

TEST_F(ControllerTest, ConnectionsSnapshotListsAndClosesTrackedConnections) {
    startServer();
    auto empty = call("GET", "/connections");
    EXPECT_EQ(bodyJson(empty), json::parse(R"({"downloadTotal":0,"uploadTotal":0,"connections":[]})"));

    stats::ConnectionMetadata meta;
    meta.type = "HTTP Connect";
    meta.sourceIP = "127.0.0.1";
    meta.sourcePort = 50123;
    meta.destinationIP = "127.0.0.2";
    meta.destinationPort = 443;
    meta.host = "example.com";
    // The second argument carries the chain, the rule and its payload. The second connection is
    // opened without it and must show an empty chain list.
    auto first = tracker->open(meta, {{"Tokyo ü", "Proxy Group"}, "DOMAIN-SUFFIX", "example.com"});
    auto second = tracker->open(meta);
    first->addUpload(100);
    first->addDownload(2000);
    // Atomic because the callbacks run on the io threads while the test thread reads the counters.
    std::atomic<int> closedFirst{0}, closedSecond{0};
    first->onClose(io.get_executor(), [&] { ++closedFirst; });
    second->onClose(io.get_executor(), [&] { ++closedSecond; });

    auto snapshot = bodyJson(call("GET", "/connections"));
    EXPECT_EQ(snapshot["uploadTotal"], 100);
    EXPECT_EQ(snapshot["downloadTotal"], 2000);
    ASSERT_EQ(snapshot["connections"].size(), 2u);
    auto entry = snapshot["connections"][0];
    EXPECT_EQ(entry["id"], first->id());
    EXPECT_EQ(entry["upload"], 100);
    EXPECT_EQ(entry["download"], 2000);
    EXPECT_EQ(entry["chains"], json({"Tokyo ü", "Proxy Group"}));
    EXPECT_EQ(entry["rule"], "DOMAIN-SUFFIX");
    EXPECT_EQ(entry["rulePayload"], "example.com");
    // The ports are strings in the reply although they are set as numbers. The test sets neither
    // "network" nor "dnsMode", yet both appear with fixed values.
    EXPECT_EQ(entry["metadata"], json::parse(R"({"network":"tcp","type":"HTTP Connect","sourceIP":"127.0.0.1",
        "sourcePort":"50123","destinationIP":"127.0.0.2","destinationPort":"443","host":"example.com",
        "dnsMode":"normal"})"));
    EXPECT_TRUE(std::regex_match(entry["start"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(snapshot["connections"][1]["chains"], json::array());

    EXPECT_EQ(call("DELETE", "/connections/" + first->id()).status, 204);
    // Closing an id that no connection has also answers 204, so a client need not care whether the
    // connection ended in the meantime.
    EXPECT_EQ(call("DELETE", "/connections/00000000-0000-4000-8000-000000000000").status, 204);
    // The callback runs on an io thread and may come after the reply, so poll for up to 200 times
    // 10 ms, about two seconds, and stop as soon as it has run.
    for (int i = 0; i < 200 && closedFirst == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closedFirst, 1);
    EXPECT_EQ(closedSecond, 0);

    // Closes what is still open. The first connection was closed by id above, so its counter has
    // to stay at 1.
    EXPECT_EQ(call("DELETE", "/connections").status, 204);
    for (int i = 0; i < 200 && closedSecond == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closedSecond, 1);
    EXPECT_EQ(closedFirst, 1) << "a connection is closed once";
}

TEST_F(ControllerTest, ConnectionsWebSocketSendsSnapshotsAtTheInterval) {
    startServer();
    auto handle = tracker->open({});
    handle->addUpload(5);
    // The client's own address form: an empty token when no secret is set.
    test::WsClient ws(port, "/connections?token=&interval=100");
    ASSERT_TRUE(ws.open()) << ws.error() << " status " << ws.status();
    auto firstMessage = ws.read();
    ASSERT_TRUE(firstMessage);
    auto first = json::parse(*firstMessage);
    EXPECT_EQ(first["uploadTotal"], 5);
    ASSERT_EQ(first["connections"].size(), 1u);

    // Releasing the handle takes the connection out of the list, but its 5 uploaded bytes stay in
    // the total, as the last check shows.
    handle.reset(); // the connection ends
    std::optional<json> later;
    // Snapshots taken before the handle was released may still be on their way, so read on until
    // one has no connections, for 20 messages at most.
    for (int i = 0; i < 20; ++i) { // each message 100 ms apart
        auto message = ws.read(2s);
        ASSERT_TRUE(message) << ws.error();
        later = json::parse(*message);
        if (later->at("connections").empty())
            break;
    }
    EXPECT_EQ(later->at("connections"), json::array());
    EXPECT_EQ(later->at("uploadTotal"), 5);

    // A zero interval is refused during the handshake with a plain HTTP 400, so the socket does
    // not open.
    test::WsClient badInterval(port, "/connections?interval=0");
    EXPECT_FALSE(badInterval.open());
    EXPECT_EQ(badInterval.status(), 400);
}

TEST_F(ControllerTest, TrafficReportsTheLastSecondOverWebSocketAndStream) {
    startServer();
    auto handle = tracker->open({});
    test::WsClient ws(port, "/traffic");
    ASSERT_TRUE(ws.open()) << ws.error();
    test::StreamClient stream(port, "/traffic");
    ASSERT_EQ(stream.status(), 200);
    // The stream has no known end, so the reply is chunked instead of having a content length.
    EXPECT_EQ(stream.header("Transfer-Encoding").value_or(""), "chunked");

    // Reading the first report of both clients lines the test up with the start of a new period,
    // so that the traffic added below falls into the next report of each.
    ASSERT_TRUE(ws.read(3s));         // the first second
    ASSERT_TRUE(stream.readLine(3s)); // likewise
    handle->addUpload(1000);
    handle->addDownload(3000);
    auto wsLine = ws.read(3s);
    auto streamLine = stream.readLine(3s);
    ASSERT_TRUE(wsLine && streamLine);
    EXPECT_EQ(json::parse(*wsLine), json({{"up", 1000}, {"down", 3000}}));
    EXPECT_EQ(json::parse(*streamLine), json({{"up", 1000}, {"down", 3000}}));
    // A second without traffic reports zeros, which shows that the numbers are per period and not
    // running totals.
    auto quiet = ws.read(3s);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(json::parse(*quiet), json({{"up", 0}, {"down", 0}}));
}

// Logs "warm-up" lines from another thread until stopped: the stream's subscription starts a
// moment after the client's handshake, so a single line could be missed.
class WarmUpLogger {
public:
    WarmUpLogger() {
        thread_ = std::thread([this] {
            for (int i = 0; i < 500 && !stop_; ++i) {
                log::warning("warm-up");
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~WarmUpLogger() { stop(); }
    // May be called more than once: the destructor calls it again, and joinable() is false after
    // the first join.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ControllerTest, LogsStreamCarriesLinesOfTheAskedLevel) {
    startServer();
    test::WsClient ws(port, "/logs?level=warning");
    ASSERT_TRUE(ws.open()) << ws.error();
    test::StreamClient stream(port, "/logs?level=debug");
    ASSERT_EQ(stream.status(), 200);
    {
        // The logger lives just for this block. Its destructor joins the thread, so no warm-up
        // line can be logged after the marker lines below; those already queued are skipped while
        // reading.
        WarmUpLogger warmUp;
        auto first = ws.read(5s);
        ASSERT_TRUE(first) << ws.error();
        EXPECT_EQ(json::parse(*first), json({{"type", "warning"}, {"payload", "warm-up"}}));
        // Any line will do here, since at the debug level the controller's own log lines may
        // arrive before a warm-up line.
        ASSERT_TRUE(stream.readLine(5s));
    }
    log::info("below the level");
    log::debug("debug line");
    log::error("marker");

    // The websocket (warning and above) skips the info and debug lines; the stream (debug) has all.
    std::vector<std::string> seen;
    // The marker is logged last and ends the loop, so a wrongly delivered info or debug line would
    // already be in the list. A thousand reads leave room for all 500 possible warm-up lines.
    for (int i = 0; i < 1000; ++i) {
        auto message = ws.read(5s);
        ASSERT_TRUE(message) << ws.error();
        auto event = json::parse(*message);
        if (event["payload"] == "warm-up")
            continue;
        seen.push_back(event["type"].get<std::string>() + " " + event["payload"].get<std::string>());
        if (event["payload"] == "marker")
            break;
    }
    EXPECT_EQ(seen, std::vector<std::string>{"error marker"});

    seen.clear();
    for (int i = 0; i < 1000; ++i) {
        auto line = stream.readLine(5s);
        ASSERT_TRUE(line);
        auto event = json::parse(*line);
        // The controller logs while it serves these requests, and the debug stream carries those
        // lines too; rfind with position 0 tests for the prefix "controller".
        if (event["payload"] == "warm-up" || event["payload"].get<std::string>().rfind("controller", 0) == 0)
            continue;
        seen.push_back(event["type"].get<std::string>() + " " + event["payload"].get<std::string>());
        if (event["payload"] == "marker")
            break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"info below the level", "debug debug line", "error marker"}));

    EXPECT_EQ(call("GET", "/logs?level=loud").status, 400);
}

TEST_F(ControllerTest, StopEndsOpenStreamsAndTheListener) {
    startServer();
    test::WsClient ws(port, "/connections");
    ASSERT_TRUE(ws.open());
    // Waits for a first snapshot, so that stop() meets a stream that is already sending and not
    // one still being set up.
    ASSERT_TRUE(ws.read());
    test::StreamClient stream(port, "/traffic");
    ASSERT_EQ(stream.status(), 200);

    // Called from the test thread while the io threads are running. TearDown() calls stop() again,
    // so a second call has to be harmless.
    server->stop();
    EXPECT_TRUE(ws.waitClosed(3s));
    // A running traffic stream brings a line about once a second, so three seconds without one
    // mean that it has ended.
    EXPECT_FALSE(stream.readLine(3s));
    auto after = call("GET", "/");
    EXPECT_FALSE(after.ok);
}

TEST_F(ControllerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    startServer();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Both requests go out in one string, the second before the first is answered. Just the second
    // asks to close, so the first has to leave the connection open.
    auto replies = test::rawExchange(port, "GET /version HTTP/1.1\r\n" + host + "\r\n" +
                                               "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    auto first = replies.find("{\"version\"");
    auto second = replies.find("{\"hello\"");
    EXPECT_NE(first, std::string::npos) << replies;
    EXPECT_NE(second, std::string::npos) << replies;
    EXPECT_LT(first, second);

    auto garbage = test::rawExchange(port, "THIS IS NOT HTTP\r\n\r\n");
    // rfind with position 0 checks that the reply starts with this status line: input that cannot
    // be parsed is still answered.
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
}

// --- the safety gate -------------------------------------------------------------------------

struct GateCase {
    std::string name;
    std::string target;
    test::Headers headers; // "PORT" in a value becomes the controller's port
    // When true, the client adds no Host of its own. If the headers hold none either, as in
    // "missing_host", the request goes out without one.
    bool replaceHost;      // the Host header comes from `headers`
    int status;
};

// Lets GoogleTest print the case name in its messages instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const GateCase &c) {
    return out << c.name;
}

class ControllerGateTest : public ControllerTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ControllerGateTest, RequestsPassOnlyWithTheSecretFromTheControllersOwnOrigin) {
    startServer("s3cret");
    const auto &c = GetParam();
    HttpCall request;
    request.target = c.target;
    request.setHost = !c.replaceHost;
    // The pair is copied, so filling in the port leaves the shared test parameter untouched. The
    // port is known only after startServer(), which is why the table holds a placeholder.
    for (auto [name, value] : c.headers) {
        if (auto at = value.find("PORT"); at != std::string::npos)
            value.replace(at, 4, std::to_string(port));
        request.headers.emplace_back(name, value);
    }
    auto reply = httpRequest(port, request);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
        EXPECT_EQ(reply.body, "{\"message\":\"Unauthorized\"}\n");
    } else if (c.status == 403) {
        EXPECT_EQ(bodyJson(reply), json({{"message", "Forbidden"}}));
    }
    // The gate has to decide before a handler runs, so a refused request leaves no trace in the
    // engine, not even a read.
    if (c.status != 200) {
        EXPECT_TRUE(engine.takeCalls().empty()) << "a refused request must not reach the engine";
    }
    // Holds for accepted origins as well: "own_origin" gets its 200 without a cross-origin header.
    EXPECT_FALSE(reply.header("access-control-allow-origin"));
}

const test::Headers bearer{{"Authorization", "Bearer s3cret"}};

// Takes the base by value, so the shared bearer list is not changed by the cases built from it.
test::Headers with(test::Headers base, std::string name, std::string value) {
    base.emplace_back(std::move(name), std::move(value));
    return base;
}

// The secret has to match in full: one character less or more gives 401. A token in the query does
// not count for plain requests, even on a path that also offers a stream. Origin and Host must
// name a loopback address or localhost with the controller's own port; Host ignores letter case
// and may not omit the port. The last case is wrong on both counts and expects 403, which fixes
// the order: Host is judged before the secret.
INSTANTIATE_TEST_SUITE_P(
    Safety, ControllerGateTest,
    ::testing::Values(
        GateCase{"correct_secret", "/configs", bearer, false, 200},
        GateCase{"scheme_in_any_case", "/configs", {{"Authorization", "bearer s3cret"}}, false, 200},
        GateCase{"missing_secret", "/configs", {}, false, 401},
        GateCase{"wrong_secret", "/configs", {{"Authorization", "Bearer s3cre"}}, false, 401},
        GateCase{"longer_secret", "/configs", {{"Authorization", "Bearer s3cret2"}}, false, 401},
        GateCase{"bare_bearer", "/configs", {{"Authorization", "Bearer"}}, false, 401},
        GateCase{"bearer_and_space", "/configs", {{"Authorization", "Bearer "}}, false, 401},
        GateCase{"basic_scheme", "/configs", {{"Authorization", "Basic czNjcmV0"}}, false, 401},
        GateCase{"token_on_plain_get", "/configs?token=s3cret", {}, false, 401},
        GateCase{"token_on_plain_stream", "/connections?token=s3cret", {}, false, 401},
        GateCase{"own_origin", "/configs", with(bearer, "Origin", "http://127.0.0.1:PORT"), false, 200},
        GateCase{"localhost_origin", "/configs", with(bearer, "Origin", "http://localhost:PORT"), false, 200},
        GateCase{"foreign_origin", "/configs", with(bearer, "Origin", "http://evil.example"), false, 403},
        GateCase{"foreign_origin_own_port", "/configs", with(bearer, "Origin", "http://evil.example:PORT"),
                 false, 403},
        GateCase{"null_origin", "/configs", with(bearer, "Origin", "null"), false, 403},
        GateCase{"https_origin", "/configs", with(bearer, "Origin", "https://127.0.0.1:PORT"), false, 403},
        GateCase{"origin_other_port", "/configs", with(bearer, "Origin", "http://127.0.0.1:1"), false, 403},
        GateCase{"rebinding_host", "/configs", with(bearer, "Host", "evil.example:PORT"), true, 403},
        GateCase{"host_other_port", "/configs", with(bearer, "Host", "127.0.0.1:1"), true, 403},
        GateCase{"host_without_port", "/configs", with(bearer, "Host", "127.0.0.1"), true, 403},
        GateCase{"missing_host", "/configs", bearer, true, 403},
        GateCase{"localhost_host", "/configs", with(bearer, "Host", "LocalHost:PORT"), true, 200},
        GateCase{"ipv6_loopback_host", "/configs", with(bearer, "Host", "[::1]:PORT"), true, 200},
        GateCase{"forbidden_before_unauthorized", "/configs", {{"Host", "evil.example:PORT"}}, true, 403}),
    [](const auto &info) { return info.param.name; });

TEST_F(ControllerTest, WebSocketsMayCarryTheSecretAsToken) {
    startServer("s3cret");
    // The query token is accepted for a WebSocket handshake, unlike the plain requests in the gate
    // table. The Authorization header works there too.
    test::WsClient withToken(port, "/connections?token=s3cret");
    EXPECT_TRUE(withToken.open()) << withToken.error();
    test::WsClient withHeader(port, "/traffic", {{"Authorization", "Bearer s3cret"}});
    EXPECT_TRUE(withHeader.open()) << withHeader.error();

    // An empty token passes when no secret is set, as the interval test shows, but counts as wrong
    // once there is one.
    test::WsClient emptyToken(port, "/connections?token=");
    EXPECT_FALSE(emptyToken.open());
    EXPECT_EQ(emptyToken.status(), 401);
    test::WsClient wrongToken(port, "/logs?token=s3cre");
    EXPECT_EQ(wrongToken.status(), 401);
    // The right token does not lift the Origin and Host checks: both handshakes below still end in
    // 403.
    test::WsClient foreignOrigin(port, "/connections?token=s3cret", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreignOrigin.status(), 403);
    test::WsClient rebinding(port, "/connections?token=s3cret",
                             {{"Host", "evil.example:" + std::to_string(port)}});
    EXPECT_EQ(rebinding.status(), 403);
}

TEST_F(ControllerTest, BodiesOverOneMebibyteAreRefused) {
    startServer("s3cret");
    const std::string valid = R"({"mode":"direct"})";
    const std::size_t limit = 1024 * 1024;

    // JSON allows leading spaces, so the padding changes the size and not the meaning. The object
    // is 17 bytes long, so 1048559 spaces bring the body to exactly 1048576 bytes.
    auto atLimit = call("PATCH", "/configs", std::string(limit - valid.size(), ' ') + valid, bearer);
    EXPECT_EQ(atLimit.status, 204);

    // One byte more than the limit, with the same valid content, so the 413 can come from the size
    // alone.
    auto over = call("PATCH", "/configs", std::string(limit + 1 - valid.size(), ' ') + valid, bearer);
    EXPECT_EQ(over.status, 413);

    // Without a length up front: chunks that add up to more than the limit.
    std::string head = "PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer s3cret\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 64 KiB is 65536 bytes, or 10000 in the hex of a chunk header. Sixteen such chunks would be
    // exactly the limit; the seventeenth takes the sum to 1114112 bytes.
    std::string chunk(64 * 1024, ' ');
    std::string body;
    for (int i = 0; i < 17; ++i)
        body += "10000\r\n" + chunk + "\r\n";
    auto chunked = test::rawExchange(port, head + body + "0\r\n\r\n");
    EXPECT_EQ(chunked.rfind("HTTP/1.1 413", 0), 0u) << chunked.substr(0, 200);

    auto patches = engine.takePatches();
    ASSERT_EQ(patches.size(), 1u) << "only the body at the limit reaches the engine";
}

TEST(ControllerStart, RefusesUnsafeOrMalformedAddresses) {
    boost::asio::io_context io;
    RecordingEngine engine;
    auto tracker = std::make_shared<stats::Tracker>();
    struct Case {
        std::string listen, secret;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0:0", "", false},     {":0", "", false},
        {"[::]:0", "", false},        {"127.0.0.1", "", false},
        {"example.com:0", "", false}, {"127.0.0.1:65536", "", false},
        {"localhost:0", "", true},    {"[::1]:0", "", true},
        {"127.0.0.1:0", "", true},    {"0.0.0.0:0", "s", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen + " secret '" + c.secret + "'");
        // No thread runs the io context here, so start() has to report its result directly and not
        // through a handler.
        Server server(io.get_executor(), {c.listen, c.secret}, engine, tracker);
        auto error = server.start();
        EXPECT_EQ(!error, c.starts) << error.value_or("");
        // Called for servers that did not start as well, so stop() has to cope with having nothing
        // to end.
        server.stop();
    }
    // Runs the handlers left behind by the stopped servers, which are destroyed by now, while the
    // engine and tracker still exist. Returns early when no work is left.
    io.run_for(1s);
}

} // namespace
} // namespace talvexlabfw::controller
