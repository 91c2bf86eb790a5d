/*
 * Pins the exact proxy command text for each platform and checks when copying may replace what is
 * on the clipboard. The first two cases call terminalProxyCommand directly, which takes the HTTP
 * port before the SOCKS port. The last one runs copyTerminalProxyCommand on the application's
 * clipboard with a canned answer for whether the core runs. It builds its expected text with
 * terminalProxyCommand, so a wrong text shows up only in the first two.
 */
#include "support/capped_wait.h"
#include "system/terminal_command.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

using namespace talvex;

class TestTerminalCommand : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void commandTexts_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("command");
        const QString mac =
            QStringLiteral("export https_proxy=http://127.0.0.1:11086 "
                           "http_proxy=http://127.0.0.1:11086 all_proxy=socks5://127.0.0.1:11080");
        QTest::newRow("macOS") << Platform::MacOS << mac;
        QTest::newRow("linux uses the macOS form") << Platform::Linux << mac;
        QTest::newRow("windows, both shells, trailing space")
            << Platform::Windows
            << QStringLiteral(
                   "set http_proxy=http://127.0.0.1:11086 && set https_proxy=http://127.0.0.1:11086 && "
                   "$env:http_proxy=\"http://127.0.0.1:11086\" && "
                   "$env:https_proxy=\"http://127.0.0.1:11086\" ");
        // Android and iOS have no command, which shows as an empty string.
        QTest::newRow("android") << Platform::Android << QString();
        QTest::newRow("ios") << Platform::IOS << QString();
    }
    void commandTexts() {
        QFETCH(Platform, platform);
        QFETCH(QString, command);
        QCOMPARE(terminalProxyCommand(platform, 11086, 11080), command);
    }

    void portsComeFromTheCaller() {
        // Ports other than the table's, and different from each other: 7890 has to land in both
        // HTTP parts and 7891 in the SOCKS part.
        QCOMPARE(terminalProxyCommand(Platform::Linux, 7890, 7891),
                 "export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890 "
                 "all_proxy=socks5://127.0.0.1:7891");
    }

    void copyOnlyWhileTheCoreRuns_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("copied");
        QTest::newRow("linux, running") << Platform::Linux << true << true;
        QTest::newRow("windows, running") << Platform::Windows << true << true;
        QTest::newRow("linux, stopped") << Platform::Linux << false << false;
        QTest::newRow("android, running") << Platform::Android << true << false;
    }
    void copyOnlyWhileTheCoreRuns() {
        QFETCH(Platform, platform);
        QFETCH(bool, running);
        QFETCH(bool, copied);
        QClipboard *clipboard = QGuiApplication::clipboard();
        const QString before = QStringLiteral("what the user copied");
        clipboard->setText(before);
        int asked = 0;
        // A lambda coroutine reads its captures from the closure object, so it is kept in a named
        // local that outlives the task.
        auto isCoreRunning = [&asked, running]() -> QCoro::Task<bool> {
            ++asked;
            co_return running;
        };
        QVERIFY(
            test::finishedWithin(copyTerminalProxyCommand(platform, isCoreRunning, clipboard, 11086, 11080)));
        // Holds for the Android row too: the core is asked once even where nothing can be copied.
        QCOMPARE(asked, 1);
        QCOMPARE(clipboard->text(), copied ? terminalProxyCommand(platform, 11086, 11080) : before);
    }
};

QTEST_MAIN(TestTerminalCommand)
#include "test_terminal_command.moc"
