// Rules, groups and modes on small fixtures: first match wins, domain forms, IP ranges, ports,
// GEOIP with the real Country.mmdb and LAN, resolve-once and no-resolve, groups' choices.

#include "common/error.hpp"
#include "config/config.hpp"
#include "group/group.hpp"
#include "route/geoip.hpp"
#include "route/router.hpp"
#include "runtime/model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

using namespace talvexlabfw;
namespace asio = boost::asio;

namespace {

std::shared_ptr<runtime::Model> modelOf(const std::string &rules,
                                        std::shared_ptr<const route::GeoIp> geoip = nullptr,
                                        const std::string &extra = "") {
    std::string yaml = "proxies:\n"
                       "  - {name: P1, type: socks5, server: 127.0.0.1, port: 1}\n"
                       "  - {name: P2, type: http, server: 127.0.0.1, port: 2}\n"
                       "proxy-groups:\n"
                       "  - {name: G, type: select, proxies: [P2, P1]}\n"
                       "  - {name: Outer, type: select, proxies: [G, DIRECT]}\n" +
                       extra + "rules:\n" + rules;
    return runtime::buildModel(config::parse(yaml), std::move(geoip));
}

route::Metadata request(const std::string &host, std::uint16_t port = 443,
                        const std::string &source = "127.0.0.1", std::uint16_t sourcePort = 40000) {
    route::Metadata metadata;
    metadata.destination.host = host;
    metadata.destination.port = port;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec)
        metadata.destination.ip = literal;
    metadata.source = asio::ip::make_address(source);
    metadata.sourcePort = sourcePort;
    return metadata;
}

// Routes one request through the (possibly resolving) router and answers the target's name and
// the rule's type ("" when nothing matched).
std::pair<std::string, std::string> route(const runtime::Model &model, route::Metadata metadata) {
    asio::io_context io;
    route::Match match;
    asio::co_spawn(io, model.router->match(metadata), [&](std::exception_ptr, route::Match m) { match = m; });
    io.run_for(std::chrono::seconds(10));
    return {match.target ? match.target->name() : "", match.rule ? match.rule->typeName : ""};
}

struct RuleCase {
    std::string name;
    std::string rules;
    route::Metadata metadata;
    std::string target;
};

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, FirstMatchWins) {
    auto model = modelOf(GetParam().rules);
    EXPECT_EQ(route(*model, GetParam().metadata).first, GetParam().target);
    // None of these needs a resolution, so the answer without one is the same.
    auto quick = model->router->matchWithoutResolving(GetParam().metadata);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->target ? quick->target->name() : "", GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    testing::Values(
        RuleCase{"domain_exact_case_insensitive", "  - DOMAIN,Example.com,P1\n  - MATCH,P2\n",
                 request("EXAMPLE.com"), "P1"},
        RuleCase{"domain_exact_not_subdomain", "  - DOMAIN,example.com,P1\n  - MATCH,P2\n",
                 request("a.example.com"), "P2"},
        RuleCase{"suffix_equal", "  - DOMAIN-SUFFIX,example.com,P1\n", request("example.com"), "P1"},
        RuleCase{"suffix_sub", "  - DOMAIN-SUFFIX,example.com,P1\n", request("x.y.example.com"), "P1"},
        RuleCase{"suffix_not_partial_label", "  - DOMAIN-SUFFIX,example.com,P1\n  - MATCH,G\n",
                 request("badexample.com"), "G"},
        RuleCase{"keyword", "  - DOMAIN-KEYWORD,ampl,P1\n", request("www.example.org"), "P1"},
        RuleCase{"ip_literal_skips_domain_rules", "  - DOMAIN-KEYWORD,1,P1\n  - MATCH,P2\n",
                 request("10.1.1.1"), "P2"},
        RuleCase{"cidr_v4", "  - IP-CIDR,10.0.0.0/8,P1\n  - MATCH,P2\n", request("10.200.3.4"), "P1"},
        RuleCase{"cidr_v4_outside", "  - IP-CIDR,10.0.0.0/8,P1\n  - MATCH,P2\n", request("11.0.0.1"), "P2"},
        RuleCase{"cidr_odd_prefix", "  - IP-CIDR,192.168.0.0/23,P1\n  - MATCH,P2\n", request("192.168.1.255"),
                 "P1"},
        RuleCase{"cidr6", "  - IP-CIDR6,2001:db8::/32,P1\n  - MATCH,P2\n", request("2001:db8:1::5"), "P1"},
        RuleCase{"cidr_v4_mapped", "  - IP-CIDR,10.0.0.0/8,P1\n  - MATCH,P2\n", request("::ffff:10.0.0.1"),
                 "P1"},
        RuleCase{"src_cidr", "  - SRC-IP-CIDR,192.168.5.0/24,P1\n  - MATCH,P2\n",
                 request("example.com", 80, "192.168.5.9"), "P1"},
        RuleCase{"dst_port", "  - DST-PORT,8080,P1\n  - MATCH,P2\n", request("example.com", 8080), "P1"},
        RuleCase{"dst_port_range", "  - DST-PORT,1000-2000,P1\n  - MATCH,P2\n", request("example.com", 1500),
                 "P1"},
        RuleCase{"src_port", "  - SRC-PORT,40000,P1\n  - MATCH,P2\n", request("example.com"), "P1"},
        RuleCase{"geoip_lan_private", "  - GEOIP,LAN,P1\n  - MATCH,P2\n", request("192.168.1.1"), "P1"},
        RuleCase{"geoip_lan_loopback_v6", "  - GEOIP,lan,P1\n  - MATCH,P2\n", request("::1"), "P1"},
        RuleCase{"geoip_lan_public", "  - GEOIP,LAN,P1\n  - MATCH,P2\n", request("8.8.8.8"), "P2"},
        RuleCase{"geoip_private_is_lan", "  - GEOIP,private,REJECT\n  - MATCH,P2\n", request("127.0.0.1"),
                 "REJECT"},
        RuleCase{"geoip_private_public", "  - GEOIP,PRIVATE,REJECT\n  - MATCH,P2\n", request("8.8.8.8"),
                 "P2"},
        RuleCase{"no_match_is_empty", "  - DOMAIN,a.test,P1\n", request("b.test"), ""},
        RuleCase{"first_match", "  - DOMAIN-SUFFIX,test,P1\n  - DOMAIN,a.test,P2\n", request("a.test"), "P1"},
        RuleCase{"final_alias", "  - FINAL,Outer\n", request("a.test"), "Outer"}),
    [](const auto &info) { return info.param.name; });

TEST(Rules, IpRuleResolvesOnceUnlessNoResolve) {
    // `localhost` resolves to 127.0.0.1 through the system; a hosts entry beats the system.
    auto model =
        modelOf("  - IP-CIDR,10.9.0.0/16,P1,no-resolve\n  - IP-CIDR,127.0.0.0/8,P2\n  - MATCH,DIRECT\n",
                nullptr, "hosts: {pinned.test: 10.9.1.1}\n");
    EXPECT_EQ(route(*model, request("localhost")).first, "P2");
    EXPECT_EQ(route(*model, request("pinned.test")).first, "DIRECT") << "no-resolve must not resolve";

    auto resolving = modelOf("  - IP-CIDR,10.9.0.0/16,P1\n  - MATCH,DIRECT\n", nullptr,
                             "hosts: {pinned.test: 10.9.1.1}\n");
    route::Metadata metadata = request("pinned.test");
    asio::io_context io;
    asio::co_spawn(io, resolving->router->match(metadata), asio::detached);
    io.run();
    ASSERT_TRUE(metadata.destination.ip.has_value()) << "the answer is kept for later rules and the dialer";
    EXPECT_EQ(metadata.destination.ip->to_string(), "10.9.1.1");
    EXPECT_EQ(route(*resolving, request("pinned.test")).first, "P1");
    EXPECT_EQ(route(*resolving, request("unresolvable.invalid")).first, "DIRECT");

    // Without waiting: a domain meets a resolving IP rule first, so there is no answer yet; an IP
    // literal, a no-resolve rule or an earlier match give one.
    EXPECT_FALSE(resolving->router->matchWithoutResolving(request("pinned.test")).has_value());
    auto literal = resolving->router->matchWithoutResolving(request("10.9.1.1"));
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->target->name(), "P1");
    auto skipped = model->router->matchWithoutResolving(request("pinned.test"));
    EXPECT_FALSE(skipped.has_value()) << "the no-resolve rule is passed, the next IP rule resolves";
    auto early = modelOf("  - DOMAIN,pinned.test,P2\n  - IP-CIDR,10.9.0.0/16,P1\n", nullptr,
                         "hosts: {pinned.test: 10.9.1.1}\n");
    auto first = early->router->matchWithoutResolving(request("pinned.test"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->target->name(), "P2");
    auto onlyNoResolve = modelOf("  - IP-CIDR,10.9.0.0/16,P1,no-resolve\n", nullptr, "");
    auto none = onlyNoResolve->router->matchWithoutResolving(request("pinned.test"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->target, nullptr) << "nothing matched: DIRECT with an empty rule";
}

TEST(GeoIp, ReadsTheShippedDatabase) {
    auto geoip = std::make_shared<route::GeoIp>(TALVEX_COUNTRY_MMDB);
    EXPECT_EQ(geoip->country(asio::ip::make_address("8.8.8.8")), "US");
    EXPECT_FALSE(geoip->country(asio::ip::make_address("127.0.0.1")).has_value());
    auto model = modelOf("  - GEOIP,us,P1\n  - GEOIP,LAN,DIRECT\n  - MATCH,P2\n", geoip);
    EXPECT_EQ(route(*model, request("8.8.8.8")).first, "P1");
    EXPECT_EQ(route(*model, request("10.0.0.1")).first, "DIRECT");
    // Without a database GEOIP country rules never match, LAN still does.
    auto without = modelOf("  - GEOIP,US,P1\n  - GEOIP,LAN,DIRECT\n  - MATCH,P2\n");
    EXPECT_EQ(route(*without, request("8.8.8.8")).first, "P2");
    EXPECT_EQ(route(*without, request("10.0.0.1")).first, "DIRECT");
}

TEST(GeoIp, DamagedDatabaseIsAnErrorNamingTheFile) {
    auto path = std::filesystem::temp_directory_path() / ("damaged-" + std::to_string(::getpid()) + ".mmdb");
    std::ofstream(path) << "garbage that is not a maxmind database";
    try {
        route::GeoIp geoip(path);
        FAIL() << "opened";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
    }
    std::filesystem::remove(path);
}

TEST(Groups, SelectorChainsAndSelection) {
    auto model = modelOf("  - MATCH,Outer\n");
    auto chain = group::resolveChain(model->find("Outer"));
    EXPECT_EQ(chain.leaf->name(), "P2");
    EXPECT_EQ(chain.names, (std::vector<std::string>{"P2", "G", "Outer"}));

    auto g = std::dynamic_pointer_cast<group::SelectGroup>(model->find("G"));
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->select("P1"));
    EXPECT_FALSE(g->select("DIRECT")) << "not a member";
    EXPECT_EQ(group::resolveChain(model->find("Outer")).names,
              (std::vector<std::string>{"P1", "G", "Outer"}));
}

TEST(Groups, UrlTestKeepsItsChoiceWithinTolerance) {
    auto model =
        modelOf("  - MATCH,T\n", nullptr,
                "  - {name: T, type: url-test, proxies: [P1, P2], url: 'http://127.0.0.1/', tolerance: 50}\n"
                "  - {name: F, type: fallback, proxies: [P1, P2], url: 'http://127.0.0.1/'}\n");
    auto t = std::dynamic_pointer_cast<group::CheckedGroup>(model->find("T"));
    auto f = std::dynamic_pointer_cast<group::CheckedGroup>(model->find("F"));
    auto p1 = model->find("P1"), p2 = model->find("P2");

    p1->recordDelay(100);
    p2->recordDelay(80);
    t->update();
    EXPECT_EQ(t->current()->name(), "P1") << "20 ms better is within the 50 ms tolerance";
    p2->recordDelay(40);
    t->update();
    EXPECT_EQ(t->current()->name(), "P2");
    p2->recordDelay(0); // failed
    t->update();
    EXPECT_EQ(t->current()->name(), "P1") << "a dead member is left";

    f->update();
    EXPECT_EQ(f->current()->name(), "P1");
    p1->recordDelay(0);
    p2->recordDelay(300);
    f->update();
    EXPECT_EQ(f->current()->name(), "P2") << "the first alive member in order";
}

TEST(Groups, HealthCheckMeasuresThroughTheMember) {
    // P1 points at a closed port: its check fails; DIRECT reaches a real listener and is chosen.
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    auto port = listener.local_endpoint().port();
    auto model = modelOf("  - MATCH,T\n", nullptr,
                         "  - {name: T, type: url-test, proxies: [P1, DIRECT], url: 'http://127.0.0.1:" +
                             std::to_string(port) + "/generate_204'}\n");
    auto t = std::dynamic_pointer_cast<group::CheckedGroup>(model->find("T"));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await listener.async_accept(asio::use_awaitable);
            std::array<char, 1024> request;
            co_await socket.async_read_some(asio::buffer(request), asio::use_awaitable);
            std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        },
        asio::detached);
    bool done = false;
    asio::co_spawn(io, group::checkGroup(t), [&](std::exception_ptr) { done = true; });
    io.run_for(std::chrono::seconds(15));
    ASSERT_TRUE(done);
    EXPECT_EQ(t->current()->name(), "DIRECT");
    EXPECT_FALSE(model->find("P1")->alive());
    EXPECT_TRUE(model->find("DIRECT")->lastDelay().has_value());
}

// A delay test's URL (the controller's `?url=`, percent-decoded) goes into the request head: one
// that would split it is refused before anything is sent.
TEST(Groups, DelayTestRefusesAUrlThatWouldSplitItsRequest) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::string base = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
    bool accepted = false;
    listener.async_accept(
        [&](const boost::system::error_code &ec, asio::ip::tcp::socket) { accepted = !ec; });
    auto model = modelOf("  - MATCH,DIRECT\n");
    for (const std::string &url : {base + "\r\nX-Injected: 1", base + "a b"}) {
        std::optional<boost::system::error_code> result;
        asio::co_spawn(io, group::measureDelay(model->find("DIRECT"), url, std::chrono::seconds(1)),
                       [&](std::exception_ptr, std::tuple<boost::system::error_code, std::uint32_t> outcome) {
                           result = std::get<0>(outcome);
                       });
        io.restart();
        io.run_for(std::chrono::seconds(3));
        ASSERT_TRUE(result.has_value()) << url;
        EXPECT_EQ(*result, ProtocolError::malformed) << url;
    }
    EXPECT_FALSE(accepted);
}

} // namespace
