// The router's cost per request (nanoseconds, median of rounds) for rule lists in the shapes
// configurations have: plain rules, logic rules, and rule sets of many domains and ranges beside
// the same entries written as plain rules (the peer row: one rule each, matched in turn).
//
//   talvex_bench_rules [entries]      default 100000 set entries

#include "config/config.hpp"
#include "route/router.hpp"
#include "runtime/model.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace talvexlabfw;

namespace {

// The host goes in as text in either case. When it also parses as an address, the address is
// filled in too, which gives range rules something to compare.
route::Metadata request(const std::string &host, std::uint16_t port = 443) {
    route::Metadata metadata;
    metadata.destination.host = host;
    metadata.destination.port = port;
    boost::system::error_code ec;
    auto literal = boost::asio::ip::make_address(host, ec);
    if (!ec)
        metadata.destination.ip = literal;
    metadata.source = boost::asio::ip::make_address("127.0.0.1");
    metadata.sourcePort = 40000;
    return metadata;
}

// Median nanoseconds of one matchWithoutResolving() over `requests`, in rounds.
double measure(const route::Router &router, const std::vector<route::Metadata> &requests) {
    // One figure for each round. The list of requests must not be empty, since done would stay 0
    // and is the divisor.
    std::vector<double> rounds;
    std::size_t sink = 0;
    for (int round = 0; round < 9; ++round) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t done = 0;
        // The clock is read once per pass over the list, so its cost is spread over 3 requests for
        // the misses and 64 for the hits. A pass that runs past 100 ms is finished, and both its
        // time and its requests are counted.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) {
            for (const auto &metadata : requests) {
                auto match = router.matchWithoutResolving(metadata);
                // Using the result keeps the compiler from dropping the match as dead work; the
                // test of sink after the rounds makes the sum observable.
                sink += match && match->rule ? 1 : 0;
            }
            done += requests.size();
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        rounds.push_back(took.count() / static_cast<double>(done));
    }
    std::sort(rounds.begin(), rounds.end());
    if (sink == 42)
        std::puts("");
    // With nine sorted rounds this is index 4, the fifth value, so a few disturbed rounds do not
    // move the result.
    return rounds[rounds.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number gives 0 from atoi, which becomes 1 like a negative count.
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    // The process id keeps runs at the same time out of each other's files.
    const auto home =
        std::filesystem::temp_directory_path() / ("talvex-bench-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    std::string domainSet = "payload:\n", plainDomains, rangeSet, plainRanges;
    // Writes entry i in both forms, as a line of a set file and as a plain rule, so that the set
    // rows and their peers hold the same entries.
    for (int i = 0; i < entries; ++i) {
        const std::string name = "host" + std::to_string(i) + ".example";
        domainSet += "  - '+." + name + "'\n";
        plainDomains += "  - DOMAIN-SUFFIX," + name + ",REJECT\n";
        const std::string range = std::to_string(11 + i % 200) + "." + std::to_string(i / 200 % 256) + "." +
                                  std::to_string(i / 51200 % 256) + ".0/24";
        rangeSet += range + "\n";
        plainRanges += "  - IP-CIDR," + range + ",REJECT,no-resolve\n";
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // model is built from it.
    std::ofstream(home / "domains.yaml") << domainSet;
    std::ofstream(home / "ranges.txt") << rangeSet;
    const std::string providers =
        "rule-providers:\n"
        "  domains: {type: file, behavior: domain, path: domains.yaml}\n"
        "  ranges: {type: file, behavior: ipcidr, format: text, path: ranges.txt}\n";
    std::string plain;
    // Two rules a turn make 100; the OR row below packs the same 100 conditions into 50 rules.
    for (int i = 0; i < 50; ++i)
        plain += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".test,REJECT\n  - DOMAIN-KEYWORD,word" +
                 std::to_string(i) + ",REJECT\n";
    // The providers are declared for each row, also for those that use plain rules alone. MATCH
    // stands last because rules are tried in order.
    auto build = [&](const std::string &rules) {
        return runtime::buildModel(config::parse(providers + "rules:\n" + rules + "  - MATCH,DIRECT\n"),
                                   nullptr, home);
    };
    // Names and addresses that miss every rule (the worst case: every rule is tried), and hits
    // spread over the set.
    std::vector<route::Metadata> misses = {request("www.nowhere.test"), request("a.b.c.elsewhere.org"),
                                           request("203.0.113.9")};
    std::vector<route::Metadata> hits;
    for (int i = 0; i < 64; ++i)
        hits.push_back(request("www.host" + std::to_string(i * (entries / 64)) + ".example"));

    struct Row {
        const char *name;
        std::string rules;
        const std::vector<route::Metadata> *requests;
    };
    // The rows point at misses and hits, which must stay unchanged and alive until the last row is
    // measured.
    const std::vector<Row> rows = {
        {"100 plain rules, no match", plain, &misses},
        {"100 plain rules as 50 OR rules, no match",
         [] {
             std::string rules;
             for (int i = 0; i < 50; ++i)
                 rules += "  - OR,((DOMAIN-SUFFIX,site" + std::to_string(i) + ".test),(DOMAIN-KEYWORD,word" +
                          std::to_string(i) + ")),REJECT\n";
             return rules;
         }(),
         &misses},
        {"domain set + range set, no match",
         "  - RULE-SET,domains,REJECT\n  - RULE-SET,ranges,REJECT,no-resolve\n", &misses},
        {"domain set, hit", "  - RULE-SET,domains,REJECT\n", &hits},
        {"peer: the domains as plain DOMAIN-SUFFIX rules, hit", plainDomains, &hits},
        {"peer: domains and ranges as plain rules, no match", plainDomains + plainRanges, &misses},
    };
    std::printf("%-56s %12s\n", "rules", "ns/request");
    for (const auto &row : rows) {
        // Building happens outside the timed part, and the model is freed before the next row's is
        // built.
        auto model = build(row.rules);
        std::printf("%-56s %12.1f\n", row.name, measure(*model->router, *row.requests));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(home);
    return 0;
}
