// Reading the YAML configuration: documents the client and Clash tools write, and broken ones whose
// error must say which key or line is wrong. Also the `-t` check of the built binary.

#include "config/config.hpp"
#include "runtime/model.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// One row of the table below: a document that has to parse and what to look for in the result.
// Only config::parse runs on it, not runtime::buildModel, so a row may hold things that only the
// model step would refuse. The bare client rendering relies on this, because its ss proxy has
// neither cipher nor password.
struct GoodCase {
    // Becomes the last part of the gtest name, as in Table/GoodConfig.Parses/empty_document, so it
    // must be unique within the table and made of letters, digits and underscores only.
    std::string name;
    std::string yaml;
    // Returns void, which the ASSERT macros inside the lambdas need. A failed ASSERT leaves only
    // the lambda, and as the call is the last statement of the test, nothing runs on with a
    // half-checked configuration.
    std::function<void(const config::Config &)> check;
};

// An empty fixture whose only job is to tie the parameter type to the test body. The three tables
// in this namespace can share the prefix "Table" and some row names because the fixture name is
// part of the full test name.
class GoodConfig : public testing::TestWithParam<GoodCase> {};

// Parses the row's document and hands the result to the row's own check. The Config is declared
// outside the try block so that the check runs after it, and a ConfigError can therefore only be
// reported as a failed parse.
TEST_P(GoodConfig, Parses) {
    config::Config parsed;
    try {
        parsed = config::parse(GetParam().yaml);
    } catch (const ConfigError &e) {
        // FAIL returns from the test body, so the check does not run on the default-constructed
        // Config left behind by a refused document.
        FAIL() << e.what();
    }
    GetParam().check(parsed);
}

// Rows are built from adjacent string literals, so every line of the YAML needs its own \n, and
// the indentation inside the quotes is YAML indentation. The closing lambda takes the test name
// from the row. Adding a row needs nothing beyond a new name, a document and a check.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodConfig,
    testing::Values(
        GoodCase{"client_rendering_exact", clientExample,
                 [](const config::Config &c) {
                     EXPECT_EQ(c.port, 11086);
                     EXPECT_EQ(c.socksPort, 11080);
                     // ASSERT rather than EXPECT before an element is read: indexing an empty
                     // vector is undefined behaviour, so the lambda has to stop here when the
                     // proxy was not read.
                     ASSERT_EQ(c.proxies.size(), 1u);
                     EXPECT_EQ(c.proxies[0].type, "ss");
                     EXPECT_EQ(c.proxies[0].server, "192.0.2.1");
                     EXPECT_EQ(c.groups[0].name, "auto");
                     // The rules arrive as quoted list items, and the comma inside "MATCH,auto"
                     // must not split one into two, so two items stay two rules.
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
                     // The ten characters swapped out of the rendering are `port: 443}`, closing
                     // brace included. The replacement ends in its own brace, which keeps cipher
                     // and password inside the proxy's flow mapping. If the proxy line of the
                     // rendering is edited, the search text and the length 10 must follow it.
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
                     // MATCH has no payload, so its second field is the target. For
                     // "DOMAIN-SUFFIX,local,DIRECT" the second field is the payload and the third
                     // the target.
                     EXPECT_EQ(c.rules[1].type, config::RuleType::match);
                     EXPECT_EQ(c.rules[1].target, "auto");
                 }},
        GoodCase{"empty_document", "", [](const config::Config &c) { EXPECT_FALSE(c.port); }},
        GoodCase{"quoted_numbers_and_unknown_keys",
                 "port: \"7890\"\nsocks-port: '7891'\nunknown-key: {a: 1}\nprofile: {store-selected: true}\n",
                 [](const config::Config &c) {
                     // Numbers are accepted in either kind of quotes, as "7890" and '7891' show.
                     // Booleans are stricter: the row bool_quoted in the next table expects ipv6:
                     // "true" to be refused. The unknown keys in this document must not make the
                     // parse fail.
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
                // The document writes `Global` with a capital, so the mode is matched without
                // regard to case.
                EXPECT_EQ(c.mode, config::Mode::global);
                EXPECT_EQ(c.logLevel, log::Level::warning);
                EXPECT_EQ(c.secret, "s3");
                ASSERT_EQ(c.authentication.size(), 2u);
                // Credentials split at the first colon only: "u:p:q" gives the user u and the
                // password p:q. A colon with nothing after it, as in "v:", means an empty
                // password, while an entry without a colon is refused (row authentication below).
                EXPECT_EQ(c.authentication[0].password, "p:q");
                EXPECT_EQ(c.authentication[1].password, "");
                // The document spells the host Example.COM and the lookup uses lower case, so the
                // keys are folded when they are read. at() throws if the folded key is absent,
                // which gtest reports as a failure.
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
                     // The document has an unquoted 123, which YAML tools may treat as a number.
                     // The password must keep it as the text that was written.
                     EXPECT_EQ(c.proxies[0].password, "123");
                     EXPECT_TRUE(c.proxies[0].udp);
                     EXPECT_EQ(c.proxies[1].headers.at("X-A"), "b");
                     ASSERT_EQ(c.groups.size(), 2u);
                     EXPECT_EQ(c.groups[0].type, config::GroupType::urlTest);
                     // The interval is written as "60" in quotes and the tolerance as a bare 50;
                     // both end up as numbers.
                     EXPECT_EQ(c.groups[0].intervalSeconds, 60);
                     EXPECT_EQ(c.groups[0].toleranceMs, 50);
                     EXPECT_FALSE(c.groups[0].lazy);
                     // The second group has no lazy key, so this pins the default to true. The
                     // first group sets it to false, which shows that the key is read at all.
                     EXPECT_TRUE(c.groups[1].lazy);
                     EXPECT_TRUE(c.rules[0].noResolve);
                     EXPECT_EQ(c.rules[0].payload, "10.0.0.0/8");
                     // FINAL is taken as another spelling of MATCH, and typeName holds the current
                     // spelling, not the one in the document.
                     EXPECT_EQ(c.rules[1].typeName, "MATCH");
                 }},
        // Older configurations name the sections `Proxy`, `Proxy Group` and `Rule`.
        GoodCase{"older_section_names",
                 "Proxy:\n  - {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
                 "Proxy Group:\n  - {name: g, type: select, proxies: [A, DIRECT]}\n"
                 "Rule:\n  - DOMAIN-SUFFIX,example.com,g\n  - MATCH,DIRECT\n",
                 [](const config::Config &c) {
                     // The three older sections must land in the same fields as the current ones.
                     // Having both spellings of one section in a document is an error, covered by
                     // the row older_and_current_section_name.
                     ASSERT_EQ(c.proxies.size(), 1u);
                     EXPECT_EQ(c.proxies[0].name, "A");
                     ASSERT_EQ(c.groups.size(), 1u);
                     EXPECT_EQ(c.groups[0].proxies, (std::vector<std::string>{"A", "DIRECT"}));
                     ASSERT_EQ(c.rules.size(), 2u);
                     EXPECT_EQ(c.rules[0].target, "g");
                 }},
        GoodCase{"geoip_codes",
                 "rules:\n  - GEOIP,private,REJECT\n  - GEOIP,Lan,DIRECT\n  - GEOIP,cn,DIRECT\n",
                 [](const config::Config &c) {
                     ASSERT_EQ(c.rules.size(), 3u);
                     // Country codes are stored in upper case: `private` becomes PRIVATE and `cn`
                     // becomes CN. Code that compares payloads can rely on that form.
                     EXPECT_EQ(c.rules[0].payload, "PRIVATE");
                     EXPECT_TRUE(config::isLocalNetworkCode(c.rules[0].payload));
                     // `Lan` counts as a local network code just as `private` does, whereas an
                     // ordinary country code such as CN does not. A rule with a local code is
                     // therefore told apart by its payload alone.
                     EXPECT_TRUE(config::isLocalNetworkCode(c.rules[1].payload));
                     EXPECT_EQ(c.rules[2].payload, "CN");
                     EXPECT_FALSE(config::isLocalNetworkCode(c.rules[2].payload));
                 }},
        GoodCase{"logic_rules",
                 "rules:\n"
                 "  - AND,((DOMAIN-SUFFIX,example.com),(NETWORK,UDP)),REJECT\n"
                 "  - 'OR, ( (DST-PORT,443) , (DOMAIN,a.test) ) , DIRECT'\n"
                 "  - NOT,((GEOIP,cn)),DIRECT\n"
                 "  - and,((OR,((DOMAIN,a),(DOMAIN,b))),(IP-CIDR,10.0.0.0/8,no-resolve)),DIRECT\n",
                 [](const config::Config &c) {
                     ASSERT_EQ(c.rules.size(), 4u);
                     EXPECT_EQ(c.rules[0].typeName, "AND");
                     // The payload of a logic rule is the text between the type and the target,
                     // kept as written, so UDP stays in capitals here. The parsed operand two
                     // checks further down holds the normalised `udp`, so matching has to go by
                     // the operands and not by this text.
                     EXPECT_EQ(c.rules[0].payload, "((DOMAIN-SUFFIX,example.com),(NETWORK,UDP))");
                     EXPECT_EQ(c.rules[0].target, "REJECT");
                     ASSERT_EQ(c.rules[0].operands.size(), 2u);
                     EXPECT_EQ(c.rules[0].operands[1].type, config::RuleType::network);
                     EXPECT_EQ(c.rules[0].operands[1].payload, "udp");
                     EXPECT_EQ(c.rules[1].typeName, "OR");
                     // Blanks are trimmed at both ends of the payload but kept inside it, while
                     // the operands have their own fields trimmed: `(DOMAIN,a.test)` still yields
                     // exactly a.test.
                     EXPECT_EQ(c.rules[1].payload, "( (DST-PORT,443) , (DOMAIN,a.test) )");
                     EXPECT_EQ(c.rules[1].target, "DIRECT");
                     ASSERT_EQ(c.rules[1].operands.size(), 2u);
                     EXPECT_EQ(c.rules[1].operands[1].payload, "a.test");
                     EXPECT_EQ(c.rules[2].type, config::RuleType::logicNot);
                     // An operand goes through the same normalisation as a top-level rule, so `cn`
                     // inside NOT becomes CN. at(0) throws on a missing operand instead of reading
                     // past the end.
                     EXPECT_EQ(c.rules[2].operands.at(0).payload, "CN");
                     const auto &nested = c.rules[3];
                     // The document writes `and` in lower case; the stored type name is in
                     // capitals.
                     EXPECT_EQ(nested.typeName, "AND");
                     ASSERT_EQ(nested.operands.size(), 2u);
                     EXPECT_EQ(nested.operands[0].type, config::RuleType::logicOr);
                     EXPECT_EQ(nested.operands[0].payload, "((DOMAIN,a),(DOMAIN,b))");
                     EXPECT_EQ(nested.operands[0].operands.size(), 2u);
                     // Only the outermost rule names a target, so an inner rule keeps an empty
                     // one. Writing a target inside is refused, as the rows logic_inner_target and
                     // logic_nested_target show.
                     EXPECT_TRUE(nested.operands[0].target.empty());
                     // The option belongs to the inner IP-CIDR rule it was written in. After the
                     // target of the whole logic rule it would be refused (row
                     // logic_no_resolve_outside).
                     EXPECT_TRUE(nested.operands[1].noResolve);
                 }},
        GoodCase{"rule_providers",
                 "rule-providers:\n"
                 "  ads: {type: file, behavior: domain, path: ./rules/ads.yaml}\n"
                 "  cn:\n"
                 "    type: http\n"
                 "    behavior: ipcidr\n"
                 "    format: text\n"
                 "    url: \"https://example.com/cn.txt\"\n"
                 "    interval: 86400\n"
                 "  apps: {type: http, behavior: Classical, url: 'http://127.0.0.1:8/a.yaml', path: "
                 "sets/apps.yaml}\n"
                 "rules:\n  - RULE-SET,ads,REJECT\n  - RULE-SET,cn,DIRECT,no-resolve\n",
                 [](const config::Config &c) {
                     // Providers keep the order of the document, which the index-based checks
                     // below depend on.
                     ASSERT_EQ(c.ruleProviders.size(), 3u);
                     const auto &ads = c.ruleProviders[0];
                     EXPECT_EQ(ads.name, "ads");
                     EXPECT_FALSE(ads.http);
                     EXPECT_EQ(ads.behavior, config::RuleBehavior::domain);
                     // This entry gives no format, so yaml is the default. The second provider
                     // asks for text explicitly.
                     EXPECT_EQ(ads.format, config::RuleFormat::yaml);
                     EXPECT_EQ(ads.path, "./rules/ads.yaml");
                     EXPECT_EQ(ads.line, 2);
                     const auto &cn = c.ruleProviders[1];
                     EXPECT_TRUE(cn.http);
                     EXPECT_EQ(cn.format, config::RuleFormat::text);
                     EXPECT_EQ(cn.intervalSeconds, 86400);
                     // The http provider gives no path, so one is made up for it under rules/. The
                     // check looks at the prefix only and leaves the rest of the name open. A file
                     // provider has no such fallback: without a path it is refused.
                     EXPECT_TRUE(cn.path.starts_with("rules/")) << "a copy of its own below the home folder";
                     // `Classical` is written with a capital in the document, so behaviours too
                     // are matched without regard to case.
                     EXPECT_EQ(c.ruleProviders[2].behavior, config::RuleBehavior::classical);
                     EXPECT_EQ(c.ruleProviders[2].path, "sets/apps.yaml");
                     ASSERT_EQ(c.rules.size(), 2u);
                     EXPECT_EQ(c.rules[0].typeName, "RULE-SET");
                     EXPECT_EQ(c.rules[0].payload, "ads");
                     // RULE-SET accepts no-resolve as a last field after the target, in the same
                     // place as IP-CIDR does.
                     EXPECT_TRUE(c.rules[1].noResolve);
                 }},
        // Merge keys as YAML 1.1 loaders apply them: explicit keys win over merged ones, earlier
        // mappings of a list over later ones, and merged mappings carry their own merges.
        GoodCase{"merge_keys_nested_and_overriding",
                 "x-check: &check {type: url-test, url: 'http://127.0.0.1/', interval: 60, lazy: false}\n"
                 "x-fast: &fast\n  <<: *check\n  interval: 10\n  tolerance: 20\n"
                 "x-loose: &loose {tolerance: 500, type: fallback}\n"
                 "x-proxy: &proxy {type: socks5, server: 127.0.0.1, port: 1080}\n"
                 "proxies:\n  - {<<: *proxy, name: A}\n  - {<<: *proxy, name: B, port: 1081}\n"
                 "proxy-groups:\n"
                 "  - <<: *check\n    name: plain\n    proxies: [A]\n"
                 "  - <<: [*fast, *loose]\n    name: nested\n    proxies: [A, B]\n"
                 "  - <<: [*loose, *fast]\n    name: reversed\n    proxies: [B]\n    lazy: true\n",
                 [](const config::Config &c) {
                     ASSERT_EQ(c.proxies.size(), 2u);
                     EXPECT_EQ(c.proxies[0].port, 1080);
                     // Both proxies merge the same template with port 1080. B also writes 1081
                     // itself, and its own key wins although the merge key stands before it in the
                     // mapping.
                     EXPECT_EQ(c.proxies[1].port, 1081);
                     EXPECT_EQ(c.proxies[1].type, "socks5");
                     ASSERT_EQ(c.groups.size(), 3u);
                     EXPECT_EQ(c.groups[0].type, config::GroupType::urlTest);
                     // The plain group has no interval of its own, so the 60 of the template
                     // arrives unchanged. It is the baseline for the two groups that override it.
                     EXPECT_EQ(c.groups[0].intervalSeconds, 60);
                     EXPECT_EQ(c.groups[0].url, "http://127.0.0.1/");
                     // *fast (itself *check with interval 10) comes first: its type and tolerance win.
                     EXPECT_EQ(c.groups[1].type, config::GroupType::urlTest);
                     // The value passes through two merges: *check says 60, *fast merges *check
                     // but sets 10 itself, and the group merges *fast. *loose has no interval to
                     // compete with it.
                     EXPECT_EQ(c.groups[1].intervalSeconds, 10);
                     EXPECT_EQ(c.groups[1].toleranceMs, 20);
                     // lazy: false is written only in *check and reaches this group through *fast,
                     // so it proves that merges of merged mappings are followed. The default would
                     // be true.
                     EXPECT_FALSE(c.groups[1].lazy);
                     // *loose first: its type and tolerance win; the group's own lazy wins over both.
                     EXPECT_EQ(c.groups[2].type, config::GroupType::fallback);
                     EXPECT_EQ(c.groups[2].toleranceMs, 500);
                     // *loose comes first but has no interval, so the 10 of *fast fills the gap.
                     // Precedence is settled key by key, not by taking the first mapping as a
                     // whole.
                     EXPECT_EQ(c.groups[2].intervalSeconds, 10);
                     EXPECT_TRUE(c.groups[2].lazy);
                     // Neither the unknown x- keys at the top level, which hold the templates, nor
                     // the merged keys may draw a warning.
                     EXPECT_TRUE(c.warnings.empty());
                 }},
        // A quoted "<<" is an ordinary key.
        GoodCase{"quoted_merge_key_is_a_key", "x: {\"<<\": {port: 1}}\nport: 7890\n",
                 [](const config::Config &c) { EXPECT_EQ(c.port, 7890); }},
        GoodCase{"switched_off_options",
                 "tun: {enable: false, stack: system}\nrouting-mark: 0\ninterface-name: ''\n"
                 "global-client-fingerprint: none\n"
                 "proxies:\n  - {name: T, type: trojan, server: h, port: 443, password: p}\n"
                 "proxy-groups:\n  - {name: g, type: select, proxies: [T], include-all: false, use: [],"
                 " filter: ''}\n",
                 [](const config::Config &c) {
                     // These options are refused or reported when they are in use, but here each
                     // has a value that switches it off: enable false, mark 0, an empty name,
                     // `none`, an empty list. Generated configurations with such leftovers must
                     // load without a warning.
                     EXPECT_EQ(c.groups.size(), 1u);
                     // The streamed part is evaluated only when the expectation fails, that is,
                     // when there is at least one warning. Calling front() on the empty list
                     // therefore does not happen.
                     EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();
                 }},
        GoodCase{"global_client_fingerprint_without_tls",
                 "global-client-fingerprint: chrome\nproxies:\n"
                 "  - {name: S, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p}\n",
                 [](const config::Config &c) {
                     // With only an ss proxy the option has nothing to act on and gives a warning.
                     // Add a trojan proxy and the same option is an error, as the row
                     // global_client_fingerprint_with_tls shows.
                     ASSERT_EQ(c.warnings.size(), 1u);
                     EXPECT_EQ(c.warnings[0],
                               "global-client-fingerprint (line 1): ignored (no proxy here makes "
                               "a TLS handshake for it to change)");
                 }},
        GoodCase{"skipped_nameservers_warn",
                 "dns:\n  enable: true\n  nameserver:\n    - tls://1.1.1.1\n    - https://dns.example/q\n",
                 [](const config::Config &c) {
                     // Both servers use a scheme that is not spoken. They are skipped rather than
                     // refused, so the document still parses but the list ends up empty.
                     EXPECT_TRUE(c.dns.nameservers.empty());
                     // Two warnings for the two skipped servers and a third because none is left.
                     // The order matters to the checks below, which read the entries at 0 and 2.
                     ASSERT_EQ(c.warnings.size(), 3u);
                     EXPECT_EQ(c.warnings[0], "dns.nameserver[0] (line 4): tls://1.1.1.1 is not supported "
                                              "(udp:// and tcp:// are); skipped");
                     EXPECT_EQ(
                         c.warnings[2],
                         "dns (line 2): no usable nameserver; names are resolved by the system resolver");
                 }},
        // A key that holds a line break is shown escaped: every warning is one line.
        GoodCase{"warning_stays_one_line",
                 "proxies:\n  - {name: \"A\\nB\", type: socks5, server: h, port: 1, \"x\\r\\ny\": 1}\n",
                 [](const config::Config &c) {
                     // The doubled backslash in the C++ literal leaves \n for YAML, which turns it
                     // into a real line break inside the double quotes. The message has to show it
                     // as a backslash and a letter again, in the proxy name as well as in the key.
                     ASSERT_EQ(c.warnings.size(), 1u);
                     EXPECT_EQ(c.warnings[0],
                               "proxies[0] \"A\\nB\".x\\r\\ny (line 2): ignored (not used by type socks5)");
                 }},
        GoodCase{"byte_order_mark", "\xEF\xBB\xBFport: 7890\nmode: 'direct'\n",
                 [](const config::Config &c) {
                     // The mark in front must not become part of the first key, or port would go
                     // unread. When editing the literal, note that a C++ hex escape swallows every
                     // hex digit after it: it ends here because `port` begins with p, whereas a
                     // key starting with a to f would have to go into a literal of its own.
                     EXPECT_EQ(c.port, 7890);
                     EXPECT_EQ(c.mode, config::Mode::direct);
                 }}),
    [](const auto &info) { return info.param.name; });

// One row of the table of refused documents. It carries no check function, because the only result
// is the error text.
struct BadCase {
    std::string name;
    // The count of \n before the broken spot decides the line number in the expected text, so
    // adding or removing a line in a document means adjusting `mentions` too.
    std::string yaml;
    std::string mentions; // the error must contain this (key, line, value)
};

// Kept apart from GoodConfig because these rows go through the model step as well and have to
// fail.
class BadConfig : public testing::TestWithParam<BadCase> {};

// Runs both steps inside one try block, since some errors show up only when the model is built:
// the parse alone lets an ss proxy without a cipher or password through. The row does not say
// which step refuses. An exception of another type is not caught here, and gtest reports it as a
// failure.
TEST_P(BadConfig, ErrorNamesTheKey) {
    try {
        auto parsed = config::parse(GetParam().yaml);
        runtime::buildModel(std::move(parsed), nullptr);
        FAIL() << "accepted";
    } catch (const ConfigError &e) {
        // Looks for a part of the message only, so wording around the key, line and value may
        // change without touching the table. The full message is printed when the part is missing.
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
        BadCase{"logic_unbalanced", "rules:\n  - AND,((DOMAIN,a),(DST-PORT,80),DIRECT\n",
                "rules[0] (line 2): \"AND,((DOMAIN,a),(DST-PORT,80),DIRECT\": unbalanced parentheses"},
        BadCase{"logic_closed_twice", "rules:\n  - AND,((DOMAIN,a))),DIRECT\n", "unbalanced parentheses"},
        BadCase{"logic_inner_unbalanced", "rules:\n  - OR,((DOMAIN,a),(AND,((DOMAIN,b)),DIRECT\n",
                "unbalanced parentheses"},
        BadCase{"logic_empty_list", "rules:\n  - AND,(),DIRECT\n",
                "rules[0] (line 2): \"AND,(),DIRECT\": AND has no rules"},
        BadCase{"logic_empty_rule", "rules:\n  - OR,((DOMAIN,a),()),DIRECT\n", "an empty rule () inside OR"},
        BadCase{"logic_trailing_comma", "rules:\n  - OR,((DOMAIN,a),),DIRECT\n",
                "a rule is missing after the last comma"},
        BadCase{"logic_not_two_rules", "rules:\n  - NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT\n",
                "NOT takes exactly one rule, found 2"},
        BadCase{"logic_inner_unknown_type", "rules:\n  - AND,((PROCESS-NAME,curl),(DST-PORT,80)),DIRECT\n",
                "unknown rule type \"PROCESS-NAME\" inside AND"},
        BadCase{"logic_inner_target", "rules:\n  - AND,((DOMAIN,a,DIRECT),(DST-PORT,80)),DIRECT\n",
                "a rule inside AND takes no target, found \"DIRECT\""},
        BadCase{"logic_nested_target", "rules:\n  - AND,((OR,((DOMAIN,a)),DIRECT),(DST-PORT,80)),DIRECT\n",
                "a rule inside another takes no target, found \"DIRECT\""},
        BadCase{"logic_inner_match", "rules:\n  - OR,((MATCH)),DIRECT\n", "MATCH cannot stand inside OR"},
        BadCase{"logic_inner_bad_payload", "rules:\n  - AND,((IP-CIDR,10.0.0.0/33)),DIRECT\n",
                "invalid address range \"10.0.0.0/33\""},
        BadCase{"logic_without_target", "rules:\n  - AND,((DOMAIN,a),(DST-PORT,80))\n",
                "expected AND,((TYPE,payload),(TYPE,payload)),target"},
        BadCase{"logic_without_parentheses", "rules:\n  - AND,(DOMAIN,a),DIRECT\n",
                "each rule inside AND goes in parentheses"},
        BadCase{"logic_no_resolve_outside", "rules:\n  - AND,((IP-CIDR,10.0.0.0/8)),DIRECT,no-resolve\n",
                "no-resolve goes inside"},
        BadCase{"logic_unknown_target", "rules:\n  - DOMAIN,a,DIRECT\n  - NOT,((DOMAIN,a)),nowhere\n",
                "rules[1] (line 3): unknown target \"nowhere\""},
        BadCase{"logic_too_deep",
                "rules:\n  - " +
                    [] {
                        // The innermost rule, without a target because only the outermost may have
                        // one. `,DIRECT` is appended after the lambda has returned.
                        std::string rule = "DOMAIN,a";
                        // Each pass adds one level: first NOT,((DOMAIN,a)), then
                        // NOT,((NOT,((DOMAIN,a)))). Forty passes go well past the limit of 32,
                        // while the parentheses stay balanced and each NOT holds exactly one rule,
                        // so depth is the only thing left to complain about.
                        for (int i = 0; i < 40; ++i)
                            rule = "NOT,((" + rule + "))";
                        return rule;
                    }() +
                    ",DIRECT\n",
                "nest deeper than 32 levels"},
        BadCase{"network_unknown", "rules:\n  - NETWORK,icmp,DIRECT\n",
                "unknown network \"icmp\" (tcp or udp)"},
        BadCase{"rule_set_unknown_provider", "rules:\n  - MATCH,DIRECT\n  - RULE-SET,nowhere,DIRECT\n",
                "rules[1] (line 3): unknown rule provider \"nowhere\""},
        BadCase{"rule_set_unknown_inside_logic",
                "rules:\n  - AND,((RULE-SET,nowhere),(DST-PORT,80)),DIRECT\n",
                "rules[0] (line 2): unknown rule provider \"nowhere\""},
        BadCase{"rule_provider_not_a_mapping", "rule-providers: [a]\n",
                "rule-providers (line 1): must be a mapping"},
        BadCase{"rule_provider_no_behavior", "rule-providers:\n  a: {type: file, path: a.yaml}\n",
                "rule-providers \"a\" (line 2): missing key \"behavior\""},
        BadCase{"rule_provider_unknown_behavior",
                "rule-providers:\n  a: {type: file, behavior: ipasn, path: a}\n",
                "rule-providers \"a\".behavior (line 2): unsupported behavior \"ipasn\""},
        BadCase{"rule_provider_inline",
                "rule-providers:\n  a: {type: inline, behavior: domain, payload: [a]}\n",
                "unsupported provider type \"inline\" (file or http)"},
        BadCase{"rule_provider_binary_format",
                "rule-providers:\n  a: {type: file, behavior: domain, format: mrs, path: a.mrs}\n",
                "rule-providers \"a\".format (line 2): unsupported format \"mrs\" (yaml or text)"},
        BadCase{"rule_provider_file_without_path", "rule-providers:\n  a: {type: file, behavior: domain}\n",
                "missing key \"path\""},
        BadCase{"rule_provider_path_up",
                "rule-providers:\n  a: {type: file, behavior: domain, path: sets/../../x}\n",
                "rule-providers \"a\".path (line 2): must stay inside the home folder"},
        BadCase{"rule_provider_path_absolute_outside",
                "rule-providers:\n  a: {type: file, behavior: domain, path: /etc/hosts}\n",
                "rule-providers \"a\" (line 2).path: /etc/hosts is outside the home folder"},
        BadCase{"rule_provider_file_missing",
                "rule-providers:\n  gone: {type: file, behavior: domain, path: no-such-set.yaml}\n",
                "rule-providers \"gone\" (line 2): "},
        BadCase{"rule_provider_http_without_url", "rule-providers:\n  a: {type: http, behavior: domain}\n",
                "missing key \"url\" (needed by type http)"},
        BadCase{"rule_provider_url_not_http",
                "rule-providers:\n  a: {type: http, behavior: domain, url: 'file:///etc/hosts'}\n",
                "rule-providers \"a\".url (line 2): must be an http:// or https:// URL"},
        BadCase{"rule_provider_through_a_proxy",
                "rule-providers:\n  a: {type: http, behavior: domain, url: 'http://h/a', proxy: P}\n",
                "rule-providers \"a\".proxy (line 2): is not supported"},
        BadCase{"hosts_not_ip", "hosts: {a.example: nowhere}\n", "hosts.a.example"},
        BadCase{"older_and_current_section_name", "Proxy: []\nmode: rule\nproxies: []\n",
                "Proxy (line 1): \"Proxy\" is the older name of \"proxies\", which is present too (line 3)"},
        BadCase{"older_section_name_in_errors", "Rule:\n  - DOMAIN-REGEX,a,DIRECT\n", "Rule[0] (line 2)"},
        BadCase{"geoip_not_a_country_code", "rules:\n  - GEOIP,china,DIRECT\n",
                "rules[0] (line 2): \"GEOIP,china,DIRECT\": unknown country code \"china\""},
        BadCase{"geoip_digits", "rules:\n  - GEOIP,C1,DIRECT\n", "unknown country code \"C1\""},
        BadCase{"group_use_beside_proxies",
                proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: [A], use: [provider1]}\n",
                "proxy-groups[0] \"g\".use (line 4): option \"use\" (members from proxy providers) is not "
                "supported"},
        BadCase{"group_use_without_proxies",
                "proxy-groups:\n  - name: g\n    type: select\n    use:\n      - p1\n",
                "proxy-groups[0] \"g\".use (line 5): option \"use\""},
        BadCase{"group_include_all",
                "proxy-groups:\n  - {name: g, type: url-test, url: 'http://x/', include-all: true}\n",
                "proxy-groups[0] \"g\".include-all (line 2): option \"include-all\""},
        BadCase{"group_include_all_proxies",
                proxyA +
                    "proxy-groups:\n  - {name: g, type: select, proxies: [A], include-all-proxies: true}\n",
                "option \"include-all-proxies\""},
        BadCase{"group_filter",
                proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: [A], filter: '(?i)hk'}\n",
                "proxy-groups[0] \"g\".filter (line 4): option \"filter\""},
        BadCase{"group_exclude_filter",
                proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: [A], exclude-filter: us}\n",
                "option \"exclude-filter\""},
        BadCase{"group_interface_name",
                proxyA + "proxy-groups:\n  - {name: g, type: select, proxies: [A], interface-name: eth1}\n",
                "proxy-groups[0] \"g\".interface-name (line 4): option \"interface-name\" is not supported"},
        BadCase{
            "group_url_line_break",
            proxyA +
                "proxy-groups:\n  - {name: g, type: url-test, proxies: [A], url: \"http://x/\\r\\nX: y\"}\n",
            "proxy-groups[0] \"g\".url (line 4): must not contain line breaks"},
        BadCase{"merge_template_value_at_its_line",
                proxyA + "x-group: &group\n  type: load-balance\n"
                         "proxy-groups:\n  - <<: *group\n    name: g\n    proxies: [A]\n",
                "proxy-groups[0] \"g\".type (line 4): unsupported group type"},
        BadCase{"merge_not_a_mapping", "x: &x [1]\ny:\n  <<: *x\n",
                "y.<<[0] (line 1): a merge key takes mappings only"},
        BadCase{"merge_scalar", "y:\n  <<: 1\n", "y.<< (line 2): a merge key takes a mapping"},
        BadCase{"merge_into_itself", "x: &x\n  a: 1\n  b:\n    <<: *x\n", "contains it"},
        BadCase{"alias_into_itself", "x: &x\n  - *x\n",
                "x[0] (line 1): an alias here names a list or mapping"},
        BadCase{"duplicate_top_level_key", "port: 7890\nmode: rule\nport: 7891\n",
                "port (line 3): duplicate key \"port\" (first at line 1)"},
        BadCase{"duplicate_key_in_proxy",
                "proxies:\n  - name: A\n    type: socks5\n    server: h\n    port: 1\n"
                "    server: g\n",
                "proxies[0].server (line 6): duplicate key \"server\" (first at line 4)"},
        BadCase{"duplicate_merge_key", "a: &a {x: 1}\nb: {<<: *a, <<: *a}\n", "duplicate key \"<<\""},
        // A list as a key never counts as a duplicate: merged ten times per level it would grow
        // the document without bound.
        BadCase{"list_as_key_merged_repeatedly",
                "a0: &a0 {? [x]: 1}\na1: &a1 {<<: [*a0, *a0, *a0, *a0]}\nb: {<<: [*a1, *a1, *a1]}\n",
                "a0.? (line 1): a key must be a text"},
        BadCase{"nesting_too_deep", "a: " + std::string(150, '[') + std::string(150, ']') + "\n",
                "line 1, column 104: lists and mappings are nested more than 100 levels deep"},
        BadCase{"nesting_beyond_the_parser", "a: " + std::string(3000, '[') + std::string(3000, ']') + "\n",
                "lists and mappings are nested more than 100 levels deep"},
        BadCase{"unclosed_flow_in_template",
                "x-template: &t {type: select, url: http://x/\nproxy-groups:\n  - {<<: *t, name: g}\n",
                "line 1, column 16: the mapping \"{\" opened here is never closed"},
        BadCase{"unclosed_list",
                "proxies:\n  - {name: A, type: socks5, server: h, port: 1}\nrules: [MATCH,A\n"
                "port: 1\nmode: rule\n",
                "line 3, column 8: the list \"[\" opened here is never closed"},
        BadCase{"unclosed_quote_in_template",
                "x-template: &t\n  url: \"http://x/\n" + proxyA + "rules:\n  - MATCH,A\n",
                "x-template.url (line 2): the text quoted with \" at line 2, column 8 is never closed"},
        // yaml-cpp takes a stray "," for an empty document and stops there: the file would read as empty.
        BadCase{"stray_comma_at_the_start", ",port: 7890\nmode: rule\n",
                "line 1, column 1: \",\" cannot start a document"},
        BadCase{"second_document", "port: 1\n---\nproxies: []\n", "line 2, column 1: a second YAML document"},
        BadCase{
            "global_client_fingerprint_with_tls",
            "global-client-fingerprint: chrome\nproxies:\n  - {name: T, type: trojan, server: h, port: 443, "
            "password: p}\n",
            "global-client-fingerprint (line 1): is not supported (it changes the TLS handshake of proxies "
            "such as \"T\")"},
        BadCase{"interface_name", "interface-name: eth0\n",
                "interface-name (line 1): is not supported (it chooses the network interface"},
        BadCase{"routing_mark", "mode: rule\nrouting-mark: 6666\n",
                "routing-mark (line 2): is not supported (it marks outgoing connections"},
        BadCase{"tun_enabled", "tun:\n  enable: true\n  stack: system\n",
                "tun.enable (line 2): a TUN device is not supported"}),
    [](const auto &info) { return info.param.name; });

// Proxy entries as public Clash configurations carry them. An option that changes what goes to
// the server and that the engine does not speak fails with the proxy's name and the option (never
// a silent fallback to plain traffic); the rest is accepted, with a warning for what is ignored.
struct WildCase {
    std::string name;
    std::string entry; // one flow mapping under `proxies:`
    // Tells the test which way the row must go. The same option can appear both ways depending on
    // its value, such as udp-over-tcp true (refused) and false (accepted).
    bool accepted;
    std::string mentions; // accepted: in a warning ("" = no warning); refused: in the error
};

// Unlike the two fixtures before it, this one serves rows of both outcomes, so that the accepted
// and refused forms of an option can stand side by side.
class WildProxyOption : public testing::TestWithParam<WildCase> {};

// Wraps the entry in a small configuration, then parses it and builds the model. Reaching the end
// without an exception counts as accepted, and a ConfigError from either step as refused; the row
// must agree with what happened and with the text that came with it.
TEST_P(WildProxyOption, IsAcceptedOrRefusedByName) {
    const WildCase &c = GetParam();
    const std::string yaml = "_index: 3\ncfw-bypass: [localhost]\nexperimental: {ignore-resolve-fail: true}\n"
                             "proxies:\n  - " +
                             c.entry + "\n";
    try {
        auto parsed = config::parse(yaml);
        std::string warnings;
        // The warnings are copied out before the Config is moved into buildModel, as its contents
        // cannot be relied on afterwards. Only warnings from the parse are therefore compared.
        for (const auto &w : parsed.warnings)
            warnings += w + "\n";
        runtime::buildModel(std::move(parsed), nullptr);
        // Stands after buildModel, so a row marked as refused has both steps in which to throw.
        // Getting here with such a row is the failure.
        ASSERT_TRUE(c.accepted) << "accepted, warnings: " << warnings;
        // An empty `mentions` is a demand for silence, not a skipped check. Searching for an empty
        // text would succeed in any string, hence the separate branch.
        if (c.mentions.empty())
            EXPECT_EQ(warnings, "");
        else
            EXPECT_NE(warnings.find(c.mentions), std::string::npos) << warnings;
    } catch (const ConfigError &e) {
        // Stops before the text checks when an accepted row was refused: its `mentions` describes
        // a warning and would only add a confusing second failure.
        ASSERT_FALSE(c.accepted) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        // Checked apart from `mentions`, as many rows quote only the part of the message about the
        // option. The user must be able to tell which proxy is meant.
        EXPECT_NE(std::string(e.what()).find("\"P\""), std::string::npos) << e.what();
    }
}

// The flow mapping is left open on purpose: a row appends its options and the closing brace, or
// just "}" for the plain proxy. Options with a mapping of their own, such as plugin-opts, need two
// braces at the end.
const std::string ss = "{name: P, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p";

// Many rows come in pairs that mark a boundary. A client fingerprint is only ignored with obfs in
// tls mode, which makes no TLS handshake, but refused with v2ray-plugin and tls: true. A length
// limit of 255 bytes is tested with 256 characters, the first length beyond it. In the control
// character rows the doubled backslash leaves the escape to YAML, so the engine receives the real
// character and not a backslash.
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
        // Converters put a client fingerprint on every node: without a TLS handshake it changes nothing.
        WildCase{"ss_client_fingerprint", ss + ", client-fingerprint: chrome}", true,
                 "proxies[0] \"P\".client-fingerprint (line 5): ignored (this proxy makes no TLS handshake"},
        WildCase{"ss_obfs_tls_client_fingerprint",
                 ss + ", plugin: obfs, plugin-opts: {mode: tls}, client-fingerprint: random}", true,
                 "client-fingerprint (line 5): ignored"},
        WildCase{
            "ss_v2ray_tls_client_fingerprint",
            ss + ", plugin: v2ray-plugin, plugin-opts: {tls: true}, client-fingerprint: chrome}", false,
            "\"P\".client-fingerprint (line 5): option \"client-fingerprint\" is not supported for type ss"},
        WildCase{
            "trojan_client_fingerprint",
            "{name: P, type: trojan, server: h, port: 443, password: p, client-fingerprint: chrome}", false,
            "option \"client-fingerprint\" is not supported for type trojan (it changes the TLS handshake)"},
        WildCase{"ss_cipher_go_name",
                 "{name: P, type: ss, server: h, port: 1, cipher: AEAD_CHACHA20_POLY1305, password: p}", true,
                 ""},
        WildCase{"ss_cipher_go_name_unspoken",
                 "{name: P, type: ss, server: h, port: 1, cipher: AEAD_AES_192_GCM, password: p}", false,
                 "unsupported cipher"},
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
        WildCase{"ignored_keys_warn", ss + ", tfo: true, ip-version: ipv4, _index: 2}", true,
                 "proxies[0] \"P\".tfo (line 5): ignored"},
        // What chooses the route of the connection to the server is not honoured: refused.
        WildCase{"interface_name", ss + ", interface-name: eth0}", false,
                 "\"P\".interface-name (line 5): option \"interface-name\" is not supported (it chooses the "
                 "network "
                 "interface"},
        WildCase{"routing_mark", ss + ", routing-mark: 255}", false,
                 "option \"routing-mark\" is not supported"},
        WildCase{"routing_mark_zero", ss + ", routing-mark: 0}", true, ""},
        // Our trojan (and any http proxy) carries no UDP: `udp: true` is not reported as UDP-capable.
        WildCase{"trojan_udp", "{name: P, type: trojan, server: h, port: 443, password: p, udp: true}", true,
                 "proxies[0] \"P\".udp (line 5): ignored (trojan proxies carry no UDP here"},
        WildCase{"http_udp", "{name: P, type: http, server: h, port: 3128, udp: true}", true,
                 "\"P\".udp (line 5): ignored (http proxies carry no UDP here"},
        // Values written into a protocol's head: a line break would end the line and start another.
        WildCase{"obfs_host_line_break",
                 ss + ", plugin: obfs, plugin-opts: {mode: http, host: \"a.example\\r\\nX: y\"}}", false,
                 "proxies[0] \"P\".plugin-opts.host (line 5): must not contain line breaks"},
        WildCase{"obfs_host_too_long",
                 ss + ", plugin: obfs, plugin-opts: {mode: tls, host: " + std::string(256, 'a') + "}}", false,
                 "plugin-opts.host (line 5): must be at most 255 bytes long"},
        WildCase{"websocket_host_line_break",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {host: \"a.example\\nX: y\"}}", false,
                 "plugin-opts.host (line 5): must not contain line breaks or other control characters (it "
                 "goes into the WebSocket request)"},
        WildCase{"websocket_path_line_break",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {path: \"/ws\\r\\n\"}}", false,
                 "plugin-opts.path (line 5): must not contain line breaks"},
        WildCase{"websocket_path_space", ss + ", plugin: v2ray-plugin, plugin-opts: {path: '/a HTTP/1.0'}}",
                 false, "plugin-opts.path (line 5): must not contain spaces"},
        WildCase{"websocket_header_value_line_break",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {headers: {Host: \"a\\r\\nX: y\"}}}", false,
                 "plugin-opts.headers.Host (line 5): must not contain line breaks"},
        WildCase{"websocket_header_name_colon",
                 ss + ", plugin: v2ray-plugin, plugin-opts: {headers: {'X: y': z}}}", false,
                 "plugin-opts.headers.X: y (line 5): is not a header name"},
        WildCase{
            "http_header_line_break",
            "{name: P, type: http, server: h, port: 3128, headers: {X-A: \"b\\r\\nX-B: c\"}}", false,
            "proxies[0] \"P\".headers.X-A (line 5): must not contain line breaks or other control characters "
            "(it goes into the CONNECT request)"},
        WildCase{"http_header_name_space",
                 "{name: P, type: http, server: h, port: 3128, headers: {'X A': b}}", false,
                 "headers.X A (line 5): is not a header name"},
        WildCase{"http_username_colon",
                 "{name: P, type: http, server: h, port: 3128, username: 'a:b', password: c}", false,
                 "\"P\".username (line 5): must not contain \":\""},
        WildCase{"http_password_line_break",
                 "{name: P, type: http, server: h, port: 3128, username: a, password: \"c\\n\"}", false,
                 "\"P\".password (line 5): must not contain line breaks"},
        WildCase{"socks5_username_line_break",
                 "{name: P, type: socks5, server: h, port: 1080, username: \"a\\r\"}", false,
                 "\"P\".username (line 5): must not contain line breaks or other control characters (it "
                 "goes into the SOCKS5 handshake)"},
        WildCase{"socks5_password_too_long",
                 "{name: P, type: socks5, server: h, port: 1080, username: a, password: " +
                     std::string(256, 'p') + "}",
                 false, "\"P\".password (line 5): must be at most 255 bytes long"},
        WildCase{"trojan_sni_line_break",
                 "{name: P, type: trojan, server: h, port: 443, password: p, sni: \"a\\n\"}", false,
                 "\"P\".sni (line 5): must not contain line breaks"},
        WildCase{"server_control_character", "{name: P, type: socks5, server: \"h\\x01\", port: 1080}", false,
                 "\"P\".server (line 5): must not contain line breaks"}),
    [](const auto &info) { return info.param.name; });

// The table above shows which options are accepted; this test shows what they turn into, for one
// proxy of each plugin that leaves most options out.
TEST(ConfigPlugin, OptionsAreReadWithTheirDefaults) {
    // The first entry reuses the open ss mapping, so its two closing braces end plugin-opts and
    // then the proxy. The second is written out in full because it needs another name.
    auto parsed =
        config::parse("proxies:\n  - " + ss + ", plugin: obfs, plugin-opts: {mode: TLS}}\n" +
                      "  - {name: Q, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, "
                      "plugin: v2ray-plugin, plugin-opts: {path: ws, headers: {Host: b.example}}}\n");
    ASSERT_EQ(parsed.proxies.size(), 2u);
    const auto &obfs = parsed.proxies[0].plugin;
    // The mode is written TLS in capitals and still selects the tls variant.
    EXPECT_EQ(obfs.kind, PluginSettings::Kind::obfsTls);
    // No host is given for obfs, so this is the built-in default.
    EXPECT_EQ(obfs.host, "bing.com");
    const auto &ws = parsed.proxies[1].plugin;
    // No mode is given here, and for v2ray-plugin that means websocket. For obfs a missing mode is
    // an error instead (row obfs_mode_missing).
    EXPECT_EQ(ws.kind, PluginSettings::Kind::websocket);
    // The document says `ws`; the missing leading slash is added, as the path goes into the
    // WebSocket request.
    EXPECT_EQ(ws.path, "/ws");
    // With neither tls nor mux in the document, tls is off and mux is on. The two defaults differ,
    // so a change to one of them cannot hide behind the other.
    EXPECT_FALSE(ws.tls);
    EXPECT_TRUE(ws.mux);
    EXPECT_EQ(ws.headers.at("Host"), "b.example");
}

// Covers the built-in group, which no document defines. The groups are given in an awkward order
// on purpose: g2 names g1 as a member before g1 is defined, so members cannot be resolved in a
// single pass from top to bottom.
TEST(ConfigModel, GlobalListsEverythingInOrderAndStartsOnDirect) {
    auto model = runtime::buildModel(
        config::parse(proxyA + "  - {name: B, type: http, server: 127.0.0.1, port: 3128}\n"
                               "proxy-groups:\n  - {name: g2, type: select, proxies: [g1, B]}\n"
                               "  - {name: g1, type: select, proxies: [A]}\n"),
        nullptr);
    // The two built-in outbounds come first, then the proxies, then the groups, each in document
    // order. g2 stays ahead of g1 although it depends on g1, so the order in which groups are
    // resolved must not leak into this list.
    EXPECT_EQ(model->global->memberNames(),
              (std::vector<std::string>{"DIRECT", "REJECT", "A", "B", "g2", "g1"}));
    // Nothing has been selected yet, so the first member is current, and that is DIRECT.
    EXPECT_EQ(model->global->current()->name(), "DIRECT");
    // The type is written `select` in the document but reported as "Selector", so the two names
    // are not interchangeable.
    EXPECT_EQ(model->find("g2")->typeName(), "Selector");
}

// What the controller reports as `udp` is what the outbound carries: our trojan and http carry none.
TEST(ConfigModel, UdpIsReportedOnlyWhereItIsCarried) {
    // All four proxies ask for udp: true, so any difference in the results below comes from the
    // type alone.
    auto model = runtime::buildModel(
        config::parse(
            "proxies:\n"
            "  - {name: T, type: trojan, server: h, port: 443, password: p, udp: true}\n"
            "  - {name: H, type: http, server: h, port: 3128, udp: true}\n"
            "  - {name: S, type: ss, server: h, port: 1, cipher: aes-128-gcm, password: p, udp: true}\n"
            "  - {name: K, type: socks5, server: h, port: 1080, udp: true}\n"),
        nullptr);
    // The setting is dropped for these two types although the document asks for it. For the same
    // input the parse gives a warning (rows trojan_udp and http_udp).
    EXPECT_FALSE(model->find("T")->udp());
    EXPECT_FALSE(model->find("H")->udp());
    // For ss and socks5 the setting is kept, which guards against a change that would switch UDP
    // off everywhere.
    EXPECT_TRUE(model->find("S")->udp());
    EXPECT_TRUE(model->find("K")->udp());
}

// ---- the built binary's `-t` ----

class CheckMode : public testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name but run one after another, and TearDown removes the
    // folder between them, so none sees the files of the one before.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("talvexlabfw-t-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs `talvexlabfw -d dir -f file -t` and returns (exit code, stderr).
    std::pair<int, std::string> check(const std::string &yaml) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the child starts to read it.
        std::ofstream(dir / "config.yaml") << yaml;
        test::ChildProcess child(
            {TALVEXLABFW_BINARY, "-d", dir.string(), "-f", (dir / "config.yaml").string(), "-t"},
            (dir / "stderr.txt").string());
        // Holds a raw wait status, not an exit code, which is why it goes through WIFEXITED and
        // WEXITSTATUS at the end.
        int status = -1;
        // Polls up to 100 times with 20 ms between, about two seconds, and leaves early once the
        // child has ended. A child that hangs does not block the test run, because it is stopped
        // afterwards.
        for (int i = 0; i < 100 && !child.exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = child.stop();
        // Read only after the child has ended, so that the output is complete.
        std::ifstream log(dir / "stderr.txt");
        std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        // A child that ended through a signal has no exit code and yields -1, which matches
        // neither the 0 nor the 1 the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
};

// The counterpart to the refusals below: without it they could all pass with a binary that rejects
// everything. The output is printed on failure because it holds the reason.
TEST_F(CheckMode, ValidConfigurationExitsZero) {
    auto [code, output] = check(proxyA + "rules:\n  - MATCH,A\nport: 0\n");
    EXPECT_EQ(code, 0) << output;
}

TEST_F(CheckMode, InvalidConfigurationExitsOneWithTheError) {
    auto [code, output] = check("rules:\n  - MATCH,nowhere\n");
    EXPECT_EQ(code, 1);
    // The exit code alone would not show that the file was refused for the right reason, so the
    // message is compared as well.
    EXPECT_NE(output.find("unknown target \"nowhere\""), std::string::npos) << output;
}

// Repeats a refusal from the proxy table through the real program, to show that the message
// reaches stderr whole. The proxy name contains a space, so it must appear in quotes to be
// readable as one name.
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
    // Placed in the folder given with -d. The configuration itself is valid and has no GEOIP rule,
    // so the damaged file is the only possible cause of the refusal. A database that is absent
    // gives no more than a warning, as geoip_without_database shows.
    std::ofstream(dir / "Country.mmdb") << "not a database";
    auto [code, output] = check("port: 0\n");
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find("Country.mmdb"), std::string::npos) << output;
}

// `-t` says what the start says, refusals and warnings alike, each on a line of its own.
struct CheckCase {
    // Ends up in the test name like those of the other tables, with the same limits on its
    // characters.
    std::string name;
    std::string yaml;
    // Decides the exit code, 0 or 1, and also how a start without -t is treated: a valid file
    // keeps the engine running, so the test has to end it.
    bool valid;
    std::vector<std::string> says; // each on exactly one line of stderr
};

// Takes the folder handling from CheckMode and the row from WithParamInterface. TestWithParam
// would not do here, since it brings a second testing::Test base next to the one CheckMode already
// has.
class CheckLikeStart : public CheckMode, public testing::WithParamInterface<CheckCase> {
protected:
    // Starts the core on the file (with -t or without) and returns (exit code, output) once it has
    // ended, or, for a valid file that it keeps serving, once it has said all of `says` (then stops it).
    std::pair<int, std::string> run(bool test) {
        // Written anew for each run, so the check and the start read the same text even though
        // both work in one folder.
        std::ofstream(dir / "config.yaml") << GetParam().yaml;
        std::vector<std::string> argv = {TALVEXLABFW_BINARY, "-d", dir.string(), "-f",
                                         (dir / "config.yaml").string()};
        if (test)
            argv.push_back("-t");
        // Separate files for the two runs. With a shared one, the start could appear to have said
        // what only the check had printed.
        const auto logPath = dir / (test ? "check.txt" : "start.txt");
        test::ChildProcess child(argv, logPath.string());
        // Opens and reads the whole file on each call, because the child may still be writing to
        // it.
        auto output = [&] {
            std::ifstream log(logPath);
            return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        };
        // Takes one snapshot of the output and looks for every text in it, so a single call does
        // not mix two states of the file.
        auto saidAll = [&] {
            const std::string text = output();
            return std::all_of(GetParam().says.begin(), GetParam().says.end(),
                               [&](const std::string &line) { return text.find(line) != std::string::npos; });
        };
        // Waits up to 250 times 20 ms, about five seconds. With -t or an invalid file only the end
        // of the child stops the wait early. A valid start does not end by itself, so it stops as
        // soon as everything expected has been printed. If that does not happen, the loop runs out
        // and the caller finds the text missing.
        for (int i = 0; i < 250 && !child.exited() && !(!test && GetParam().valid && saidAll()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Noted before stop() is called, because afterwards a stopped engine could no longer be
        // told from one that ended by itself.
        const bool ended = child.exited();
        const int status = ended ? child.status() : child.stop();
        // The code is real only for a child that ended by itself; a stopped one gives -1 whatever
        // its status says. The output is read again here to include lines written since the last
        // poll.
        return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output()};
    }
};

// Runs the same file twice, first with -t and then as a normal start, and holds both to the same
// list of texts. A warning or refusal that only one of the two gives makes the other fail.
TEST_P(CheckLikeStart, SaysWhatTheStartSays) {
    const CheckCase &c = GetParam();
    for (const bool test : {true, false}) {
        // Adds the kind of run to any failure message, since both go through the same
        // expectations.
        SCOPED_TRACE(test ? "with -t" : "at start");
        auto [code, output] = run(test);
        // The one combination left out is a valid file at start: the engine is stopped by the test
        // there, so its code is -1 and says nothing.
        if (test || !c.valid) {
            EXPECT_EQ(code, c.valid ? 0 : 1) << output;
        }
        // Split into lines because the rules below are about lines. The format check at the end
        // relies on the timestamp: ten characters of date, a T and eight of time put the Z at
        // index 19. The size is compared before any character is read, so a short or empty line
        // fails the check without being read past its end.
        std::vector<std::string> lines;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        // Exactly one line, so both directions are covered: a message split by a raw line break
        // matches none, and a message printed twice matches two.
        for (const auto &text : c.says)
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(),
                              [&](const std::string &line) { return line.find(text) != std::string::npos; }),
                1)
                << text << "\n"
                << output;
        // Every line is a log line ("2024-05-01T10:00:00Z warning ..."), the refusal or the verdict.
        for (const auto &line : lines)
            EXPECT_TRUE(line.starts_with("talvexlabfw: ") || line.starts_with("configuration file ") ||
                        (line.size() > 20 && line[4] == '-' && line[19] == 'Z'))
                << line;
    }
}

// The rows cover checks that lie outside the parse, such as the controller address and the missing
// database, as well as parse warnings and refusals. geoip_without_database depends on the fresh
// folder, which has no Country.mmdb. In the line break rows YAML produces a real break, and the
// expected text holds the escaped form.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckLikeStart,
    testing::Values(
        CheckCase{"controller_on_all_interfaces_without_secret",
                  "external-controller: 0.0.0.0:0\n",
                  false,
                  {"external-controller 0.0.0.0:0: reachable from other machines without a secret"}},
        CheckCase{"controller_address_malformed",
                  "external-controller: localhost\n",
                  false,
                  {"external-controller localhost: not of the form HOST:PORT"}},
        CheckCase{
            "skipped_nameservers",
            "dns:\n  enable: true\n  nameserver:\n    - tls://1.1.1.1\n",
            true,
            {"dns.nameserver[0] (line 4): tls://1.1.1.1 is not supported (udp:// and tcp:// are); skipped",
             "dns (line 2): no usable nameserver; names are resolved by the system resolver"}},
        CheckCase{"geoip_without_database",
                  "rules:\n  - GEOIP,CN,DIRECT\n",
                  true,
                  {"GEOIP rules need Country.mmdb"}},
        CheckCase{"warnings_with_line_breaks",
                  "proxies:\n  - {name: T, type: trojan, server: h, port: 443, password: p, udp: true, "
                  "\"a\\nb\": 1}\n",
                  true,
                  {"proxies[0] \"T\".udp (line 2): ignored (trojan proxies carry no UDP here",
                   "proxies[0] \"T\".a\\nb (line 2): ignored (not used by type trojan)"}},
        CheckCase{"refusal_with_a_line_break",
                  "proxies:\n  - {name: \"A\\nB\", type: socks5, server: h, port: 1, tls: true}\n",
                  false,
                  {"proxies[0] \"A\\nB\".tls (line 2): \"tls\" is not supported for type socks5"}}),
    [](const auto &info) { return info.param.name; });

} // namespace
