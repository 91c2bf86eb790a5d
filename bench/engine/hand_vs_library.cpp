// Two pieces the engine writes by hand, each beside the library that could replace it, on the same
// work, side by side:
//
// - the HTTP/1 head parser (inbound/http_message) against Boost.Beast's parser: whole heads, heads
//   arriving a byte at a time (every split point, as a session sees them), mutated heads from the
//   fuzz corpus, and the inputs the proxy refuses on purpose;
// - the DNS stub resolver (dns/client) against c-ares, both asking one dnsmasq on loopback: one
//   lookup after another, many at once, every query over TCP, and a reply too large for UDP
//   (truncated, asked again over TCP).
//
//   talvex_bench_hand_vs_library [ROUNDS]      (default 5; bench/README.md keeps the figures)
//
// Never run by ctest; nothing here asserts a speed.
#include "dns/client.hpp"
#include "dns/message.hpp"
#include "inbound/http_message.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Compares two handwritten pieces with a library on equal work and prints Markdown tables. For
// HTTP, the ours and beast wrappers bring both parsers to one Verdict and one HttpRequest, so the
// same inputs can be timed and their verdicts compared. For DNS, a Dnsmasq object keeps a local
// server running while runOurs and runAres send it the same lookups, each returning Figures. main
// sets the round count first, since all timing depends on it. The HTTP loops over well-formed
// heads abort on a wrong result, while the DNS runs count wrong answers and print them.
extern char **environ;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace talvexlabfw;
using inbound::HttpRequest;
using inbound::HttpResponse;
using inbound::ParseStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Set in main before any measurement and at least 1, which median relies on. The network part of
// the DNS comparison uses half of it.
int rounds = 5;

// The vector must not be empty, as there is no middle element to read. An even count gives the
// upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Needs at least one value, because size() - 1 would wrap on an empty vector. With 500 latencies
// the 99th percentile is index 495; with 100 it is index 99, the slowest. The min keeps p = 100
// inside the vector.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p / 100 * values.size()))];
}

// Nanoseconds per call of `work` over `items` items, the median of `rounds` rounds.
double nanosecondsPer(std::size_t items, const std::function<void()> &work) {
    std::vector<double> perItem;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        work();
        perItem.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          static_cast<double>(items));
    }
    return median(perItem);
}

// ---- HTTP heads ----------------------------------------------------------------------------

enum class Verdict { complete, incomplete, error };

const char *verdictName(Verdict verdict) {
    return verdict == Verdict::complete ? "accepts" : verdict == Verdict::error ? "refuses" : "needs more";
}

// A head that parses but whose body framing is unusable counts as refused, since the proxy could
// not tell where the request ends. The out parameter is written only for an accepted head.
Verdict ours(std::string_view data, HttpRequest *out = nullptr) {
    auto parsed = inbound::parseRequestHead(data);
    if (parsed.status == ParseStatus::complete && !inbound::requestFraming(parsed.message))
        return Verdict::error;
    if (parsed.status == ParseStatus::complete && out)
        *out = std::move(parsed.message);
    return parsed.status == ParseStatus::complete ? Verdict::complete
           : parsed.status == ParseStatus::error  ? Verdict::error
                                                  : Verdict::incomplete;
}

// What the engine would do with Beast's parser: Beast reads the head, then the same HttpRequest is
// filled and the same proxy-target and framing checks run on it. `withChecks` false: Beast alone.
Verdict beast(http::request_parser<http::empty_body> &parser, std::string_view data, HttpRequest *out,
              bool withChecks = true) {
    boost::system::error_code ec;
    parser.put(asio::buffer(data.data(), data.size()), ec);
    // Tested before the general error check, because Beast reports an unfinished head through the
    // same error code and it would otherwise count as a refusal.
    if (ec == http::error::need_more)
        return Verdict::incomplete;
    if (ec || !parser.is_header_done())
        return Verdict::error;
    if (!withChecks)
        return Verdict::complete;
    const auto &head = parser.get();
    HttpRequest request;
    const unsigned version = head.version();
    // Beast gives the version as major times ten plus minor, so HTTP/1.1 is 11. HTTP/1.2 arrives
    // as 12 and HTTP/2.0 as 20, and both are refused here.
    if (version != 10 && version != 11)
        return Verdict::error;
    request.minorVersion = static_cast<int>(version % 10);
    // Beast returns views into the parser's storage. They are copied, because the request may
    // outlive the parser.
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto &field : head)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    // The two checks signal in opposite ways: a result from interpretTarget means refusal, while a
    // missing result from requestFraming does.
    if (inbound::interpretTarget(request) || !inbound::requestFraming(request))
        return Verdict::error;
    if (out)
        *out = std::move(request);
    return Verdict::complete;
}

// Builds a new parser for each head, because a Beast parser handles one message. It gets the same
// size limit as ours instead of Beast's own default, so long heads are judged alike.
Verdict beast(std::string_view data, HttpRequest *out = nullptr, bool withChecks = true) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(inbound::maxHeadSize));
    // Stops after the head, so that the parser does not go on into a body.
    parser.eager(false);
    return beast(parser, data, out, withChecks);
}

// A head added here must be accepted by both parsers, and each shorter prefix of it must count as
// incomplete; the timing loops abort otherwise. The heads are also seeds for the mutations, so
// changing the list changes the mutated inputs too.
const std::vector<std::string> &goodHeads() {
    static const std::vector<std::string> heads = {
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: curl/7.88.1\r\n"
        "Proxy-Connection: Keep-Alive\r\n\r\n",
        "GET http://example.com/a/b?c=d HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\n\r\n",
        // A browser's request: a dozen headers, about 700 bytes.
        "GET http://www.example.org/articles/2026/12/a-long-path-name?utm_source=feed&page=2 HTTP/1.1\r\n"
        "Host: www.example.org\r\nProxy-Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,"
        "image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
        "Referer: http://www.example.org/articles/\r\nAccept-Encoding: gzip, deflate\r\n"
        "Accept-Language: en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7\r\n"
        "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; consent=yes; lang=en\r\n"
        "If-None-Match: \"5f2b-61e0a1c3f5b80\"\r\nIf-Modified-Since: Tue, 15 Dec 2026 08:00:00 GMT\r\n\r\n",
        "POST http://127.0.0.1:8080/api HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
        "application/json\r\n"
        "Content-Length: 17\r\n\r\n",
    };
    return heads;
}

// The name becomes the table's first cell, so it must not contain a vertical bar.
struct StrictCase {
    const char *name;
    std::string head;
};

// Inputs the proxy refuses on purpose (and two it must accept).
const std::vector<StrictCase> &strictCases() {
    // Kept as an array so its full size is known. A string built from a plain pointer would end at
    // the embedded NUL; sizeof minus 1 drops only the literal's own terminator.
    static constexpr char nulHead[] = "GET http://a/ HTTP/1.1\r\nA: b\0c\r\n\r\n";
    static const std::string withNul(nulHead, sizeof nulHead - 1);
    // The oversized head has a value as long as the whole limit, so the request line and the field
    // name push it over. Two entries are marked as allowed, to show that the strictness has
    // bounds.
    static const std::vector<StrictCase> cases = {
        {"obsolete line folding", "GET http://a/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n"},
        {"Content-Length and Transfer-Encoding", "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\n"
                                                 "Transfer-Encoding: chunked\r\n\r\n"},
        {"two different Content-Lengths",
         "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"two equal Content-Lengths (allowed)",
         "POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"},
        {"Content-Length list \"5, 5\"", "POST http://a/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n"},
        {"Transfer-Encoding gzip only", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"Transfer-Encoding chunked twice", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/2.0 request line", "GET http://a/ HTTP/2.0\r\n\r\n"},
        {"HTTP/1.2 request line", "GET http://a/ HTTP/1.2\r\n\r\n"},
        {"bare LF line ends", "GET http://a/ HTTP/1.1\nHost: a\n\n"},
        {"space before the colon", "GET http://a/ HTTP/1.1\r\nHost : a\r\n\r\n"},
        {"space in a header name", "GET http://a/ HTTP/1.1\r\nA b: c\r\n\r\n"},
        {"NUL in a header value", withNul},
        {"bare CR in a header value", "GET http://a/ HTTP/1.1\r\nA: b\rc\r\n\r\n"},
        {"two spaces after the method", "GET  http://a/ HTTP/1.1\r\n\r\n"},
        {"control byte in the target", "GET http://a/\x01 HTTP/1.1\r\n\r\n"},
        {"origin-form target", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"user info in the URI", "GET http://u@a/ HTTP/1.1\r\n\r\n"},
        {"CONNECT without a port", "CONNECT a HTTP/1.1\r\n\r\n"},
        {"head over 64 KiB",
         "GET http://a/ HTTP/1.1\r\nA: " + std::string(inbound::maxHeadSize, 'x') + "\r\n\r\n"},
        {"an empty line before the request (allowed)", "\r\nGET http://a/ HTTP/1.1\r\n\r\n"},
    };
    return cases;
}

// Deterministic mutations of the fuzz corpus and the heads above: flipped bytes, inserted and
// removed bytes, pieces of one head spliced into another.
std::vector<std::string> mutatedInputs(const std::filesystem::path &corpus, std::size_t count) {
    std::vector<std::string> seeds = goodHeads();
    // Without the corpus folder the mutations start from the good heads alone, so the benchmark
    // still runs.
    if (std::filesystem::is_directory(corpus)) {
        for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // A fixed seed gives the same sequence of random numbers on every run, so figures from
    // separate runs can be compared.
    std::mt19937 random(20261216);
    const std::string interesting = "\r\n :\t\0/\x7f\xff,;HTTP";
    std::vector<std::string> inputs;
    while (inputs.size() < count) {
        std::string input = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // An erase can leave the string empty. The loop then stops, because a position is drawn
        // modulo the length and a length of zero would be undefined.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 4) {
            case 0:
                input[at] = interesting[random() % interesting.size()];
                break;
            case 1:
                input.insert(at, 1, interesting[random() % interesting.size()]);
                break;
            case 2:
                // Removes one to three bytes, or fewer at the end of the string, where erase stops
                // by itself.
                input.erase(at, 1 + random() % 3);
                break;
            default: {
                const std::string &other = seeds[random() % seeds.size()];
                const std::size_t from = random() % other.size();
                // Inserts at most 39 bytes of the other seed. substr shortens the piece at that
                // seed's end, and a drawn length of 0 leaves the input unchanged.
                input.insert(at, other.substr(from, random() % 40));
            }
            }
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// Runs four steps on the shared heads: whole heads, heads a byte at a time, mutated inputs with a
// count of disagreements, and the table of deliberate refusals. Each timing row ends in Beast's
// time divided by ours, so a value above 1 means ours took less time.
void compareHttp(const std::filesystem::path &corpus) {
    // BOOST_VERSION packs major times 100000 plus minor times 100 plus patch; the divisions take
    // the first two parts out again.
    std::printf(
        "\n## HTTP/1 request heads: ours (inbound/http_message) against Boost.Beast %d.%d's parser\n\n",
        BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
    std::printf(
        "Beast's column includes what the engine would still do on top: the same HttpRequest filled,\n"
        "the same proxy-target and body-framing checks.\n\n");
    std::printf("| work | ours ns | Beast ns | Beast / ours |\n|---|--:|--:|--:|\n");
    const auto &heads = goodHeads();
    std::size_t volume = 0;
    for (const auto &head : heads)
        volume += head.size();

    const int repeat = 20000;
    // Builds the timed loop for either parser, so both run exactly the same code around the call.
    // The parse function is captured by copy, because this parameter is gone by the time
    // nanosecondsPer runs the loop.
    auto whole = [&](auto parse) {
        return [&, parse] {
            for (int r = 0; r < repeat; ++r)
                for (const auto &head : heads) {
                    // A new request for each head, so the cost of allocating and filling it is
                    // part of both figures.
                    HttpRequest request;
                    // A rejected head would be cheaper to process and would falsify the figure, so
                    // the run ends instead.
                    if (parse(head, &request) != Verdict::complete)
                        std::abort();
                }
        };
    };
    // 20,000 repeats of 4 heads make 80,000 items a round.
    const double oursWhole = nanosecondsPer(
        repeat * heads.size(), whole([](std::string_view d, HttpRequest *r) { return ours(d, r); }));
    const double beastWhole = nanosecondsPer(
        repeat * heads.size(), whole([](std::string_view d, HttpRequest *r) { return beast(d, r); }));
    std::printf("| a whole head (4 heads, %zu bytes on average), per head | %.0f | %.0f | %.2f |\n",
                volume / heads.size(), oursWhole, beastWhole, beastWhole / oursWhole);

    // Every split point: the head arrives a byte at a time and the parser is asked after each one,
    // as a session asks after each receive. Ours is called again with everything so far; Beast keeps
    // its parser and is offered everything not yet consumed (it remembers how far it looked).
    const int splitRepeat = 200;
    // The divisor counts heads, not calls: a head of 700 bytes means 700 calls to the parser for
    // one item. As ours starts from the first byte each time, its work here grows faster than the
    // length of the head.
    const double oursSplit = nanosecondsPer(splitRepeat * heads.size(), [&] {
        for (int r = 0; r < splitRepeat; ++r)
            for (const auto &head : heads) {
                // Stops one byte short of the full head. Each of these prefixes must ask for more;
                // accepting or refusing one early would be an error.
                for (std::size_t i = 1; i < head.size(); ++i)
                    if (ours(std::string_view(head).substr(0, i)) != Verdict::incomplete)
                        std::abort();
                HttpRequest request;
                if (ours(head, &request) != Verdict::complete)
                    std::abort();
            }
    });
    const double beastSplit = nanosecondsPer(splitRepeat * heads.size(), [&] {
        for (int r = 0; r < splitRepeat; ++r)
            for (const auto &head : heads) {
                // One parser for the whole head, unlike the one-shot overload, so what it
                // remembers between calls counts in its favour.
                http::request_parser<http::empty_body> parser;
                parser.header_limit(static_cast<std::uint32_t>(inbound::maxHeadSize));
                parser.eager(false);
                for (std::size_t i = 1; i < head.size(); ++i)
                    if (beast(parser, std::string_view(head).substr(0, i), nullptr) != Verdict::incomplete)
                        std::abort();
                HttpRequest request;
                if (beast(parser, head, &request) != Verdict::complete)
                    std::abort();
            }
    });
    std::printf("| a head a byte at a time (asked after every byte), per head | %.0f | %.0f | %.2f |\n",
                oursSplit, beastSplit, beastSplit / oursSplit);

    // Generated once, outside the clock, and used for both parsers, so they see identical bytes in
    // the same order.
    const auto inputs = mutatedInputs(corpus, 20000);
    std::size_t inputBytes = 0;
    for (const auto &input : inputs)
        inputBytes += input.size();
    // Any verdict is fine here, so unlike the loops above nothing aborts. No request is handed out
    // on either side, but Beast's side still fills one for its checks.
    const double oursFuzz = nanosecondsPer(inputs.size(), [&] {
        for (const auto &input : inputs)
            (void)ours(input);
    });
    const double beastFuzz = nanosecondsPer(inputs.size(), [&] {
        for (const auto &input : inputs)
            (void)beast(input);
    });
    std::printf(
        "| %zu mutated heads from the fuzz corpus (%zu bytes on average), per input | %.0f | %.0f | %.2f |\n",
        inputs.size(), inputBytes / inputs.size(), oursFuzz, beastFuzz, beastFuzz / oursFuzz);

    // Where the two disagree on the mutated inputs.
    int agree = 0, beastLaxer = 0, beastStricter = 0, incompleteDiffers = 0;
    std::vector<std::string> laxExamples, strictExamples;
    for (const auto &input : inputs) {
        HttpRequest a, b;
        const Verdict o = ours(input, &a);
        const Verdict l = beast(input, &b);
        // Each input lands in exactly one of the four counters, so together they add up to the
        // number of inputs. The last counter takes every difference in which one side asks for
        // more.
        if (o == l) {
            ++agree;
        } else if (o == Verdict::error && l == Verdict::complete) {
            ++beastLaxer;
            // Keeps the first few examples only, enough to look into without flooding the output.
            if (laxExamples.size() < 4)
                laxExamples.push_back(input);
        } else if (l == Verdict::error && o == Verdict::complete) {
            ++beastStricter;
            if (strictExamples.size() < 3)
                strictExamples.push_back(input);
        } else {
            ++incompleteDiffers;
        }
    }
    std::printf(
        "\nThe mutated heads: both agree on %d; Beast accepts %d that ours refuses, refuses %d that ours "
        "accepts; %d differ only in error against need-more.\n",
        agree, beastLaxer, beastStricter, incompleteDiffers);
    // Makes an example printable on one line: line ends become \r and \n, and other control bytes,
    // bytes from 0x7f up and vertical bars become hex escapes. Inputs are cut to their first 160
    // bytes.
    const auto show = [](const char *what, const std::string &example) {
        std::string shown;
        // Read as unsigned, so bytes of 0x80 and above compare as large numbers. As signed values
        // they would be negative and fall under the control bytes.
        for (unsigned char c : example.substr(0, 160)) {
            // An escape takes four characters and the terminator. snprintf fills the buffer and
            // returns the length while append's arguments are evaluated, so the text is ready when
            // append reads it.
            char escaped[8];
            if (c == '\r' || c == '\n')
                shown += c == '\r' ? "\\r" : "\\n";
            else if (c < 0x20 || c >= 0x7f || c == '|')
                shown.append(escaped,
                             static_cast<std::size_t>(std::snprintf(escaped, sizeof escaped, "\\x%02x", c)));
            else
                shown += static_cast<char>(c);
        }
        std::printf("  %s: %s\n", what, shown.c_str());
    };
    for (const auto &example : laxExamples)
        show("Beast accepts, ours refuses", example);
    for (const auto &example : strictExamples)
        show("Beast refuses, ours accepts", example);
    std::printf("\n| input the proxy refuses on purpose | ours | Beast alone | Beast + our checks "
                "|\n|---|---|---|---|\n");
    // The middle column leaves our checks out, which shows the refusals Beast makes itself and
    // those that come only from the checks added on top.
    for (const auto &c : strictCases()) {
        std::printf("| %s | %s | %s | %s |\n", c.name, verdictName(ours(c.head)),
                    verdictName(beast(c.head, nullptr, false)), verdictName(beast(c.head)));
    }
}

// ---- DNS ------------------------------------------------------------------------------------

// dnsmasq on a free loopback port, in the foreground, answering only from its options.
class Dnsmasq {
public:
    // Returns once the server accepts a connection, or at once if the program cannot be spawned.
    // The hosts file must be complete on disk before the call, because the server loads it when it
    // starts.
    Dnsmasq(const std::string &hostsFile) {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = probe.local_endpoint().port();
        // The probe must be closed before the server starts, or the server could not bind the same
        // port.
        probe.close();
        // Names below bench.test all get a single address from the --address option, and the names
        // in the hosts file get theirs from there. With --no-resolv and --local the server has no
        // upstream to ask for them, so no outside resolver enters the times.
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(port_),
                                         "--pid-file=",
                                         "--local=/test/",
                                         "--local-ttl=60",
                                         "--dns-forward-max=1000",
                                         "--address=/bench.test/127.0.0.1",
                                         "--addn-hosts=" + hostsFile};
        // These pointers refer to the strings in args, so that vector must not grow or be changed
        // after this point without renewing them.
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the full path is put in place of the bare name.
        // Assigning it may move the string's characters, which is why argv[0] is set again.
        for (const char *dir : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq"})
            if (std::filesystem::exists(dir))
                args[0] = dir, argv[0] = args[0].data();
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            // The spawn may leave the variable unspecified on failure. The value -1 keeps the
            // destructor from signalling, which matters because kill with -1 addresses every
            // process the user may signal.
            pid_ = -1;
            return;
        }
        // Tries for about 5 s, 100 attempts with 50 ms between them.
        for (int i = 0; i < 100; ++i) { // it listens within a moment
            asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fputs("dnsmasq did not start\n", stderr);
        std::exit(1);
    }
    ~Dnsmasq() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Collects the ended child, so no zombie process stays behind and the port is released
            // before the program goes on.
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

struct Lookup {
    std::string name;
    // Only the number of addresses is compared, not their values.
    std::size_t expect; // addresses in the answer
};

struct Figures {
    double p50 = 0, p99 = 0; // µs per lookup, one after another
    double perSecond = 0;    // lookups per second, `batch` at once
    // Counts failures of both parts, the lookups in sequence and those at once.
    int wrong = 0;           // answers without the expected addresses (errors, timeouts)
};

// Ours: one io_context on this thread, the cache off so that every lookup asks the server.
Figures runOurs(std::uint16_t port, bool tcp, const std::vector<Lookup> &lookups, std::size_t batch) {
    dns::Nameserver server{asio::ip::make_address("127.0.0.1"), port, tcp};
    // Timeout and number of rounds match the 2000 ms and 2 tries given to c-ares in runAres.
    // Change them together, or lost packets will cost the two sides different times.
    dns::Client client({server}, false,
                       dns::Client::Options{.attemptTimeout = std::chrono::milliseconds(2000),
                                            .rounds = 2,
                                            .cacheEntries = 0});
    Figures figures;
    asio::io_context io(1);
    std::vector<double> latencies;
    // The lambda captures locals by reference. They stay valid because io.run() below returns only
    // after the coroutine has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto &lookup : lookups) {
                const auto start = Clock::now();
                auto [ec, addresses] = co_await client.lookup(lookup.name);
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                // The conditional operator binds last, so an error and a wrong number of addresses
                // each add 1. The latency of a failed lookup has already been recorded and stays
                // in the percentiles.
                figures.wrong += ec || addresses.size() != lookup.expect ? 1 : 0;
            }
        },
        asio::detached);
    io.run();
    figures.p50 = percentile(latencies, 50);
    figures.p99 = percentile(latencies, 99);

    // After running out of work the context counts as stopped, and a second run() would return at
    // once without this.
    io.restart();
    const auto start = Clock::now();
    // Starts all lookups before the context runs, so up to the whole batch is in flight together.
    // The index is captured by value, since the loop has moved on when the coroutine reads it.
    for (std::size_t i = 0; i < batch; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                const auto &lookup = lookups[i % lookups.size()];
                auto [ec, addresses] = co_await client.lookup(lookup.name);
                figures.wrong += ec || addresses.size() != lookup.expect ? 1 : 0;
            },
            asio::detached);
    }
    io.run();
    // Failed lookups are in the batch too, so the rate means little when the row reports failures.
    figures.perSecond =
        static_cast<double>(batch) / std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

// c-ares: one channel, driven by poll() on this thread; A queries, answers parsed by
// ares_parse_a_reply, EDNS0 with the same 1,232-byte UDP size as ours.
struct AresQuery {
    // Travels through c-ares as the callback's argument. It is allocated for each query and
    // deleted in the callback; the pointers lead to locals of runAres, which must outlast the
    // pending queries.
    std::size_t expect;
    int *wrong;
    int *pending;
    Clock::time_point start;
    // Null for the lookups at once, where only the total time is of interest.
    std::vector<double> *latencies;
};

// c-ares calls this once for each query, also after an error or a timeout. It records the outcome,
// lowers the pending count that aresWait watches, and frees the query, which must not be touched
// afterwards.
void aresAnswered(void *arg, int status, int, unsigned char *abuf, int alen) {
    auto *query = static_cast<AresQuery *>(arg);
    if (query->latencies)
        query->latencies->push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - query->start).count());
    std::size_t count = 0;
    if (status == ARES_SUCCESS) {
        ares_addrttl ttls[256];
        // Going in, n is the room in the array; coming out, it is the number of addresses found.
        // 256 leaves room for the 120 of the largest answer, and any failure leaves the count at
        // 0.
        int n = 256;
        if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) == ARES_SUCCESS)
            count = static_cast<std::size_t>(n);
    }
    *query->wrong += count == query->expect ? 0 : 1;
    --*query->pending;
    delete query;
}

// Drives the channel until all callbacks have run. The count is taken by reference because the
// callbacks change it from inside ares_process_fd; a copy would keep the loop going forever.
void aresWait(ares_channel channel, const int &pending) {
    while (pending > 0) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // The result is a bit mask saying which array entries are valid and whether each is to be
        // watched for reading, writing or both. The sockets can change with every step, so the
        // poll list is rebuilt each time.
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i))
                events |= POLLOUT;
            if (events)
                fds.push_back({sockets[i], events, 0});
        }
        timeval tv{};
        // Gives the time to the next query timeout, so poll wakes in time for a retry. With no
        // timeout pending the wait is 1000 ms.
        timeval *timeout = ares_timeout(channel, nullptr, &tv);
        const int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : 1000;
        poll(fds.data(), fds.size(), ms);
        // Called for each socket even if nothing happened on it, since ares_process_fd also
        // handles expired queries. Errors and hang-ups are passed on as readable, so that c-ares
        // reads and finds the failure itself.
        for (const auto &fd : fds)
            ares_process_fd(channel, fd.revents & (POLLIN | POLLERR | POLLHUP) ? fd.fd : ARES_SOCKET_BAD,
                            fd.revents & POLLOUT ? fd.fd : ARES_SOCKET_BAD);
        // Without sockets the loop above makes no call, so timeouts need this one to move on.
        if (fds.empty())
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

// The counterpart of runOurs with the same two parts, first one lookup after another and then a
// batch, so that the Figures can be compared field by field.
Figures runAres(std::uint16_t port, bool tcp, const std::vector<Lookup> &lookups, std::size_t batch) {
    ares_options options{};
    // ARES_FLAG_USEVC sends every query over TCP. Without it c-ares starts with UDP and changes to
    // TCP when a reply is truncated.
    options.flags = ARES_FLAG_EDNS | (tcp ? ARES_FLAG_USEVC : 0);
    options.ednspsz = dns::kUdpPayloadSize;
    options.timeout = 2000;
    options.tries = 2;
    ares_channel channel = nullptr;
    // The mask names the option fields c-ares is to read; a field set above without its bit would
    // be ignored. ARES_OPT_TIMEOUTMS makes the timeout milliseconds instead of seconds.
    if (ares_init_options(&channel, &options,
                          ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS) {
        std::fputs("c-ares: no channel\n", stderr);
        std::exit(1);
    }
    const std::string servers = "127.0.0.1:" + std::to_string(port);
    // Replaces the servers taken from the system configuration, so all queries go to the local
    // dnsmasq.
    ares_set_servers_ports_csv(channel, servers.c_str());
    Figures figures;
    std::vector<double> latencies;
    int pending = 0;
    for (const auto &lookup : lookups) {
        // Counted before the call, because c-ares may run the callback from within ares_query if
        // the query fails at once.
        ++pending;
        ares_query(channel, lookup.name.c_str(), ns_c_in, ns_t_a, aresAnswered,
                   new AresQuery{lookup.expect, &figures.wrong, &pending, Clock::now(), &latencies});
        // Waits out each lookup before the next begins, which makes the latencies those of single
        // queries.
        aresWait(channel, pending);
    }
    figures.p50 = percentile(latencies, 50);
    figures.p99 = percentile(latencies, 99);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) {
        const auto &lookup = lookups[i % lookups.size()];
        ++pending;
        ares_query(channel, lookup.name.c_str(), ns_c_in, ns_t_a, aresAnswered,
                   new AresQuery{lookup.expect, &figures.wrong, &pending, Clock::now(), nullptr});
    }
    aresWait(channel, pending);
    figures.perSecond =
        static_cast<double>(batch) / std::chrono::duration<double>(Clock::now() - start).count();
    // Nothing is pending any more, so destroying the channel does not run callbacks with pointers
    // to these locals.
    ares_destroy(channel);
    return figures;
}

void compareDns() {
    // The process ID in the name keeps benchmarks that run side by side from overwriting each
    // other's file.
    const std::string hosts =
        (std::filesystem::temp_directory_path() / ("talvex-bench-dns-" + std::to_string(getpid()) + ".hosts"))
            .string();
    {
        // The surrounding block closes the stream, and so writes the file out, before dnsmasq
        // reads it.
        std::ofstream out(hosts);
        // An address record with a compressed name takes 16 bytes, so 120 of them need 1,920
        // bytes. That is more than the 1,232 allowed over UDP and forces the retry over TCP.
        for (int i = 1; i <= 120; ++i)
            out << "10.0.0." << i << " big.test\n";
    }
    Dnsmasq dnsmasq(hosts);
    // Must come before the first channel is made and is paired with the cleanup at the end of this
    // function.
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        std::exit(1);

    std::vector<Lookup> names;
    for (int i = 0; i < 500; ++i)
        names.push_back({"n" + std::to_string(i) + ".bench.test", 1});
    // 100 lookups of the same name; with caching off on our side each one still goes to the
    // server.
    const std::vector<Lookup> big(100, Lookup{"big.test", 120});

    std::printf("\n## DNS lookups: ours (dns/client) against c-ares %s, both asking dnsmasq on loopback\n\n",
                ares_version(nullptr));
    std::printf("Ours with its cache off; c-ares keeps none in this version. One lookup after another:\n"
                "µs from asking to the parsed answer; at once: lookups per second with that many in flight.\n"
                "dnsmasq forks a process for every TCP connection (at most 20 at a time), which sets the TCP "
                "rows.\n\n");
    std::printf("| work | ours p50 / p99 µs | c-ares p50 / p99 µs | ours at once /s | c-ares at once /s |\n"
                "|---|--:|--:|--:|--:|\n");
    struct Row {
        const char *name;
        bool tcp;
        // Points to one of the two vectors above, which must stay unchanged while the rows are
        // used.
        const std::vector<Lookup> *lookups;
        std::size_t batch;
    };
    const Row rows[] = {
        {"A over UDP (500 names; 200 at once)", false, &names, 200},
        {"A over TCP only (500 names; 16 at once)", true, &names, 16},
        {"120 addresses: UDP truncated, then TCP (100; 16 at once)", false, &big, 16},
    };
    for (const auto &row : rows) {
        std::vector<Figures> o, a;
        // Half the rounds, but at least one: the default 5 gives 2, and 1 gives 1. Ours and c-ares
        // take turns within a round, so a change in machine load affects both.
        for (int round = 0; round < std::max(1, rounds / 2); ++round) {
            o.push_back(runOurs(dnsmasq.port(), row.tcp, *row.lookups, row.batch));
            a.push_back(runAres(dnsmasq.port(), row.tcp, *row.lookups, row.batch));
        }
        // Takes a pointer to the wanted field, so each printed figure is a median of its own and a
        // row may combine different rounds.
        auto pick = [](const std::vector<Figures> &runs, double Figures::*member) {
            std::vector<double> values;
            for (const auto &run : runs)
                values.push_back(run.*member);
            return median(values);
        };
        // Adds up the failures of all rounds and stays empty when there are none, so a normal row
        // shows only numbers.
        auto wrong = [](const std::vector<Figures> &runs) {
            int count = 0;
            for (const auto &run : runs)
                count += run.wrong;
            return count == 0 ? std::string() : " (" + std::to_string(count) + " failed)";
        };
        std::printf("| %s | %.0f / %.0f | %.0f / %.0f | %.0f%s | %.0f%s |\n", row.name,
                    pick(o, &Figures::p50), pick(o, &Figures::p99), pick(a, &Figures::p50),
                    pick(a, &Figures::p99), pick(o, &Figures::perSecond), wrong(o).c_str(),
                    pick(a, &Figures::perSecond), wrong(a).c_str());
    }

    // The reply codec alone on the fuzz corpus' kind of input: a reply with two addresses.
    std::vector<std::uint8_t> query = *dns::buildQuery(0x1234, "two.test", dns::RecordType::a);
    // The reply begins as a copy of the query, so that its ID and question are the ones parseReply
    // is asked to expect below.
    std::vector<std::uint8_t> reply = query;
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[7] = 2;  // two answers
    reply[11] = 0; // no EDNS record in the reply
    // Cuts off the EDNS record at the end of the query, in step with the count just set to zero.
    // Bytes left there would be read as the start of the first answer.
    reply.resize(query.size() - 11);
    // The number of records added must equal the answer count set above. Their last byte differs,
    // which gives two distinct addresses.
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0,   1, 0, 0,
                                       0,    60,   0, 4, 192, 0, 2, static_cast<std::uint8_t>(1 + i)};
        reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    const int repeat = 200000;
    // Both parsers read the same bytes and abort on an unexpected result. Ours is also given the
    // ID, name and type to compare with, which the c-ares call is not.
    const double oursParse = nanosecondsPer(repeat, [&] {
        for (int i = 0; i < repeat; ++i)
            if (!dns::parseReply(reply, 0x1234, "two.test", dns::RecordType::a))
                std::abort();
    });
    const double aresParse = nanosecondsPer(repeat, [&] {
        for (int i = 0; i < repeat; ++i) {
            ares_addrttl ttls[8];
            // Set again on every pass, because the call replaces it with the number found.
            // Otherwise later passes would offer room for 2 entries instead of 8.
            int n = 8;
            if (ares_parse_a_reply(reply.data(), static_cast<int>(reply.size()), nullptr, ttls, &n) !=
                    ARES_SUCCESS ||
                n != 2)
                std::abort();
        }
    });
    std::printf("| parsing one reply with two addresses (no network), ns | %.0f | %.0f | – | – |\n",
                oursParse, aresParse);
    // All channels were destroyed at the end of each runAres call, so nothing uses the library any
    // more.
    ares_library_cleanup();
    std::filesystem::remove(hosts);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        rounds = std::max(1, std::atoi(argv[1]));
    // Based on the source folder fixed at build time, so the program finds the corpus from any
    // working directory.
    std::filesystem::path corpus =
        std::filesystem::path(TALVEX_SOURCE_DIR) / "engine/fuzz/corpus/fuzz_http_request";
    compareHttp(corpus);
    compareDns();
    return 0;
}
