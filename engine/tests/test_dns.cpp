// The dns section's own resolver: names and server entries as the configuration gives them, the
// reply parser on hand-made messages (compression, CNAME chains, negative answers, every kind of
// damage), the client against dnsmasq (UDP, TCP, truncation, cache, servers that refuse or stay
// silent), and the built engine resolving through it.

#include "dns/client.hpp"
#include "dns/message.hpp"
#include "support/child_process.hpp"
#include "support/dnsmasq.hpp"
#include "support/engine_process.hpp"
#include "support/http_origin.hpp"
#include "support/run_with_cap.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using namespace talvexlabfw;
using namespace talvexlabfw::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Tests the resolver in layers: first the functions for names, server entries, queries and replies
// on literal input, then dns::Client against a dnsmasq process, and last curl through a running
// engine that uses the resolver. Wire, replyHead and twoAddresses build messages byte by byte, and
// parseReply gets them together with the id, name and type that were asked. Each client test
// starts its own dnsmasq, so the query counts tell a cached answer from one asked for again.
// Address lists are compared as text in the order received, so a changed order fails as well.
std::vector<std::string> texts(const std::vector<asio::ip::address> &addresses) {
    std::vector<std::string> out;
    for (const auto &address : addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

TEST(DnsNames, NormalizesWhatCanBeANameAndRefusesTheRest) {
    // 63 bytes is the longest label DNS allows; the case with 64 goes one past it.
    const std::string label63(63, 'a');
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The two long names are three labels of 63 with three dots, 192 bytes, plus 62 or 61 more:
    // 254 and 253. One trailing dot is dropped before the result is returned, but a lone dot
    // leaves no label and is refused, as is an empty label anywhere else.
    const std::vector<Case> cases = {
        {"Example.COM", "example.com"},
        {"example.com.", "example.com"},
        {"localhost", "localhost"},
        {label63 + ".test", label63 + ".test"},
        {std::string(64, 'a') + ".test", std::nullopt},
        // 253 bytes is the longest name; 254 is one too many.
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), std::nullopt},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'),
         label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a..b", std::nullopt},
        {".a", std::nullopt},
        {"a b.test", std::nullopt},
        {"a\\.b", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dns::normalizeName(c.input), c.expected) << c.input;
    }
}

TEST(DnsNameservers, ReadsTheFormsOfTheConfiguration) {
    struct Case {
        std::string input;
        dns::NameserverForm form;
        std::string text; // Nameserver::text() when usable
    };
    // An entry is unsupported when it is a recognised kind this resolver does not speak, and
    // invalid when it cannot be read as an address with an optional port. A bare IPv6 address is
    // taken whole, so its last group is not read as a port; a port needs brackets, and brackets
    // are refused around IPv4. Port 0 is invalid.
    const std::vector<Case> cases = {
        {"192.0.2.53", dns::NameserverForm::usable, "udp://192.0.2.53:53"},
        {"192.0.2.53:5353", dns::NameserverForm::usable, "udp://192.0.2.53:5353"},
        {"udp://192.0.2.53", dns::NameserverForm::usable, "udp://192.0.2.53:53"},
        {"TCP://192.0.2.53:530", dns::NameserverForm::usable, "tcp://192.0.2.53:530"},
        {"2001:db8::1", dns::NameserverForm::usable, "udp://[2001:db8::1]:53"},
        {"[2001:db8::1]:5353", dns::NameserverForm::usable, "udp://[2001:db8::1]:5353"},
        {"tcp://[::1]", dns::NameserverForm::usable, "tcp://[::1]:53"},
        {"tls://1.1.1.1", dns::NameserverForm::unsupported, ""},
        {"https://dns.example/dns-query", dns::NameserverForm::unsupported, ""},
        {"dhcp://en0", dns::NameserverForm::unsupported, ""},
        {"system", dns::NameserverForm::unsupported, ""},
        {"dns.example", dns::NameserverForm::invalid, ""},
        {"192.0.2", dns::NameserverForm::invalid, ""},
        {"192.0.2.53:0", dns::NameserverForm::invalid, ""},
        {"192.0.2.53:65536", dns::NameserverForm::invalid, ""},
        {"192.0.2.53:", dns::NameserverForm::invalid, ""},
        {"[2001:db8::1", dns::NameserverForm::invalid, ""},
        {"[2001:db8::1]53", dns::NameserverForm::invalid, ""},
        {"[192.0.2.53]:53", dns::NameserverForm::invalid, ""},
        {"", dns::NameserverForm::invalid, ""},
    };
    for (const auto &c : cases) {
        // A new object for each case keeps a value from an earlier entry from passing as the
        // result of this one.
        dns::Nameserver server;
        EXPECT_EQ(dns::parseNameserver(c.input, server), c.form) << c.input;
        if (c.form == dns::NameserverForm::usable) {
            // text() spells out the protocol in lower case, the brackets and the default port 53,
            // so one comparison covers all three fields of the entry.
            EXPECT_EQ(server.text(), c.text) << c.input;
        }
    }
}

// Writes DNS messages by hand, so that every field can be wrong on purpose.
struct Wire {
    // Open to the tests on purpose: they read its size to learn the offset of what comes next and
    // overwrite single bytes to spoil a finished message.
    std::vector<std::uint8_t> bytes;

    Wire &u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // DNS numbers go high byte first: 0x8180 is written as 0x81, 0x80.
    Wire &u16(std::uint16_t v) {
        return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
    }
    Wire &u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
    }
    Wire &name(const std::string &dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            auto dot = dotted.find('.', start);
            // The last label has no dot behind it, so the end of the text stands in for one; start
            // then lands past the end and the loop stops.
            if (dot == std::string::npos) {
                dot = dotted.size();
            }
            u8(static_cast<std::uint8_t>(dot - start));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(start),
                         dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        return u8(0);
    }
    // The two top bits mark a compression pointer and the other 14 hold an offset from the start
    // of the message: offset 12 gives the bytes 0xC0 0x0C.
    Wire &pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xc000 | offset)); }
    // The fields after a record's owner name.
    Wire &record(std::uint16_t type, std::uint32_t ttl, std::initializer_list<std::uint8_t> data) {
        // Type, class IN, TTL and data length take 10 bytes. The offsets worked out in the cases
        // below depend on that size.
        u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(data.size()));
        bytes.insert(bytes.end(), data);
        return *this;
    }
    // Like record(), with data that was itself built with Wire. Pointers inside that data must
    // still count from the start of the whole message, not from the start of rdata.
    Wire &data(std::uint16_t type, std::uint32_t ttl, const Wire &rdata) {
        u16(type).u16(1).u32(ttl).u16(static_cast<std::uint16_t>(rdata.bytes.size()));
        bytes.insert(bytes.end(), rdata.bytes.begin(), rdata.bytes.end());
        return *this;
    }
};

// Given both to the messages and to parseReply; a reply with a different id is refused.
constexpr std::uint16_t kId = 0x4d2e;
constexpr std::uint16_t kAnswerFlags = 0x8180; // reply, recursion desired and available, no error
// The header in front of it is six 16-bit fields, hence 12 bytes.
constexpr std::uint16_t kQuestionName = 12;    // where the question's name starts (for pointers)
const std::string kName = "www.example.test";

// Writes the header and the one question. The counts are merely claims: the caller has to append
// as many records as it announced, or leave them out on purpose. With the default name this takes
// 12 + 18 + 4 = 34 bytes, so the first record starts at offset 34.
Wire replyHead(std::uint16_t answers, std::uint16_t authorities = 0, std::uint16_t flags = kAnswerFlags,
               std::uint16_t id = kId, const std::string &name = kName, std::uint16_t type = 1) {
    Wire w;
    w.u16(id).u16(flags).u16(1).u16(answers).u16(authorities).u16(0).name(name).u16(type).u16(1);
    return w;
}

// A normal reply: two A records for the asked name, the second owner compressed.
Wire twoAddresses() {
    Wire w = replyHead(2);
    w.name(kName).record(1, 300, {192, 0, 2, 1});
    // The pointer leads back to the name in the question, so this owner takes 2 bytes instead of
    // 18 and must still count as the asked name.
    w.pointer(kQuestionName).record(1, 120, {192, 0, 2, 2});
    return w;
}

TEST(DnsReplies, ParsesAnswersAndRefusesEveryKindOfDamage) {
    struct Case {
        std::string label;
        // A function instead of finished bytes, so that a case can work out offsets from the
        // message while building it.
        std::function<Wire()> message;
        dns::RecordType type = dns::RecordType::a;
        // The defaults below describe a reply with nothing in it, so a case that must be refused
        // can end after this field.
        bool parses = true;
        std::uint8_t rcode = 0;
        std::vector<std::string> addresses = {};
        std::uint32_t ttl = 0;
        bool truncated = false;
    };
    const std::vector<Case> cases = {
        {"two addresses, the lower TTL wins",
         twoAddresses,
         dns::RecordType::a,
         true,
         0,
         {"192.0.2.1", "192.0.2.2"},
         120},
        {"a CNAME chain, compressed inside record data; its TTLs count too",
         [] {
             Wire w = replyHead(3);
             w.pointer(kQuestionName).data(5, 600, Wire().name("edge.cdn.test"));
             // The name just written takes 15 bytes (5 + 4 + 5 + 1), so it starts 15 bytes before
             // the end, at offset 46.
             const auto edge = static_cast<std::uint16_t>(w.bytes.size() - 15);
             // The second alias is the label "end" followed by a pointer 5 bytes into
             // "edge.cdn.test", past the label "edge", which makes "end.cdn.test".
             w.pointer(edge).data(5, 90, Wire().u8(3).u8('e').u8('n').u8('d').pointer(edge + 5));
             // The data before this is 6 bytes long, a 4-byte label and a 2-byte pointer, so the
             // owner here is "end.cdn.test". The parser has to follow both aliases to accept the
             // address, and the lowest of 600, 90 and 300 is the TTL.
             w.pointer(static_cast<std::uint16_t>(w.bytes.size() - 6)).record(1, 300, {198, 51, 100, 7});
             return w;
         },
         dns::RecordType::a,
         true,
         0,
         {"198.51.100.7"},
         90},
        {"records of other names and types are left out",
         [] {
             Wire w = replyHead(3);
             // An address for a name that was neither asked nor reached through an alias must not
             // end up in the answer.
             w.name("other.test").record(1, 300, {10, 0, 0, 1});
             w.pointer(kQuestionName).record(16, 300, {1, 'x'});
             w.pointer(kQuestionName).record(1, 300, {10, 0, 0, 2});
             return w;
         },
         dns::RecordType::a,
         true,
         0,
         {"10.0.0.2"},
         300},
        {"AAAA",
         [] {
             Wire w = replyHead(1, 0, kAnswerFlags, kId, kName, 28);
             w.pointer(kQuestionName)
                 .record(28, 60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
             return w;
         },
         dns::RecordType::aaaa,
         true,
         0,
         {"2001:db8::1"},
         60},
        {"no such name, the SOA's MINIMUM bounds the TTL",
         [] {
             // The low four bits of the flags are the response code; 3 means that the name does
             // not exist. The message still parses: a negative answer is a result, not damage.
             Wire w = replyHead(0, 1, 0x8183);
             // The SOA data is two names and five numbers, the last of them MINIMUM. The record's
             // own TTL is 900 and MINIMUM is 30, so the absence may be kept for the smaller, 30
             // seconds. The owner is the zone, a parent of the asked name.
             w.name("example.test")
                 .data(6, 900,
                       Wire()
                           .name("ns.example.test")
                           .name("admin.example.test")
                           .u32(1)
                           .u32(2)
                           .u32(3)
                           .u32(4)
                           .u32(30));
             return w;
         },
         dns::RecordType::a,
         true,
         3,
         {},
         30},
        {"no address and no SOA: nothing to keep",
         [] { return replyHead(0); },
         dns::RecordType::a,
         true,
         0,
         {},
         0},
        {"a TTL with the top bit set counts as zero",
         [] {
             Wire w = replyHead(1);
             // Neither the full unsigned value nor the 16 left after dropping the top bit may be
             // used; the address is returned but with nothing to cache.
             w.pointer(kQuestionName).record(1, 0x80000010u, {192, 0, 2, 9});
             return w;
         },
         dns::RecordType::a,
         true,
         0,
         {"192.0.2.9"},
         0},
        {"truncated",
         [] { return replyHead(0, 0, kAnswerFlags | 0x0200); },
         dns::RecordType::a,
         true,
         0,
         {},
         0,
         true},
        {"a label holding a dot is not two labels",
         [] {
             Wire w = replyHead(1);
             // One label of 11 bytes that contains a dot, then "test". Printed with dots it reads
             // just like the asked name, so names have to be compared label by label. The reply
             // parses, but its address belongs to another name and is left out.
             w.u8(11);
             for (char c : std::string("www.example")) {
                 w.u8(static_cast<std::uint8_t>(c));
             }
             w.name("test").record(1, 300, {10, 9, 9, 9});
             return w;
         },
         dns::RecordType::a,
         true,
         0,
         {},
         0},
        {"another id", [] { return replyHead(0, 0, kAnswerFlags, kId + 1); }, dns::RecordType::a, false},
        {"a query, not a reply", [] { return replyHead(0, 0, 0x0100); }, dns::RecordType::a, false},
        {"another opcode", [] { return replyHead(0, 0, kAnswerFlags | 0x1000); }, dns::RecordType::a, false},
        {"another name", [] { return replyHead(0, 0, kAnswerFlags, kId, "www.example.tes"); },
         dns::RecordType::a, false},
        {"another type", [] { return replyHead(0); }, dns::RecordType::aaaa, false},
        {"a pointer to itself",
         [] {
             Wire w = replyHead(1);
             // The size before writing is the pointer's own position, so following it would lead
             // back to itself without end.
             w.pointer(static_cast<std::uint16_t>(w.bytes.size())).record(1, 1, {1, 2, 3, 4});
             return w;
         },
         dns::RecordType::a, false},
        {"a pointer forwards",
         [] {
             Wire w = replyHead(1);
             // Two bytes on is the position right after the pointer, where a readable name "x"
             // stands. It is refused all the same: pointers may lead backwards only, which also
             // guarantees that following them ends.
             w.pointer(static_cast<std::uint16_t>(w.bytes.size() + 2)).name("x").record(1, 1, {1, 2, 3, 4});
             return w;
         },
         dns::RecordType::a, false},
        {"an A record of five bytes",
         [] {
             Wire w = replyHead(1);
             w.pointer(kQuestionName).record(1, 1, {1, 2, 3, 4, 5});
             return w;
         },
         dns::RecordType::a, false},
        {"more records counted than sent",
         [] {
             Wire w = twoAddresses();
             // Bytes 6 and 7 hold the answer count, and this is the low one. It now claims three
             // records while the data ends after two.
             w.bytes[7] = 3;
             return w;
         },
         dns::RecordType::a, false},
        {"a reserved label kind",
         [] {
             Wire w = replyHead(1);
             // The top bits 01 are neither a plain length (00) nor a pointer (11), so the parser
             // cannot know how many bytes to skip.
             w.u8(0x40).record(1, 1, {1, 2, 3, 4});
             return w;
         },
         dns::RecordType::a, false},
    };
    for (const auto &c : cases) {
        const auto message = c.message().bytes;
        auto reply = dns::parseReply(message, kId, kName, c.type);
        // Stops the test at the first wrong verdict; the refused cases then leave the loop body
        // below, since they have no reply to compare.
        ASSERT_EQ(reply.has_value(), c.parses) << c.label;
        if (!reply) {
            continue;
        }
        EXPECT_EQ(reply->rcode, c.rcode) << c.label;
        EXPECT_EQ(texts(reply->addresses), c.addresses) << c.label;
        EXPECT_EQ(reply->ttl, c.ttl) << c.label;
        EXPECT_EQ(reply->truncated, c.truncated) << c.label;
    }
}

TEST(DnsReplies, EveryCutShortReplyIsRefused) {
    const auto whole = twoAddresses().bytes;
    ASSERT_TRUE(dns::parseReply(whole, kId, kName, dns::RecordType::a));
    // The whole reply is 82 bytes: 34 for header and question, 32 for the first record and 16 for
    // the second. A cut at 66 falls exactly between the records and is refused as well, because
    // the header still counts two.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
        EXPECT_FALSE(dns::parseReply(cut, kId, kName, dns::RecordType::a)) << size << " bytes";
    }
}

TEST(DnsQueries, AskOneQuestionWithEdns) {
    auto query = dns::buildQuery(0x1234, "WWW.Example.test.", dns::RecordType::aaaa);
    ASSERT_TRUE(query);
    Wire expected;
    // The name goes out in lower case and without its final dot. 0x0100 asks for recursion, and
    // the last count announces one additional record.
    expected.u16(0x1234).u16(0x0100).u16(1).u16(0).u16(0).u16(1).name("www.example.test").u16(28).u16(1);
    // That record is the EDNS OPT: root owner, type 41, and the class field reused for the largest
    // UDP reply the client takes. Its TTL field and data length are zero.
    expected.u8(0).u16(41).u16(dns::kUdpPayloadSize).u32(0).u16(0);
    EXPECT_EQ(*query, expected.bytes);
    EXPECT_FALSE(dns::buildQuery(1, "a..b", dns::RecordType::a));
}

// A UDP socket that takes queries and never answers.
struct SilentServer {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The socket stays bound, so queries are taken in
    // by the kernel without a refusal and the client has to wait for its own timeout.
    asio::ip::udp::socket socket{io, {asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port() const { return socket.local_endpoint().port(); }
};

dns::Nameserver server(std::uint16_t port, bool tcp = false) {
    return {asio::ip::address_v4::loopback(), port, tcp};
}

// The test framework builds a new fixture for every test, so each one gets its own dnsmasq, with
// its own query counts, and its own io context.
class DnsClient : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a dnsmasq that did not start is
    // reported with its log instead of as a failed lookup.
    void SetUp() override { ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log(); }

    // Lets a test call the asynchronous lookup like an ordinary function; the 30 seconds passed
    // along are far above the timeouts set in this file.
    dns::LookupResult lookup(const dns::Client &client, const std::string &name) {
        return runWithCap(io, client.lookup(name), 30s);
    }

    static std::string bigHosts() {
        std::string hosts;
        // A compressed A record takes 16 bytes: 2 for the pointer, 10 for the fixed fields and 4
        // for the address. 120 of them need 1,920 bytes, which is what forces the truncated reply.
        for (int i = 1; i <= 120; ++i) {
            hosts += "10.0.0." + std::to_string(i) + " big.test\n";
        }
        return hosts;
    }

    Dnsmasq dnsmasq{{"--address=/origin.test/127.0.0.1", "--host-record=dual.test,192.0.2.5,2001:db8::5",
                     "--cname=alias.test,dual.test", "--host-record=six.test,2001:db8::6"},
                    bigHosts()};
    asio::io_context io;
};

TEST_F(DnsClient, AnswersFromTheServer) {
    struct Case {
        std::string name;
        bool ipv6;
        boost::system::error_code error;
        std::vector<std::string> addresses;
    };
    // With ipv6 off, six.test is not found although the server knows it, because it has no IPv4
    // address. With ipv6 on, IPv4 addresses come before IPv6 ones. dnsmasq answers origin.test for
    // its subdomains too. A malformed name gives invalid_argument, apart from a name that is
    // merely absent.
    const std::vector<Case> cases = {
        {"origin.test", false, {}, {"127.0.0.1"}},
        {"Sub.Origin.Test.", false, {}, {"127.0.0.1"}},
        {"dual.test", false, {}, {"192.0.2.5"}},
        {"dual.test", true, {}, {"192.0.2.5", "2001:db8::5"}},
        {"alias.test", true, {}, {"192.0.2.5", "2001:db8::5"}},
        {"six.test", true, {}, {"2001:db8::6"}},
        {"six.test", false, asio::error::host_not_found, {}},
        {"missing.test", true, asio::error::host_not_found, {}},
        {"bad..name", false, asio::error::invalid_argument, {}},
    };
    for (const auto &c : cases) {
        // A client per case, so that no cached answer from an earlier row can stand in for a
        // reply.
        dns::Client client({server(dnsmasq.port())}, c.ipv6);
        auto [error, addresses] = lookup(client, c.name);
        EXPECT_EQ(error, c.error) << c.name << " ipv6 " << c.ipv6 << ": " << error.message();
        EXPECT_EQ(texts(addresses), c.addresses) << c.name << " ipv6 " << c.ipv6;
    }
}

TEST_F(DnsClient, AsksAgainOverTcpWhenTheReplyIsTruncatedOrTcpIsAsked) {
    // 120 addresses do not fit the 1,232 bytes a UDP reply may have here.
    for (bool tcp : {false, true}) {
        // In the first pass the client starts over UDP and must notice the truncation itself; in
        // the second it uses TCP from the start. Both have to give all 120 addresses, not the part
        // that fitted.
        dns::Client client({server(dnsmasq.port(), tcp)}, false);
        auto [error, addresses] = lookup(client, "big.test");
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(addresses.size(), 120u) << (tcp ? "tcp://" : "udp://");
        // The same client then looks up a small name, which shows that the large exchange left it
        // usable.
        auto [originError, origin] = lookup(client, "origin.test");
        EXPECT_EQ(texts(origin), std::vector<std::string>{"127.0.0.1"});
    }
}

TEST_F(DnsClient, KeepsAnswersForTheirTtl) {
    // The cache belongs to the client, so all three rounds have to go through this one object.
    dns::Client client({server(dnsmasq.port())}, false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts(std::get<1>(lookup(client, "origin.test"))), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(std::get<0>(lookup(client, "missing.test")), asio::error::host_not_found);
    }
    EXPECT_EQ(dnsmasq.queries("A", "origin.test"), 1);
    // dnsmasq's NXDOMAIN carries no SOA, so nothing says how long the absence holds: asked again.
    EXPECT_EQ(dnsmasq.queries("A", "missing.test"), 3);

    // A client without a cache asks every time.
    dns::Client uncached({server(dnsmasq.port())}, false, {.cacheEntries = 0});
    lookup(uncached, "dual.test");
    lookup(uncached, "dual.test");
    EXPECT_EQ(dnsmasq.queries("A", "dual.test"), 2);
}

TEST_F(DnsClient, MovesOnFromServersThatRefuseOrStaySilent) {
    SilentServer silent;
    const std::uint16_t closed = unusedLoopbackPort(); // nothing listens: the kernel refuses at once
    // One round means each server is tried once, and a silent one costs 300 ms, which keeps the
    // test short.
    const dns::Client::Options quick{.attemptTimeout = 300ms, .rounds = 1};
    // The one server that answers comes last, so success shows that the client got past a refusal
    // over UDP, a silence and a refusal over TCP.
    dns::Client client({server(closed), server(silent.port()), server(closed, true), server(dnsmasq.port())},
                       false, quick);
    auto [error, addresses] = lookup(client, "origin.test");
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(texts(addresses), std::vector<std::string>{"127.0.0.1"});

    dns::Client nobody({server(closed), server(silent.port())}, false, quick);
    // Try again is kept apart from host_not_found: the first says that no server answered, the
    // second that a server answered and the name has no address.
    EXPECT_EQ(std::get<0>(lookup(nobody, "origin.test")), asio::error::host_not_found_try_again);
    // No answer is not an answer to keep: once a server is there, the name resolves.
    dns::Client later({server(silent.port()), server(dnsmasq.port())}, false, quick);
    EXPECT_FALSE(std::get<0>(lookup(later, "origin.test")));
}

std::string port(std::uint16_t value) {
    return std::to_string(value);
}

TEST(EngineDns, ResolvesThroughTheConfiguredServers) {
    Dnsmasq dnsmasq({"--address=/origin.test/127.0.0.1"});
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    HttpOrigin origin;
    // The system resolver knows none of these names: only dnsmasq makes them reachable. The IP
    // rule resolves origin.test for routing; DIRECT dials a name no rule resolved.
    EngineProcess engine("port: ${HTTP}\nsocks-port: ${SOCKS}\n"
                         "dns: {enable: true, nameserver: [tls://192.0.2.1, 127.0.0.1:" +
                         port(dnsmasq.port()) +
                         "]}\n"
                         "rules:\n  - DOMAIN,direct.origin.test,DIRECT\n"
                         "  - IP-CIDR,127.0.0.0/8,DIRECT\n  - MATCH,REJECT\n");
    ASSERT_TRUE(engine.start()) << engine.log();
    // The body is thrown away and curl prints just the status code, so the output can be compared
    // as it is.
    auto curl = [](std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"curl", "-s",        "--max-time", "10",
                                         "-o",   "/dev/null", "-w",         "%{http_code}"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runCommand(argv).output;
    };
    const std::string socks = "127.0.0.1:" + port(engine.socksPort());
    const std::string http = "http://127.0.0.1:" + port(engine.httpPort());
    auto url = [&](const std::string &host) {
        return "http://" + host + ":" + port(origin.httpPort()) + "/bytes/64";
    };

    // This option hands the name to the proxy unresolved, so it is the engine and not curl that
    // has to look it up.
    EXPECT_EQ(curl({"--socks5-hostname", socks, url("origin.test")}), "200");
    // The DOMAIN rule matches on the text and comes before the IP rule, so no address is needed
    // until DIRECT connects.
    EXPECT_EQ(curl({"-x", http, url("direct.origin.test")}), "200");
    // -p makes curl open a CONNECT tunnel even for a plain http URL, so the same name also takes
    // the tunnel path through the proxy.
    EXPECT_EQ(curl({"-p", "-x", http, url("direct.origin.test")}), "200");
    // A name the server does not know: the IP rule finds no address, MATCH rejects it.
    EXPECT_EQ(curl({"-x", http, url("missing.test")}), "403");
    // A lower bound, because both the IP rule and the connection need this address and the test
    // does not fix how often the server is asked.
    EXPECT_GE(dnsmasq.queries("A", "origin.test"), 1);
    EXPECT_EQ(dnsmasq.queries("A", "direct.origin.test"), 1) << "the second request uses the cached answer";

    const std::string log = engine.log();
    // The address follows directly after "through", so the tls entry listed first in the
    // configuration has been left out of the servers in use.
    EXPECT_NE(log.find("dns: names are resolved through udp://127.0.0.1:" + port(dnsmasq.port())),
              std::string::npos)
        << log;
    // An unsupported entry is reported and skipped; the engine still starts with the servers that
    // remain.
    EXPECT_NE(log.find("tls://192.0.2.1 is not supported"), std::string::npos) << log;
}

} // namespace
