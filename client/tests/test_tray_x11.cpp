// The tray icon on a real X11 display: its own Xvfb and the trayer panel as the tray. The
// icon appears in a tray that runs, and in one that starts after the client; without a
// tray nothing is shown and nothing complains.

#include "app/tray_controller.h"
#include "connection/app_shell.h"
#include "connection/home_routines.h"
#include "storage/local_store.h"

#include "support/loopback_core.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvex;
using talvex::test::StandInConnection;

namespace {

// A shell whose actions do nothing, so whatever the controller asks of it cannot end the test
// process. popNavigator() is still a coroutine and completes once awaited.
class QuietShell : public AppShell {
public:
    void closeMainWindow() override {}
    QCoro::Task<> popNavigator() override { co_return; }
    void endProcess(int) override {}
};

// The trayer panel: an XEmbed system tray on the test's display.
std::unique_ptr<QProcess> startTray() {
    auto tray = std::make_unique<QProcess>();
    // The panel inherits DISPLAY from this process, which main() has set by then, and so opens on
    // the Xvfb server.
    tray->start(QStringLiteral("trayer"),
                {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                 QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                 QStringLiteral("--height"), QStringLiteral("24")});
    // A started process has not claimed the tray yet, so the tests go on to poll for the tray or
    // for the icon's geometry.
    tray->waitForStarted(5000);
    return tray;
}

// SIGTERM first, SIGKILL after 3 seconds without an exit; waiting both times keeps a running
// process from reaching the QProcess destructor.
void endTray(QProcess &tray) {
    tray.terminate();
    if (!tray.waitForFinished(3000)) {
        tray.kill();
        tray.waitForFinished(3000);
    }
}

// Member order matters: the tray is built from the members above it, so it comes last and is
// destroyed first, while the folder under the store goes last.
struct Fixture {
    Fixture()
        : store(dir.filePath(QStringLiteral("p.conf"))), clipboard(QGuiApplication::clipboard()),
          tray(connection.controller, store, shell, clipboard) {
        tray.setPlatform(Platform::Linux);
        tray.setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
    }
    QTemporaryDir dir;
    LocalStore store;
    StandInConnection connection;
    QuietShell shell;
    SystemClipboard clipboard;
    TrayController tray;
};

} // namespace

class TestTrayX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here keeps Qt Test from running the test functions on a platform without X11
    // trays.
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void iconAppearsInARunningTray() {
        auto panel = startTray();
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        Fixture fixture;
        fixture.tray.setUp();
        QVERIFY(fixture.tray.trayIcon()->isVisible());
        // isVisible() only tells that the icon was asked to show; a geometry tells that the panel
        // has taken it in.
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.tray.trayIcon()->geometry().isEmpty(), 10000);
        endTray(*panel);
        // The next test begins by requiring that no tray is left.
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    }

    void iconAppearsWhenATrayStartsLater() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        Fixture fixture;
        fixture.tray.setUp();
        QVERIFY(fixture.tray.trayIcon()->geometry().isEmpty());
        auto panel = startTray();
        // setUp() is not called again: the icon already shown has to move into the new tray by
        // itself.
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.tray.trayIcon()->geometry().isEmpty(), 10000);
        endTray(*panel);
    }
};

// Runs the tests on a display of their own: the first free number from 70 on.
int main(int argc, char **argv) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
        std::fputs("Xvfb and trayer are needed (scripts/setup)\n", stderr);
        return 1;
    }
    int number = 70;
    // Either the lock file or the socket marks a number as taken: with /tmp/.X70-lock present the
    // search goes on to 71 and the display is ":71".
    while (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) ||
           QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) {
        ++number;
    }
    const std::string name = ":" + std::to_string(number);
    const pid_t server = fork();
    if (server == 0) {
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        // Reached only when execlp() fails; _exit() leaves without running the parent's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
    // At most 100 waits of 100 ms, about 10 seconds.
    for (int waited = 0; !QFileInfo::exists(socket) && waited < 100; ++waited) {
        usleep(100 * 1000);
    }
    if (!QFileInfo::exists(socket)) {
        kill(server, SIGTERM);
        std::fputs("Xvfb did not start\n", stderr);
        return 1;
    }
    // Set before QApplication is built, since it picks its platform and display then.
    qputenv("DISPLAY", QByteArray::fromStdString(name));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the XEmbed tray, not a status notifier elsewhere
    int result = 1;
    {
        // The inner block destroys the application while the server still runs; losing the display
        // under a live X11 connection would end the process.
        QApplication app(argc, argv);
        TestTrayX11 tests;
        result = QTest::qExec(&tests, argc, argv);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return result;
}

#include "test_tray_x11.moc"
