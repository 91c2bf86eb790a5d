// The live speed of the connection, read from the real core's /traffic stream while the
// controller is connected, with real traffic through the core's HTTP proxy port (curl to a
// loopback origin).

#include "support/capped_wait.h"
#include "support/loopback_core.h"

#include "ui/traffic_monitor.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::BulkOrigin;
using talvex::test::LoopbackCore;
using talvex::test::StandInConnection;

namespace {

QString freshSecret() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Waits (at most CAP) until the monitor has taken COUNT more samples than it had.
bool samplesArrive(const TrafficMonitor &monitor, int count, std::chrono::milliseconds cap = 10s) {
    const int target = monitor.samples() + count;
    return QTest::qWaitFor([&] { return monitor.samples() >= target; }, static_cast<int>(cap.count()));
}

} // namespace

class TestTrafficMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rateTexts_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0.0 << "0 B/s";
        QTest::newRow("bytes") << 1023.0 << "1023 B/s";
        QTest::newRow("one kibibyte") << 1024.0 << "1.0 KB/s";
        QTest::newRow("decimal below 100") << 12.5 * 1024 << "12.5 KB/s";
        QTest::newRow("whole from 100") << 250.4 * 1024 << "250 KB/s";
        QTest::newRow("rounds up into the next unit") << 1024.0 * 1024 - 10 << "1.0 MB/s";
        QTest::newRow("mebibytes") << 3.2 * 1024 * 1024 << "3.2 MB/s";
        QTest::newRow("gibibytes") << 2.0 * 1024 * 1024 * 1024 << "2.0 GB/s";
        QTest::newRow("stays in GB") << 5000.0 * 1024 * 1024 * 1024 << "5000 GB/s";
    }
    void rateTexts() {
        QFETCH(double, rate);
        QFETCH(QString, text);
        QCOMPARE(TrafficMonitor::rateText(rate), text);
    }

    // Idle: no socket, no figures. Connected: samples arrive every second, non-zero while
    // curl pulls bytes through the core, the history stays at 60. Disconnected: cleared.
    void followsTheConnection() {
        LoopbackCore core(freshSecret());
        QVERIFY(core.start());
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        QSignalSpy sampled(&monitor, &TrafficMonitor::sampled);
        QVERIFY(!monitor.active());
        QTest::qWait(1500);
        QCOMPARE(sampled.count(), 0); // nothing is read while idle

        QVERIFY(connection.connectTo(core));
        QTRY_VERIFY_WITH_TIMEOUT(monitor.active(), 5000);
        QVERIFY(samplesArrive(monitor, 1));
        QCOMPARE(monitor.upRate(), 0.0); // nothing flows yet
        QCOMPARE(monitor.downText(), QStringLiteral("0 B/s"));

        BulkOrigin origin(3 * 1024 * 1024);
        QVERIFY(origin.isListening());
        auto curl = test::startTransfer(core, origin, 512 * 1024);
        QVERIFY(QTest::qWaitFor([&] { return monitor.downRate() > 100 * 1024; }, 10000));
        QVERIFY(monitor.upRate() > 0); // the request went up
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+(\\.\\d)? (KB|MB)/s$"))
                     .match(monitor.downText())
                     .hasMatch(),
                 qPrintable(monitor.downText()));
        QCOMPARE(monitor.downHistory().constLast(), monitor.downRate());
        QCOMPARE(monitor.upHistory().size(), monitor.downHistory().size());
        QVERIFY(monitor.historyPeak() >= monitor.downRate());
        QVERIFY(QTest::qWaitFor([&] { return curl->state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(curl->exitCode(), 0);

        QVERIFY(connection.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.active(), 5000);
        QCOMPARE(monitor.samples(), 0);
        QVERIFY(monitor.downHistory().isEmpty());
        QCOMPARE(monitor.downRate(), 0.0);
        QCOMPARE(monitor.historyPeak(), 0.0);
        const qsizetype afterStop = sampled.count();
        QTest::qWait(1500);
        QCOMPARE(sampled.count(), afterStop); // the stream is closed
        QVERIFY(connection.allMet());
    }

    // More than a minute of samples: the history keeps the last 60 of each direction, oldest
    // first, and the peak follows what is left. The stream's own sample (from the real core)
    // goes first; the rest are fed at once, so no real minute passes.
    void historyKeepsTheLastMinute() {
        LoopbackCore core(freshSecret());
        QVERIFY(core.start());
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        QVERIFY(connection.connectTo(core));
        QVERIFY(samplesArrive(monitor, 1));
        const QList<qreal> streamed = monitor.downHistory();
        QVERIFY(!streamed.isEmpty());

        // One burst as large as a transfer, then quiet seconds with distinct figures. Fed
        // within one turn of the event loop, so no message of the stream comes between.
        QSignalSpy sampled(&monitor, &TrafficMonitor::sampled);
        const int before = monitor.samples();
        constexpr double burst = 5.0 * 1024 * 1024;
        monitor.addSample(burst / 4, burst);
        constexpr int quiet = TrafficMonitor::kHistoryLength - 1;
        for (int i = 1; i <= quiet; ++i)
            monitor.addSample(i, 1000 + i);
        QCOMPARE(sampled.count(), quiet + 1);
        QCOMPARE(monitor.samples(), before + quiet + 1);
        // Exactly full: the streamed samples slid out at the front, the burst is the oldest.
        QCOMPARE(monitor.downHistory().size(), TrafficMonitor::kHistoryLength);
        QCOMPARE(monitor.upHistory().size(), TrafficMonitor::kHistoryLength);
        QCOMPARE(monitor.downHistory().constFirst(), burst);
        QCOMPARE(monitor.upHistory().constFirst(), burst / 4);
        QCOMPARE(monitor.historyPeak(), burst);
        QCOMPARE(monitor.downRate(), 1000.0 + quiet);

        // One more second: the burst leaves, and with it the peak.
        monitor.addSample(0, 7);
        const QList<qreal> down = monitor.downHistory();
        QCOMPARE(down.size(), TrafficMonitor::kHistoryLength);
        QCOMPARE(down.constFirst(), 1001.0);
        QCOMPARE(down.constLast(), 7.0);
        for (int i = 1; i < down.size() - 1; ++i)
            QCOMPARE(down.at(i), 1001.0 + i);
        QCOMPARE(monitor.upHistory().constFirst(), 1.0);
        QCOMPARE(monitor.upHistory().constLast(), 0.0);
        QCOMPARE(monitor.historyPeak(), 1000.0 + quiet);

        // The stream goes on after the fed samples: its next one is the newest.
        const int fed = monitor.samples();
        QVERIFY(samplesArrive(monitor, 1));
        const int streamedAfter = monitor.samples() - fed;
        QCOMPARE(monitor.downHistory().size(), TrafficMonitor::kHistoryLength);
        QCOMPARE(monitor.downHistory().constLast(), monitor.downRate());
        QCOMPARE(monitor.downHistory().constFirst(), 1001.0 + streamedAfter);
        QVERIFY(connection.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(monitor.downHistory().isEmpty(), 5000);
    }

    // The core drops the stream while the controller still counts as connected: the monitor
    // opens it again once the core answers again.
    void reopensADroppedStream() {
        auto core = std::make_unique<LoopbackCore>(freshSecret());
        QVERIFY(core->start());
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        monitor.setRetryDelay(100ms);
        QVERIFY(connection.connectTo(*core));
        QVERIFY(samplesArrive(monitor, 1));

        // The same secret on the same controller port, after a pause without a core.
        const int port = core->controllerPort();
        const QString secret = core->secret();
        core->stop();
        QTest::qWait(600);
        QVERIFY(monitor.active()); // still connected: it keeps trying
        QVERIFY(!monitor.refused());
        LoopbackCore again(secret);
        QVERIFY(again.start(port));
        QVERIFY(samplesArrive(monitor, 2, 15s));
        QVERIFY(connection.disconnect());
    }

    // A controller client with another secret: the core answers 401; the monitor says so and
    // stops trying until the next connection.
    void refusedStreamIsReported() {
        LoopbackCore core(freshSecret());
        QVERIFY(core.start());
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        monitor.setRetryDelay(50ms);
        QSignalSpy activity(&monitor, &TrafficMonitor::activeChanged);
        QVERIFY(connection.connectTo(core, QStringLiteral("not-the-secret")));
        QTRY_VERIFY_WITH_TIMEOUT(monitor.refused(), 5000);
        QVERIFY(!monitor.active());
        const qsizetype changes = activity.count();
        QTest::qWait(500);
        QCOMPARE(activity.count(), changes); // no retries
        QCOMPARE(monitor.samples(), 0);

        QVERIFY(connection.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.refused(), 5000);
        QVERIFY(connection.connectTo(core)); // the next connection has the right secret
        QVERIFY(samplesArrive(monitor, 1));
        QVERIFY(!monitor.refused());
        QVERIFY(connection.disconnect());
    }
};

QTEST_MAIN(TestTrafficMonitor)
#include "test_traffic_monitor.moc"
