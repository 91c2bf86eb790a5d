// Downloads one file over HTTP through our Shadowsocks outbound (no engine around it) and prints
// MB/s and this process's CPU seconds per GiB: the cost of the ss path alone.
//
//   talvex_bench_ss_download SERVER_PORT CIPHER PASSWORD ORIGIN_PORT PATH [BUFFER_BYTES]
#include "outbound/outbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace asio = boost::asio;

namespace {

// User and system time of the whole process, all threads together. The value counts from the start
// of the process, so callers take the difference of two calls.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    // Five arguments are required besides the program's name. Status 2 stands for bad usage or
    // settings, status 1 for a download that failed.
    if (argc < 6) {
        std::fputs("usage: talvex_bench_ss_download SERVER_PORT CIPHER PASSWORD ORIGIN_PORT PATH [BUFFER]\n",
                   stderr);
        return 2;
    }
    talvexlabfw::ProxySettings settings;
    settings.name = "bench";
    settings.type = "ss";
    settings.server = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    settings.cipher = argv[2];
    settings.password = argv[3];
    const auto originPort = static_cast<std::uint16_t>(std::atoi(argv[4]));
    const std::string path = argv[5];
    const std::size_t bufferSize = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 65536;
    std::string error;
    auto outbound = talvexlabfw::makeShadowsocksOutbound(settings, error);
    // A null outbound means the settings were refused, and error then holds the reason.
    if (!outbound) {
        std::fprintf(stderr, "talvex_bench_ss_download: %s\n", error.c_str());
        return 2;
    }

    // One thread runs everything, so the coroutine can change the locals below without locks. The
    // context is declared after the outbound and so destroyed first, taking a coroutine that is
    // still waiting with it while the outbound exists.
    asio::io_context io(1);
    std::size_t received = 0;
    std::string failure;
    // Taken after the outbound was made, so its setup is not counted.
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Speed runs to the last byte: some servers close a second after the origin did (v2ray).
    auto lastByte = start;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            talvexlabfw::Destination destination{"127.0.0.1", originPort,
                                                 asio::ip::make_address("127.0.0.1")};
            auto dialed = co_await outbound->dial(destination);
            if (dialed.error) {
                failure = "dial: " + dialed.error.message();
                co_return;
            }
            // Connection: close has the origin end the stream after the response, which lets the
            // loop below read to the end without parsing a length.
            const std::string request =
                "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
            if (auto ec = co_await dialed.stream->writeAll(asio::buffer(request))) {
                failure = "write: " + ec.message();
                co_return;
            }
            std::string buffer(bufferSize, '\0');
            for (;;) {
                auto [ec, size] = co_await dialed.stream->readSome(asio::buffer(buffer));
                // Counted before the error is looked at, because a read may report bytes together
                // with an error. The response's headers are part of the sum.
                received += size;
                if (size > 0) {
                    lastByte = std::chrono::steady_clock::now();
                }
                if (ec) {
                    // End of stream is the normal way out; other errors make the run fail.
                    if (ec != asio::error::eof) {
                        failure = "read: " + ec.message();
                    }
                    break;
                }
            }
        },
        [](std::exception_ptr e) {
            // Rethrowing lets an exception leave run_for() instead of being lost in the coroutine.
            if (e) {
                std::rethrow_exception(e);
            }
        });
    // Returns once the coroutine has ended, or after two minutes at the latest.
    io.run_for(std::chrono::minutes(2));
    // The time ends at the last byte, while the CPU figure also includes the wait for the close,
    // which costs next to nothing.
    const double seconds = std::chrono::duration<double>(lastByte - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    if (!failure.empty()) {
        std::fprintf(stderr, "talvex_bench_ss_download: %s\n", failure.c_str());
        return 1;
    }
    // MB are 10^6 bytes and GiB 2^30: 2147483648 bytes in 4 s with 3 s of CPU print mbps=537 and
    // cpu_s_per_gib=1.500.
    std::printf("mbps=%.0f cpu_s_per_gib=%.3f bytes=%zu\n", static_cast<double>(received) / seconds / 1e6,
                cpu / (static_cast<double>(received) / (1u << 30)), received);
    return 0;
}
