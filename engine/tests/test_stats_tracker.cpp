// The connection tracker: counters bumped from relay threads, closing through the relay's own
// executor, registration tied to the handle, and the snapshot the controller reports.

#include "stats/tracker.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace talvexlabfw::stats {
namespace {

using namespace std::chrono_literals;

// The expected sums follow from the split of work: four threads of 20000 rounds, two threads on
// each connection. Each connection ends at 2 * 20000 * 3 = 120000 bytes up and 200000 down, and
// the tracker at 240000 and 400000.
TEST(Tracker, CountersAddUpAcrossThreads) {
    auto tracker = std::make_shared<Tracker>();
    auto a = tracker->open({});
    auto b = tracker->open({});
    constexpr int threads = 4, rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Odd t feeds a and even t feeds b, so two threads contend on each connection's
            // counters and all four on the totals. An increment lost to a race would leave the
            // exact sums below short.
            auto &connection = t % 2 ? *a : *b;
            for (int i = 0; i < rounds; ++i) {
                connection.addUpload(3);
                connection.addDownload(5);
            }
        });
    // Snapshots taken meanwhile never tear or go backwards.
    std::uint64_t lastUp = 0;
    for (int i = 0; i < 100; ++i) {
        auto snapshot = tracker->snapshot();
        EXPECT_GE(snapshot.uploadTotal, lastUp);
        lastUp = snapshot.uploadTotal;
    }
    // The exact checks need every worker finished; until the joins, only the non-decreasing order
    // of the totals can be asserted.
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(a->upload(), 2u * rounds * 3);
    EXPECT_EQ(b->download(), 2u * rounds * 5);
    EXPECT_EQ(tracker->uploadTotal(), 4u * rounds * 3);
    EXPECT_EQ(tracker->downloadTotal(), 4u * rounds * 5);

    // Totals keep what ended connections moved.
    a.reset();
    b.reset();
    EXPECT_EQ(tracker->size(), 0u);
    EXPECT_EQ(tracker->uploadTotal(), 4u * rounds * 3);
}

TEST(Tracker, CloseRunsTheRelaysCloserOnceOnItsExecutor) {
    boost::asio::io_context relay;
    auto tracker = std::make_shared<Tracker>();
    auto handle = tracker->open({});
    int closed = 0;
    std::thread::id closedOn;
    // The closer captures locals by reference, so they must outlive relay.run(), which is where it
    // executes.
    handle->onClose(relay.get_executor(), [&] {
        ++closed;
        closedOn = std::this_thread::get_id();
    });
    EXPECT_FALSE(handle->closeRequested());

    // Three routes ask for the same close: by id, for all connections, and through the handle.
    // Together they may queue the closer only once.
    std::thread controller([&] {
        EXPECT_TRUE(tracker->close(handle->id()));
        tracker->closeAll();
        handle->close();
    });
    controller.join();
    EXPECT_EQ(closed, 0) << "the closer runs on the relay's executor, not the caller's thread";
    EXPECT_TRUE(handle->closeRequested());
    // The closer is already queued here, so run() executes it on the test's thread and returns
    // when no work is left.
    relay.run();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(closedOn, std::this_thread::get_id());

    EXPECT_FALSE(tracker->close("no-such-id"));
}

TEST(Tracker, CloserSetAfterCloseStillRuns) {
    boost::asio::io_context relay;
    auto tracker = std::make_shared<Tracker>();
    auto handle = tracker->open({});
    tracker->closeAll(); // e.g. DELETE /connections while the connection is still dialing
    int closed = 0;
    // The close request came before there was a closer to post, so onClose itself has to notice it
    // and queue the closer. Otherwise run() would find no work and closed would stay 0.
    handle->onClose(relay.get_executor(), [&] { ++closed; });
    relay.run();
    EXPECT_EQ(closed, 1);
}

TEST(Tracker, HandleOwnsTheRegistration) {
    auto tracker = std::make_shared<Tracker>();
    ConnectionHandle outer;
    {
        auto handle = tracker->open({});
        EXPECT_EQ(tracker->size(), 1u);
        outer = std::move(handle);
        EXPECT_FALSE(handle);
    }
    EXPECT_EQ(tracker->size(), 1u) << "a moved-from handle unregisters nothing";
    // The id is copied because the next assignment ends the connection it belongs to.
    auto id = outer->id();
    outer = tracker->open({}); // assigning over a handle ends the old registration
    EXPECT_EQ(tracker->size(), 1u);
    // A size of 1 alone doesn't tell which registration survived; the old id no longer being found
    // shows that it was the new one.
    EXPECT_FALSE(tracker->close(id));
    outer.reset();
    EXPECT_EQ(tracker->size(), 0u);

    // A connection that outlives the tracker (shutdown order) still counts and unregisters safely.
    auto survivor = tracker->open({});
    tracker.reset();
    survivor->addUpload(7);
    EXPECT_EQ(survivor->upload(), 7u);
    survivor.reset();
}

TEST(Tracker, SnapshotCopiesMetadataRouteAndOrder) {
    auto tracker = std::make_shared<Tracker>();
    EXPECT_TRUE(tracker->snapshot().connections.empty());

    ConnectionMetadata meta;
    meta.type = "Socks5";
    meta.sourceIP = "127.0.0.1";
    meta.sourcePort = 40000;
    meta.host = "example.org";
    meta.destinationPort = 80;
    auto first = tracker->open(meta, {{"DIRECT"}, "MATCH", ""});
    // The pause gives the two connections distinct start times, so the oldest-first check has a
    // definite order to find.
    std::this_thread::sleep_for(2ms);
    auto second = tracker->open(meta);
    second->setRoute({{"Tokyo", "Proxy"}, "DOMAIN", "example.org"});
    second->setDestinationIP("127.0.0.9");

    auto snapshot = tracker->snapshot();
    ASSERT_EQ(snapshot.connections.size(), 2u);
    EXPECT_EQ(snapshot.connections[0].id, first->id()) << "oldest first";
    const auto &copy = snapshot.connections[1];
    EXPECT_EQ(copy.metadata.type, "Socks5");
    // The test sets neither network nor dnsMode, so these two values must come from defaults.
    EXPECT_EQ(copy.metadata.network, "tcp");
    EXPECT_EQ(copy.metadata.dnsMode, "normal");
    EXPECT_EQ(copy.metadata.destinationIP, "127.0.0.9");
    EXPECT_EQ(copy.route.chains, (std::vector<std::string>{"Tokyo", "Proxy"}));
    EXPECT_EQ(copy.route.rulePayload, "example.org");
    EXPECT_LE(copy.start, std::chrono::system_clock::now());
}

TEST(Tracker, IdsAreDistinctVersion4Uuids) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = makeUuid();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 1000 entries.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(TrafficMeter, ReportsWhatMovedSinceTheLastSample) {
    auto tracker = std::make_shared<Tracker>();
    auto handle = tracker->open({});
    handle->addUpload(10); // before the meter: not its business
    // The meter takes the totals at construction as its baseline: 10 bytes up here, so the first
    // sample is 110 - 10 = 100.
    TrafficMeter meter(*tracker);
    handle->addUpload(100);
    handle->addDownload(250);
    auto sample = meter.next();
    EXPECT_EQ(sample.up, 100u);
    EXPECT_EQ(sample.down, 250u);
    handle.reset(); // an ended connection's bytes still count once
    // Taking a sample moves the baseline forward, and the totals keep the ended connection's
    // bytes, so the second difference is 110 - 110 = 0.
    auto quiet = meter.next();
    EXPECT_EQ(quiet.up, 0u);
    EXPECT_EQ(quiet.down, 0u);
}

} // namespace
} // namespace talvexlabfw::stats
