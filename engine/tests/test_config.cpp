// Reading the YAML configuration: documents the client and Clash tools write, and broken ones whose
// error must say which key or line is wrong. Also the `-t` check of the built binary.

#include "config/config.hpp"
#include "runtime/model.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace talvexlabfw;
using config::ConfigError;

namespace {

// The client's rendering of a base configuration and a profile, byte for byte.
const char *clientExample = "mode: rule\n"
                            "dns: {enable: true, nameserver: [192.0.2.53]}\n"
                            "rules:\n"
                            "  - \"DOMAIN-SUFFIX,local,DIRECT\"\n"
                            "  - \"MATCH,auto\"\n"
                            "proxies:\n"
                            "  - {name: A, type: ss, server: 192.0.2.1, port: 443}\n"
                            "proxy-groups:\n"
                            "  - {name: auto, type: select, proxies: [A]}\n"
                            "external-controller: \"127.0.0.1:19495\"\n"
                            "port: 11086\n"
                            "socks-port: 11080";

struct GoodCase {
    std::string name;
    std::string yaml;
    std::function<void(const config::Config &)> check;
};

class GoodConfig : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodConfig, Parses) {
    config::Config parsed;
    try {
        parsed = config::parse(GetParam().yaml);
    } catch (const ConfigError &e) {
        FAIL() << e.what();
    }
    GetParam().check(parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodConfig,
    testing::Values(
        GoodCase{"client_rendering_exact", clientExample,
                 [](const config::Config &c) {
                     EXPECT_EQ(c.port, 11086);
                     EXPECT_EQ(c.socksPort, 11080);
                     ASSERT_EQ(c.proxies.size(), 1u);
                     EXPECT_EQ(c.proxies[0].type, "ss");
                     EXPECT_EQ(c.proxies[0].server, "192.0.2.1");
                     EXPECT_EQ(c.groups[0].name, "auto");
                     EXPECT_EQ(c.rules.size(), 2u);
                     EXPECT_TRUE(c.dns.enable);
                     ASSERT_EQ(c.dns.nameservers.size(), 1u);
                     EXPECT_EQ(c.dns.nameservers[0].text(), "udp://192.0.2.53:53");
                 }},
        GoodCase{"client_rendering_with_cipher",
                 std::string(clientExample)
                     .replace(std::string(clientExample).find("port: 443}"), 10,
                              "port: 443, cipher: aes-128-gcm, password: pw}"),
                 [](const config::Config &c) {
                     EXPECT_EQ(c.mode, config::Mode::rule);
                     EXPECT_EQ(c.port, 11086);
                     EXPECT_EQ(c.socksPort, 11080);
                     EXPECT_EQ(c.externalController, "127.0.0.1:19495");
                     ASSERT_EQ(c.proxies.size(), 1u);
                     EXPECT_EQ(c.proxies[0].name, "A");
                     EXPECT_EQ(c.proxies[0].server, "192.0.2.1");
                     EXPECT_EQ(c.proxies[0].port, 443);
                     EXPECT_EQ(c.proxies[0].cipher, "aes-128-gcm");
                     ASSERT_EQ(c.groups.size(), 1u);
                     EXPECT_EQ(c.groups[0].proxies, std::vector<std::string>{"A"});
                     ASSERT_EQ(c.rules.size(), 2u);
                     EXPECT_EQ(c.rules[0].typeName, "DOMAIN-SUFFIX");
                     EXPECT_EQ(c.rules[0].payload, "local");
                     EXPECT_EQ(c.rules[1].type, config::RuleType::match);
                     EXPECT_EQ(c.rules[1].target, "auto");
                 }},
        GoodCase{"empty_document", "", [](const config::Config &c) { EXPECT_FALSE(c.port); }},
        GoodCase{"quoted_numbers_and_unknown_keys",
                 "port: \"7890\"\nsocks-port: '7891'\nunknown-key: {a: 1}\nprofile: {store-selected: true}\n",
                 [](const config::Config &c) {
                     EXPECT_EQ(c.port, 7890);
                     EXPECT_EQ(c.socksPort, 7891);
                 }},
        GoodCase{
            "top_level_settings",
            "mixed-port: 7893\nallow-lan: true\nbind-address: 127.0.0.1\nmode: Global\nlog-level: warning\n"
            "ipv6: false\nsecret: s3\nauthentication: [\"u:p:q\", \"v:\"]\nhosts: {Example.COM: 10.0.0.1}\n",
            [](const config::Config &c) {
                EXPECT_EQ(c.mixedPort, 7893);
                EXPECT_TRUE(c.allowLan);
                EXPECT_EQ(c.mode, config::Mode::global);
                EXPECT_EQ(c.logLevel, log::Level::warning);
                EXPECT_EQ(c.secret, "s3");
                ASSERT_EQ(c.authentication.size(), 2u);
                EXPECT_EQ(c.authentication[0].password, "p:q");
                EXPECT_EQ(c.authentication[1].password, "");
                EXPECT_EQ(c.hosts.at("example.com"), "10.0.0.1");
            }},
        GoodCase{"block_style_proxies_and_groups",
                 "proxies:\n"
                 "  - name: s\n    type: socks5\n    server: 127.0.0.1\n    port: 1080\n    username: u\n"
                 "    password: 123\n    udp: true\n"
                 "  - name: h\n    type: http\n    server: 127.0.0.1\n    port: 3128\n"
                 "    headers: {X-A: b}\n"
                 "proxy-groups:\n"
                 "  - name: t\n    type: url-test\n    proxies: [s, h]\n    url: http://127.0.0.1/\n"
                 "    interval: \"60\"\n    tolerance: 50\n    lazy: false\n"
                 "  - {name: f, type: fallback, proxies: [t, DIRECT], url: 'http://127.0.0.1/'}\n"
                 "rules:\n  - IP-CIDR, 10.0.0.0/8 , DIRECT , no-resolve\n  - FINAL,f\n",
                 [](const config::Config &c) {
                     ASSERT_EQ(c.proxies.size(), 2u);
                     EXPECT_EQ(c.proxies[0].password, "123");
                     EXPECT_TRUE(c.proxies[0].udp);
                     EXPECT_EQ(c.proxies[1].headers.at("X-A"), "b");
                     ASSERT_EQ(c.groups.size(), 2u);
                     EXPECT_EQ(c.groups[0].type, config::GroupType::urlTest);
                     EXPECT_EQ(c.groups[0].intervalSeconds, 60);
                     EXPECT_EQ(c.groups[0].toleranceMs, 50);
                     EXPECT_FALSE(c.groups[0].lazy);
                     EXPECT_TRUE(c.groups[1].lazy);
                     EXPECT_TRUE(c.rules[0].noResolve);
                     EXPECT_EQ(c.rules[0].payload, "10.0.0.0/8");
                     EXPECT_EQ(c.rules[1].typeName, "MATCH");
                 }}),
    [](const auto &info) { return info.param.name; });

struct BadCase {
    std::string name;
    std::string yaml;
    std::string mentions; // the error must contain this (key, line, value)
};

class BadConfig : public testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, ErrorNamesTheKey) {
    try {
        auto parsed = config::parse(GetParam().yaml);
        runtime::buildModel(std::move(parsed), nullptr);
        FAIL() << "accepted";
    } catch (const ConfigError &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().mentions), std::string::npos) << e.what();
    }
}

const std::string proxyA = "proxies:\n  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BadConfig,
    testing::Values(
        BadCase{"yaml_syntax", "port: [1, 2\nmode: rule\n", "line"},
        BadCase{"not_a_mapping", "- a\n- b\n", "mapping"},
        BadCase{"port_text", "port: abc\n", "port (line 1)"},
        BadCase{"dns_not_mapping", "dns: on\n", "dns (line 1)"},
        BadCase{"dns_enable_not_boolean", "dns: {enable: sometimes}\n", "dns.enable (line 1)"},
        BadCase{"dns_nameserver_host_name",
                "dns:\n  enable: true\n  nameserver:\n    - 192.0.2.53\n    - dns.example\n",
                "dns.nameserver[1] (line 5): must be an IP address"},
        BadCase{"dns_nameserver_not_list", "dns: {nameserver: 192.0.2.53}\n",
                "dns.nameserver (line 1): must be a list"},
        BadCase{"port_range", "mode: rule\nsocks-port: 70000\n", "socks-port (line 2)"},
        BadCase{"bool_yes", "allow-lan: yes\n", "allow-lan (line 1): must be true or false"},
        BadCase{"bool_quoted", "ipv6: \"true\"\n", "ipv6"}, BadCase{"mode", "mode: turbo\n", "mode (line 1)"},
        BadCase{"log_level", "log-level: loud\n", "log-level"},
        BadCase{"bind_address", "bind-address: somewhere\n", "bind-address"},
        BadCase{"authentication", "authentication: [nopassword]\n", "authentication[0]"},
        BadCase{"proxies_not_list", "proxies: {a: 1}\n", "proxies (line 1): must be a list"},
        BadCase{"proxy_missing_server", "proxies:\n  - {name: A, type: socks5, port: 1}\n",
                "proxies[0] \"A\" (line 2): missing key \"server\""},
        BadCase{"proxy_udp_yes", "proxies:\n  - {name: A, type: socks5, server: h, port: 1, udp: yes}\n",
                "proxies[0] \"A\".udp (line 2)"},
        BadCase{"proxy_port_zero", "proxies:\n  - {name: A, type: http, server: h, port: 0}\n", ".port"},
        BadCase{"trojan_without_password", "proxies:\n  - {name: T, type: trojan, server: h, port: 443}\n",
                "proxies \"T\" (line 2): missing key \"password\""},
        BadCase{"trojan_skip_cert_verify_yes",
                "proxies:\n  - {name: T, type: trojan, server: h, port: 443, password: p, skip-cert-verify: "
                "yes}\n",
                "proxies[0] \"T\".skip-cert-verify (line 2): must be true or false"},
        BadCase{"proxy_unknown_type", "proxies:\n  - {name: A, type: vless, server: h, port: 1}\n",
                "unsupported proxy type \"vless\""},
        BadCase{"proxy_duplicate", proxyA + "  - {name: A, type: http, server: h, port: 1}\n",
                "proxies[1].name (line 3): duplicate"},
        BadCase{"proxy_reserved_name", "proxies:\n  - {name: DIRECT, type: http, server: h, port: 1}\n",
                "reserved name \"DIRECT\""},
        BadCase{"ss_unknown_cipher",
                "proxies:\n  - {name: S, type: ss, server: h, port: 1, cipher: rc4, password: p}\n",
                "proxies \"S\" (line 2)"},
        BadCase{"ss_missing_password",
                "proxies:\n  - {name: S, type: ss, server: h, port: 1, cipher: aes-128-gcm}\n",
                "missing key \"password\""},
        BadCase{"group_unknown_type",
                proxyA + "proxy-groups:\n  - {name: g, type: load-balance, proxies: [A]}\n",
                "proxy-groups[0] \"g\".type (line 4)"},
        BadCase{"group_empty", proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: []}\n",
                "needs at least one member"},
        BadCase{"group_unknown_member",
                proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: [A, B]}\n",
                "unknown member \"B\""},
        BadCase{"group_url_missing", proxyA + "proxy-groups:\n  - {name: g, type: url-test, proxies: [A]}\n",
                "missing key \"url\""},
        BadCase{"group_cycle",
                proxyA + "proxy-groups:\n  - {name: g1, type: select, proxies: [g2]}\n"
                         "  - {name: g2, type: fallback, proxies: [A, g1], url: 'http://x/'}\n",
                "cycle"},
        BadCase{"group_self", "proxy-groups:\n  - {name: g, type: select, proxies: [g]}\n", "g -> g"},
        BadCase{"group_member_global", "proxy-groups:\n  - {name: g, type: select, proxies: [GLOBAL]}\n",
                "unknown member \"GLOBAL\""},
        BadCase{"rule_unknown_type", "rules:\n  - DOMAIN-REGEX,a,DIRECT\n", "rules[0] (line 2)"},
        BadCase{"rule_unknown_target", "rules:\n  - DOMAIN,a,DIRECT\n  - MATCH,nowhere\n",
                "rules[1] (line 3): unknown target \"nowhere\""},
        BadCase{"rule_missing_target", "rules:\n  - DOMAIN,a\n", "rules[0]"},
        BadCase{"rule_bad_cidr", "rules:\n  - IP-CIDR,10.0.0.0/33,DIRECT\n", "10.0.0.0/33"},
        BadCase{"rule_cidr6_with_v4", "rules:\n  - IP-CIDR6,10.0.0.0/8,DIRECT\n", "IPv6"},
        BadCase{"rule_bad_port", "rules:\n  - DST-PORT,http,DIRECT\n", "invalid port"},
        BadCase{"rule_bad_option", "rules:\n  - IP-CIDR,10.0.0.0/8,DIRECT,resolve-twice\n", "resolve-twice"},
        BadCase{"rule_not_text", "rules:\n  - {a: 1}\n", "rules[0] (line 2): must be a text"},
        BadCase{"hosts_not_ip", "hosts: {a.example: nowhere}\n", "hosts.a.example"}),
    [](const auto &info) { return info.param.name; });

TEST(ConfigModel, GlobalListsEverythingInOrderAndStartsOnDirect) {
    auto model = runtime::buildModel(
        config::parse(proxyA + "  - {name: B, type: http, server: 127.0.0.1, port: 3128}\n"
                               "proxy-groups:\n  - {name: g2, type: select, proxies: [g1, B]}\n"
                               "  - {name: g1, type: select, proxies: [A]}\n"),
        nullptr);
    EXPECT_EQ(model->global->memberNames(),
              (std::vector<std::string>{"DIRECT", "REJECT", "A", "B", "g2", "g1"}));
    EXPECT_EQ(model->global->current()->name(), "DIRECT");
    EXPECT_EQ(model->find("g2")->typeName(), "Selector");
}

// ---- the built binary's `-t` ----

class CheckMode : public testing::Test {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("talvexlabfw-t-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs `talvexlabfw -d dir -f file -t` and returns (exit code, stderr).
    std::pair<int, std::string> check(const std::string &yaml) {
        std::ofstream(dir / "config.yaml") << yaml;
        test::ChildProcess child(
            {TALVEXLABFW_BINARY, "-d", dir.string(), "-f", (dir / "config.yaml").string(), "-t"},
            (dir / "stderr.txt").string());
        int status = -1;
        for (int i = 0; i < 100 && !child.exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = child.stop();
        std::ifstream log(dir / "stderr.txt");
        std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
};

TEST_F(CheckMode, ValidConfigurationExitsZero) {
    auto [code, output] = check(proxyA + "rules:\n  - MATCH,A\nport: 0\n");
    EXPECT_EQ(code, 0) << output;
}

TEST_F(CheckMode, InvalidConfigurationExitsOneWithTheError) {
    auto [code, output] = check("rules:\n  - MATCH,nowhere\n");
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("unknown target \"nowhere\""), std::string::npos) << output;
}

TEST_F(CheckMode, DamagedCountryDatabaseIsAnError) {
    std::ofstream(dir / "Country.mmdb") << "not a database";
    auto [code, output] = check("port: 0\n");
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("Country.mmdb"), std::string::npos) << output;
}

} // namespace
