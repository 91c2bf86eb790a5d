// Parsers of what proxy clients and origins send: HTTP heads, chunked bodies, SOCKS5 messages.
// Each is ground at every split point (bytes [0, i) then all of them) and fed malformed input.

#include "common/address_text.hpp"
#include "inbound/http_message.hpp"
#include "inbound/socks5_message.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

using namespace talvexlabfw::inbound;

namespace {

// Checks the parsers against literal wire data: a cut-off message must be incomplete, a whole one
// must report its exact length without the bytes behind it, and a malformed one must be an error.
// HTTP heads come from parameter tables, chunked bodies go through a scanner that keeps state
// between feeds, and SOCKS5 messages are parsed from byte spans. UDP headers are the exception,
// where a short one is an error at once. bytes() only views its string, so a temporary passed to
// it lasts just to the end of the full expression, and parsed values read later must own their
// text.
std::span<const std::uint8_t> bytes(const std::string &text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// ---- HTTP request heads ----

struct RequestCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::string head;
    std::string method, host;
    std::uint16_t port;
    std::string path;
};

class HttpRequestGood : public testing::TestWithParam<RequestCase> {};

TEST_P(HttpRequestGood, ParsesTheSameAtEverySplit) {
    const auto &c = GetParam();
    // The extra bytes stand for a body that arrived with the head; the reported length must stop
    // before them.
    std::string wire = c.head + "BODY";
    for (std::size_t i = 0; i <= c.head.size(); ++i) {
        auto prefix = parseRequestHead(std::string_view(wire).substr(0, i));
        // At i equal to the head's size the head is whole, so only shorter prefixes have to be
        // incomplete.
        if (i < c.head.size()) {
            ASSERT_EQ(prefix.status, ParseStatus::incomplete) << "split " << i;
        }
    }
    auto parsed = parseRequestHead(wire);
    ASSERT_EQ(parsed.status, ParseStatus::complete) << parsed.error;
    EXPECT_EQ(parsed.length, c.head.size());
    EXPECT_EQ(parsed.message.method, c.method);
    EXPECT_EQ(parsed.message.host, c.host);
    EXPECT_EQ(parsed.message.port, c.port);
    EXPECT_EQ(parsed.message.path, c.path);
}

// The expected values fix the defaults: CONNECT has an empty path, an absolute URL without a port
// gets 80 and one without a path gets "/". A fragment is dropped, the host keeps its case,
// brackets around an IPv6 address are removed, and an empty line before the request is skipped but
// counts towards the length.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpRequestGood,
    testing::Values(RequestCase{"connect",
                                "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                                "CONNECT", "example.com", 443, ""},
                    RequestCase{"connect_v6", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "CONNECT",
                                "2001:db8::1", 8443, ""},
                    RequestCase{"absolute",
                                "GET http://example.com/a/b?c=d HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
                                "example.com", 80, "/a/b?c=d"},
                    RequestCase{"absolute_port_no_path", "HEAD http://127.0.0.1:8080 HTTP/1.0\r\n\r\n",
                                "HEAD", "127.0.0.1", 8080, "/"},
                    RequestCase{"uppercase_scheme_fragment", "GET HTTP://Example.com/x#frag HTTP/1.1\r\n\r\n",
                                "GET", "Example.com", 80, "/x"},
                    RequestCase{"leading_empty_line", "\r\nGET http://h/ HTTP/1.1\r\nA:  b  \r\n\r\n", "GET",
                                "h", 80, "/"}),
    [](const auto &info) { return info.param.name; });

// Only the outer blanks go: "  a b " becomes "a b". A lookup gives a pointer that is null when the
// header is absent, hence the assertion before it is dereferenced.
TEST(HttpRequest, HeaderValuesAreTrimmedAndFoundCaseInsensitively) {
    auto parsed =
        parseRequestHead("GET http://h/ HTTP/1.1\r\nX-One:  a b \r\nproxy-authorization: Basic x\r\n\r\n");
    ASSERT_EQ(parsed.status, ParseStatus::complete);
    ASSERT_NE(parsed.message.header("x-one"), nullptr);
    EXPECT_EQ(*parsed.message.header("x-one"), "a b");
    ASSERT_NE(parsed.message.header("Proxy-Authorization"), nullptr);
}

// The pair holds the case's name and the raw head.
class HttpRequestBad : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(HttpRequestBad, IsAnError) {
    auto parsed = parseRequestHead(GetParam().second);
    EXPECT_EQ(parsed.status, ParseStatus::error) << GetParam().first;
    // An error must also carry a text that says what was wrong.
    EXPECT_FALSE(parsed.error.empty());
}

// Most heads here are complete, so the parser has to refuse them for their content. Origin form is
// refused even with a Host header, https URLs are refused in absolute form, and 70000 is past the
// largest port, 65535. The too_large head never ends: it must turn from incomplete into an error
// once it passes maxHeadSize, or a reader would go on buffering.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpRequestBad,
    testing::Values(
        std::pair{std::string("origin_form"), std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")},
        std::pair{std::string("https_absolute"), std::string("GET https://a/ HTTP/1.1\r\n\r\n")},
        std::pair{std::string("connect_without_port"), std::string("CONNECT a HTTP/1.1\r\n\r\n")},
        std::pair{std::string("connect_port_zero"), std::string("CONNECT a:0 HTTP/1.1\r\n\r\n")},
        std::pair{std::string("connect_port_too_big"), std::string("CONNECT a:70000 HTTP/1.1\r\n\r\n")},
        std::pair{std::string("userinfo"), std::string("GET http://u@a/ HTTP/1.1\r\n\r\n")},
        std::pair{std::string("http2"), std::string("GET http://a/ HTTP/2.0\r\n\r\n")},
        std::pair{std::string("extra_space"), std::string("GET  http://a/ HTTP/1.1\r\n\r\n")},
        std::pair{std::string("no_version"), std::string("GET http://a/\r\n\r\n")},
        std::pair{std::string("header_without_colon"), std::string("GET http://a/ HTTP/1.1\r\nX\r\n\r\n")},
        std::pair{std::string("folded_header"), std::string("GET http://a/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n")},
        std::pair{std::string("space_in_name"), std::string("GET http://a/ HTTP/1.1\r\nA b: c\r\n\r\n")},
        std::pair{std::string("bad_method"), std::string("G(T http://a/ HTTP/1.1\r\n\r\n")},
        std::pair{std::string("too_large"),
                  std::string("GET http://a/ HTTP/1.1\r\nA: ") + std::string(maxHeadSize, 'x')}),
    [](const auto &info) { return info.param.first; });

// X-Drop goes because the Connection header names it, the others because they concern only the hop
// to the proxy. The target shrinks from the full URL to its path, and Host is written from the
// URL, with port 81 kept since it is not the default.
TEST(HttpRequest, ForwardedHeadDropsHopByHopHeaders) {
    auto parsed = parseRequestHead("GET http://h:81/p HTTP/1.1\r\nConnection: close, X-Drop\r\nX-Drop: 1\r\n"
                                   "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
                                   "Keep-Alive: 5\r\nTE: trailers\r\nAccept: */*\r\n\r\n");
    ASSERT_EQ(parsed.status, ParseStatus::complete);
    EXPECT_EQ(forwardRequestHead(parsed.message), "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: h:81\r\n\r\n");
}

TEST(HttpRequest, FramingRefusesAmbiguousBodies) {
    // Each header passed in must end with its own line break; the lambda adds only the blank line
    // that closes the head.
    auto framingOf = [](const std::string &headers) {
        auto parsed = parseRequestHead("POST http://h/ HTTP/1.1\r\n" + headers + "\r\n");
        EXPECT_EQ(parsed.status, ParseStatus::complete);
        return requestFraming(parsed.message);
    };
    // No body is a valid framing of kind none, whereas a refusal is an empty result, as the last
    // four checks expect.
    EXPECT_EQ(framingOf("")->kind, BodyFraming::Kind::none);
    EXPECT_EQ(framingOf("Content-Length: 5\r\n")->length, 5u);
    EXPECT_EQ(framingOf("Transfer-Encoding: chunked\r\n")->kind, BodyFraming::Kind::chunked);
    // With two ways to find the end, or two different lengths, the proxy and the origin could
    // disagree on where the next request starts.
    EXPECT_FALSE(framingOf("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_FALSE(framingOf("Content-Length: 5\r\nContent-Length: 6\r\n"));
    EXPECT_FALSE(framingOf("Content-Length: -1\r\n"));
    // Without chunked as the coding, a request body has no end that can be found.
    EXPECT_FALSE(framingOf("Transfer-Encoding: gzip\r\n"));
}

TEST(HttpResponse, StatusLinesAndFraming) {
    auto parsed = parseResponseHead("HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n");
    ASSERT_EQ(parsed.status, ParseStatus::complete);
    EXPECT_EQ(parsed.message.status, 204);
    // A 204 has no body whatever its Content-Length says; waiting for the 10 bytes would stall the
    // connection.
    EXPECT_EQ(responseFraming(parsed.message, "GET")->kind, BodyFraming::Kind::none);

    // The reason phrase may be missing along with the space before it.
    parsed = parseResponseHead("HTTP/1.0 200\r\n\r\n");
    ASSERT_EQ(parsed.status, ParseStatus::complete);
    // With neither a length nor chunks, the body runs until the origin closes; the same head in
    // answer to HEAD has no body at all.
    EXPECT_EQ(responseFraming(parsed.message, "GET")->kind, BodyFraming::Kind::untilClose);
    EXPECT_EQ(responseFraming(parsed.message, "HEAD")->kind, BodyFraming::Kind::none);
    // HTTP/1.0 without a Connection header means close.
    EXPECT_FALSE(keepAlive(parsed.message.minorVersion, parsed.message.headers));

    // A status of two digits, no space after the status, and a wrong protocol name.
    for (std::string bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 200OK\r\n\r\n", "HTTX/1.1 200 OK\r\n\r\n"})
        EXPECT_EQ(parseResponseHead(bad).status, ParseStatus::error) << bad;
}

// ---- chunked bodies ----

TEST(ChunkedScanner, FindsTheEndAtEverySplit) {
    // Sizes are hexadecimal, so 1A announces the 26 letters; the extension after ";" and the
    // trailer line belong to the framing and count as consumed. The body is 65 bytes long in
    // total.
    std::string body = "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n";
    std::string wire = body + "NEXT";
    for (std::size_t i = 0; i <= wire.size(); ++i) {
        // A scanner remembers where it stopped, so each split needs a fresh one.
        ChunkedScanner scanner;
        std::size_t first = scanner.feed(std::string_view(wire).substr(0, i));
        // From split 65 on, the first feed has already reached the end; the rest belongs to the
        // next message and must not be fed.
        std::size_t second = scanner.done() ? 0 : scanner.feed(std::string_view(wire).substr(i));
        ASSERT_TRUE(scanner.done()) << "split " << i;
        EXPECT_EQ(first + second, body.size()) << "split " << i;
    }
}

TEST(ChunkedScanner, RejectsMalformedChunks) {
    // In order: no hex digit, data not followed by a line break, an empty size, a bare line feed,
    // and a size too large for 64 bits.
    for (std::string bad : {"x\r\n", "5\r\nhelloX\r\n", "\r\n", "5\nhello", "FFFFFFFFFFFFFFFFF\r\n"}) {
        ChunkedScanner scanner;
        scanner.feed(bad);
        EXPECT_TRUE(scanner.failed()) << bad;
    }
}

// ---- SOCKS5 ----

TEST(Socks5, GreetingCredentialsAndRequestAtEverySplit) {
    struct Case {
        std::string wire;
        std::function<ParseStatus(std::span<const std::uint8_t>, std::size_t &)> parse;
    };
    // The three parsers return different types; these lambdas reduce them to a status and a length
    // so that one loop can test them all.
    auto greeting = [](std::span<const std::uint8_t> data, std::size_t &length) {
        auto parsed = socks5::parseGreeting(data);
        length = parsed.length;
        return parsed.status;
    };
    auto credentials = [](std::span<const std::uint8_t> data, std::size_t &length) {
        auto parsed = socks5::parseCredentials(data);
        length = parsed.length;
        return parsed.status;
    };
    auto request = [](std::span<const std::uint8_t> data, std::size_t &length) {
        auto parsed = socks5::parseRequest(data);
        length = parsed.length;
        return parsed.status;
    };
    // Explicit lengths keep the zero bytes, which would otherwise end the string. The domain
    // request is 4 + 1 + 11 + 2 = 18 bytes; its literal is split after \x0b because the "e" of
    // "example" would be read as another hex digit. The IPv6 request has 15 zero bytes and a 1 for
    // ::1, then port 80, so 4 + 16 + 2 = 22 bytes. Credentials with an empty user and password are
    // well formed too.
    std::vector<Case> cases = {
        {std::string("\x05\x02\x00\x02", 4), greeting},
        {std::string("\x01\x04user\x06secret", 13), credentials},
        {std::string("\x01\x00\x00", 3), credentials},
        {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), request},
        {std::string("\x05\x01\x00\x03\x0b"
                     "example.com\x01\xbb",
                     18),
         request},
        {std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x50", 3),
         request},
    };
    for (const auto &c : cases) {
        std::string wire = c.wire + "tail";
        for (std::size_t i = 0; i < c.wire.size(); ++i) {
            std::size_t length = 0;
            ASSERT_EQ(c.parse(bytes(wire.substr(0, i)), length), ParseStatus::incomplete) << "split " << i;
        }
        std::size_t length = 0;
        ASSERT_EQ(c.parse(bytes(wire), length), ParseStatus::complete);
        // "tail" must not be counted, as the client may send its next bytes in the same packet.
        EXPECT_EQ(length, c.wire.size());
    }
}

// Ports are big-endian: 0x01 0xbb is 1 * 256 + 187 = 443. A binary address is turned into text,
// while a domain keeps its name and is marked as not an IP.
TEST(Socks5, RequestFields) {
    auto domain = socks5::parseRequest(bytes(std::string("\x05\x01\x00\x03\x0b"
                                                         "example.com\x01\xbb",
                                                         18)));
    EXPECT_EQ(domain.value.host, "example.com");
    EXPECT_EQ(domain.value.port, 443);
    EXPECT_FALSE(domain.value.isIp);
    auto v6 = socks5::parseRequest(
        bytes(std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x50", 3)));
    EXPECT_EQ(v6.value.host, "::1");
    EXPECT_EQ(v6.value.port, 80);
    auto credentials = socks5::parseCredentials(bytes(std::string("\x01\x04user\x06secret", 13)));
    EXPECT_EQ(credentials.value.user, "user");
    EXPECT_EQ(credentials.value.password, "secret");
}

TEST(Socks5, MalformedMessages) {
    EXPECT_EQ(socks5::parseGreeting(bytes(std::string("\x04\x01\x00", 3))).status, ParseStatus::error);
    // A greeting that offers zero methods is complete in length but leaves nothing to choose from.
    EXPECT_EQ(socks5::parseGreeting(bytes(std::string("\x05\x00", 2))).status, ParseStatus::error);
    EXPECT_EQ(socks5::parseCredentials(bytes(std::string("\x02\x01u\x01p", 5))).status, ParseStatus::error);
    EXPECT_EQ(socks5::parseRequest(bytes(std::string("\x04\x01\x00\x01", 4))).status, ParseStatus::error);
    // The third byte is reserved and must be zero; the error comes from these four bytes alone,
    // without waiting for the address.
    EXPECT_EQ(socks5::parseRequest(bytes(std::string("\x05\x01\x01\x01", 4))).status, ParseStatus::error);
    auto badType = socks5::parseRequest(bytes(std::string("\x05\x01\x00\x09\x00\x00", 6)));
    EXPECT_EQ(badType.status, ParseStatus::error);
    EXPECT_EQ(badType.error, "unsupported address type");
    EXPECT_EQ(badType.refusal, socks5::addressTypeNotSupported); // the reply the client gets
    // Errors other than the address type are answered with the general code.
    EXPECT_EQ(socks5::parseRequest(bytes(std::string("\x05\x01\x01\x01", 4))).refusal,
              socks5::generalFailure);
    // First a domain of length zero, then a one-byte domain that is a line feed.
    EXPECT_EQ(socks5::parseRequest(bytes(std::string("\x05\x01\x00\x03\x00\x00\x50", 7))).status,
              ParseStatus::error);
    EXPECT_EQ(socks5::parseRequest(bytes(std::string("\x05\x01\x00\x03\x01\n\x00\x50", 8))).status,
              ParseStatus::error);
}

// Datagram headers of UDP associations: what we write for answers reads back the same, every
// cut-short header is an error (a datagram cannot grow), and the reply names the relay.
TEST(Socks5, UdpHeadersBothWays) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::size_t size; // header bytes
    };
    // 3 bytes of reserved and fragment, 1 of address type, the address, 2 of port: 3 + 1 + 4 + 2 =
    // 10 for IPv4, and with 16 address bytes 22. A domain has a length byte before its 12
    // characters, which makes 19.
    const std::vector<Case> cases = {
        {"192.0.2.7", 53, 10}, {"2001:db8::1", 443, 22}, {"example.test", 8080, 3 + 2 + 12 + 2}};
    for (const auto &c : cases) {
        std::vector<std::uint8_t> datagram;
        ASSERT_TRUE(socks5::appendUdpHeader(c.host, c.port, datagram)) << c.host;
        ASSERT_EQ(datagram.size(), c.size) << c.host;
        // One payload byte, to show that the parsed length ends at the header.
        datagram.push_back('x');
        auto parsed = socks5::parseUdpHeader(datagram);
        ASSERT_EQ(parsed.status, ParseStatus::complete) << c.host;
        EXPECT_EQ(parsed.length, c.size);
        EXPECT_EQ(parsed.value.host, c.host);
        EXPECT_EQ(parsed.value.port, c.port);
        EXPECT_EQ(parsed.value.fragment, 0);
        for (std::size_t cut = 0; cut < c.size; ++cut) {
            EXPECT_EQ(socks5::parseUdpHeader(std::span(datagram.data(), cut)).status, ParseStatus::error)
                << c.host << " cut at " << cut;
        }
    }
    std::vector<std::uint8_t> none;
    // A domain's length has to fit one byte, so 256 characters are too many; a refused host leaves
    // the buffer as it was.
    EXPECT_FALSE(socks5::appendUdpHeader("", 1, none));
    EXPECT_FALSE(socks5::appendUdpHeader(std::string(256, 'a'), 1, none));
    EXPECT_TRUE(none.empty());

    EXPECT_EQ(
        socks5::parseUdpHeader(bytes(std::string("\x00\x01\x00\x01\x7f\x00\x00\x01\x00\x35", 10))).status,
        ParseStatus::error); // reserved bytes not zero
    auto fragment =
        socks5::parseUdpHeader(bytes(std::string("\x00\x00\x02\x01\x7f\x00\x00\x01\x00\x35", 10)));
    ASSERT_EQ(fragment.status, ParseStatus::complete);
    // A fragment is not an error to the parser; its number is handed back for the caller to act
    // on.
    EXPECT_EQ(fragment.value.fragment, 2);

    const auto reply =
        socks5::encodeReply(socks5::succeeded, boost::asio::ip::make_address("127.0.0.1"), 0x1234);
    // Version, reply code, reserved byte, address type 1, the address, then the port with its high
    // byte first.
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    const auto reply6 = socks5::encodeReply(socks5::succeeded, boost::asio::ip::make_address("::1"), 80);
    ASSERT_EQ(reply6.size(), 22u);
    EXPECT_EQ(reply6[3], 4);
}

} // namespace

// ---- Address texts ----

// Addresses from requests are written by hand for IPv4; the text must be what asio writes, as
// rules, the controller and the isIp check compare it with texts made elsewhere.
TEST(AddressText, WritesWhatAsioWrites) {
    // The IPv4 texts mix octets of one, two and three digits, with zeros inside such as 100 and
    // 108, where a digit is easily lost.
    const char *const cases[] = {"0.0.0.0",      "255.255.255.255", "1.2.3.4",        "10.0.100.9",
                                 "192.168.0.10", "99.100.199.200",  "127.0.0.1",      "8.80.108.250",
                                 "::1",          "2001:db8::1",     "::ffff:1.2.3.4", "fe80::1:2"};
    for (const char *text : cases) {
        const auto address = boost::asio::ip::make_address(text);
        EXPECT_EQ(talvexlabfw::addressText(address), address.to_string()) << text;
        // The inputs are already in asio's own form, so parsing and writing must give back the
        // same text.
        EXPECT_EQ(talvexlabfw::addressText(address), text);
    }
    // Runs the first octet up and the third one down through all 256 values; 9, for example, gives
    // 9.0.246.7.
    for (unsigned value = 0; value < 256; ++value) {
        const boost::asio::ip::address_v4 address(
            {static_cast<unsigned char>(value), 0, static_cast<unsigned char>(255 - value), 7});
        EXPECT_EQ(talvexlabfw::addressText(address), address.to_string());
    }
}
