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

// Proxy entries as public Clash configurations carry them. An option that changes what goes to
// the server and that the engine does not speak fails with the proxy's name and the option (never
// a silent fallback to plain traffic); the rest is accepted, with a warning for what is ignored.
struct WildCase {
    std::string name;
    std::string entry; // one flow mapping under `proxies:`
    bool accepted;
    std::string mentions; // accepted: in a warning ("" = no warning); refused: in the error
};

class WildProxyOption : public testing::TestWithParam<WildCase> {};

TEST_P(WildProxyOption, IsAcceptedOrRefusedByName) {
    const WildCase &c = GetParam();
    const std::string yaml = "_index: 3\ncfw-bypass: [localhost]\nexperimental: {ignore-resolve-fail: true}\n"
                             "proxies:\n  - " +
                             c.entry + "\n";
    try {
        auto parsed = config::parse(yaml);
        std::string warnings;
        for (const auto &w : parsed.warnings)
            warnings += w + "\n";
        runtime::buildModel(std::move(parsed), nullptr);
        ASSERT_TRUE(c.accepted) << "accepted, warnings: " << warnings;
        if (c.mentions.empty())
            EXPECT_EQ(warnings, "");
        else
            EXPECT_NE(warnings.find(c.mentions), std::string::npos) << warnings;
    } catch (const ConfigError &e) {
        ASSERT_FALSE(c.accepted) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"P\""), std::string::npos) << e.what();
    }
}

const std::string ss = "{name: P, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p";

INSTANTIATE_TEST_SUITE_P(
    Table, WildProxyOption,
    testing::Values(
        WildCase{"ss_plain", ss + "}", true, ""},
        WildCase{"obfs_http", ss + ", plugin: obfs, plugin-opts: {mode: http, host: a.example}}", true, ""},
        WildCase{"obfs_tls", ss + ", plugin: obfs, plugin-opts: {mode: tls, host: a.example}}", true, ""},
        WildCase{"v2ray_websocket",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: a.example, "
                      "path: /ws, "
                      "skip-cert-verify: false, mux: true, headers: {X-A: b}}}",
                 true, ""},
        WildCase{"obfs_mode_missing", ss + ", plugin: obfs, plugin-opts: {host: a.example}}", false,
                 "proxies[0] \"P\".plugin-opts (line 5): missing key \"mode\""},
        WildCase{"obfs_mode_unknown", ss + ", plugin: obfs, plugin-opts: {mode: websocket}}", false,
                 "proxies[0] \"P\".plugin-opts.mode (line 5): unsupported obfs mode \"websocket\""},
        WildCase{"obfs_unknown_option", ss + ", plugin: obfs, plugin-opts: {mode: tls, fast-open: true}}",
                 false, "plugin-opts.fast-open (line 5): unsupported obfs option \"fast-open\""},
        WildCase{"v2ray_quic", ss + ", plugin: v2ray-plugin, plugin-opts: {mode: quic}}", false,
                 "plugin-opts.mode (line 5): unsupported v2ray-plugin mode \"quic\""},
        WildCase{"v2ray_fingerprint",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, fingerprint: ab}}", false,
                 "unsupported v2ray-plugin option \"fingerprint\""},
        WildCase{"v2ray_tls_yes", ss + ", plugin: v2ray-plugin, plugin-opts: {tls: yes}}", false,
                 "plugin-opts.tls (line 5): must be true or false"},
        WildCase{"plugin_unknown", ss + ", plugin: kcptun, plugin-opts: {mode: fast}}", false,
                 "proxies[0] \"P\".plugin (line 5): unsupported plugin \"kcptun\""},
        WildCase{"plugin_shadow_tls", ss + ", plugin: shadow-tls, plugin-opts: {host: a.example}}", false,
                 "unsupported plugin \"shadow-tls\""},
        WildCase{"plugin_opts_not_mapping", ss + ", plugin: obfs, plugin-opts: tls}", false,
                 "plugin-opts (line 5): must be a mapping"},
        WildCase{"empty_plugin", ss + ", plugin: ''}", true, ""},
        WildCase{"ss_udp_over_tcp", ss + ", udp-over-tcp: true}", false, ".udp-over-tcp (line 5)"},
        WildCase{"ss_udp_over_tcp_false", ss + ", udp-over-tcp: false}", true, ""},
        WildCase{"ss_smux", ss + ", smux: {enabled: true, protocol: h2mux}}", false, ".smux (line 5)"},
        WildCase{"ss_smux_off", ss + ", smux: {enabled: false}}", true, ""},
        WildCase{"ss_client_fingerprint", ss + ", client-fingerprint: chrome}", false,
                 "option \"client-fingerprint\" is not supported"},
        WildCase{"vmess", "{name: P, type: vmess, server: h, port: 443, uuid: 1, alterId: 0, cipher: auto}",
                 false, "proxies[0] \"P\".type (line 5): unsupported proxy type \"vmess\""},
        WildCase{"ssr", "{name: P, type: ssr, server: h, port: 443, obfs: plain, protocol: origin}", false,
                 "unsupported proxy type \"ssr\""},
        WildCase{"socks5_network_ws", "{name: P, type: socks5, server: h, port: 1080, network: ws}", false,
                 "proxies[0] \"P\".network (line 5): unsupported network \"ws\" for type socks5"},
        WildCase{"socks5_network_tcp", "{name: P, type: socks5, server: h, port: 1080, network: tcp}", true,
                 ""},
        WildCase{"socks5_tls", "{name: P, type: socks5, server: h, port: 1080, tls: true}", false,
                 "\"P\".tls (line 5): \"tls\" is not supported for type socks5"},
        WildCase{"http_tls_false", "{name: P, type: http, server: h, port: 3128, tls: false}", true, ""},
        WildCase{"http_ws_opts", "{name: P, type: http, server: h, port: 3128, ws-opts: {path: /}}", false,
                 "option \"ws-opts\" is not supported for type http"},
        WildCase{"trojan_grpc", "{name: P, type: trojan, server: h, port: 443, password: p, network: grpc}",
                 false, "unsupported network \"grpc\" for type trojan"},
        WildCase{"trojan_reality",
                 "{name: P, type: trojan, server: h, port: 443, password: p, reality-opts: {}}", false,
                 "option \"reality-opts\""},
        WildCase{"trojan_alpn",
                 "{name: P, type: trojan, server: h, port: 443, password: p, alpn: [h2, http/1.1]}", true,
                 ""},
        WildCase{"dialer_proxy", ss + ", dialer-proxy: other}", false, "option \"dialer-proxy\""},
        WildCase{"ss_plugin_on_socks5", "{name: P, type: socks5, server: h, port: 1080, plugin: obfs}", false,
                 "option \"plugin\" is not supported for type socks5"},
        WildCase{"ignored_keys_warn", ss + ", tfo: true, ip-version: ipv4, interface-name: eth0, _index: 2}",
                 true, "proxies[0] \"P\".tfo (line 5): ignored"}),
    [](const auto &info) { return info.param.name; });

TEST(ConfigPlugin, OptionsAreReadWithTheirDefaults) {
    auto parsed =
        config::parse("proxies:\n  - " + ss + ", plugin: obfs, plugin-opts: {mode: TLS}}\n" +
                      "  - {name: Q, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, "
                      "plugin: v2ray-plugin, plugin-opts: {path: ws, headers: {Host: b.example}}}\n");
    ASSERT_EQ(parsed.proxies.size(), 2u);
    const auto &obfs = parsed.proxies[0].plugin;
    EXPECT_EQ(obfs.kind, PluginSettings::Kind::obfsTls);
    EXPECT_EQ(obfs.host, "bing.com");
    const auto &ws = parsed.proxies[1].plugin;
    EXPECT_EQ(ws.kind, PluginSettings::Kind::websocket);
    EXPECT_EQ(ws.path, "/ws");
    EXPECT_FALSE(ws.tls);
    EXPECT_TRUE(ws.mux);
    EXPECT_EQ(ws.headers.at("Host"), "b.example");
}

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

TEST_F(CheckMode, UnsupportedPluginIsRefusedWithTheProxyName) {
    auto [code, output] =
        check("proxies:\n  - {name: Tokyo 1, type: ss, server: 192.0.2.1, port: 443, cipher: "
              "aes-128-gcm, password: p, plugin: kcptun}\n");
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("proxies[0] \"Tokyo 1\".plugin (line 2): unsupported plugin \"kcptun\""),
              std::string::npos)
        << output;
}

TEST_F(CheckMode, DamagedCountryDatabaseIsAnError) {
    std::ofstream(dir / "Country.mmdb") << "not a database";
    auto [code, output] = check("port: 0\n");
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("Country.mmdb"), std::string::npos) << output;
}

} // namespace
