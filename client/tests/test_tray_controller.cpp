// The tray icon's menu per stored user in both languages, what each item does (against a
// real preferences file, the application's clipboard, the connection controller with the
// real core of this build on loopback), the primary click, the icon per platform and
// connection, and the tooltip's live figures.

#include "app/tray_controller.h"
#include "connection/app_shell.h"
#include "connection/async_tasks.h"
#include "connection/home_routines.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/method_channel.h"
#include "system/native_calls.h"
#include "system/process_runner.h"
#include "system/terminal_command.h"
#include "ui/traffic_monitor.h"
#include "ui/view_strings.h"

#include "support/capped_wait.h"
#include "support/loopback_core.h"

#include <QAction>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QWindow>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::LoopbackCore;
using talvex::test::StandInConnection;

namespace {

// The application around the controller's Exit, recording what it was asked.
class RecordingShell : public AppShell {
public:
    // Only noted: the shell has no window of its own to close.
    void closeMainWindow() override { calls << QStringLiteral("close window"); }
    // The co_return makes this a coroutine that finishes without waiting for anything, so Exit
    // carries on straight after it.
    QCoro::Task<> popNavigator() override {
        calls << QStringLiteral("pop navigator");
        co_return;
    }
    // The process is not ended, so the test lives on to check the recorded exit code.
    void endProcess(int exitCode) override { calls << QStringLiteral("end %1").arg(exitCode); }
    // In the order they were made, which the Exit case compares as a whole.
    QStringList calls;
};

// The menu as text, top to bottom: an item by its label, a separator as "|", a submenu as
// "label > item, item".
QStringList entries(const QMenu &menu) {
    QStringList list;
    for (QAction *action : menu.actions()) {
        // Checked before the text, because a separator is an ordinary action in the list too.
        if (action->isSeparator()) {
            list << QStringLiteral("|");
        } else if (QMenu *sub = action->menu()) {
            // One level deep is enough for this menu: the submenu becomes "Keep connection > Keep
            // always on, Keep always off".
            QStringList items;
            for (QAction *item : sub->actions()) {
                items << item->text();
            }
            list << action->text() + QStringLiteral(" > ") + items.join(QStringLiteral(", "));
        } else {
            list << action->text();
        }
    }
    return list;
}

// Finds an item by its label, depth first, including items inside submenus, and returns the first
// match or null. Labels depend on the current language. The pointer belongs to the menu as it is
// now, so look the item up again after a rebuild.
QAction *item(const QMenu &menu, const QString &text) {
    for (QAction *action : menu.actions()) {
        if (action->text() == text) {
            return action;
        }
        if (QMenu *sub = action->menu()) {
            if (QAction *inner = item(*sub, text)) {
                return inner;
            }
        }
    }
    return nullptr;
}

// The states of the stored user that decide on the keep-connection submenu. Only Premium, with a
// non-empty date, is expected to bring it; an empty premium and an unset one both give the plain
// menu.
enum class UserKind { None, EmptyPremium, NoPremiumMember, Premium };

const KeyMaterial material{QStringLiteral("0123456789abcdef"), QStringLiteral("ABCDEFGHIJKLMNOP"),
                           QStringLiteral("a1b2c3d4-e5f6-4711-8899-aabbccddeeff")};

// The offscreen platform of the tests cannot stack windows and says so once per raise().
void expectRaiseWarning() {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Needed because init() turns any warning into a failure. Qt Test also fails a case when
        // an ignored message never arrives, so call this once for each expected raise() and not as
        // a precaution.
        QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
    }
}

// A tray over a stand-in controller, a real preferences file and the application's clipboard.
struct Fixture {
    // Leaves setUp() to the test, so that a user, a window or a traffic monitor can be put in
    // place before the menu is first built. The platform is fixed to Linux to keep the icon paths
    // and the command text the same on any host.
    Fixture()
        : store(dir.filePath(QStringLiteral("preferences.conf")), material),
          clipboard(QGuiApplication::clipboard()), tray(connection.controller, store, shell, clipboard) {
        store.load();
        tray.setPlatform(Platform::Linux);
        tray.setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
    }
    // Writes the user straight to the store, as a sign-in elsewhere in the application would. A
    // failing QVERIFY in here returns from this helper only; the test is marked as failed but its
    // body runs on.
    void storeUser(UserKind kind) {
        UserRecord user;
        user.email = QStringLiteral("li.lei@example.com");
        switch (kind) {
        case UserKind::None:
            // Has to succeed on a store without a user as well, since the "nobody signed in" rows
            // call it on a fresh one.
            QVERIFY(store.removeUser());
            return;
        case UserKind::EmptyPremium:
            user.premium = QString();
            break;
        case UserKind::NoPremiumMember:
            // Premium keeps the value a new UserRecord has, unlike the empty string set above.
            break;
        case UserKind::Premium:
            user.premium = QStringLiteral("2027-06-30");
            break;
        }
        QVERIFY(store.saveUser(user));
    }

    // The order of the members matters: the store's path comes from dir, and the tray is built
    // from the connection, store, shell and clipboard. Being last, the tray is destroyed first,
    // while all of these still exist.
    QTemporaryDir dir;
    LocalStore store;
    StandInConnection connection;
    RecordingShell shell;
    SystemClipboard clipboard;
    TrayController tray;
};

} // namespace

// Drives the tray through its menu actions and the icon's signal, then looks at the store, the
// clipboard, the window or the recorded shell calls. Each case builds its own objects, but the
// language, the clipboard and the active ports belong to the whole process, so a case sets the
// ones it depends on.
class TestTrayController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        // A Chinese row of menuPerUser leaves its language behind, while most other cases find
        // items by their English labels.
        Strings::load(QStringLiteral("en"));
        // Any warning (a missing icon, the tray component complaining) fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    }

    void menuPerUser_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<UserKind>("user");
        QTest::addColumn<QStringList>("menu");
        // The submenu brings its own separator: the plain menu has five entries and the premium
        // menu seven.
        const QStringList plainEn{"Show", "|", "Copy terminal proxy command", "|", "Exit"};
        const QStringList premiumEn{"Show",
                                    "|",
                                    "Keep connection > Keep always on, Keep always off",
                                    "|",
                                    "Copy terminal proxy command",
                                    "|",
                                    "Exit"};
        const QStringList plainZh{"显示", "|", "拷贝终端代理命令", "|", "退出"};
        const QStringList premiumZh{
            "显示", "|", "保持连接 > 开启保持连接, 关闭保持连接", "|", "拷贝终端代理命令", "|", "退出"};
        QTest::newRow("en, nobody signed in") << "en" << UserKind::None << plainEn;
        QTest::newRow("en, empty premium") << "en" << UserKind::EmptyPremium << plainEn;
        QTest::newRow("en, no premium member") << "en" << UserKind::NoPremiumMember << plainEn;
        QTest::newRow("en, premium") << "en" << UserKind::Premium << premiumEn;
        QTest::newRow("zh, nobody signed in") << "zh_CN" << UserKind::None << plainZh;
        QTest::newRow("zh, empty premium") << "zh_CN" << UserKind::EmptyPremium << plainZh;
        QTest::newRow("zh, premium") << "zh_CN" << UserKind::Premium << premiumZh;
    }
    void menuPerUser() {
        QFETCH(QString, language);
        QFETCH(UserKind, user);
        QFETCH(QStringList, menu);
        Strings::load(language);
        Fixture fixture;
        // Stored before setUp(), so the very first build has to read the user.
        fixture.storeUser(user);
        fixture.tray.setUp();
        QCOMPARE(entries(*fixture.tray.menu()), menu);
        QCOMPARE(fixture.tray.trayIcon()->contextMenu(), fixture.tray.menu());
        // Without a traffic monitor the tooltip is the title alone.
        QCOMPARE(fixture.tray.toolTip(), Strings().mainTitle());
        QCOMPARE(fixture.tray.trayIcon()->toolTip(), Strings().mainTitle());
    }

    // A language change builds the menu again, in the new language.
    void rebuiltOnLanguageChangeWithTheStoredUser() {
        Fixture fixture;
        ViewStrings strings(nullptr);
        strings.choose({QStringLiteral("en")});
        fixture.tray.followLanguage(strings);
        fixture.storeUser(UserKind::Premium);
        fixture.tray.setUp();

        // Created after setUp(), so the first build is not counted.
        QSignalSpy rebuilt(&fixture.tray, &TrayController::menuRebuilt);
        strings.choose({QStringLiteral("zh-CN")});
        // Checked without turning the event loop: a language change rebuilds at once, unlike a
        // change in the store, which is waited for in menuFollowsTheStore.
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(entries(*fixture.tray.menu()),
                 QStringList({"显示", "|", "保持连接 > 开启保持连接, 关闭保持连接", "|", "拷贝终端代理命令",
                              "|", "退出"}));
        QCOMPARE(fixture.tray.trayIcon()->toolTip(), QStringLiteral("泰维"));
        strings.choose({QStringLiteral("en")});
    }

    // The menu follows the store whoever writes it: the keep-connection submenu comes and goes
    // with the premium user, and its check marks follow the stored value, without a restart
    // or a language change. Several writes at once build it once.
    void menuFollowsTheStore_data() {
        QTest::addColumn<UserKind>("before");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("menu");
        // Which keep-connection item is checked afterwards ("" without the submenu).
        QTest::addColumn<QString>("checked");
        const QStringList plain{"Show", "|", "Copy terminal proxy command", "|", "Exit"};
        const QStringList premium{"Show",
                                  "|",
                                  "Keep connection > Keep always on, Keep always off",
                                  "|",
                                  "Copy terminal proxy command",
                                  "|",
                                  "Exit"};
        QTest::newRow("a premium user signs in")
            << UserKind::None << "sign in premium" << premium << "Keep always off";
        QTest::newRow("the signed-in user becomes premium")
            << UserKind::NoPremiumMember << "sign in premium" << premium << "Keep always off";
        QTest::newRow("a payment switches keep-connection on")
            << UserKind::Premium << "keep on" << premium << "Keep always on";
        QTest::newRow("the premium user signs out") << UserKind::Premium << "sign out" << plain << "";
        QTest::newRow("the premium ends") << UserKind::Premium << "sign in free" << plain << "";
        QTest::newRow("a reset clears the store") << UserKind::Premium << "clear" << plain << "";
    }
    void menuFollowsTheStore() {
        QFETCH(UserKind, before);
        QFETCH(QString, change);
        QFETCH(QStringList, menu);
        QFETCH(QString, checked);
        Fixture fixture;
        fixture.storeUser(before);
        // Gives the rows a stored "off" to start from, so "Keep always on" can only be checked
        // because of the change under test.
        QVERIFY(fixture.store.setKeepConnection(false));
        fixture.tray.setUp();
        QSignalSpy rebuilt(&fixture.tray, &TrayController::menuRebuilt);
        if (change == QLatin1String("sign in premium")) {
            fixture.storeUser(UserKind::Premium);
        } else if (change == QLatin1String("sign in free")) {
            fixture.storeUser(UserKind::NoPremiumMember);
        } else if (change == QLatin1String("keep on")) {
            QVERIFY(fixture.store.setKeepConnection(true));
        } else if (change == QLatin1String("sign out")) {
            fixture.storeUser(UserKind::None);
        } else {
            // Any change text not named above ends up here, so a misspelt one in the table would
            // clear the store.
            QVERIFY(fixture.store.clearAll());
        }
        // Writes the value it has just read, so the expected check marks stay the same. It follows
        // the first change within the same turn of the event loop, and the two writes together may
        // cause one rebuild only.
        QVERIFY(fixture.store.setKeepConnection(fixture.store.isKeepConnection())); // a second write
        QTRY_COMPARE_WITH_TIMEOUT(rebuilt.count(), 1, 5000);
        // Gives a second rebuild, if one were queued, the chance to run before the count is
        // checked again.
        QCoreApplication::processEvents();
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(entries(*fixture.tray.menu()), menu);
        for (const QString &keep : {QStringLiteral("Keep always on"), QStringLiteral("Keep always off")}) {
            QAction *action = item(*fixture.tray.menu(), keep);
            // Both items exist or neither does. After "sign out" checked is empty, so both lookups
            // must give null; after "keep on" both are found and only "Keep always on" is checked.
            QCOMPARE(action != nullptr, !checked.isEmpty());
            if (action) {
                QCOMPARE(action->isChecked(), keep == checked);
            }
        }
    }

    // An item's own action rebuilds the menu after the item's signal: the menu and the item
    // are still there while it runs.
    void keepConnectionItemRebuildsAfterItsSignal() {
        Fixture fixture;
        fixture.storeUser(UserKind::Premium);
        fixture.tray.setUp();
        QSignalSpy rebuilt(&fixture.tray, &TrayController::menuRebuilt);
        // A QPointer turns null when its object is deleted, so the check after the trigger can
        // tell whether the action survived.
        QPointer<QAction> on = item(*fixture.tray.menu(), QStringLiteral("Keep always on"));
        on->trigger();
        QVERIFY(on); // not deleted inside its own trigger
        // The rebuild has been put off to the event loop, which the next line turns.
        QCOMPARE(rebuilt.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(rebuilt.count(), 1, 5000);
        // Looked up again, because the old pointer belongs to the menu before the rebuild.
        QVERIFY(item(*fixture.tray.menu(), QStringLiteral("Keep always on"))->isChecked());
    }

    void keepConnectionIsStored() {
        Fixture fixture;
        fixture.storeUser(UserKind::Premium);
        fixture.tray.setUp();
        // Both pointers stay usable through the triggers below, because the rebuild waits for the
        // event loop and this case never turns it.
        QAction *on = item(*fixture.tray.menu(), QStringLiteral("Keep always on"));
        QAction *off = item(*fixture.tray.menu(), QStringLiteral("Keep always off"));
        QVERIFY(on && off);
        QVERIFY(off->isChecked()); // absent reads as off
        on->trigger();
        QVERIFY(fixture.store.isKeepConnection());
        // The two items exclude each other, and the marks move at once, before any rebuild.
        QVERIFY(on->isChecked() && !off->isChecked());
        {
            // A second store on the same location sees only what has been written out. It is gone
            // again before the next trigger writes.
            LocalStore reread(fixture.store.location());
            QVERIFY(reread.load());
            QVERIFY(reread.isKeepConnection()); // on disk, not only in memory
        }
        off->trigger();
        QVERIFY(!fixture.store.isKeepConnection());
        // The controller reads the same key: with keep-connection on it reconnects.
        on->trigger();
        // Builds the menu directly instead of waiting for the event loop. From here on the items
        // are looked up afresh.
        fixture.tray.rebuild();
        QVERIFY(item(*fixture.tray.menu(), QStringLiteral("Keep always on"))->isChecked());
    }

    void primaryClickShowsTheWindow_data() {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<bool>("shown");
        // Only Trigger brings up the window. The other reasons must leave it hidden, the context
        // click among them, which is the one for the menu.
        QTest::newRow("primary click") << QSystemTrayIcon::Trigger << true;
        QTest::newRow("context click") << QSystemTrayIcon::Context << false;
        QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << false;
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false;
        QTest::newRow("unknown") << QSystemTrayIcon::Unknown << false;
    }
    void primaryClickShowsTheWindow() {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(bool, shown);
        Fixture fixture;
        QWindow window;
        window.resize(420, 840);
        fixture.tray.setWindow(&window);
        fixture.tray.setUp();
        // Announced only for the row that raises the window, since an expected message that stays
        // away fails the test.
        if (shown) {
            expectRaiseWarning();
        }
        // Emitted by hand, so no system tray and no real mouse are needed.
        Q_EMIT fixture.tray.trayIcon()->activated(reason);
        QCOMPARE(window.isVisible(), shown);
    }

    // Show brings back a hidden or minimised window and asks for the focus.
    void showRestoresAndActivates() {
        Fixture fixture;
        QWindow window;
        window.resize(420, 840);
        // Leaves the window both minimised and hidden, so making it visible is not enough: Show
        // has to clear the minimised state too.
        window.showMinimized();
        window.hide();
        fixture.tray.setWindow(&window);
        fixture.tray.setUp();
        expectRaiseWarning();
        item(*fixture.tray.menu(), QStringLiteral("Show"))->trigger();
        QVERIFY(window.isVisible());
        QVERIFY(!(window.windowStates() & Qt::WindowMinimized));
        // The window system reports activation through the event loop, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(window.isActive(), 5000);
    }

    // macOS through the stand-ins: the command only while a core runs, with the ports of the
    // last start (the real core's HTTP port here).
    void copyTerminalCommandWhileACoreRuns_data() {
        QTest::addColumn<bool>("running");
        QTest::newRow("core running") << true;
        QTest::newRow("no core") << false;
    }
    void copyTerminalCommandWhileACoreRuns() {
        QFETCH(bool, running);
        LoopbackCore core(QUuid::createUuid().toString(QUuid::WithoutBraces));
        // Started in the "no core" row too: what the tray is told about a running core comes from
        // expectCoreRunning() below, not from this process.
        QVERIFY(core.start());
        Fixture fixture;
        fixture.tray.setUp();
        QVERIFY(fixture.connection.connectTo(core)); // records the ports of this start
        // Set after connecting and before the trigger, so in the "no core" row any change to it
        // comes from the menu item.
        QGuiApplication::clipboard()->setText(QStringLiteral("what the user copied"));
        fixture.connection.expectCoreRunning(running);
        item(*fixture.tray.menu(), QStringLiteral("Copy terminal proxy command"))->trigger();
        // The trigger only starts the copy; the clipboard can be read once the tray's tasks have
        // settled.
        QVERIFY(test::finishedWithin(fixture.tray.tasks().whenSettled()));
        const QString port = QString::number(core.httpPort());
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 running
                     ? QStringLiteral("export https_proxy=http://127.0.0.1:%1 http_proxy=http://127.0.0.1:%1 "
                                      "all_proxy=socks5://127.0.0.1:%1")
                           .arg(port)
                     : QStringLiteral("what the user copied"));
        QVERIFY(fixture.connection.allMet());
    }

    // Linux for real: the core of this test runs, so the process check finds one.
    void copyTerminalCommandOnLinux() {
        LoopbackCore core(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(core.start());
        QtProcessRunner runner;
        RecordingMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        QTemporaryDir temp;
        const PathService paths{temp.path(), QStringLiteral("/")};
        // Built on the real process runner, so whether a core runs is found out from the system
        // and not from a scripted answer.
        CoreProcess linuxCore(Platform::Linux, paths, runner, DesktopPlugin(channel));
        HomeState state;
        ScriptedPrompts prompts;
        ConnectionController controller(state, linuxCore, prompts, paths);
        QTemporaryDir dir;
        LocalStore store(dir.filePath(QStringLiteral("p.conf")));
        RecordingShell shell;
        SystemClipboard clipboard(QGuiApplication::clipboard());
        TrayController tray(controller, store, shell, clipboard);
        tray.setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
        tray.setUp();
        // Nothing connects through this controller, so the ports a start would have recorded are
        // set by hand.
        setActivePorts(core.httpPort(), 11080);
        item(*tray.menu(), QStringLiteral("Copy terminal proxy command"))->trigger();
        QVERIFY(test::finishedWithin(tray.tasks().whenSettled()));
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 terminalProxyCommand(Platform::Linux, core.httpPort(), 11080));
    }

    // Exit while connected: window closed, core ended, system proxy off, process ended with 0;
    // a second Exit while the first runs does nothing.
    void exitEndsEverything() {
        LoopbackCore core(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(core.start());
        Fixture fixture;
        fixture.tray.setUp();
        QVERIFY(fixture.connection.connectTo(core));
        // Both expectations are set before the trigger, because Exit asks about the core and then
        // stops it.
        fixture.connection.expectCoreRunning(true);
        fixture.connection.expectStop();
        QAction *exit = item(*fixture.tray.menu(), QStringLiteral("Exit"));
        exit->trigger();
        // Follows with no turn of the event loop in between, so it meets the first Exit before
        // that could wait for anything from the loop.
        exit->trigger();
        // Exit runs among the controller's tasks, not the tray's, so those are the ones to wait
        // for.
        QVERIFY(test::finishedWithin(fixture.connection.controller.tasks().whenSettled()));
        // Compares the order and the number of calls: a second Exit that ran would have added its
        // own entries.
        QCOMPARE(fixture.shell.calls, QStringList({"close window", "pop navigator", "end 0"}));
        QVERIFY(fixture.connection.allMet()); // the core's stop and the proxy's off ran once
    }

    void iconPerPlatform_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("path");
        QTest::newRow("linux") << Platform::Linux << false << "/opt/t/assets/images/app_icon.png";
        QTest::newRow("linux, connected")
            << Platform::Linux << true << "/opt/t/assets/images/app_icon_connected.png";
        QTest::newRow("windows") << Platform::Windows << false << "/opt/t/assets/images/app_icon.ico";
        QTest::newRow("windows, connected")
            << Platform::Windows << true << "/opt/t/assets/images/app_icon_connected.ico";
        // macOS takes the icon from beside the asset folder: "/opt/t/assets" leads to
        // "/opt/t/Resources/AppIcon.icns".
        QTest::newRow("macOS: the bundle's resource")
            << Platform::MacOS << false << "/opt/t/Resources/AppIcon.icns";
    }
    void iconPerPlatform() {
        QFETCH(Platform, platform);
        QFETCH(bool, connected);
        QFETCH(QString, path);
        // Only the path is computed, so "/opt/t" does not have to exist.
        QCOMPARE(TrayController::iconPath(platform, QStringLiteral("/opt/t/assets"), connected), path);
        if (platform != Platform::MacOS) {
            // The build draws each file.
            const QString built =
                TrayController::iconPath(platform, QStringLiteral(TALVEX_ASSET_DIR), connected);
            // QFileInfo gives size 0 for a file that does not exist, so this catches a missing
            // file as well as an empty one.
            QVERIFY2(QFileInfo(built).size() > 0, qPrintable(built));
        }
    }

    // The icon shows whether the client is connected; the tooltip adds the live figures.
    void iconAndTooltipFollowTheConnection() {
        LoopbackCore core(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(core.start());
        Fixture fixture;
        TrafficMonitor monitor(fixture.connection.controller);
        // Handed over before setUp(), so the tray knows the monitor from the start.
        fixture.tray.setTrafficMonitor(&monitor);
        fixture.tray.setUp();
        QVERIFY(fixture.tray.currentIconPath().endsWith(QStringLiteral("/images/app_icon.png")));
        QVERIFY(!fixture.tray.trayIcon()->icon().isNull());

        QVERIFY(fixture.connection.connectTo(core));
        // Checked as soon as connectTo() returns, without a wait: the icon follows the connection
        // itself and not the first traffic sample.
        QVERIFY(fixture.tray.currentIconPath().endsWith(QStringLiteral("/images/app_icon_connected.png")));
        QVERIFY(!fixture.tray.trayIcon()->icon().isNull());
        QTRY_VERIFY_WITH_TIMEOUT(monitor.samples() > 0, 10000);
        // The title stands on the first line and the figures on the second, two spaces apart. No
        // event loop runs between reading the tooltip and the monitor's texts, so both show the
        // same sample.
        QCOMPARE(fixture.tray.trayIcon()->toolTip(),
                 QStringLiteral("Talvex\n\u2191 %1  \u2193 %2").arg(monitor.upText(), monitor.downText()));

        QVERIFY(fixture.connection.disconnect());
        QVERIFY(fixture.tray.currentIconPath().endsWith(QStringLiteral("/images/app_icon.png")));
        // The figures go away once the monitor has stopped, which may come after disconnect()
        // returns, so the plain title is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.tray.trayIcon()->toolTip(), QStringLiteral("Talvex"), 5000);
    }
};

// QMenu and QSystemTrayIcon need a QApplication, which this macro creates when the test is built
// with Qt Widgets.
QTEST_MAIN(TestTrayController)
#include "test_tray_controller.moc"
