// The side menu as the user meets it: the real home screen and prompt layer in a Qt Quick
// window under the offscreen platform, over a real preferences file, a real PromptPresenter,
// and a connection controller whose connected state hands over a client of our core running
// on loopback. The menu opens from the menu button (mouse and keyboard) and by a drag from the
// leading edge, closes by Escape, a tap beside it and a drag back, keeps the keyboard inside
// while open and gives it back; the header follows the stored user; the route dialog stores
// the choice and, once the menu has closed, the running core's mode follows; a dismissed route
// dialog stores nothing; sign-out and the contact form run from their entries. No QML warning
// may appear.
//
// With SCREENSHOT_DIR set, PNGs of the menu (signed out; a VIP user with a long address), the
// route dialog, the sign-out dialog and the contact form, each in English and Chinese, are
// written there (scripts/screenshots).

#include "connection/home_routines.h"
#include "core/controller_client.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "storage/preference_keys.h"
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
#include "support/loopback_core.h"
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
#include <QTimer>
#include <QtQuickTest/quicktest.h>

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
        anchors.fill: parent
        z: 100
    }
}
)";

} // namespace

class SideMenuTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<StandInConnection> m_connection;
    std::unique_ptr<ViewStrings> m_strings;
    std::unique_ptr<PromptPresenter> m_presenter;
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
    // The QML warnings and errors seen since the last check.
    std::optional<MessageRecorder> m_messages;
    QList<QUrl> m_opened;
    QString m_screenshots;

    QQuickItem *item(const QString &name) const { return findItem(m_host.window()->contentItem(), name); }
    QQuickItem *entry(const QString &id) const { return item(u"sideMenuEntry_"_s + id); }
    QQuickItem *focused() const { return m_host.window()->activeFocusItem(); }
    QObject *sideMenu() const { return item(u"sideMenu"_s); }
    qreal position() const { return sideMenu()->property("position").toReal(); }
    bool menuOpen() const { return position() == 1.0 && sideMenu()->property("shown").toBool(); }
    bool menuClosed() const { return position() == 0.0 && !item(u"sideMenuPanel"_s)->isVisible(); }
    QPointF centreOf(QQuickItem *target) const {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    }
    void click(QQuickItem *target) {
        QVERIFY(target && target->isVisible());
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, centreOf(target).toPoint());
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(m_host.window(), k, modifiers);
    }
    // A drag with the left button from FROM to TO in small steps.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(m_host.window(), Qt::LeftButton, {}, from);
        const int steps = 12;
        for (int i = 1; i <= steps; ++i) {
            QTest::mouseMove(m_host.window(), from + (to - from) * i / steps, 16);
        }
        QTest::mouseRelease(m_host.window(), Qt::LeftButton, {}, to, 16);
    }
    static QAccessible::Role accessibleRole(QQuickItem *target) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(target);
        return accessible ? accessible->role() : QAccessible::NoRole;
    }

    void useLanguage(const QString &language) { m_strings->choose({language}); }

    // Opens the menu with the menu button and waits until it has settled.
    void openMenu() {
        click(item(u"menuButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(menuOpen(), 5000);
        QVERIFY(QQuickTest::qWaitForPolish(m_host.window()));
    }
    static QRectF sceneRect(QQuickItem *target) {
        return target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    }
    // Waits for a dialog of KIND drawn by the layer and laid out: its buttons and choices
    // inside it, so that a click lands where the user would see them.
    bool dialogShows(const QString &kind) {
        return QTest::qWaitFor(
            [&] {
                if (!m_presenter->showing() || m_presenter->current().kind != kind ||
                    !item(u"dialogLayer"_s)->isVisible())
                    return false;
                const QRectF frame = sceneRect(item(u"tipsDialog"_s));
                const int count =
                    int(m_presenter->current().buttons.size() + m_presenter->current().choices.size());
                for (int i = 0; i < count; ++i) {
                    QQuickItem *control = item(u"dialogButton%1"_s.arg(i));
                    if (!control)
                        control = item(u"dialogChoice%1"_s.arg(i));
                    if (!control || !frame.contains(sceneRect(control)))
                        return false;
                }
                return true;
            },
            5000);
    }

    // Writes the window as NAME-LANGUAGE.png into SCREENSHOT_DIR when it is set.
    void shoot(const QString &name) {
        if (m_screenshots.isEmpty())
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

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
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
        m_connection = std::make_unique<StandInConnection>();
        m_connection->controller.setStore(m_store.get());
        m_strings = std::make_unique<ViewStrings>(nullptr);
        m_strings->choose({u"en"_s});
        m_presenter = std::make_unique<PromptPresenter>(nullptr);
        m_presenter->setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
        m_presenter->setUrlOpener([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
        m_review = std::make_unique<RecordingMethodChannel>(QString::fromLatin1(channel::shadowsocks));
        m_locations = std::make_unique<LocationsModel>(*m_store);
        m_account = std::make_unique<AccountState>(nullptr);
        m_actions = std::make_unique<HomeActions>(HomeActionsEnvironment{*m_store, m_connection->controller,
                                                                         *m_presenter, m_clipboard, m_shell,
                                                                         QStringLiteral(TALVEX_ASSET_DIR)});
        m_traffic = std::make_unique<TrafficMonitor>(m_connection->controller);
        m_menu = std::make_unique<SideMenuActions>(SideMenuEnvironment{
            *m_store, m_connection->controller, *m_presenter, SsPlugin(*m_review), u"help@talvex.test"_s});
        m_notice = std::make_unique<FailureNotice>(m_connection->controller);
        m_notice->followLanguage(*m_strings);

        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QString::fromLatin1(qmlImportPath));
        provideToQml(*m_engine, m_connection->controller);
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
        QVERIFY(sideMenu());
        QVERIFY(menuClosed());
        verifyNoMessages();
    }

    void init() {
        useLanguage(u"en"_s);
        m_presenter->showNotice({});
        QVERIFY(m_store->removeUser());
        QVERIFY(m_store->saveServerConfigText(
            u"{\"payUrl\":\"https://pay.talvex.test/pay\",\"supportEmail\":\"support@talvex.test\"}"_s));
        QVERIFY(m_store->setRoute(u"bypass_china"_s));
        m_opened.clear();
        item(u"connectButton"_s)->forceActiveFocus();
    }

    void cleanup() {
        for (int i = 0; i < 10 && m_presenter->showing(); ++i)
            m_presenter->dismiss();
        if (!menuClosed()) {
            QMetaObject::invokeMethod(sideMenu(), "close");
            QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        }
        QVERIFY(finishedWithin(m_connection->controller.tasks().whenSettled(), 10s));
        verifyNoMessages();
    }

    void cleanupTestCase() {
        m_host.reset();
        m_engine.reset();
        m_messages.reset();
    }

    void keyboardOpensWalksAndCloses() {
        QQuickItem *menuButton = item(u"menuButton"_s);
        menuButton->forceActiveFocus(Qt::TabFocusReason);
        key(Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(menuOpen(), 5000);
        // The first entry has the keyboard; Down and Tab walk the entries and stay inside.
        QTRY_COMPARE_WITH_TIMEOUT(focused(), entry(u"account"_s), 5000);
        key(Qt::Key_Down);
        QCOMPARE(focused(), entry(u"premium"_s));
        key(Qt::Key_Up);
        key(Qt::Key_Up);
        QCOMPARE(focused(), entry(u"contact"_s));
        key(Qt::Key_Tab);
        QCOMPARE(focused(), entry(u"account"_s));
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(), entry(u"contact"_s));
        key(Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        // The keyboard is back on the menu button.
        QCOMPARE(focused(), menuButton);
    }

    void entriesCarryNamesAndRoles_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << u"en"_s;
        QTest::newRow("zh") << u"zh_CN"_s;
    }
    void entriesCarryNamesAndRoles() {
        QFETCH(QString, language);
        useLanguage(language);
        openMenu();
        const QList<SideMenuEntry> &entries = m_menu->entries();
        QCOMPARE(entries.size(), 5);
        for (const SideMenuEntry &expected : entries) {
            QQuickItem *drawn = entry(expected.id);
            QVERIFY2(drawn, qPrintable(expected.id));
            QCOMPARE(drawn->property("text").toString(), expected.text);
            QCOMPARE(accessibleName(drawn), expected.text);
            QCOMPARE(accessibleRole(drawn), QAccessible::Button);
        }
        QCOMPARE(accessibleName(item(u"sideMenuPanel"_s)), Strings().menu());
        QCOMPARE(accessibleRole(item(u"sideMenuPanel"_s)), QAccessible::Pane);
        // The accessibility Press action presses an entry: Review closes the menu and asks the
        // store-review channel.
        m_review->expect(u"JUMP_TO_REVIEW"_s, !m_menu->reviewRequested(), MethodReply::value(0));
        QVERIFY(pressAccessibly(entry(u"review"_s)));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_review->allExpectationsMet(), 5000);
        QVERIFY(m_menu->reviewRequested());
    }

    void headerFollowsTheStoredUser_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<std::optional<UserRecord>>("storedUser");
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("shot");
        const auto longVip = std::optional(signedInUser(
            u"alexandra.konstantinopoulou.customer-support-escalations@very-long-company-name.example.com"_s,
            u"2027-06-30"_s));
        for (const QString &language : {u"en"_s, u"zh_CN"_s}) {
            QTest::addRow("signed out %s", qPrintable(language))
                << language << std::optional<UserRecord>() << QString() << u"side-menu-signed-out"_s;
            QTest::addRow("long VIP address %s", qPrintable(language))
                << language << longVip << *longVip->email + u" (VIP)"_s << u"side-menu-vip-long-email"_s;
        }
    }
    void headerFollowsTheStoredUser() {
        QFETCH(QString, language);
        QFETCH(std::optional<UserRecord>, storedUser);
        QFETCH(QString, header);
        QFETCH(QString, shot);
        useLanguage(language);
        if (storedUser)
            QVERIFY(m_store->saveUser(*storedUser));
        // What the menu shows is read when it opens.
        openMenu();
        QQuickItem *title = item(u"sideMenuTitle"_s);
        QQuickItem *line = item(u"sideMenuUser"_s);
        QCOMPARE(title->property("text").toString(), Strings().mainTitle());
        QCOMPARE(line->property("text").toString(), header);
        QCOMPARE(line->isVisible(), !header.isEmpty());
        if (!header.isEmpty()) {
            // The whole address shows, inside the panel, 30 pixels below the title.
            QVERIFY(!line->property("truncated").toBool());
            QQuickItem *panel = item(u"sideMenuPanel"_s);
            const QRectF frame = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
            const QRectF text = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
            QVERIFY(frame.contains(text));
            QCOMPARE(text.top() - title->mapRectToScene(QRectF(0, 0, 1, title->height())).bottom(), 30.0);
        }
        // A screen reader finds the title and who is signed in, as they read.
        QList<std::pair<QAccessible::Role, QString>> nodes;
        collectAccessible(QAccessible::queryAccessibleInterface(m_host.window()), nodes);
        QVERIFY(nodes.contains({QAccessible::Heading, Strings().mainTitle()}));
        QCOMPARE(nodes.contains({QAccessible::StaticText, header}), !header.isEmpty());
        const QString accountText = storedUser ? Strings().logout() : Strings().loginOrRegister();
        QCOMPARE(entry(u"account"_s)->property("text").toString(), accountText);
        shoot(shot);
        // A tap beside the panel closes it.
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, QPoint(400, 600));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
    }

    void dragsOpenAndClose() {
        // From the leading edge across half the panel: it settles open.
        drag(QPoint(2, 500), QPoint(260, 505));
        QTRY_VERIFY_WITH_TIMEOUT(menuOpen(), 5000);
        // A short pull back: it settles open again.
        drag(QPoint(300, 500), QPoint(250, 500));
        QTRY_VERIFY_WITH_TIMEOUT(menuOpen(), 5000);
        // Most of the way back: it closes.
        drag(QPoint(300, 500), QPoint(20, 500));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        // A short pull from the edge does not open it.
        drag(QPoint(2, 500), QPoint(60, 500));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        // Taps at the edge still reach the menu button.
        click(item(u"menuButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(menuOpen(), 5000);
    }

    void dismissedRouteDialogStoresNothing_data() { entriesCarryNamesAndRoles_data(); }
    void dismissedRouteDialogStoresNothing() {
        QFETCH(QString, language);
        useLanguage(language);
        QVERIFY(m_store->remove(preferences::route.key));
        QVERIFY(m_store->remove(preferences::bypassLanChina.key));
        openMenu();
        click(entry(u"route"_s));
        QVERIFY(dialogShows(u"RouteMode"_s));
        QQuickItem *dialog = item(u"tipsDialog"_s);
        QCOMPARE(dialog->property("title").toString(), Strings().routeMode());
        QCOMPARE(item(u"dialogChoice0"_s)->property("text").toString(), Strings().routeAll());
        QCOMPARE(item(u"dialogChoice1"_s)->property("text").toString(), Strings().bypassChina());
        QCOMPARE(accessibleName(item(u"dialogChoice0"_s)), Strings().routeAll());
        QCOMPARE(accessibleRole(item(u"dialogChoice1"_s)), QAccessible::Button);
        QVERIFY(!item(u"dialogButton0"_s));
        // The choices sit one above the other inside the dialog, which keeps the window's margins.
        QVERIFY(sceneRect(item(u"dialogChoice0"_s)).bottom() < sceneRect(item(u"dialogChoice1"_s)).top());
        QCOMPARE(sceneRect(dialog).left(), 40.0);
        QCOMPARE(sceneRect(dialog).right(), 420.0 - 40.0);
        // The keyboard starts on the first choice, and Down moves to the second.
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogChoice0"_s), 5000);
        key(Qt::Key_Down);
        QCOMPARE(focused(), item(u"dialogChoice1"_s));
        shoot(u"route-dialog"_s);
        // A tap outside: no choice, nothing stored, and the menu closes.
        QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_VERIFY_WITH_TIMEOUT(!m_presenter->showing(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        QCOMPARE(m_store->readRoute().valueOr(QString()), u"bypass_china"_s);
        QVERIFY(!m_store->read(preferences::bypassLanChina).hasValue());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"menuButton"_s), 5000);
    }

    void routeChoiceReachesTheRunningCore() {
        // With the automatic group the client's configuration always has.
        LoopbackCore core(u"menu-secret"_s);
        QVERIFY(core.start(0,
                           u"proxy-groups:\n"
                           u"  - {name: auto, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:9/', "
                           u"interval: 600}\n"_s));
        QVERIFY(m_connection->connectTo(core));
        const std::shared_ptr<ControllerClient> observer = core.client();
        const auto mode = [&] {
            const std::optional<QJsonObject> configs = waitWithin(observer->getConfigs(), 10s);
            return configs ? configs->value(u"mode"_s).toString().toLower() : u"<no answer>"_s;
        };
        QCOMPARE(mode(), u"rule"_s);

        const struct {
            int choice;
            QString route;
            QString mode;
            QString entry;
        } steps[] = {{0, u"all"_s, u"global"_s, u"Route(Proxy all)"_s},
                     {1, u"bypass_china"_s, u"rule"_s, u"Route(Smart routing)"_s}};
        for (const auto &step : steps) {
            openMenu();
            click(entry(u"route"_s));
            QVERIFY(dialogShows(u"RouteMode"_s));
            // The menu stays open under the dialog.
            QVERIFY(menuOpen());
            // Closing the menu asks whether the core runs before it talks to the controller.
            m_connection->expectCoreRunning(true);
            click(item(u"dialogChoice%1"_s.arg(step.choice)));
            QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
            QCOMPARE(m_store->readRoute().valueOr(QString()), step.route);
            QTRY_COMPARE_WITH_TIMEOUT(mode(), step.mode, 10000);
            QVERIFY(finishedWithin(m_connection->controller.tasks().whenSettled(), 10s));
            if (step.mode == u"global"_s) {
                // The automatic group carries the traffic of the global mode.
                const auto proxies = waitWithin(observer->getProxies(), 10s);
                QVERIFY(proxies && *proxies);
                QString selected;
                for (const auto &[name, description] : **proxies) {
                    if (name == u"GLOBAL"_s)
                        selected = description.value(u"now"_s).toString();
                }
                QCOMPARE(selected, u"auto"_s);
            }
            QVERIFY(m_connection->allMet());
            QCOMPARE(m_menu->entries().at(2).text, step.entry);
        }
        QVERIFY(m_connection->disconnect());
        QVERIFY(m_connection->allMet());
    }

    void signOutFromTheMenu_data() { entriesCarryNamesAndRoles_data(); }
    void signOutFromTheMenu() {
        QFETCH(QString, language);
        useLanguage(language);
        QVERIFY(m_store->saveUser(signedInUser(u"li.lei@example.com"_s, std::nullopt)));
        openMenu();
        click(entry(u"account"_s));
        QVERIFY(dialogShows(u"SignOut"_s));
        QCOMPARE(item(u"tipsDialog"_s)->property("title").toString(), Strings().logout());
        shoot(u"sign-out-dialog"_s);
        // Cancel: still signed in, the menu stays.
        click(item(u"dialogButton1"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!m_presenter->showing(), 5000);
        QTest::qWait(300);
        QVERIFY(menuOpen());
        QVERIFY(m_store->readUser());
        // Ok: signed out, and the menu closes.
        click(entry(u"account"_s));
        QVERIFY(dialogShows(u"SignOut"_s));
        click(item(u"dialogButton0"_s));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        QVERIFY(!m_store->readUser());
    }

    void signInFromTheMenu() {
        // The sign-in page's part: it stores the user and closes signed in.
        QObject page;
        connect(m_presenter.get(), &PromptPresenter::signInRequested, &page, [this, &page] {
            QVERIFY(m_store->saveUser(signedInUser(u"new@example.com"_s, std::nullopt)));
            QTimer::singleShot(0, &page, [this] { m_presenter->signInClosed(true); });
        });
        openMenu();
        click(entry(u"account"_s));
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        QCOMPARE(m_presenter->notice(), u"Login success"_s);
        QTRY_VERIFY_WITH_TIMEOUT(item(u"noticeBar"_s)->isVisible(), 5000);
        openMenu();
        QCOMPARE(item(u"sideMenuUser"_s)->property("text").toString(), u"new@example.com"_s);
    }

    void contactFormFromTheMenu_data() { entriesCarryNamesAndRoles_data(); }
    void contactFormFromTheMenu() {
        QFETCH(QString, language);
        useLanguage(language);
        openMenu();
        click(entry(u"contact"_s));
        QVERIFY(dialogShows(u"Contact"_s));
        // The menu has closed under the form.
        QTRY_VERIFY_WITH_TIMEOUT(menuClosed(), 5000);
        QCOMPARE(item(u"tipsDialog"_s)->property("message").toString(), Strings().emailSubject());
        shoot(u"contact-dialog"_s);
        click(item(u"dialogButton0"_s));
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), 1, 5000);
        QCOMPARE(m_opened.first(),
                 SideMenuActions::contactLink(u"support@talvex.test"_s, Strings().emailSubject(),
                                              Strings().emailBody()));
    }
};

QTEST_MAIN(SideMenuTest)
#include "test_ui_side_menu.moc"
