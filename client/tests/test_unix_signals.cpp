// The session-end signals reach the application on its event loop, once: raise() sends a
// real signal to this process.

#include "app/unix_signals.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace talvex;

namespace {

// The disposition SIGNAL has now.
void (*currentHandler(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

} // namespace

class TestUnixSignals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signalRunsTheCallbackOnTheLoop_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM (log-out)") << SIGTERM;
        QTest::newRow("SIGINT (Ctrl+C)") << SIGINT;
        QTest::newRow("SIGHUP (terminal closed)") << SIGHUP;
    }
    void signalRunsTheCallbackOnTheLoop() {
        QFETCH(int, signal);
        QList<int> received;
        UnixSignalHandler handler([&](int number) { received << number; });
        QVERIFY(handler.isActive());
        QCOMPARE(::raise(signal), 0);
        QVERIFY(received.isEmpty()); // not inside the signal handler
        QTRY_COMPARE_WITH_TIMEOUT(received, QList<int>{signal}, 5000);
        QCOMPARE(handler.received(), signal);
    }

    // The clean-up runs once: signals during it (a second Ctrl+C, SIGTERM from the session)
    // and after it neither re-enter nor repeat it.
    void furtherSignalsWhileEndingAreIgnored() {
        int calls = 0;
        int depth = 0;
        int deepest = 0;
        UnixSignalHandler handler([&](int) {
            ++calls;
            deepest = std::max(deepest, ++depth);
            ::raise(SIGINT);
            ::raise(SIGTERM);
            // The clean-up awaits the core's end on a nested loop, as quitting does.
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
            --depth;
        });
        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QTest::qWait(400);
        ::raise(SIGHUP);
        QTest::qWait(200);
        QCOMPARE(calls, 1);
        QCOMPARE(deepest, 1);
        QCOMPARE(handler.received(), SIGTERM);
    }

    // Only one handler owns the signals; the earlier dispositions come back when it goes.
    void oneHandlerAndDispositionsRestored() {
        const auto before = currentHandler(SIGHUP);
        {
            UnixSignalHandler first([](int) {});
            QVERIFY(first.isActive());
            QVERIFY(currentHandler(SIGHUP) != before);
            QTest::ignoreMessage(QtWarningMsg,
                                 "a signal handler is already installed; this one stays inactive");
            UnixSignalHandler second([](int) {});
            QVERIFY(!second.isActive());
        }
        QVERIFY(currentHandler(SIGHUP) == before);
        UnixSignalHandler again([](int) {});
        QVERIFY(again.isActive()); // the pipe was given back
    }
};

QTEST_MAIN(TestUnixSignals)
#include "test_unix_signals.moc"
