// Rules, groups and modes on small fixtures: first match wins, domain forms, IP ranges, ports,
// GEOIP with the real Country.mmdb and LAN, resolve-once and no-resolve, logic rules (AND, OR, NOT)
// and rule sets, groups' choices.

#include "common/error.hpp"
#include "config/config.hpp"
#include "group/group.hpp"
#include "route/geoip.hpp"
#include "route/router.hpp"
#include "route/rule_set.hpp"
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

// Builds small YAML configurations in memory, turns them into runtime models and checks which
// target the router picks for hand-made requests. The routing tests make metadata with `request`
// or `udpRequest` and pass it to `route`, which drives the router's coroutine on a private
// io_context and reduces the result to two strings; many also ask `matchWithoutResolving`, which
// needs no event loop. The rule-set tests first write files under a temporary home directory,
// which the model gets as the base of its relative paths. The group tests work on the model's
// proxies and groups directly, with delays recorded by hand or measured against a loopback
// listener.
std::shared_ptr<runtime::Model> modelOf(const std::string &rules,
                                        std::shared_ptr<const route::GeoIp> geoip = nullptr,
                                        const std::string &extra = "", const std::string &top = "",
                                        const std::filesystem::path &home = {}) {
    // The order of the pieces matters. `extra` directly follows the group list, so it may add
    // groups (items indented by two) or open a new top-level section; `top` must start a section
    // of its own. Both have to end with a newline, or `rules:` would be glued to their last line.
    // G lists P2 first, so until something is selected Outer leads to G and G to P2.
    std::string yaml = "proxies:\n"
                       "  - {name: P1, type: socks5, server: 127.0.0.1, port: 1}\n"
                       "  - {name: P2, type: http, server: 127.0.0.1, port: 2}\n"
                       "proxy-groups:\n"
                       "  - {name: G, type: select, proxies: [P2, P1]}\n"
                       "  - {name: Outer, type: select, proxies: [G, DIRECT]}\n" +
                       extra + top + "rules:\n" + rules;
    return runtime::buildModel(config::parse(yaml), std::move(geoip), home);
}

// The defaults are part of the expected results: `src_port` and `logic_on_an_ip_literal` count on
// source port 40000, and several DST-PORT cases count on 443. Changing one here changes what those
// rules match.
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

// Differs from `request` in the udp flag alone, so a pair of calls with the same host and port
// isolates the effect of a NETWORK rule.
route::Metadata udpRequest(const std::string &host, std::uint16_t port) {
    route::Metadata metadata = request(host, port);
    metadata.udp = true;
    return metadata;
}

// Routes one request through the (possibly resolving) router and answers the target's name and
// the rule's type ("" when nothing matched).
std::pair<std::string, std::string> route(const runtime::Model &model, route::Metadata metadata) {
    // A new io_context for each call keeps requests independent of each other. `metadata` is this
    // function's own copy: the router writes a resolved address into the object it is given, so
    // the caller's metadata stays unresolved, and the copy lives until the coroutine has been run.
    asio::io_context io;
    route::Match match;
    asio::co_spawn(io, model.router->match(metadata), [&](std::exception_ptr, route::Match m) { match = m; });
    // Returns as soon as the match has finished; the ten seconds are a ceiling for lookups, not a
    // delay.
    io.run_for(std::chrono::seconds(10));
    return {match.target ? match.target->name() : "", match.rule ? match.rule->typeName : ""};
}

// One row of the table below: a configuration's rules, one request and the expected target.
struct RuleCase {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores, as GoogleTest demands.
    std::string name;
    // YAML list items, each indented by two spaces and ended by a newline, pasted under `rules:`.
    std::string rules;
    route::Metadata metadata;
    // Empty when the request is expected to match no rule.
    std::string target;
};

// The instances run as the suite `Table/Rules`, so the plain `TEST(Rules, ...)` tests further down
// form a suite of their own and do not use this class.
class Rules : public testing::TestWithParam<RuleCase> {};

// Runs a row through both ways of matching, the coroutine and the immediate call, and wants the
// same target from each. A row whose request makes an IP rule look up a name does not belong in
// this table, since the immediate call has no answer for it.
TEST_P(Rules, FirstMatchWins) {
    auto model = modelOf(GetParam().rules);
    EXPECT_EQ(route(*model, GetParam().metadata).first, GetParam().target);
    // None of these needs a resolution, so the answer without one is the same.
    auto quick = model->router->matchWithoutResolving(GetParam().metadata);
    // An engaged optional means that the router could decide, not that a rule matched: in
    // `no_match_is_empty` it holds a Match with a null target, which the next line maps to "".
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
        RuleCase{"final_alias", "  - FINAL,Outer\n", request("a.test"), "Outer"},
        RuleCase{"network_udp", "  - NETWORK,udp,P1\n  - MATCH,P2\n", udpRequest("a.test", 443), "P1"},
        RuleCase{"network_tcp_is_not_udp", "  - NETWORK,UDP,P1\n  - MATCH,P2\n", request("a.test"), "P2"},
        RuleCase{"and_all_match", "  - AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,443)),P1\n  - MATCH,P2\n",
                 request("a.example.com", 443), "P1"},
        RuleCase{"and_one_fails", "  - AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,443)),P1\n  - MATCH,P2\n",
                 request("a.example.com", 80), "P2"},
        RuleCase{"and_blocks_quic", "  - AND,((NETWORK,UDP),(DST-PORT,443)),REJECT\n  - MATCH,P2\n",
                 udpRequest("video.test", 443), "REJECT"},
        RuleCase{"and_quic_rule_leaves_tcp", "  - AND,((NETWORK,UDP),(DST-PORT,443)),REJECT\n  - MATCH,P2\n",
                 request("video.test", 443), "P2"},
        RuleCase{"or_second_matches", "  - OR,((DST-PORT,443),(DOMAIN,a.test)),P1\n  - MATCH,P2\n",
                 request("a.test", 80), "P1"},
        RuleCase{"or_first_matches", "  - OR,((DST-PORT,443),(DOMAIN,a.test)),P1\n  - MATCH,P2\n",
                 request("b.test", 443), "P1"},
        RuleCase{"or_none_matches", "  - OR,((DST-PORT,443),(DOMAIN,a.test)),P1\n  - MATCH,P2\n",
                 request("b.test", 80), "P2"},
        RuleCase{"not_inverts", "  - NOT,((DOMAIN-SUFFIX,cn)),P1\n  - MATCH,P2\n", request("a.example.com"),
                 "P1"},
        RuleCase{"not_inverted_match", "  - NOT,((DOMAIN-SUFFIX,cn)),P1\n  - MATCH,P2\n", request("a.cn"),
                 "P2"},
        RuleCase{"nested_or_in_and",
                 "  - AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(DST-PORT,80)),P1\n  - MATCH,P2\n",
                 request("B.test", 80), "P1"},
        RuleCase{"nested_or_in_and_port",
                 "  - AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(DST-PORT,80)),P1\n", request("b.test", 81),
                 ""},
        RuleCase{"not_of_and", "  - NOT,((AND,((DOMAIN,a.test),(DST-PORT,80)))),P1\n  - MATCH,P2\n",
                 request("a.test", 81), "P1"},
        RuleCase{"not_of_no_resolve_ip_rule_on_a_name", "  - NOT,((IP-CIDR,10.0.0.0/8,no-resolve)),P1\n",
                 request("a.test"), "P1"},
        RuleCase{"logic_on_an_ip_literal",
                 "  - AND,((IP-CIDR,10.0.0.0/8),(SRC-PORT,40000)),P1\n  - MATCH,P2\n", request("10.1.2.3"),
                 "P1"},
        RuleCase{"logic_first_match_wins", "  - DOMAIN,a.test,P2\n  - OR,((DOMAIN,a.test)),P1\n",
                 request("a.test"), "P2"}),
    [](const auto &info) { return info.param.name; });

// Uses `hosts` entries to make lookups predictable and compares the waiting match with the
// immediate one on the same models.
TEST(Rules, IpRuleResolvesOnceUnlessNoResolve) {
    // `localhost` resolves to 127.0.0.1 through the system; a hosts entry beats the system.
    auto model =
        modelOf("  - IP-CIDR,10.9.0.0/16,P1,no-resolve\n  - IP-CIDR,127.0.0.0/8,P2\n  - MATCH,DIRECT\n",
                nullptr, "hosts: {pinned.test: 10.9.1.1}\n");
    EXPECT_EQ(route(*model, request("localhost")).first, "P2");
    EXPECT_EQ(route(*model, request("pinned.test")).first, "DIRECT") << "no-resolve must not resolve";

    auto resolving = modelOf("  - IP-CIDR,10.9.0.0/16,P1\n  - MATCH,DIRECT\n", nullptr,
                             "hosts: {pinned.test: 10.9.1.1}\n");
    // Kept in the test instead of going through `route`, which would resolve its own copy and hide
    // the stored address. The router works on this very object, so it has to outlive `io.run()`.
    route::Metadata metadata = request("pinned.test");
    asio::io_context io;
    asio::co_spawn(io, resolving->router->match(metadata), asio::detached);
    io.run();
    ASSERT_TRUE(metadata.destination.ip.has_value()) << "the answer is kept for later rules and the dialer";
    EXPECT_EQ(metadata.destination.ip->to_string(), "10.9.1.1");
    EXPECT_EQ(route(*resolving, request("pinned.test")).first, "P1");
    // The `.invalid` domain is reserved and does not resolve. A failed lookup makes the IP rule
    // not match, and the search goes on to MATCH instead of ending in an error.
    EXPECT_EQ(route(*resolving, request("unresolvable.invalid")).first, "DIRECT");

    // Without waiting: a domain meets a resolving IP rule first, so there is no answer yet; an IP
    // literal, a no-resolve rule or an earlier match give one.
    EXPECT_FALSE(resolving->router->matchWithoutResolving(request("pinned.test")).has_value());
    // `request` has already stored the address of a literal, so the same IP rule that held up the
    // name can be decided at once.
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
    // The single rule is passed and the list ends. That is a final answer, so the optional is
    // engaged and its target null, unlike the empty optional that means a lookup is needed first.
    auto onlyNoResolve = modelOf("  - IP-CIDR,10.9.0.0/16,P1,no-resolve\n", nullptr, "");
    auto none = onlyNoResolve->router->matchWithoutResolving(request("pinned.test"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->target, nullptr) << "nothing matched: DIRECT with an empty rule";
}

// Inner IP rules of a logic rule resolve the name like a plain IP rule: once, unless no-resolve.
TEST(Rules, LogicRuleResolvesForItsInnerIpRules) {
    // Passed as `extra`, where it closes the group list and opens a top-level section of its own.
    const std::string hosts = "hosts: {pinned.test: 10.9.1.1}\n";
    auto resolving = modelOf(
        "  - AND,((DST-PORT,443),(OR,((DOMAIN,x.test),(IP-CIDR,10.9.0.0/16)))),P1\n  - MATCH,DIRECT\n",
        nullptr, hosts);
    EXPECT_FALSE(resolving->router->matchWithoutResolving(request("pinned.test")).has_value())
        << "the inner IP rule needs the address";
    route::Metadata metadata = request("pinned.test");
    EXPECT_EQ(route(*resolving, metadata).first, "P1");
    // The address would still fit, but port 80 fails the AND, so MATCH decides.
    EXPECT_EQ(route(*resolving, request("pinned.test", 80)).first, "DIRECT");

    auto noResolve = modelOf("  - AND,((DST-PORT,443),(IP-CIDR,10.9.0.0/16,no-resolve)),P1\n  - MATCH,P2\n",
                             nullptr, hosts);
    auto quick = noResolve->router->matchWithoutResolving(request("pinned.test"));
    ASSERT_TRUE(quick.has_value()) << "no-resolve inside: nothing to wait for";
    EXPECT_EQ(quick->target->name(), "P2");
    // Waiting makes no difference here: the hosts entry would give an address inside the range,
    // yet the inner no-resolve keeps it from being looked up.
    EXPECT_EQ(route(*noResolve, request("pinned.test")).first, "P2");
}

// ---- rule sets ----

class RuleSets : public testing::Test {
protected:
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process reuse the path, one after another.
    std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("talvex-rulesets-" + std::to_string(::getpid()));
    // Creates the home directory along with `sets`; `write` relies on this, since an ofstream does
    // not create directories.
    void SetUp() override { std::filesystem::create_directories(home / "sets"); }
    void TearDown() override { std::filesystem::remove_all(home); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next statement builds a model. A provider refers to the file as `sets/<name>`, relative
    // to `home`.
    void write(const std::string &name, const std::string &text) {
        std::ofstream(home / "sets" / name) << text;
    }
    // A model whose rule-providers section is `providers` (entries under it, indented by two).
    std::shared_ptr<runtime::Model> model(const std::string &rules, const std::string &providers,
                                          const std::string &extra = "") {
        // The providers go in as `top`, after `extra`, so `extra` can still add groups or a hosts
        // section.
        return modelOf(rules, nullptr, extra, "rule-providers:\n" + providers, home);
    }
};

TEST_F(RuleSets, DomainSetForms) {
    // The forms differ in what they cover: `+.` takes the name itself and everything below it, a
    // leading dot only what is below, and `*` exactly one label, also in the middle of a name.
    // Upper.TEST. checks that case and a trailing dot do not count.
    write("ads.yaml", "payload:\n  - 'ads.test'\n  - '+.tracker.test'\n  - .below.test\n  - '*.one.test'\n"
                      "  - 'a.*.mid.test'\n  - Upper.TEST.\n");
    auto built = model("  - RULE-SET,ads,REJECT\n  - MATCH,P2\n",
                       "  ads: {type: file, behavior: domain, path: ./sets/ads.yaml}\n");
    // x.y.one.test has two labels where `*.one.test` allows one, and a.b.c.mid.test has b.c in the
    // place of a single `*`. nottracker.test ends in the right letters but not at a label
    // boundary. An IP literal matches none of the domain forms.
    const std::pair<std::string, std::string> cases[] = {
        {"ads.test", "REJECT"},         {"x.ads.test", "P2"},       {"tracker.test", "REJECT"},
        {"a.b.tracker.test", "REJECT"}, {"nottracker.test", "P2"},  {"below.test", "P2"},
        {"x.y.below.test", "REJECT"},   {"one.test", "P2"},         {"x.one.test", "REJECT"},
        {"x.y.one.test", "P2"},         {"a.b.mid.test", "REJECT"}, {"a.b.c.mid.test", "P2"},
        {"upper.test", "REJECT"},       {"UPPER.Test.", "REJECT"},  {"10.0.0.1", "P2"},
    };
    for (const auto &[host, target] : cases)
        EXPECT_EQ(route(*built, request(host)).first, target) << host;
    // One per payload line: `+.tracker.test` counts once although it covers both the name and its
    // subdomains.
    EXPECT_EQ(built->ruleProviders.at("ads")->content()->count, 6u);
}

TEST_F(RuleSets, IpCidrSetResolvesUnlessNoResolve) {
    write("lan.txt", "# private ranges\n10.0.0.0/8\n\n192.168.0.0/16\n2001:db8::/32\n  172.16.0.1  \n");
    const std::string providers = "  lan: {type: file, behavior: ipcidr, format: text, path: sets/lan.txt}\n";
    const std::string hosts = "hosts: {pinned.test: 10.9.1.1}\n";
    auto built = model("  - RULE-SET,lan,P1\n  - MATCH,P2\n", providers, hosts);
    const std::pair<std::string, std::string> cases[] = {
        {"10.200.1.1", "P1"},  {"11.0.0.1", "P2"},    {"192.168.255.255", "P1"},
        {"2001:db8::1", "P1"}, {"2001:db9::1", "P2"}, {"::ffff:10.1.1.1", "P1"},
        {"172.16.0.1", "P1"},  {"172.16.0.2", "P2"},  {"pinned.test", "P1"},
    };
    for (const auto &[host, target] : cases)
        EXPECT_EQ(route(*built, request(host)).first, target) << host;
    EXPECT_FALSE(built->router->matchWithoutResolving(request("pinned.test")).has_value());

    // Here no-resolve stands on the RULE-SET rule and not in the set's file, and it holds for the
    // set's ranges: the name is passed without a lookup and reaches MATCH.
    auto noResolve = model("  - RULE-SET,lan,P1,no-resolve\n  - MATCH,P2\n", providers, hosts);
    auto quick = noResolve->router->matchWithoutResolving(request("pinned.test"));
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->target->name(), "P2");
}

TEST_F(RuleSets, ClassicalSetAndSkippedEntries) {
    // Entries of a classical set are rules without a target. The first seven are usable; the last
    // three are skipped: a rule type that is not known, an entry that carries a target, and a set
    // that refers to another set.
    write("mixed.yaml", "payload:\n"
                        "  - DOMAIN,exact.test\n"
                        "  - DOMAIN-SUFFIX,suffix.test\n"
                        "  - DOMAIN-KEYWORD,keyw\n"
                        "  - IP-CIDR,10.0.0.0/8,no-resolve\n"
                        "  - SRC-IP-CIDR,192.168.5.0/24\n"
                        "  - DST-PORT,6881-6889\n"
                        "  - AND,((NETWORK,UDP),(DST-PORT,443))\n"
                        "  - PROCESS-NAME,app\n"
                        "  - DOMAIN,with.target,Proxy\n"
                        "  - RULE-SET,other\n");
    auto built = model("  - RULE-SET,mixed,P1\n  - MATCH,P2\n",
                       "  mixed: {type: file, behavior: classical, path: sets/mixed.yaml}\n");
    EXPECT_EQ(route(*built, request("exact.test")).first, "P1");
    EXPECT_EQ(route(*built, request("a.exact.test")).first, "P2");
    EXPECT_EQ(route(*built, request("a.suffix.test")).first, "P1");
    EXPECT_EQ(route(*built, request("has-keyword.test")).first, "P1");
    EXPECT_EQ(route(*built, request("10.1.1.1")).first, "P1");
    EXPECT_EQ(route(*built, request("a.test", 443, "192.168.5.7")).first, "P1");
    EXPECT_EQ(route(*built, request("a.test", 6885)).first, "P1");
    // Same host and port as the next check. Only the UDP flag differs, so the pair shows that the
    // AND entry needs both of its conditions.
    EXPECT_EQ(route(*built, udpRequest("a.test", 443)).first, "P1");
    EXPECT_EQ(route(*built, request("a.test", 443)).first, "P2");
    // Every IP rule of the set says no-resolve: a name is routed without waiting.
    EXPECT_TRUE(built->router->matchWithoutResolving(request("a.test")).has_value());
    // Ten entries in the payload less the three skipped ones.
    EXPECT_EQ(built->ruleProviders.at("mixed")->content()->count, 7u);
    // Skipped entries do not make the build fail, and they are gathered into one warning for the
    // provider, with their number and the text of the first.
    ASSERT_EQ(built->warnings.size(), 1u);
    // The compared text stops before the line number, so the layout of the fixture's YAML can
    // change without breaking this test.
    EXPECT_NE(built->warnings[0].find("rule-providers \"mixed\" (line "), std::string::npos)
        << built->warnings[0];
    EXPECT_NE(built->warnings[0].find("3 entries skipped, the first \"PROCESS-NAME,app\": unknown rule type"),
              std::string::npos)
        << built->warnings[0];
}

TEST_F(RuleSets, RuleSetInsideALogicRule) {
    write("video.txt", "+.video.test\n");
    // Two rules share one provider: first as a condition inside AND, then as a plain rule.
    auto built =
        model("  - AND,((RULE-SET,video),(NETWORK,udp)),REJECT\n  - RULE-SET,video,P1\n  - MATCH,P2\n",
              "  video: {type: file, behavior: domain, format: text, path: sets/video.txt}\n");
    EXPECT_EQ(route(*built, udpRequest("cdn.video.test", 443)).first, "REJECT");
    // TCP fails the NETWORK condition, so the request goes on to the second rule, where the same
    // set matches.
    EXPECT_EQ(route(*built, request("cdn.video.test", 443)).first, "P1");
    EXPECT_EQ(route(*built, udpRequest("other.test", 443)).first, "P2");
}

// A large set: every entry is found and near misses are not (a sorted lookup, not a scan).
TEST_F(RuleSets, LargeDomainAndAddressSets) {
    std::string domains = "payload:\n", ranges;
    for (int i = 0; i < 50000; ++i) {
        domains += "  - '+.host" + std::to_string(i) + ".example'\n";
        ranges += std::to_string(10 + i % 200) + "." + std::to_string(i / 200 % 256) + ".0.0/24\n";
    }
    write("many.yaml", domains);
    write("many.txt", ranges);
    auto built = model("  - RULE-SET,names,P1\n  - RULE-SET,ranges,G\n  - MATCH,P2\n",
                       "  names: {type: file, behavior: domain, path: sets/many.yaml}\n"
                       "  ranges: {type: file, behavior: ipcidr, format: text, path: sets/many.txt}\n");
    // Samples both ends, their neighbourhood and the middle of the generated entries.
    for (int i : {0, 1, 17, 24999, 49999}) {
        EXPECT_EQ(route(*built, request("www.host" + std::to_string(i) + ".example")).first, "P1") << i;
        EXPECT_EQ(route(*built, request("host" + std::to_string(i) + ".example")).first, "P1") << i;
        EXPECT_EQ(route(*built,
                        request(std::to_string(10 + i % 200) + "." + std::to_string(i / 200 % 256) + ".0.9"))
                      .first,
                  "G")
            << i;
    }
    // The loop stops at 49999, so this is the first name that was not generated.
    EXPECT_EQ(route(*built, request("host50000.example")).first, "P2");
    // Ends in the text of a stored name, but host1 is not a whole label here, so a lookup that
    // compared plain characters would wrongly accept it.
    EXPECT_EQ(route(*built, request("xhost1.example")).first, "P2");
    EXPECT_EQ(route(*built, request("10.0.1.1")).first, "P2") << "only the /24 at .0.0 of each pair";
}

// The expected country comes from the database file itself, so replacing that file can change the
// result for 8.8.8.8.
TEST(GeoIp, ReadsTheShippedDatabase) {
    auto geoip = std::make_shared<route::GeoIp>(TALVEX_COUNTRY_MMDB);
    EXPECT_EQ(geoip->country(asio::ip::make_address("8.8.8.8")), "US");
    // An address without a country gives an empty optional, not an exception.
    EXPECT_FALSE(geoip->country(asio::ip::make_address("127.0.0.1")).has_value());
    // The rule says `us` and the database answers "US": country codes are compared without regard
    // to case.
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
        // Any other exception type fails the test too, as the handler takes std::runtime_error
        // alone.
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
    }
    std::filesystem::remove(path);
}

TEST(Groups, SelectorChainsAndSelection) {
    auto model = modelOf("  - MATCH,Outer\n");
    auto chain = group::resolveChain(model->find("Outer"));
    // No selection has been made yet, so each group answers with the first proxy of its list.
    EXPECT_EQ(chain.leaf->name(), "P2");
    // The names run from the leaf outwards, with the group that was asked for last.
    EXPECT_EQ(chain.names, (std::vector<std::string>{"P2", "G", "Outer"}));

    // `find` returns the common base type; the cast is needed to reach `select`, and the assertion
    // stops the test before a null pointer is used.
    auto g = std::dynamic_pointer_cast<group::SelectGroup>(model->find("G"));
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->select("P1"));
    EXPECT_FALSE(g->select("DIRECT")) << "not a member";
    // The chain follows the selection made in the inner group although Outer itself was not
    // touched. It still shows P1, so the refused `select` left the earlier choice in place.
    EXPECT_EQ(group::resolveChain(model->find("Outer")).names,
              (std::vector<std::string>{"P1", "G", "Outer"}));
}

// No request is sent: delays are recorded by hand and `update` chooses from them. T and F share
// the same P1 and P2 objects, so a recorded delay counts for both groups.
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
    // Now P2 is 60 ms better (100 - 40), more than the tolerance of 50, so the group switches.
    p2->recordDelay(40);
    t->update();
    EXPECT_EQ(t->current()->name(), "P2");
    p2->recordDelay(0); // failed
    // Tolerance protects the current choice only while it is alive; P1 takes over although its 100
    // ms is worse than P2's last good value.
    t->update();
    EXPECT_EQ(t->current()->name(), "P1") << "a dead member is left";

    // P2 is still marked as failed and P1 still has its 100 ms, so the first member is taken.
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
    // Port 0 lets the system pick a free port. The listener has to exist before the model is
    // built, because its port goes into the group's URL.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    auto port = listener.local_endpoint().port();
    auto model = modelOf("  - MATCH,T\n", nullptr,
                         "  - {name: T, type: url-test, proxies: [P1, DIRECT], url: 'http://127.0.0.1:" +
                             std::to_string(port) + "/generate_204'}\n");
    auto t = std::dynamic_pointer_cast<group::CheckedGroup>(model->find("T"));
    // The lambda is handed to `co_spawn` uncalled, so that `co_spawn` keeps it, and the references
    // it captured, alive while the coroutine is suspended. It serves one connection, which is
    // enough as P1's check goes to its own proxy port.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await listener.async_accept(asio::use_awaitable);
            std::array<char, 1024> request;
            // Waits for some of the request before answering; its content is not examined.
            co_await socket.async_read_some(asio::buffer(request), asio::use_awaitable);
            std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        },
        asio::detached);
    bool done = false;
    asio::co_spawn(io, group::checkGroup(t), [&](std::exception_ptr) { done = true; });
    io.run_for(std::chrono::seconds(15));
    // Tells a finished check from one cut off by the time limit, so the expectations below are not
    // evaluated on half-done results.
    ASSERT_TRUE(done);
    // P1 comes first in the list, so DIRECT can be current only because P1's check failed.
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
    // Stays pending for the whole test and merely notes whether a connection ever arrives. As
    // outstanding work it also keeps each `run_for` below going for its full three seconds.
    listener.async_accept(
        [&](const boost::system::error_code &ec, asio::ip::tcp::socket) { accepted = !ec; });
    auto model = modelOf("  - MATCH,DIRECT\n");
    // The first URL would add a header line to the request; the space in the second would end the
    // target early in the request line.
    for (const std::string &url : {base + "\r\nX-Injected: 1", base + "a b"}) {
        // Optional, so that a measurement that never completed is not mistaken for one that ended
        // without an error.
        std::optional<boost::system::error_code> result;
        asio::co_spawn(io, group::measureDelay(model->find("DIRECT"), url, std::chrono::seconds(1)),
                       [&](std::exception_ptr, std::tuple<boost::system::error_code, std::uint32_t> outcome) {
                           result = std::get<0>(outcome);
                       });
        // Needed before running the same io_context again if the previous run ended for lack of
        // work; otherwise it changes nothing.
        io.restart();
        // Longer than the one-second limit given to `measureDelay`, so a result must be there by
        // the end. `url` and `result` both outlive this run, which the coroutine and its handler
        // depend on.
        io.run_for(std::chrono::seconds(3));
        ASSERT_TRUE(result.has_value()) << url;
        EXPECT_EQ(*result, ProtocolError::malformed) << url;
    }
    // Checked after both URLs: the right error code alone would not show that nothing had been
    // connected.
    EXPECT_FALSE(accepted);
}

} // namespace
