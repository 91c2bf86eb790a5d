// The controller's pure helpers: listen addresses, the secret, Host/Origin checks, percent
// decoding and the bodies of PATCH /configs and PUT /proxies.

#include "controller/access.hpp"
#include "controller/json_render.hpp"
#include "controller/request_body.hpp"

#include <gtest/gtest.h>

namespace talvexlabfw::controller {
namespace {

using boost::asio::ip::make_address;

// Calls the controller's helper functions and its LocalAccess class directly with literal texts,
// so no socket is opened and no engine is started. The parsers and decoders signal refusal with an
// empty result, which is why the tests check presence before they read fields. Refused inputs sit
// beside accepted ones that differ in one detail, so a failure points at the rule that moved. The
// tests share no fixture or state and can run in any order. The last one goes the other way,
// rendering values to text and parsing that text again.
TEST(ListenAddress, AcceptsHostPortForms) {
    struct Case {
        std::string text;
        std::optional<std::string> address;
        std::uint16_t port;
    };
    // A case without an address must be refused, and its port is then not compared. Port 0 is
    // accepted, 65536 is not. "::1:9090" is refused because without brackets the port cannot be
    // told from the address's own groups, and "example.com:80" because localhost is the one name
    // taken here.
    const std::vector<Case> cases = {
        {"127.0.0.1:19495", "127.0.0.1", 19495},
        {"localhost:9090", "127.0.0.1", 9090},
        {"[::1]:9090", "::1", 9090},
        {":9090", "::", 9090},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:", std::nullopt, 0},
        {"127.0.0.1:65536", std::nullopt, 0},
        {"127.0.0.1:-1", std::nullopt, 0},
        {"127.0.0.1:80x", std::nullopt, 0},
        {"::1:9090", std::nullopt, 0},
        {"[::1:9090", std::nullopt, 0},
        {"example.com:80", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseListenAddress(c.text);
        // Presence is compared first: past this line a parsed value implies an expected address,
        // so the dereference of c.address below is valid.
        ASSERT_EQ(parsed.has_value(), c.address.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->address, make_address(*c.address));
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(Secret, BearerFormAndComparison) {
    EXPECT_EQ(bearerToken("Bearer abc"), "abc");
    EXPECT_EQ(bearerToken("BEARER abc"), "abc");
    EXPECT_EQ(bearerToken("Bearer  abc"), " abc") << "the secret is taken as written";
    EXPECT_FALSE(bearerToken("Bearer"));
    // The scheme with nothing after its space yields no token at all, so callers never get an
    // empty secret from this form.
    EXPECT_FALSE(bearerToken("Bearer "));
    EXPECT_FALSE(bearerToken("Bearerabc"));
    EXPECT_FALSE(bearerToken("Basic abc"));
    EXPECT_FALSE(bearerToken(""));

    EXPECT_TRUE(secretMatches("s3cret", "s3cret"));
    EXPECT_FALSE(secretMatches("s3cre", "s3cret"));
    EXPECT_FALSE(secretMatches("s3cret ", "s3cret"));
    EXPECT_FALSE(secretMatches("", "s3cret"));
    // The length 3 is passed explicitly because a string built from the bare literal would end at
    // the NUL. The next pair differs only after that NUL, so a comparison that stopped there would
    // wrongly call it equal.
    EXPECT_TRUE(secretMatches(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(secretMatches(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(LocalAccess, OnlyTheControllersOwnLoopbackNames) {
    LocalAccess loopback(make_address("127.0.0.1"), 19495);
    for (const char *host : {"127.0.0.1:19495", "localhost:19495", "LOCALHOST:19495", "[::1]:19495"})
        EXPECT_TRUE(loopback.hostAllowed(host)) << host;
    for (const char *host : {"", "127.0.0.1", "127.0.0.1:19496", "evil.example:19495", "127.0.0.2:19495",
                             "localhost.evil.example:19495", "[::1]", "::1:19495", "192.168.1.2:19495",
                             "127.0.0.1:19495:1", "127.0.0.1:019495"})
        EXPECT_FALSE(loopback.hostAllowed(host)) << host;

    for (const char *origin : {"http://127.0.0.1:19495", "http://localhost:19495", "http://[::1]:19495"})
        EXPECT_TRUE(loopback.originAllowed(origin)) << origin;
    // An origin is scheme, host and port with nothing behind, so even a trailing slash is refused,
    // as is https on the same host and port.
    for (const char *origin :
         {"null", "", "http://evil.example", "http://evil.example:19495", "https://127.0.0.1:19495",
          "http://127.0.0.1:19495/", "file://", "http://127.0.0.1", "127.0.0.1:19495"})
        EXPECT_FALSE(loopback.originAllowed(origin)) << origin;

    // On port 80 a browser leaves the port out.
    LocalAccess port80(make_address("127.0.0.1"), 80);
    EXPECT_TRUE(port80.hostAllowed("localhost"));
    EXPECT_TRUE(port80.originAllowed("http://127.0.0.1"));

    // Bound to one LAN address (with a secret), that address names the controller too.
    LocalAccess lan(make_address("192.168.1.2"), 9090);
    EXPECT_TRUE(lan.hostAllowed("192.168.1.2:9090"));
    EXPECT_TRUE(lan.hostAllowed("127.0.0.1:9090"));
    EXPECT_FALSE(lan.hostAllowed("192.168.1.3:9090"));
    // The wildcard address says where to listen and is no name a client would use, so unlike the
    // LAN address above it does not become an allowed host.
    LocalAccess any(make_address("0.0.0.0"), 9090);
    EXPECT_FALSE(any.hostAllowed("0.0.0.0:9090"));
}

TEST(PercentDecode, DecodesUtf8AndRefusesBrokenInput) {
    EXPECT_EQ(percentDecode("Proxy%20Group", false), "Proxy Group");
    EXPECT_EQ(percentDecode("%E6%97%A5%E6%9C%AC", false), "日本");
    EXPECT_EQ(percentDecode("a+b", false), "a+b");
    EXPECT_EQ(percentDecode("a+b", true), "a b");
    EXPECT_EQ(percentDecode("%2f%2F", false), "//");
    EXPECT_EQ(percentDecode("", false), "");
    // The first four are broken escapes. The others are well-formed escapes whose bytes are not
    // UTF-8: a lead byte without its continuation, a surrogate, an overlong NUL, a code point
    // above U+10FFFF and a byte UTF-8 never uses. The check therefore has to run on the decoded
    // bytes, not on the text.
    for (const char *bad : {"%", "%2", "%G0", "a%2", "%C3%28", "%ED%A0%80", "%C0%80", "%F4%90%80%80", "%FF"})
        EXPECT_FALSE(percentDecode(bad, false)) << bad;
}

TEST(SplitTarget, SeparatesPathAndDecodesQuery) {
    // The query is split at & and = before it is decoded; otherwise the %3D inside the url value
    // would become a separator. The path stays encoded, so an escaped slash in a proxy name cannot
    // be mistaken for a segment border. The empty piece in "&&" is skipped.
    auto target = splitTarget("/proxies/a%20b/delay?url=http%3A%2F%2Fx%2F%3Fq%3D1&timeout=500&&flag");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->path, "/proxies/a%20b/delay");
    EXPECT_EQ(target->query.at("url"), "http://x/?q=1");
    EXPECT_EQ(target->query.at("timeout"), "500");
    EXPECT_EQ(target->query.at("flag"), "");
    EXPECT_EQ(splitTarget("/a?x=1&x=2")->query.at("x"), "1") << "the first of repeated names wins";
    // One bad escape in the query refuses the whole target instead of dropping that parameter.
    EXPECT_FALSE(splitTarget("/a?x=%ZZ"));
}

TEST(ConfigsPatchBody, ReadsPresentMembersOnly) {
    auto patch = parseConfigsPatch(R"({"mode":"Global","port":7890,"socks-port":0,"allow-lan":true,
        "bind-address":"127.0.0.1","log-level":"WARNING","ipv6":false,"mixed-port":65535,"tun":{"enable":true}})");
    ASSERT_TRUE(patch);
    // Mode and log level are matched without regard to case and stored in lower case. The unknown
    // "tun" member in the same body is ignored, not refused.
    EXPECT_EQ(patch->mode, "global");
    EXPECT_EQ(patch->port, 7890);
    // Zero is a value of its own here, distinct from a member that is absent.
    EXPECT_EQ(patch->socksPort, 0);
    EXPECT_EQ(patch->mixedPort, 65535);
    EXPECT_EQ(patch->allowLan, true);
    EXPECT_EQ(patch->bindAddress, "127.0.0.1");
    EXPECT_EQ(patch->logLevel, "warning");
    EXPECT_EQ(patch->ipv6, false);

    auto modeOnly = parseConfigsPatch(R"({"mode":"rule"})");
    ASSERT_TRUE(modeOnly);
    // Comparing whole structs also catches a member that was set although the body did not name
    // it.
    ConfigsPatch expected;
    expected.mode = "rule";
    EXPECT_EQ(*modeOnly, expected);
    EXPECT_EQ(parseConfigsPatch("{}"), ConfigsPatch{});
    EXPECT_EQ(parseConfigsPatch(R"({"mode":null})"), ConfigsPatch{});
}

TEST(ConfigsPatchBody, RefusesWrongTypesAndValues) {
    // Numbers must be written as integers: 1e3 and 80.0 are refused although their values are
    // whole. The last body holds 2 to the power 64, which would become port 0 if it wrapped. Text
    // after the closing brace and invalid UTF-8 inside a string are refused too.
    for (const char *body : {"",
                             " ",
                             "null",
                             "[]",
                             "\"x\"",
                             "7",
                             "{",
                             "{\"mode\":}",
                             R"({"mode":"fast"})",
                             R"({"mode":true})",
                             R"({"port":"7890"})",
                             R"({"port":65536})",
                             R"({"port":-1})",
                             R"({"port":1e3})",
                             R"({"port":80.0})",
                             R"({"allow-lan":1})",
                             R"({"ipv6":"false"})",
                             R"({"bind-address":1})",
                             R"({"log-level":"verbose"})",
                             R"({"mode":"rule"}{})",
                             "{\"mode\":\"\xff\"}",
                             R"({"port":18446744073709551616})"}) {
        EXPECT_FALSE(parseConfigsPatch(body)) << body;
    }
}

TEST(SelectionBody, NeedsATextName) {
    EXPECT_EQ(parseSelection(R"({"name": "auto"})"), "auto");
    EXPECT_EQ(parseSelection(R"({"name":"日本 1","extra":1})"), "日本 1");
    // The name must be a string in an object: a missing, null or numeric name is refused, and so
    // is an array holding the right text.
    for (const char *body : {"", "{}", R"({"name":null})", R"({"name":1})", R"(["auto"])", R"({"name":"a")"})
        EXPECT_FALSE(parseSelection(body)) << body;
}

TEST(ControllerBodies, EveryTruncationOfAValidBodyIsRefused) {
    const std::string patch = R"({"mode":"global","port":7890,"allow-lan":false,"log-level":"info"})";
    ASSERT_TRUE(parseConfigsPatch(patch));
    // The cuts run from the empty body to the one that lacks just the closing brace. An object is
    // incomplete until that brace, so no prefix may pass; the check on the whole body above shows
    // that the cut, not the text, causes the refusal.
    for (std::size_t cut = 0; cut < patch.size(); ++cut)
        EXPECT_FALSE(parseConfigsPatch(patch.substr(0, cut))) << cut;
    const std::string selection = R"({"name": "Proxy Group"})";
    ASSERT_TRUE(parseSelection(selection));
    for (std::size_t cut = 0; cut < selection.size(); ++cut)
        EXPECT_FALSE(parseSelection(selection.substr(0, cut))) << cut;
}

TEST(JsonRender, TimesAndUndecodableTexts) {
    using namespace std::chrono;
    EXPECT_EQ(rfc3339(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
    // 1700000000 seconds are 19675 days and 80000 seconds, and 80000 seconds are 22:13:20. The
    // fraction keeps three digits even when it is zero, as the line above shows.
    EXPECT_EQ(rfc3339(system_clock::time_point(milliseconds(1700000000123))), "2023-11-14T22:13:20.123Z");
    // A SOCKS5 host name can be any bytes; the reply stays valid JSON.
    stats::TrackerSnapshot snapshot;
    snapshot.connections.push_back({});
    snapshot.connections[0].metadata.host = "bad\xff\xfehost";
    auto line = toLine(toJson(snapshot));
    EXPECT_EQ(line.back(), '\n');
    auto parsed = nlohmann::json::parse(line);
    // Each undecodable byte is replaced by its own U+FFFD (EF BF BD in UTF-8), so two bad bytes
    // give two marks and the text around them survives.
    EXPECT_EQ(parsed["connections"][0]["metadata"]["host"], "bad\xEF\xBF\xBD\xEF\xBF\xBDhost");
}

} // namespace
} // namespace talvexlabfw::controller
