// The home screen when things do not simply work, as a person (and a screen reader) meets it:
// the real home screen and prompt layer in a Qt Quick window under the offscreen platform,
// the real connection controller, presenter, location list, side menu and failure notice,
// over a real preferences file. The connect attempt is a stand-in that connects or fails as a
// case says, and the controller's core and system-proxy commands run against a stand-in Mac
// (support/mac_desktop.h), so every state is reached without a real core.
//
//   - every failure, and a dropped connection, says its sentence on screen until the next
//     press or the close button, as an alert, in both languages, below the buttons;
//   - while an attempt or a disconnect runs the connect button says so to a screen reader,
//     and every change of the state is announced;
//   - a prompt raised while the location sheet is open draws above it and takes the click;
//   - another location chosen while connected reconnects to it, and the list marks the
//     current choice;
//   - without a system tray the side menu offers keep-connection (premium) and the terminal
//     command.
// No QML warning may appear. With SCREENSHOT_DIR set, PNGs of the failure notice (the
// longest sentence and a dropped connection), the sheet under a prompt, the marked location
// and the side menu's entries without a tray, each in English and Chinese, are written there.

#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/native_calls.h"
#include "ui/account_state.h"
#include "ui/failure_notice.h"
#include "ui/home_actions.h"
#include "ui/locations_model.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/side_menu_actions.h"
#include "ui/traffic_monitor.h"
#include "ui/view_strings.h"

#include "support/app_stand_ins.h"
#include "support/capped_wait.h"
#include "support/host_window.h"
#include "support/mac_desktop.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"
#include "support/recording_method_channel.h"

#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <QCoroSignal>

#include <memory>
#include <optional>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr char kHostQml[] = R"(
import QtQuick
import Talvex

Item {
    width: 420
    height: 840

    HomeScreen {
        anchors.fill: parent
        focus: true
    }
    PromptLayer {
        objectName: "promptLayer"
        anchors.fill: parent
        z: 100
    }
}
)";

QString server(const QString &name, qint64 id) {
    return uR"({"country":"%1","serverName":"%1","serverMsg":"%1, one server","iconLight":"","jump2List":false,)"
           uR"("profile":{"id":%2,"name":"%1"}})"_s.arg(name)
               .arg(id);
}

// Two locations of one server each.
QString twoLocations() {
    return u"{\"Tokyo\":[%1],\"Oslo\":[%2]}"_s.arg(server(u"Tokyo 1"_s, 101), server(u"Oslo 1"_s, 202));
}

QString stageName(ConnectFailure::Stage stage) {
    return failureStageName(stage).replace(u' ', u'-');
}

} // namespace

class HomeStatesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<LocalStore> m_store;
    MacDesktop m_mac;
    RecordingMethodChannel m_native{QString::fromLatin1(channel::desktopNative)};
    PathService m_paths{u"/var/folders/x y/T"_s, u"/"_s};
    std::unique_ptr<CoreProcess> m_core;
    HomeState m_state;
    std::unique_ptr<ViewStrings> m_strings;
    std::unique_ptr<PromptPresenter> m_presenter;
    std::unique_ptr<ConnectionController> m_controller;
    std::unique_ptr<RecordingMethodChannel> m_review;
    KeptClipboard m_clipboard;
    RecordingShell m_shell;
    std::unique_ptr<LocationsModel> m_locations;
    std::unique_ptr<AccountState> m_account;
    std::unique_ptr<HomeActions> m_actions;
    std::unique_ptr<TrafficMonitor> m_traffic;
    std::unique_ptr<SideMenuActions> m_menu;
    std::unique_ptr<FailureNotice> m_notice;
    std::unique_ptr<QQmlEngine> m_engine;
    HostWindow m_host;
    std::optional<MessageRecorder> m_messages;
    QString m_screenshots;
    // The sentences the announcer appeared with, in order: each appearance is what a screen
    // reader is told (Qt sends the accessibility layer a "shown" event with its name).
    QStringList m_announced;

    // The stand-in attempt: how it ends, and whether it waits for releaseAttempt().
    std::optional<ConnectFailure> m_failWith;
    bool m_holdAttempt = false;
    int m_attempts = 0;
    bool m_trayAvailable = true;

    QQuickItem *item(const QString &name, const QString &text = {}) const {
        return findItem(m_host.window()->contentItem(), name, text);
    }
    static QRectF sceneRect(QQuickItem *target) {
        return target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    }
    static QPointF centreOf(QQuickItem *target) { return sceneRect(target).center(); }
    void click(QQuickItem *target) {
        QVERIFY(target && target->isVisible());
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, centreOf(target).toPoint());
    }
    static QAccessibleInterface *accessible(QQuickItem *target) {
        return target ? QAccessible::queryAccessibleInterface(target) : nullptr;
    }
    void useLanguage(const QString &language) { m_strings->choose({language}); }
    bool settled() const { return !m_controller->isBusy(); }
    QStringList accessibleTree() const {
        QList<std::pair<QAccessible::Role, QString>> nodes;
        collectAccessible(QAccessible::queryAccessibleInterface(m_host.window()), nodes);
        QStringList seen;
        for (const auto &[role, name] : nodes)
            seen << u"%1:%2"_s.arg(int(role)).arg(name);
        return seen;
    }
    QStringList announcedSentences() const { return m_announced; }
    // Writes the window as NAME-LANGUAGE.png into SCREENSHOT_DIR when it is set and NAME is not empty.
    void shoot(const QString &name) {
        if (m_screenshots.isEmpty() || name.isEmpty())
            return;
        QTest::qWait(50);
        const QString failed = saveScreenshot(m_host.window(), m_screenshots,
                                              u"%1-%2.png"_s.arg(name, applicationLanguageCode()));
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    void verifyNoMessages() {
        const QStringList seen = m_messages->take();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u'\n')));
    }
    // Presses connect with the mouse and waits until the press has been handled.
    void pressConnect() {
        click(item(u"connectButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
    }
    void connectNow() {
        m_failWith.reset();
        pressConnect();
        QCOMPARE(m_controller->state(), ConnectionController::State::Connected);
    }
    // Opens the sheet with the location button once it has closed; false when it did not open.
    bool openSheet() {
        if (!QTest::qWaitFor([&] { return sheetClosed(); }, 5000))
            return false;
        QQuickItem *button = item(u"locationButton"_s);
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, centreOf(button).toPoint());
        return QTest::qWaitFor(
            [&] {
                return item(u"locationSheet"_s)->property("opened").toBool() &&
                       item(u"locationRows"_s)->isVisible();
            },
            5000);
    }
    // The sheet is drawn in the screen (an item, not a popup of the window's overlay) and hidden.
    bool sheetClosed() const {
        QQuickItem *sheet = item(u"locationSheet"_s);
        return sheet && !sheet->isVisible();
    }
    // The drawn row of LOCATION in the sheet.
    QQuickItem *row(const QString &location) const { return item(u"locationRow"_s, location); }

Q_SIGNALS:
    void attemptReleased();

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        qRegisterMetaType<ConnectFailure::Stage>();
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerQmlModule();
        m_screenshots = qEnvironmentVariable("SCREENSHOT_DIR");
        if (!m_screenshots.isEmpty())
            QVERIFY(QDir().mkpath(m_screenshots));
        const QString unloadedFont = useApplicationFonts();
        QVERIFY2(unloadedFont.isEmpty(), qPrintable(unloadedFont));
        m_messages.emplace();

        m_store =
            std::make_unique<LocalStore>(m_dir.filePath(u"preferences.conf"_s), KeyMaterial::generate());
        QVERIFY(m_store->load());
        m_core = std::make_unique<CoreProcess>(Platform::MacOS, m_paths, m_mac, DesktopPlugin(m_native));
        m_strings = std::make_unique<ViewStrings>(nullptr);
        m_strings->choose({u"en"_s});
        m_presenter = std::make_unique<PromptPresenter>(nullptr);
        m_presenter->setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
        m_presenter->setUrlOpener([](const QUrl &) { return true; });
        m_controller = std::make_unique<ConnectionController>(m_state, *m_core, *m_presenter, m_paths);
        m_controller->setStore(m_store.get());
        m_controller->setTestLineLifetime(10min);
        m_controller->setConnectSequence(
            [this](ConnectionController::Progress &) -> QCoro::Task<ConnectOutcome> {
                ++m_attempts;
                if (m_holdAttempt)
                    co_await qCoro(this, &HomeStatesTest::attemptReleased);
                ConnectOutcome outcome;
                if (m_failWith) {
                    outcome.failure = m_failWith;
                    co_return outcome;
                }
                m_mac.markCoreRunning();
                const auto selected = m_state.selectedServers();
                outcome.connected = true;
                outcome.proxyName = selected && !selected->isEmpty()
                                        ? selected->first().profile.name.value_or(QString())
                                        : u"Nearest"_s;
                outcome.httpPort = 11086;
                outcome.socksPort = 11080;
                outcome.test = ConnectionTestResult::ok(42);
                co_return outcome;
            });

        m_review = std::make_unique<RecordingMethodChannel>(QString::fromLatin1(channel::shadowsocks));
        m_locations = std::make_unique<LocationsModel>(*m_store);
        m_account = std::make_unique<AccountState>(nullptr);
        m_actions = std::make_unique<HomeActions>(HomeActionsEnvironment{
            *m_store, *m_controller, *m_presenter, m_clipboard, m_shell, QStringLiteral(TALVEX_ASSET_DIR)});
        m_traffic = std::make_unique<TrafficMonitor>(*m_controller);
        m_menu = std::make_unique<SideMenuActions>(
            SideMenuEnvironment{*m_store, *m_controller, *m_presenter, SsPlugin(*m_review),
                                u"help@talvex.test"_s, &m_clipboard, [this] { return m_trayAvailable; }});
        m_notice = std::make_unique<FailureNotice>(*m_controller);
        m_notice->followLanguage(*m_strings);
        // As the application wires them: a choice in the list goes to the home actions, and
        // the list marks the current choice.
        connect(m_locations.get(), &LocationsModel::serversChosen, this,
                [this](const QList<ServerRecord> &servers) {
                    m_controller->tasks().start(m_actions->locationSelected(servers));
                });
        connect(&m_state, &HomeState::selectedServersChanged, this,
                [this] { m_locations->setSelection(m_state.selectedServers()); });
        connect(m_strings.get(), &ViewStrings::languageChanged, m_controller.get(),
                &ConnectionController::retranslate);

        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QString::fromLatin1(qmlImportPath));
        provideToQml(*m_engine, *m_controller);
        provideToQml(*m_engine, *m_locations);
        provideToQml(*m_engine, *m_account);
        provideToQml(*m_engine, *m_presenter);
        provideToQml(*m_engine, *m_strings);
        provideToQml(*m_engine, *m_actions);
        provideToQml(*m_engine, *m_traffic);
        provideToQml(*m_engine, *m_menu);
        provideToQml(*m_engine, *m_notice);

        const QString shown = m_host.show(*m_engine, kHostQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        QVERIFY(item(u"failureNotice"_s));
        QQuickItem *announcer = item(u"connectionAnnouncer"_s);
        QVERIFY(announcer);
        connect(announcer, &QQuickItem::visibleChanged, this, [this, announcer] {
            if (announcer->isVisible())
                m_announced.append(accessibleName(announcer));
        });
        verifyNoMessages();
    }

    void init() {
        useLanguage(u"en"_s);
        m_failWith.reset();
        m_holdAttempt = false;
        m_trayAvailable = true;
        m_attempts = 0;
        m_announced.clear();
        m_presenter->showNotice({});
        QVERIFY(m_store->removeUser());
        QVERIFY(m_store->setKeepConnection(false));
        QVERIFY(m_store->saveServerMapText(twoLocations()));
        m_state.setSelectedServers(std::nullopt);
        item(u"connectButton"_s)->forceActiveFocus();
    }

    void cleanup() {
        m_holdAttempt = false;
        Q_EMIT attemptReleased();
        m_mac.releaseKill();
        for (int i = 0; i < 10 && m_presenter->showing(); ++i)
            m_presenter->dismiss();
        QMetaObject::invokeMethod(item(u"locationSheet"_s), "close");
        if (item(u"sideMenu"_s)->property("shown").toBool())
            QMetaObject::invokeMethod(item(u"sideMenu"_s), "close");
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
        if (m_controller->isConnected()) {
            QVERIFY(finishedWithin(m_controller->disconnect(), 10s));
        }
        QVERIFY(finishedWithin(m_controller->tasks().whenSettled(), 10s));
        m_notice->close();
        QTRY_VERIFY_WITH_TIMEOUT(sheetClosed(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(u"sideMenuPanel"_s)->isVisible(), 5000);
        verifyNoMessages();
    }

    void cleanupTestCase() {
        m_host.reset();
        m_engine.reset();
        m_messages.reset();
    }

    // ---- what went wrong, on screen -----------------------------------------------------

    void failureSaysWhatHappened_data() {
        QTest::addColumn<QString>("language");
        // Stage of the failed attempt; CoreStopped: a connection that dropped.
        QTest::addColumn<ConnectFailure::Stage>("stage");
        QTest::addColumn<QString>("shot");
        for (const QString &language : {u"en"_s, u"zh_CN"_s}) {
            for (ConnectFailure::Stage stage : allFailureStages) {
                QString shot;
                // The longest sentence, and the connection that dropped.
                if (stage == ConnectFailure::Stage::DataFolder)
                    shot = u"failure-notice-long"_s;
                else if (stage == ConnectFailure::Stage::CoreStopped)
                    shot = u"failure-notice-dropped"_s;
                QTest::addRow("%s, %s", qPrintable(language), qPrintable(stageName(stage)))
                    << language << stage << shot;
            }
        }
    }
    void failureSaysWhatHappened() {
        QFETCH(QString, language);
        QFETCH(ConnectFailure::Stage, stage);
        QFETCH(QString, shot);
        useLanguage(language);
        QQuickItem *notice = item(u"failureNotice"_s);
        QVERIFY(!notice->isVisible());
        if (stage == ConnectFailure::Stage::CoreStopped) {
            connectNow();
            // The core goes away behind the client's back; the resync finds it gone.
            m_mac.endCore();
            QVERIFY(finishedWithin(m_controller->observeCore(false)));
        } else {
            m_failWith = ConnectFailure{stage, u"stand-in failure"_s};
            pressConnect();
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled() && m_controller->hasFailure(), 5000);
        QCOMPARE(m_controller->state(), ConnectionController::State::Idle);
        const QString sentence = m_controller->lastFailureText();
        QVERIFY(!sentence.isEmpty());

        // On screen, in the current language, whole.
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
        QQuickItem *text = item(u"failureNoticeText"_s);
        QCOMPARE(text->property("text").toString(), sentence);
        QVERIFY(QQuickTest::qWaitForPolish(m_host.window()));
        // Wrapped, never cut: all of it inside the notice without scrolling.
        QVERIFY(!text->property("truncated").toBool());
        QQuickItem *scroller = text->parentItem()->parentItem();
        QVERIFY2(text->height() <= scroller->height() + 0.5,
                 qPrintable(u"%1 > %2"_s.arg(text->height()).arg(scroller->height())));
        // Inside the window, below the connect and location buttons, covering neither.
        const QRectF frame = sceneRect(notice);
        QVERIFY(QRectF(0, 0, 420, 840).contains(frame));
        QVERIFY(!frame.intersects(sceneRect(item(u"connectButton"_s))));
        QVERIFY(!frame.intersects(sceneRect(item(u"locationButton"_s))));
        QVERIFY(frame.top() > sceneRect(item(u"locationButton"_s)).bottom());

        // An alert named with the sentence, and a close button with a name.
        QAccessibleInterface *alert = accessible(notice);
        QVERIFY(alert);
        QCOMPARE(alert->role(), QAccessible::AlertMessage);
        QCOMPARE(alert->text(QAccessible::Name), sentence);
        QVERIFY2(accessibleTree().contains(u"%1:%2"_s.arg(int(QAccessible::AlertMessage)).arg(sentence)),
                 qPrintable(accessibleTree().join(u", "_s)));
        QAccessibleInterface *close = accessible(item(u"failureNoticeClose"_s));
        QCOMPARE(close->role(), QAccessible::Button);
        QCOMPARE(close->text(QAccessible::Name), Strings().closeNotice());
        // Said to a screen reader when it happened.
        QTRY_VERIFY_WITH_TIMEOUT(announcedSentences().contains(sentence), 5000);
        shoot(shot);
    }

    // Not a passing toast: the notice stays until the close button or the next press.
    void noticeStaysUntilClosedOrPressed() {
        m_failWith = ConnectFailure{ConnectFailure::Stage::Backend, u"stand-in failure"_s};
        pressConnect();
        QQuickItem *notice = item(u"failureNotice"_s);
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
        QTest::qWait(5000);
        QVERIFY(notice->isVisible());

        // The close button, by keyboard: the notice goes and the keyboard is back on the
        // connect button.
        item(u"failureNoticeClose"_s)->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(m_host.window(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 5000);
        QVERIFY(item(u"connectButton"_s)->hasActiveFocus());
        QVERIFY(m_controller->hasFailure()); // closed, not forgotten

        // The next failure shows again; the close button by mouse.
        pressConnect();
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
        click(item(u"failureNoticeClose"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 5000);

        // The next press takes it away at once, while its attempt still runs.
        pressConnect();
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
        m_holdAttempt = true;
        m_failWith.reset();
        click(item(u"connectButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isBusy(), 5000);
        QVERIFY(!notice->isVisible());
        m_holdAttempt = false;
        Q_EMIT attemptReleased();
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isConnected(), 5000);
        QVERIFY(!notice->isVisible());
    }

    // A change of language redraws the notice in the new language.
    void noticeFollowsTheLanguage() {
        m_failWith = ConnectFailure{ConnectFailure::Stage::Ports, u"stand-in failure"_s};
        pressConnect();
        QTRY_VERIFY_WITH_TIMEOUT(item(u"failureNotice"_s)->isVisible(), 5000);
        const QString english = item(u"failureNoticeText"_s)->property("text").toString();
        useLanguage(u"zh_CN"_s);
        const QString chinese = item(u"failureNoticeText"_s)->property("text").toString();
        QVERIFY(chinese != english);
        QCOMPARE(chinese, m_controller->lastFailureText());
        QCOMPARE(accessible(item(u"failureNotice"_s))->text(QAccessible::Name), chinese);
        QCOMPARE(accessible(item(u"failureNoticeClose"_s))->text(QAccessible::Name), u"关闭"_s);
    }

    // ---- the connect button and the announcements while something runs -------------------

    void busyButtonAndAnnouncements_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << u"en"_s;
        QTest::newRow("zh") << u"zh_CN"_s;
    }
    void busyButtonAndAnnouncements() {
        QFETCH(QString, language);
        useLanguage(language);
        const Strings s;
        QQuickItem *button = item(u"connectButton"_s);
        QQuickItem *spinner = item(u"connectSpinner"_s);
        QCOMPARE(accessible(button)->text(QAccessible::Name), s.connect());
        QCOMPARE(accessible(item(u"connectionAnnouncer"_s))->role(), QAccessible::Notification);

        // Connecting: the spinner, and a name that says so.
        m_holdAttempt = true;
        click(button);
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isBusy() && m_attempts == 1, 5000);
        QVERIFY(spinner->isVisible());
        QCOMPARE(accessible(button)->text(QAccessible::Name), s.connecting());
        QVERIFY(findAccessibleButton(QAccessible::queryAccessibleInterface(m_host.window()), s.connecting()));
        m_holdAttempt = false;
        Q_EMIT attemptReleased();
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isConnected(), 5000);
        QCOMPARE(accessible(button)->text(QAccessible::Name), s.connected());
        QVERIFY(!spinner->isVisible());
        // (Changes within one turn of the event loop are said once, as the last of them.)
        QTRY_COMPARE_WITH_TIMEOUT(announcedSentences().size(), 2, 5000);

        // Disconnecting: the same while the core is being ended.
        m_mac.holdKill();
        click(button);
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->state(), ConnectionController::State::Disconnecting, 5000);
        QVERIFY(spinner->isVisible());
        QCOMPARE(accessible(button)->text(QAccessible::Name), s.disconnecting());
        m_mac.releaseKill();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000);
        QCOMPARE(accessible(button)->text(QAccessible::Name), s.connect());

        // Every change was said, in order, each time by the announcer appearing with it.
        QTRY_COMPARE_WITH_TIMEOUT(announcedSentences(),
                                  (QStringList{s.connecting(), s.connected() + u": Nearest"_s,
                                               s.disconnecting(), s.notConnected()}),
                                  5000);
        QCOMPARE(accessible(item(u"connectionAnnouncer"_s))->text(QAccessible::Name), s.notConnected());
        QVERIFY(
            accessibleTree().contains(u"%1:%2"_s.arg(int(QAccessible::Notification)).arg(s.notConnected())));
    }

    // ---- the location sheet under the prompts --------------------------------------------

    void promptsDrawAboveTheLocationSheet_data() { busyButtonAndAnnouncements_data(); }
    void promptsDrawAboveTheLocationSheet() {
        QFETCH(QString, language);
        useLanguage(language);
        QVERIFY(openSheet());
        const Strings s;
        // A dialog raised while the sheet is open, as the start routines raise theirs.
        PromptRequest request;
        request.kind = PromptKind::Tips;
        request.title = s.tips();
        request.message = s.networkErrorResetVPN();
        request.buttons = {s.ok(), s.cancel()};
        std::optional<std::optional<bool>> answer;
        auto asking = [&]() -> QCoro::Task<> { answer = co_await m_presenter->ask(request); };
        auto running = asking();
        QTRY_VERIFY_WITH_TIMEOUT(item(u"dialogButton0"_s) && item(u"dialogButton0"_s)->isVisible(), 5000);
        QVERIFY(QQuickTest::qWaitForPolish(m_host.window()));
        QTest::qWait(300); // the dialog's opening transition
        // A notice at the same time.
        m_presenter->showNotice(s.loginSuccess());
        QQuickItem *ok = item(u"dialogButton0"_s);
        QQuickItem *layer = item(u"promptLayer"_s);
        // Drawn above the sheet: what is on top at the button's centre is the button, and at the
        // notice's centre the notice.
        QVERIFY(isInside(topmostItemAt(m_host.window()->contentItem(), centreOf(ok)), ok));
        QQuickItem *noticeBar = item(u"noticeBar"_s);
        QTRY_VERIFY_WITH_TIMEOUT(noticeBar->isVisible(), 5000);
        QVERIFY(isInside(topmostItemAt(m_host.window()->contentItem(), centreOf(noticeBar)), layer));
        QVERIFY(sceneRect(item(u"locationSheetPanel"_s)).contains(centreOf(noticeBar)));
        shoot(u"location-sheet-under-prompt"_s);

        // The click at the button's centre answers the dialog; the sheet stays as it was.
        click(ok);
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
        QCOMPARE(*answer, std::optional<bool>(true));
        QVERIFY(item(u"locationSheet"_s)->property("opened").toBool());
        // With the dialog gone the sheet has the keyboard again.
        QTRY_VERIFY_WITH_TIMEOUT(isInside(m_host.window()->activeFocusItem(), item(u"locationSheet"_s)),
                                 5000);
        QTest::keyClick(m_host.window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(sheetClosed(), 5000);
        QCOMPARE(m_host.window()->activeFocusItem(), item(u"locationButton"_s));
    }

    // While the sheet is open nothing behind it can be reached.
    void theSheetHoldsTheScreen() {
        QVERIFY(openSheet());
        QVERIFY(!item(u"connectButton"_s)->isEnabled());
        QVERIFY(isInside(m_host.window()->activeFocusItem(), item(u"locationSheet"_s)));
        QTest::keyClick(m_host.window(), Qt::Key_Tab);
        QVERIFY(isInside(m_host.window()->activeFocusItem(), item(u"locationSheet"_s)));
        // A press beside the sheet closes it and presses nothing.
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, QPoint(210, 100));
        QTRY_VERIFY_WITH_TIMEOUT(sheetClosed(), 5000);
        QCOMPARE(m_attempts, 0);
        QVERIFY(item(u"connectButton"_s)->isEnabled());
    }

    // ---- another location while connected --------------------------------------------------

    void anotherLocationReconnectsAndIsMarked_data() { busyButtonAndAnnouncements_data(); }
    void anotherLocationReconnectsAndIsMarked() {
        QFETCH(QString, language);
        useLanguage(language);
        // Not connected: a choice connects.
        QVERIFY(openSheet());
        QVERIFY(!row(u"Tokyo"_s)->property("checked").toBool());
        click(row(u"Tokyo"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isConnected(), 5000);
        QCOMPARE(m_controller->connectedProxyName(), u"Tokyo 1"_s);
        QCOMPARE(m_attempts, 1);

        // The list marks the current choice, also for a screen reader.
        QVERIFY(openSheet());
        QVERIFY(row(u"Tokyo"_s)->property("checked").toBool());
        QVERIFY(!row(u"Oslo"_s)->property("checked").toBool());
        QVERIFY(accessible(row(u"Tokyo"_s))->state().checked);
        QVERIFY(!accessible(row(u"Oslo"_s))->state().checked);
        QVERIFY(item(u"locationCurrentMark"_s)->isVisible());
        shoot(u"location-list-current"_s);

        // Connected to Tokyo, Oslo is chosen: the connection moves there.
        QList<ConnectionController::State> states;
        QObject watching;
        connect(m_controller.get(), &ConnectionController::stateChanged, &watching,
                [&] { states.append(m_controller->state()); });
        const int killsBefore = m_mac.killCount();
        click(row(u"Oslo"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->isConnected() && m_attempts == 2, 5000);
        QCOMPARE(m_controller->connectedProxyName(), u"Oslo 1"_s);
        QCOMPARE(item(u"locationLabel"_s)->property("text").toString(), u"Oslo 1"_s);
        QCOMPARE(states, (QList<ConnectionController::State>{ConnectionController::State::Disconnecting,
                                                             ConnectionController::State::Idle,
                                                             ConnectionController::State::Connecting,
                                                             ConnectionController::State::Connected}));
        QVERIFY(m_mac.killCount() > killsBefore);
        QVERIFY(openSheet());
        QVERIFY(row(u"Oslo"_s)->property("checked").toBool());
        QVERIFY(!row(u"Tokyo"_s)->property("checked").toBool());

        // The same choice again keeps the connection.
        states.clear();
        click(row(u"Oslo"_s));
        QTRY_VERIFY_WITH_TIMEOUT(sheetClosed(), 5000);
        QVERIFY(finishedWithin(m_controller->tasks().whenSettled(), 10s));
        QCOMPARE(m_attempts, 2);
        QVERIFY(states.isEmpty());
        QVERIFY(m_controller->isConnected());
    }

    // ---- the tray's settings in the window ----------------------------------------------------

    void sideMenuStandsInForAMissingTray_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<std::optional<UserRecord>>("user");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("shot");
        const auto premium = std::optional(signedInUser(u"li.lei@example.com"_s, u"2027-06-30"_s));
        const auto free = std::optional(signedInUser(u"li.lei@example.com"_s, std::nullopt));
        const auto emptyPremium = std::optional(signedInUser(u"li.lei@example.com"_s, QString()));
        const QStringList withTray{u"account"_s, u"route"_s, u"review"_s, u"contact"_s};
        const QStringList plain{u"account"_s, u"route"_s, u"terminalCommand"_s, u"review"_s, u"contact"_s};
        const QStringList keep{u"account"_s,         u"route"_s,  u"keepConnection"_s,
                               u"terminalCommand"_s, u"review"_s, u"contact"_s};
        for (const QString &language : {u"en"_s, u"zh_CN"_s}) {
            QTest::addRow("%s: a tray, premium", qPrintable(language))
                << language << true << premium << withTray << QString();
            QTest::addRow("%s: no tray, nobody", qPrintable(language))
                << language << false << std::optional<UserRecord>() << plain << QString();
            QTest::addRow("%s: no tray, free", qPrintable(language))
                << language << false << free << plain << QString();
            QTest::addRow("%s: no tray, empty premium", qPrintable(language))
                << language << false << emptyPremium << plain << QString();
            QTest::addRow("%s: no tray, premium", qPrintable(language))
                << language << false << premium << keep << u"side-menu-without-tray"_s;
        }
    }
    void sideMenuStandsInForAMissingTray() {
        QFETCH(QString, language);
        QFETCH(bool, trayAvailable);
        QFETCH(std::optional<UserRecord>, user);
        QFETCH(QStringList, ids);
        QFETCH(QString, shot);
        useLanguage(language);
        m_trayAvailable = trayAvailable;
        if (user)
            QVERIFY(m_store->saveUser(*user));
        click(item(u"menuButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(item(u"sideMenu"_s)->property("position").toReal() == 1.0, 5000);
        QStringList shown;
        for (const SideMenuEntry &entry : m_menu->entries())
            shown << entry.id;
        QCOMPARE(shown, ids);
        const Strings s;
        if (ids.contains(u"terminalCommand"_s)) {
            QQuickItem *terminal = item(u"sideMenuEntry_terminalCommand"_s);
            QCOMPARE(accessible(terminal)->role(), QAccessible::Button);
            QCOMPARE(accessible(terminal)->text(QAccessible::Name), s.copyTerminalCommand());
        }
        if (ids.contains(u"keepConnection"_s)) {
            // A switch that shows the stored value.
            QQuickItem *keep = item(u"sideMenuEntry_keepConnection"_s);
            QCOMPARE(accessible(keep)->role(), QAccessible::CheckBox);
            QCOMPARE(accessible(keep)->text(QAccessible::Name), s.keepConnection());
            QVERIFY(accessible(keep)->state().checkable);
            QVERIFY(!accessible(keep)->state().checked);
            QVERIFY(findItem(keep, u"menuEntrySwitch"_s)->isVisible());
            // Clicked: stored, shown, and the menu stays open.
            click(keep);
            QTRY_VERIFY_WITH_TIMEOUT(m_store->isKeepConnection(), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(accessible(keep)->state().checked, 5000);
            QVERIFY(keep->property("checked").toBool());
            QVERIFY(item(u"sideMenu"_s)->property("shown").toBool());
            shoot(shot);
            // By keyboard and by a screen reader's press: off, then on again.
            keep->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(m_host.window(), Qt::Key_Space);
            QTRY_VERIFY_WITH_TIMEOUT(!m_store->isKeepConnection(), 5000);
            QVERIFY(!keep->property("checked").toBool());
            QVERIFY(pressAccessibly(keep));
            QTRY_VERIFY_WITH_TIMEOUT(m_store->isKeepConnection(), 5000);
            QVERIFY(keep->property("checked").toBool());
            // Switched off elsewhere (the tray, a reset): the switch follows at once.
            QVERIFY(m_store->setKeepConnection(false));
            QTRY_VERIFY_WITH_TIMEOUT(!keep->property("checked").toBool(), 5000);
            QVERIFY(!accessible(keep)->state().checked);
        }
    }

    void terminalCommandFromTheMenu() {
        m_trayAvailable = false;
        const Strings s;
        const QString before = u"what the user copied"_s;
        m_clipboard.setText(before);
        // No connection: nothing copied, and the notice says what to do.
        click(item(u"menuButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(item(u"sideMenu"_s)->property("position").toReal() == 1.0, 5000);
        click(item(u"sideMenuEntry_terminalCommand"_s));
        QTRY_COMPARE_WITH_TIMEOUT(m_presenter->notice(), s.terminalCommandNeedsConnection(), 5000);
        QCOMPARE(m_clipboard.text(), std::optional<QString>(before));
        QTRY_VERIFY_WITH_TIMEOUT(!item(u"sideMenuPanel"_s)->isVisible(), 5000);
        // Connected: the command of this Mac for the running core's ports.
        connectNow();
        click(item(u"menuButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(item(u"sideMenu"_s)->property("position").toReal() == 1.0, 5000);
        click(item(u"sideMenuEntry_terminalCommand"_s));
        QTRY_COMPARE_WITH_TIMEOUT(m_presenter->notice(), s.terminalCommandCopied(), 5000);
        QCOMPARE(m_clipboard.text(),
                 std::optional<QString>(
                     u"export https_proxy=http://127.0.0.1:11086 http_proxy=http://127.0.0.1:11086 "
                     u"all_proxy=socks5://127.0.0.1:11080"_s));
    }
};

QTEST_MAIN(HomeStatesTest)
#include "test_ui_home_states.moc"
