// Load generator for the engine benchmarks (bench/engine/run drives it). It talks to an HTTP
// origin directly or through a SOCKS5 or HTTP CONNECT proxy on loopback and prints one line of
// figures. Every loop is bounded by a count and a time limit.
//
//   talvex_bench_load ttfb  PROXY ORIGIN PATH COUNT
//       COUNT sequential fresh connections; prints "p50_us=.. p99_us=.." where the time runs from
//       the start of the TCP connect to the first byte of the HTTP answer.
//   talvex_bench_load rate  PROXY ORIGIN PATH CONCURRENCY SECONDS
//       keeps CONCURRENCY request/response cycles (new connection each) going for SECONDS;
//       prints "conn_per_s=..".
//   talvex_bench_load hold  PROXY ORIGIN PATH COUNT
//       opens COUNT connections, makes one keep-alive request on each, prints "ready held=N",
//       keeps them open until stdin closes (or 120 s), then exits.
//
// PROXY is "none", "socks5://127.0.0.1:PORT" or "http://127.0.0.1:PORT"; ORIGIN is "127.0.0.1:PORT".
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// With this token an operation hands back its error code in a tuple instead of throwing, so a
// refused or cut connection becomes a value the callers can test, count or print.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

Endpoint parseHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    return {std::string(text.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1))))};
}

struct Proxy {
    enum class Kind { none, socks5, http } kind = Kind::none;
    Endpoint endpoint;
};

// The offsets 9 and 7 are the lengths of the matched prefixes, leaving only HOST:PORT to parse.
// Any other text, "none" included, means a direct connection.
Proxy parseProxy(std::string_view text) {
    if (text.starts_with("socks5://")) {
        return {Proxy::Kind::socks5, parseHostPort(text.substr(9))};
    }
    if (text.starts_with("http://")) {
        return {Proxy::Kind::http, parseHostPort(text.substr(7))};
    }
    return {};
}

struct Settings {
    Proxy proxy;
    Endpoint origin;
    std::string path;
};

// Connects (through the proxy, if any) and returns a socket that reaches the origin.
asio::awaitable<error_code> open(tcp::socket &socket, const Settings &s) {
    const Endpoint &first = s.proxy.kind == Proxy::Kind::none ? s.origin : s.proxy.endpoint;
    // make_address accepts numeric addresses only and throws on a host name. Such an exception
    // leaves the coroutine and, in ttfb and hold, reaches the completion handler in main, which
    // turns it into status 1.
    auto [ec] = co_await socket.async_connect({asio::ip::make_address(first.host), first.port}, asTuple);
    if (ec) {
        co_return ec;
    }
    // Sends the small handshake and GET writes at once instead of letting them wait for earlier
    // data to be acknowledged.
    socket.set_option(tcp::no_delay(true));
    if (s.proxy.kind == Proxy::Kind::socks5) {
        const auto address = asio::ip::make_address_v4(s.origin.host).to_bytes();
        // Two SOCKS5 messages go out in one write, saving a round trip: a greeting offering one
        // method, no authentication, then a CONNECT request for an IPv4 address. The port is sent
        // high byte first, so 8080 becomes 31, 144.
        std::uint8_t hello[] = {5,
                                1,
                                0,
                                5,
                                1,
                                0,
                                1,
                                address[0],
                                address[1],
                                address[2],
                                address[3],
                                static_cast<std::uint8_t>(s.origin.port >> 8),
                                static_cast<std::uint8_t>(s.origin.port & 0xFF)};
        // Both answers are read together: 2 bytes for the chosen method, then 10 for the CONNECT
        // reply with an IPv4 bound address. reply[3] is therefore the second byte of the second
        // message, its result code, where 0 means success.
        std::uint8_t reply[2 + 10];
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(hello), asTuple);
        if (!ec) {
            std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(reply), asTuple);
        }
        if (!ec && (reply[0] != 5 || reply[1] != 0 || reply[3] != 0)) {
            ec = asio::error::connection_refused;
        }
    } else if (s.proxy.kind == Proxy::Kind::http) {
        const std::string target = s.origin.host + ":" + std::to_string(s.origin.port);
        const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(request), asTuple);
        std::string head;
        char c = 0;
        // Reads one byte at a time so that nothing after the blank line is consumed; those bytes
        // would belong to the origin's answer, which readAnswer reads from the same socket. The
        // size test bounds the loop if no blank line comes.
        while (!ec && !head.ends_with("\r\n\r\n") && head.size() < 4096) {
            std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(&c, 1), asTuple);
            head.push_back(c);
        }
        if (!ec && head.find(" 200") == std::string::npos) {
            ec = asio::error::connection_refused;
        }
    }
    co_return ec;
}

std::string request(const Settings &s, bool keepAlive) {
    return "GET " + s.path + " HTTP/1.1\r\nHost: " + s.origin.host +
           "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
}

// Reads one whole answer with Content-Length (headers and body).
asio::awaitable<error_code> readAnswer(tcp::socket &socket, bool *firstByte = nullptr,
                                       Clock::time_point *at = nullptr) {
    std::string data;
    char buffer[16384];
    // Total size of headers plus body, with npos meaning the blank line has not been seen yet.
    std::size_t expected = std::string::npos;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
        // Only the first non-empty read sets the time. The pointers go together: a caller passes
        // both or neither, as at is written whenever firstByte is given.
        if (n > 0 && firstByte && !*firstByte) {
            *firstByte = true;
            *at = Clock::now();
        }
        data.append(buffer, n);
        if (expected == std::string::npos) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The name and its trailing space take 16 characters, and std::stoul stops at the
                // line end. With the blank line at offset 80 and a length of 5, expected is 80 + 4
                // + 5 = 89. Without the header the answer counts as having no body.
                const auto header = data.find("Content-Length: ");
                const std::size_t length =
                    header == std::string::npos ? 0 : std::stoul(data.substr(header + 16));
                expected = end + 4 + length;
            }
        }
        if (expected != std::string::npos && data.size() >= expected) {
            co_return error_code{};
        }
        // Reached only while the answer is incomplete, so an end of stream here is reported as an
        // error and a truncated answer never passes as a good one.
        if (ec) {
            co_return ec;
        }
    }
}

// Returns 1 so a coroutine can pass the result straight on as the exit status.
int fail(const char *what, const error_code &ec) {
    std::fprintf(stderr, "talvex_bench_load: %s: %s\n", what, ec.message().c_str());
    return 1;
}

asio::awaitable<int> ttfb(Settings s, int count) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<double> samples;
    const auto limit = Clock::now() + std::chrono::seconds(60);
    const std::string get = request(s, false);
    // The time limit is checked between samples only, and a run it cuts short shows up as a
    // smaller samples= figure.
    for (int i = 0; i < count && Clock::now() < limit; ++i) {
        tcp::socket socket(executor);
        // Taken before open, so the sample includes the TCP connect and any proxy handshake. open
        // consumes the handshake replies itself, so they cannot count as the first byte.
        const auto start = Clock::now();
        if (auto ec = co_await open(socket, s)) {
            co_return fail("connect", ec);
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(get), asTuple);
        bool first = false;
        Clock::time_point at;
        if (!ec) {
            ec = co_await readAnswer(socket, &first, &at);
        }
        if (ec || !first) {
            co_return fail("request", ec);
        }
        samples.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Picks by rank from the sorted samples, capped at the last index. With 100 samples, 0.50
    // gives index 50 and 0.99 gives index 99, the largest.
    const auto pick = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    std::printf("p50_us=%.0f p99_us=%.0f samples=%zu\n", pick(0.50), pick(0.99), samples.size());
    co_return 0;
}

// Runs one cycle at a time, so the number of workers is the concurrency. The counters are
// references to variables in main, which outlive the workers because io.run() returns first; one
// thread runs them all, so plain longs suffice.
asio::awaitable<void> cycleWorker(Settings s, Clock::time_point end, long &done, long &failed) {
    auto executor = co_await asio::this_coro::executor;
    const std::string get = request(s, false);
    // A cycle already under way at the end time is finished and counted.
    while (Clock::now() < end) {
        tcp::socket socket(executor);
        error_code ec = co_await open(socket, s);
        if (!ec) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(get), asTuple);
        }
        if (!ec) {
            ec = co_await readAnswer(socket);
        }
        if (ec) {
            ++failed;
        } else {
            ++done;
        }
        // A zero linger makes the close at the end of this scope reset the connection. The
        // overload taking ec keeps a socket that failed to open from throwing here.
        socket.set_option(asio::socket_base::linger(true, 0), ec); // no TIME_WAIT pile-up on our side
    }
}

asio::awaitable<int> hold(Settings s, int count) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::socket> sockets;
    const std::string get = request(s, true);
    for (int i = 0; i < count; ++i) {
        tcp::socket socket(executor);
        error_code ec = co_await open(socket, s);
        if (!ec) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(get), asTuple);
        }
        if (!ec) {
            ec = co_await readAnswer(socket);
        }
        if (ec) {
            co_return fail("hold", ec);
        }
        // Moving the socket into the vector keeps it open past this iteration. An early return on
        // failure destroys the vector and closes all the connections held so far.
        sockets.push_back(std::move(socket));
    }
    std::printf("ready held=%zu\n", sockets.size());
    // Stdout to a pipe is normally buffered in blocks, so without the flush a driver waiting for
    // this line would not see it while the connections are held.
    std::fflush(stdout);
    // The stream descriptor closes what it owns, so it gets a duplicate and descriptor 0 stays
    // open.
    asio::posix::stream_descriptor input(executor, ::dup(STDIN_FILENO));
    asio::steady_timer cap(executor, std::chrono::seconds(120));
    // Closing input aborts the pending read below, which ends the loop the same way as end of file
    // does.
    cap.async_wait([&](error_code ec) {
        if (!ec) {
            input.close(ec);
        }
    });
    char c;
    for (;;) {
        // Bytes that arrive are discarded; only end of file or an error ends the hold.
        auto [ec, n] = co_await input.async_read_some(asio::buffer(&c, 1), asTuple);
        if (ec) {
            break;
        }
    }
    // The cancelled wait completes with an error, so its handler leaves input alone and io.run()
    // need not wait out the remaining time.
    cap.cancel();
    co_return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fputs("usage: talvex_bench_load ttfb|rate|hold PROXY ORIGIN PATH N [SECONDS]\n", stderr);
        return 2;
    }
    // Each open connection takes a descriptor, which large counts can exhaust. The result is not
    // checked: if the system refuses, the run goes on with the inherited limit.
    rlimit limit{65536, 65536};
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::string mode = argv[1];
    Settings s{parseProxy(argv[2]), parseHostPort(argv[3]), argv[4]};
    const int n = std::atoi(argv[5]);
    asio::io_context io(1);
    int status = 0;
    if (mode == "ttfb" || mode == "hold") {
        asio::co_spawn(io, mode == "ttfb" ? ttfb(s, n) : hold(s, n),
                       [&](std::exception_ptr e, int r) { status = e ? 1 : r; });
        io.run();
    } else if (mode == "rate") {
        const int seconds = argc > 6 ? std::atoi(argv[6]) : 3;
        long done = 0;
        long failed = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(io, cycleWorker(s, end, done, failed), asio::detached);
        }
        io.run();
        // Measured after the last worker ends rather than taken from SECONDS, since done includes
        // the cycles that finished late.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("conn_per_s=%.0f done=%ld failed=%ld\n", done / elapsed, done, failed);
        // Integer division sets the tolerance: with 250 done, 2 failures pass and 3 do not; below
        // 100 done, a single failure gives status 1.
        status = failed > done / 100 ? 1 : 0;
    } else {
        return 2;
    }
    return status;
}
