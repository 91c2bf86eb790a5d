// The controller of the built talvexlabfw, from outside: the requests the desktop client sends
// (mode switch, selector choice, the connections WebSocket) and closing a live curl download.

#include "support/child_process.hpp"
#include "support/controller_client.hpp"
#include "support/engine_process.hpp"
#include "support/http_origin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace talvexlabfw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ControllerBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<test::EngineProcess>(
            "port: ${HTTP}\n"
            "allow-lan: false\n"
            "mode: rule\n"
            "log-level: info\n"
            "external-controller: 127.0.0.1:${CONTROLLER}\n"
            "proxies:\n"
            "  - {name: \"dead upstream\", type: socks5, server: 127.0.0.1, port: 9}\n"
            "proxy-groups:\n"
            "  - {name: \"Proxy Group\", type: select, proxies: [DIRECT, \"dead upstream\"]}\n"
            "rules:\n"
            "  - MATCH,Proxy Group\n",
            false);
        ASSERT_TRUE(engine->start()) << log();
        proxyPort = engine->httpPort();
        controllerPort = engine->controllerPort();
    }

    void TearDown() override { engine.reset(); }

    std::string log() const { return engine->log(); }

    test::HttpReply call(std::string method, std::string target, std::string body = {}) {
        test::HttpCall request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.body = std::move(body);
        return test::httpRequest(controllerPort, request);
    }
    json getJson(std::string target) {
        auto reply = call("GET", target);
        auto value = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(value.is_discarded())
            << target << ": " << reply.status << " " << reply.error << " " << reply.body << "\n"
            << log();
        return value.is_discarded() ? json::object() : value;
    }

    std::uint16_t proxyPort = 0;
    std::uint16_t controllerPort = 0;
    std::unique_ptr<test::EngineProcess> engine;
};

TEST_F(ControllerBlackBox, ModeAndSelectorChangeThroughTheController) {
    auto configs = getJson("/configs");
    EXPECT_EQ(configs["mode"], "rule");
    EXPECT_EQ(configs["port"], proxyPort);

    // The client's bodies, byte for byte.
    EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"global"})").status, 204);
    EXPECT_EQ(getJson("/configs")["mode"], "global");
    EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"rule"})").status, 204);
    EXPECT_EQ(getJson("/configs")["mode"], "rule");
    EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"sideways"})").status, 400);

    auto proxies = getJson("/proxies")["proxies"];
    for (const char *name : {"DIRECT", "REJECT", "GLOBAL", "Proxy Group", "dead upstream"})
        EXPECT_TRUE(proxies.contains(name)) << name;
    EXPECT_EQ(proxies["Proxy Group"]["type"], "Selector");
    EXPECT_EQ(proxies["Proxy Group"]["now"], "DIRECT");
    EXPECT_EQ(proxies["Proxy Group"]["all"], json({"DIRECT", "dead upstream"}));

    EXPECT_EQ(call("PUT", "/proxies/Proxy%20Group", R"({"name": "dead upstream"})").status, 204);
    EXPECT_EQ(getJson("/proxies/Proxy%20Group")["now"], "dead upstream");
    EXPECT_EQ(call("PUT", "/proxies/Proxy%20Group", R"({"name": "nobody"})").status, 400);
    EXPECT_EQ(call("PUT", "/proxies/DIRECT", R"({"name": "REJECT"})").status, 400);
    EXPECT_EQ(call("PUT", "/proxies/nothing", R"({"name": "DIRECT"})").status, 404);
    EXPECT_EQ(call("PUT", "/proxies/GLOBAL", R"({"name": "Proxy Group"})").status, 204);
    EXPECT_EQ(getJson("/proxies/GLOBAL")["now"], "Proxy Group");
}

// Ports move between listeners through the controller, and a port that cannot be bound leaves the
// listeners as they were. The core answers its controller on a thread of its own and binds and
// closes listeners on the engine's thread, so this crosses between the two.
TEST_F(ControllerBlackBox, ListenersMoveThroughTheControllerAndStayWhenABindFails) {
    const auto helloThroughProxy = [this](std::uint16_t port) {
        const std::string controller = "127.0.0.1:" + std::to_string(controllerPort);
        return test::rawExchange(port,
                                 "GET http://" + controller + "/ HTTP/1.1\r\nHost: " + controller +
                                     "\r\nConnection: close\r\n\r\n",
                                 5s)
                   .find("talvexlabfw") != std::string::npos;
    };
    ASSERT_TRUE(helloThroughProxy(proxyPort)) << log();

    // The HTTP proxy's port becomes the mixed listener's.
    EXPECT_EQ(call("PATCH", "/configs", json{{"port", 0}, {"mixed-port", proxyPort}}.dump()).status, 204);
    auto configs = getJson("/configs");
    EXPECT_EQ(configs["port"], 0);
    EXPECT_EQ(configs["mixed-port"], proxyPort);
    EXPECT_TRUE(helloThroughProxy(proxyPort)) << log();

    // A port that is taken (the controller's own): refused, and the mixed listener still serves.
    EXPECT_EQ(call("PATCH", "/configs", json{{"socks-port", controllerPort}}.dump()).status, 400);
    configs = getJson("/configs");
    EXPECT_EQ(configs["mixed-port"], proxyPort);
    EXPECT_EQ(configs["socks-port"], 0);
    EXPECT_TRUE(helloThroughProxy(proxyPort)) << log();
}

// The origin sends slowly rather than curl reading slowly: with --limit-rate, megabytes pile
// up in the socket buffers between the core and curl, and curl goes on reading them long
// after the core closed its end.
TEST_F(ControllerBlackBox, LiveConnectionIsListedAndClosedOnRequest) {
    test::HttpOrigin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.httpPort()) + "/drip/20000000";
    // A slow download through the HTTP proxy: long enough to be seen and closed.
    test::ChildProcess curl({"curl", "-s", "-o", "/dev/null", "--max-time", "60", "-x",
                             "http://127.0.0.1:" + std::to_string(proxyPort), url});
    ASSERT_TRUE(curl.started());

    test::WsClient monitor(controllerPort, "/connections?token=");
    ASSERT_TRUE(monitor.open()) << monitor.error() << "\n" << log();
    json listed;
    for (int i = 0; i < 20; ++i) { // one snapshot per second
        auto message = monitor.read(3s);
        ASSERT_TRUE(message) << monitor.error() << (engine->process().exited() ? " (the core has ended)" : "")
                             << "\n"
                             << log();
        listed = json::parse(*message);
        if (!listed["connections"].empty() && listed["connections"][0]["download"].get<std::uint64_t>() > 0)
            break;
    }
    ASSERT_EQ(listed["connections"].size(), 1u) << listed.dump();
    auto connection = listed["connections"][0];
    EXPECT_EQ(connection["metadata"]["type"], "HTTP");
    EXPECT_EQ(connection["metadata"]["network"], "tcp");
    EXPECT_EQ(connection["metadata"]["destinationPort"], std::to_string(origin.httpPort()));
    EXPECT_EQ(connection["chains"], json({"DIRECT", "Proxy Group"}));
    EXPECT_EQ(connection["rule"], "MATCH");
    EXPECT_GT(listed["downloadTotal"].get<std::uint64_t>(), 0u);

    auto plain = getJson("/connections");
    ASSERT_EQ(plain["connections"].size(), 1u);
    EXPECT_EQ(plain["connections"][0]["id"], connection["id"]);

    EXPECT_EQ(call("DELETE", "/connections/" + connection["id"].get<std::string>()).status, 204);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = curl.exited();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "curl should lose its connection when the controller closes it";
    for (int i = 0; i < 50; ++i) {
        if (getJson("/connections")["connections"].empty())
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(getJson("/connections")["connections"], json::array());
}

} // namespace
} // namespace talvexlabfw
