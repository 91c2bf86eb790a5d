// The engine's stress test for a full minute, with its figures: talvexlabfw (the built binary,
// as a child) with clients at once through SOCKS5 and HTTP CONNECT, DIRECT and through ss-server,
// while controller clients switch the mode and the selections, open and close WebSockets and
// close connections one by one. See bench/README.md.
//
// Usage: talvex_bench_stress [seconds] [clients]     (default 60 and 200)

#include "support/stress_load.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char **argv) {
    using namespace talvexlabfw::test;
    StressOptions options;
    options.duration = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 60);
    options.connections = argc > 2 ? std::atoi(argv[2]) : 200;
    if (options.duration.count() <= 0 || options.connections <= 0) {
        std::fputs("usage: talvex_bench_stress [seconds] [clients]\n", stderr);
        return 2;
    }
    const StressReport report = runStress(options);
    std::cout << options.connections << " clients for " << options.duration.count() << " s\n"
              << report.text();
    const bool clean = report.started && report.cut == 0 && report.corrupted == 0 && report.unfinished == 0 &&
                       report.controllerErrors == 0 && report.trackedAfter == 0 &&
                       report.after.descriptors <= report.idle.descriptors + 2;
    std::cout << (clean ? "clean: nothing cut unasked, every byte matched, back to idle\n" : "NOT CLEAN\n");
    return clean ? 0 : 1;
}
