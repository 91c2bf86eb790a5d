// The window as a person meets it, in-process under the offscreen platform, with the real
// client behind it: the development backend (free ports), ss-server as the Shadowsocks
// location's upstream, our core deployed into a scratch folder, gsettings in a key file.
//
// The functions run in order and share the window:
//   start-up page -> home (idle, both languages, run-time switch) -> privacy agreed ->
//   location list picks "Local Shadowsocks" and connects (with the test line) -> the
//   connect button disconnects -> Share -> Reset while connected -> closing the window.
// No QML warning may appear at any point.
//
// With SCREENSHOT_DIR set, PNGs of the start-up page and of the home screen (disconnected,
// network analytics, connecting, connected, the location list) in English and Chinese are
// written there (scripts/screenshots).
//
// Uses the core's fixed ports 11086, 11080 and 19495, and the home screen's start ends every
// core of this user: ctest runs it alone (test_ui_home.cmake).

#include "app/root_app.h"
#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "storage/local_store.h"
#include "system/process_runner.h"
#include "ui/home_actions.h"
#include "ui/locations_model.h"
#include "ui/prompt_presenter.h"
#include "ui/side_menu_actions.h"
#include "ui/view_strings.h"

#include "support/capped_wait.h"
#include "support/dev_window_options.h"
#include "support/devbackend_process.h"
#include "support/host_window.h"
#include "support/loopback.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace talvex;
using talvex::test::freeLoopbackPort;
using talvex::test::portAccepts;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using talvex::test::collectAccessible;
using talvex::test::DevBackendProcess;
using talvex::test::findItem;
using talvex::test::waitWithin;

class HomeScreenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void windowIsFixedCentredAndTitled();
    void homeReplacesTheStartupPage();
    void idleHome_data();
    void idleHome();
    void controlsCarryAccessibleNames();
    void privacyAgreedStartsTheRoutines();
    void locationListPicksALocationAndConnects();
    void connectButtonDisconnects();
    void shareOpensTheLinkAndCopiesIt();
    void resetWhileConnectedWipesStopsAndEnds();
    void closingTheWindowEndsTheClient();

private:
    QQuickItem *item(const QString &name, const QString &text = {}) const {
        return findItem(m_app->window()->contentItem(), name, text);
    }
    QString textOf(const QString &name) const {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : u"<no item %1>"_s.arg(name);
    }
    void click(QQuickItem *target);
    // Waits until the presenter shows a dialog of KIND and answers it with BUTTON.
    bool answer(const QString &kind, int button);
    // Runs the accessibility "Press" action of the button named BUTTON_NAME; false when the
    // window has no such button.
    bool pressAccessibly(const QString &buttonName);
    void screenshot(const QString &name);
    // Both languages of the current screen: NAME-en.png and NAME-zh.png.
    void screenshots(const QString &name);
    QString gsettingsMode();
    bool coreRunning() { return waitWithin(m_app->client().core().isCoreRunning(), 30s).value_or(true); }

    QTemporaryDir m_temp{QDir::tempPath() + u"/talvex home XXXXXX"_s};
    std::unique_ptr<DevBackendProcess> m_backend;
    QProcess m_shadowsocks;
    std::unique_ptr<RootApp> m_app;
    QList<int> m_endedWith;
    QList<QUrl> m_opened;
    QString m_screenshotDir;
    // Warnings of the QML engine and of Qt Quick (binding errors, unknown properties, ...).
    std::optional<test::MessageRecorder> m_qmlWarnings;
};

void HomeScreenTest::initTestCase() {
    m_qmlWarnings.emplace();
    QVERIFY(m_temp.isValid());
    m_screenshotDir = qEnvironmentVariable("SCREENSHOT_DIR");
    if (!m_screenshotDir.isEmpty())
        QVERIFY(QDir().mkpath(m_screenshotDir));
    QVERIFY2(QFile::exists(u"" TALVEX_ASSET_DIR "/libs/talvexlabfw"_s), "the build copies the core");

    // ss-server as the data file's Shadowsocks upstream, then the backend that points at it.
    const quint16 ssPort = freeLoopbackPort();
    const QString ssConfig = m_temp.filePath(u"ss-server.json"_s);
    const DevBackendProcess::Exit written = DevBackendProcess::runToExit(
        {u"--data"_s, DevBackendProcess::defaultDataFile(), u"--shadowsocks-port"_s, QString::number(ssPort),
         u"--write-shadowsocks-config"_s, ssConfig});
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.standardError));
    const QString server = QStandardPaths::findExecutable(u"ss-server"_s);
    QVERIFY2(!server.isEmpty(), "ss-server (shadowsocks-libev) is needed");
    m_shadowsocks.start(server, {u"-c"_s, ssConfig});
    QVERIFY(m_shadowsocks.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(portAccepts(ssPort), 10000);
    m_backend = std::make_unique<DevBackendProcess>();
    QVERIFY2(m_backend->start({}, {u"--shadowsocks-port"_s, QString::number(ssPort)}),
             qPrintable(m_backend->errorText()));

    RootAppOptions options = test::devWindowOptions(m_temp.path(), [this] { return m_backend->httpsBase(); });
    options.client.probe = test::devProbe(m_backend->httpsBase());
    options.splashFixedWait = 500ms;
    options.endProcess = [this](int code) { m_endedWith.append(code); };
    options.openUrl = [this](const QUrl &url) {
        m_opened.append(url);
        return true;
    };
    m_app = std::make_unique<RootApp>(std::move(options));
    // The test line stays long enough to be read after the press has finished.
    m_app->client().controller().setTestLineLifetime(10min);

    QSignalSpy firstFrame(m_app.get(), &RootApp::firstFrameShown);
    QVERIFY(m_app->start());
    QVERIFY(m_app->window()->isVisible());
    // The start-up page is what the first frame shows.
    QVERIFY(item(u"splashPage"_s));
    screenshots(u"splash"_s);
    QVERIFY(firstFrame.count() == 1 || firstFrame.wait(10000));
}

void HomeScreenTest::cleanup() {
    const QStringList warnings = m_qmlWarnings->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
}

void HomeScreenTest::cleanupTestCase() {
    if (m_app)
        test::finishedWithin(m_app->client().core().stopCore(), 30s);
    m_app.reset();
    if (m_shadowsocks.state() != QProcess::NotRunning) {
        m_shadowsocks.kill();
        m_shadowsocks.waitForFinished(5000);
    }
    m_qmlWarnings.reset();
}

void HomeScreenTest::click(QQuickItem *target) {
    QVERIFY(target);
    QVERIFY(target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_app->window(), Qt::LeftButton, {}, centre.toPoint());
}

bool HomeScreenTest::answer(const QString &kind, int button) {
    PromptPresenter &prompts = m_app->prompts();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        if (prompts.showing() && prompts.current().kind == kind) {
            prompts.answer(button, prompts.current().serial);
            return true;
        }
        if (prompts.showing() && prompts.current().kind != u"PrivacyAgreement"_s) {
            // Start-up news or a rating prompt on the way: closed without an answer.
            qInfo() << "closing a" << prompts.current().kind << "dialog on the way";
            prompts.answer(int(prompts.current().buttons.size()) - 1, prompts.current().serial);
        }
        QTest::qWait(20);
    }
    return false;
}

void HomeScreenTest::screenshot(const QString &name) {
    if (m_screenshotDir.isEmpty())
        return;
    const QString failed = test::saveScreenshot(m_app->window(), m_screenshotDir, name + u".png"_s);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void HomeScreenTest::screenshots(const QString &name) {
    if (m_screenshotDir.isEmpty())
        return;
    const QString before = m_app->strings().language();
    m_app->chooseLanguage({u"en_US"_s});
    screenshot(name + u"-en"_s);
    m_app->chooseLanguage({u"zh_CN"_s});
    screenshot(name + u"-zh"_s);
    m_app->chooseLanguage({before});
}

QString HomeScreenTest::gsettingsMode() {
    const auto result = waitWithin(m_app->client().runner().runProcess(
        u"gsettings"_s, {u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s}));
    return result ? result->outputText().trimmed() : QString();
}

void HomeScreenTest::windowIsFixedCentredAndTitled() {
    QQuickWindow *window = m_app->window();
    QCOMPARE(window->title(), u"Talvex"_s);
    QCOMPARE(window->size(), QSize(420, 840));
    QCOMPARE(window->minimumSize(), QSize(420, 840));
    QCOMPARE(window->maximumSize(), QSize(420, 840));
    // Centred; the frame, where the platform draws one, may shift it by its margins.
    const QPoint offset = window->frameGeometry().center() - window->screen()->availableGeometry().center();
    QVERIFY2(qAbs(offset.x()) <= 8 && qAbs(offset.y()) <= 8,
             qPrintable(u"%1,%2"_s.arg(offset.x()).arg(offset.y())));
    // The title stays the same in Chinese.
    m_app->chooseLanguage({u"zh_CN"_s});
    QCOMPARE(window->title(), u"Talvex"_s);
    m_app->chooseLanguage({u"en_US"_s});
    QVERIFY(!QGuiApplication::windowIcon().isNull());
}

void HomeScreenTest::homeReplacesTheStartupPage() {
    QSignalSpy started(m_app.get(), &RootApp::homeStarted);
    QVERIFY(m_app->homeShowing() || started.wait(15000));
    QTRY_VERIFY_WITH_TIMEOUT(item(u"homeScreen"_s) && !item(u"splashPage"_s), 10000);
}

void HomeScreenTest::idleHome_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("button");
    QTest::newRow("en") << u"en_US"_s << u"Disconnect"_s << u"Location"_s << u"Connect"_s;
    QTest::newRow("zh") << u"zh_CN"_s << u"未连接"_s << u"选择地区"_s << u"连接"_s;
}

void HomeScreenTest::idleHome() {
    QFETCH(QString, locale);
    QFETCH(QString, status);
    QFETCH(QString, label);
    QFETCH(QString, button);
    // The language switches while the window shows: every text redraws.
    m_app->chooseLanguage({locale});
    QCOMPARE(textOf(u"statusText"_s), status);
    QCOMPARE(textOf(u"locationLabel"_s), label);
    QCOMPARE(textOf(u"connectButton"_s), button);
    QCOMPARE(textOf(u"locationButton"_s), label);
    QVERIFY(!item(u"testRow"_s)->isVisible());
    QVERIFY(!item(u"connectSpinner"_s)->isVisible());
    QQuickItem *dot = item(u"statusDot"_s);
    QCOMPARE(dot->property("color").value<QColor>(), QColor::fromRgba(0x80E46767));
    QCOMPARE(dot->property("border").value<QObject *>()->property("color").value<QColor>(),
             QColor::fromRgba(0xFFE46767));
    screenshot(u"home-disconnected-"_s + locale.left(2));
    m_app->chooseLanguage({u"en_US"_s});
}

void HomeScreenTest::controlsCarryAccessibleNames() {
    QList<std::pair<QAccessible::Role, QString>> names;
    collectAccessible(QAccessible::queryAccessibleInterface(m_app->window()), names);
    for (const QString &name :
         {u"Menu"_s, u"Share"_s, u"Other platforms"_s, u"Reset"_s, u"Connect"_s, u"Location"_s}) {
        QStringList seen;
        for (const auto &[role, text] : names)
            seen << u"%1:%2"_s.arg(int(role)).arg(text);
        QVERIFY2(names.contains({QAccessible::Button, name}),
                 qPrintable(name + u" among "_s + seen.join(u", "_s)));
    }
    // The privacy dialog asked at start holds the keyboard until it is answered, and a
    // screen reader's "Press" on a button behind it does nothing.
    QSignalSpy menu(&m_app->actions(), &HomeActions::menuRequested);
    QVERIFY(!item(u"connectButton"_s)->hasActiveFocus());
    QVERIFY(pressAccessibly(u"Menu"_s));
    QCOMPARE(menu.count(), 0);
}

bool HomeScreenTest::pressAccessibly(const QString &buttonName) {
    return test::pressAccessibly(
        test::findAccessibleButton(QAccessible::queryAccessibleInterface(m_app->window()), buttonName));
}

void HomeScreenTest::privacyAgreedStartsTheRoutines() {
    QVERIFY(answer(u"PrivacyAgreement"_s, 0));
    // Keyboard: once the dialog is gone the connect button has the focus, and Tab moves on to
    // the location button.
    QTRY_VERIFY_WITH_TIMEOUT(item(u"connectButton"_s)->hasActiveFocus(), 5000);
    QTest::keyClick(m_app->window(), Qt::Key_Tab);
    QVERIFY(item(u"locationButton"_s)->hasActiveFocus());
    QTest::keyClick(m_app->window(), Qt::Key_Backtab);
    QVERIFY(item(u"connectButton"_s)->hasActiveFocus());
    // With the dialog gone, the accessibility "Press" action presses a button like a click.
    QSignalSpy menu(&m_app->actions(), &HomeActions::menuRequested);
    QVERIFY(pressAccessibly(u"Menu"_s));
    QCOMPARE(menu.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"sideMenuPanel"_s) && item(u"sideMenuPanel"_s)->isVisible(), 5000);
    m_app->sideMenu().closeMenu();
    QTRY_VERIFY_WITH_TIMEOUT(!item(u"sideMenuPanel"_s)->isVisible(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(m_app->client().store().readServerMap().hasValue(), 60000);
    QVERIFY(m_app->client().store().isPrivacyAgreed().valueOr(false));
}

void HomeScreenTest::locationListPicksALocationAndConnects() {
    ConnectionController &controller = m_app->client().controller();
    click(item(u"locationButton"_s));
    QTRY_VERIFY_WITH_TIMEOUT(item(u"locationRow"_s, u"Local Shadowsocks"_s), 20000);
    QTest::qWait(400); // the sheet's opening transition
    screenshots(u"location-list"_s);

    // Each stage of the attempt, drawn as it happens (once its line has reached the view).
    bool analytics = false;
    bool waiting = false;
    QList<ConnectionController::State> states;
    // The watchers end with this function, however it ends.
    QObject watching;
    connect(&controller, &ConnectionController::stateChanged, &watching,
            [&] { states.append(controller.state()); });
    connect(&controller, &ConnectionController::testDetailTextChanged, &watching, [&] {
        const QString line = controller.testDetailText();
        if (controller.state() == ConnectionController::State::SpeedTesting && !analytics &&
            line == u"Network Analytics"_s) {
            analytics = true;
            QCOMPARE(textOf(u"testDetail"_s), line);
            QVERIFY(item(u"connectSpinner"_s)->isVisible());
            screenshots(u"home-network-analytics"_s);
        } else if (controller.state() == ConnectionController::State::Connecting && !waiting &&
                   line == u"Waiting for response"_s) {
            waiting = true;
            QVERIFY(item(u"testRow"_s)->isVisible());
            QCOMPARE(textOf(u"testDetail"_s), line);
            screenshots(u"home-connecting"_s);
        }
    });
    // A choice while a core runs only changes the label; the press needs no core of this user
    // (on a shared machine another program's core may still be ending).
    QTRY_VERIFY_WITH_TIMEOUT(!coreRunning(), 120000);
    QSignalSpy chosen(&m_app->locations(), &LocationsModel::serversChosen);
    click(item(u"locationRow"_s, u"Local Shadowsocks"_s));
    QCOMPARE(chosen.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!item(u"locationRows"_s) || !item(u"locationRows"_s)->isVisible(), 5000);
    // Connected, or failed: a failed attempt ends the wait at once with its reason.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy() && (controller.isConnected() || controller.hasFailure()),
                             240000);
    QVERIFY2(controller.isConnected(), qPrintable(controller.lastFailureText()));
    QVERIFY(states.contains(ConnectionController::State::SpeedTesting));
    QVERIFY(analytics);
    QVERIFY(waiting);

    const auto selected = m_app->client().state().selectedServers();
    QVERIFY(selected && !selected->isEmpty());
    QCOMPARE(selected->first().profile.name.value_or(QString()), u"Local Shadowsocks"_s);
    QCOMPARE(textOf(u"statusText"_s), u"Connected"_s);
    QCOMPARE(textOf(u"locationLabel"_s), u"Local Shadowsocks"_s);
    QCOMPARE(textOf(u"connectButton"_s), u"Connected"_s);
    QVERIFY(item(u"testRow"_s)->isVisible());
    static const QRegularExpression line(u"^HTTPS handshake took \\d+ ms$"_s);
    QVERIFY2(line.match(textOf(u"testDetail"_s)).hasMatch(), qPrintable(textOf(u"testDetail"_s)));
    QCOMPARE(item(u"statusDot"_s)->property("color").value<QColor>(), QColor::fromRgba(0x8044D7B6));
    QVERIFY(!item(u"connectSpinner"_s)->isVisible());
    QCOMPARE(gsettingsMode(), u"'manual'"_s);
    screenshots(u"home-connected"_s);
    m_app->chooseLanguage({u"zh_CN"_s});
    QCOMPARE(textOf(u"statusText"_s), u"已连接"_s);
    QCOMPARE(textOf(u"connectButton"_s), u"已连接"_s);
    m_app->chooseLanguage({u"en_US"_s});
}

void HomeScreenTest::connectButtonDisconnects() {
    click(item(u"connectButton"_s));
    ConnectionController &controller = m_app->client().controller();
    QTRY_VERIFY_WITH_TIMEOUT(!controller.isConnected() && !controller.isBusy(), 60000);
    QVERIFY(!coreRunning());
    QCOMPARE(gsettingsMode(), u"'none'"_s);
    QCOMPARE(textOf(u"statusText"_s), u"Disconnect"_s);
    // The chosen location stays on the label.
    QCOMPARE(textOf(u"locationLabel"_s), u"Local Shadowsocks"_s);
}

void HomeScreenTest::shareOpensTheLinkAndCopiesIt() {
    const ReadResult<ServerConfig> config = m_app->client().store().readServerConfig();
    QVERIFY(config.hasValue() && config->appUrl);
    click(item(u"shareButton"_s));
    QVERIFY(answer(u"Tips"_s, 0));
    QCOMPARE(m_app->prompts().notice(), QString()); // nothing before the answer is handled
    const QString link = *config->appUrl + u"?token=&email="_s;
    QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 10000);
    QCOMPARE(m_opened.first().toString(), QUrl(link).toString());
    QCOMPARE(QGuiApplication::clipboard()->text(), link);
    QCOMPARE(m_app->prompts().notice(), u"Copy download url to clipboard"_s);
}

void HomeScreenTest::resetWhileConnectedWipesStopsAndEnds() {
    ConnectionController &controller = m_app->client().controller();
    click(item(u"connectButton"_s));
    // Connected, or failed: a failed attempt ends the wait at once with its reason.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.isBusy() && (controller.isConnected() || controller.hasFailure()),
                             240000);
    QVERIFY2(controller.isConnected(), qPrintable(controller.lastFailureText()));
    QVERIFY(coreRunning());

    click(item(u"resetButton"_s));
    QVERIFY(answer(u"Tips"_s, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_endedWith, QList<int>{0}, 60000);
    QVERIFY(!coreRunning());
    QCOMPARE(gsettingsMode(), u"'none'"_s);
    LocalStore &store = m_app->client().store();
    QVERIFY(!store.isPrivacyAgreed().valueOr(true));
    QVERIFY(!store.readServerMap().hasValue());
    QVERIFY(!store.readServerConfig().hasValue());
}

void HomeScreenTest::closingTheWindowEndsTheClient() {
    m_endedWith.clear();
    QVERIFY(m_app->window()->isVisible());
    m_app->window()->close();
    QTRY_COMPARE_WITH_TIMEOUT(m_endedWith, QList<int>{0}, 60000);
    QVERIFY(!m_app->window()->isVisible());
    QVERIFY(!coreRunning());
    QCOMPARE(gsettingsMode(), u"'none'"_s);
}

QTEST_MAIN(HomeScreenTest)
#include "test_ui_home.moc"
