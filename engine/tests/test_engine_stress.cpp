// The built engine under a mixed load for a short while (bench/engine/stress runs it for a
// minute): clients at once through SOCKS5 and HTTP CONNECT, DIRECT and through ss-server, each
// byte checked at both ends, while controller clients switch the mode and the selections, open
// and close WebSockets and close connections one by one. Only the DELETEd may be cut, no byte may
// differ, and afterwards the engine holds what it held when idle.
//
// TALVEX_STRESS_SECONDS, TALVEX_STRESS_CONNECTIONS and TALVEX_STRESS_LARGEST change the load.

#include "support/stress_load.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace talvexlabfw::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Freed memory stays in AddressSanitizer's quarantine: resident memory says nothing there. Every
// step costs several times more, so the load is smaller.
constexpr bool residentMemoryMeaningful = false;
const StressOptions defaults{.connections = 100, .largestPayload = 256 * 1024};
#else
constexpr bool residentMemoryMeaningful = true;
const StressOptions defaults{};
#endif

TEST(EngineStress, EveryByteArrivesAndOnlyTheDeletedAreCut) {
    const StressOptions options = StressOptions::fromEnvironment(defaults);
    const StressReport report = runStress(options);
    std::cout << report.text() << std::flush;
    ASSERT_TRUE(report.started) << report.startError;

    EXPECT_EQ(report.cut, 0u) << "connections were cut that nobody asked to close";
    EXPECT_EQ(report.corrupted, 0u) << "bytes arrived that were not sent";
    EXPECT_EQ(report.unfinished, 0u) << "connections stalled";
    EXPECT_EQ(report.controllerErrors, 0u);
    EXPECT_TRUE(report.problems.empty());

    // The load was what it says: both inbounds, both paths, the controller busy.
    EXPECT_GT(report.byInbound.count("Socks5") ? report.byInbound.at("Socks5") : 0, 0u);
    EXPECT_GT(report.byInbound.count("HTTP Connect") ? report.byInbound.at("HTTP Connect") : 0, 0u);
    EXPECT_GT(report.byProxy.count("DIRECT") ? report.byProxy.at("DIRECT") : 0, 0u);
    EXPECT_GT(report.byProxy.count("ss stress") ? report.byProxy.at("ss stress") : 0, 0u);
    EXPECT_GT(report.deletedCut, 0u) << "no DELETE /connections/{id} reached a live connection";
    EXPECT_GT(report.modeChanges, 0u);
    EXPECT_GT(report.selections, 0u);
    EXPECT_GT(report.webSockets, 0u);
    EXPECT_GE(report.peakClients, static_cast<std::size_t>(options.connections) / 2)
        << "the clients were not connected at once";

    // Back to idle once every client has gone.
    EXPECT_EQ(report.trackedAfter, 0u);
    EXPECT_LE(report.after.descriptors, report.idle.descriptors + 2) << "descriptors leaked";
    if (residentMemoryMeaningful) {
        EXPECT_LT(report.after.residentKiB, report.idle.residentKiB + 32 * 1024)
            << "resident memory grew from " << report.idle.residentKiB << " KiB to "
            << report.after.residentKiB << " KiB";
    }
    RecordProperty("completed", static_cast<int>(report.completed));
    RecordProperty("idle_rss_kib", static_cast<int>(report.idle.residentKiB));
    RecordProperty("after_rss_kib", static_cast<int>(report.after.residentKiB));
}

} // namespace
} // namespace talvexlabfw::test
