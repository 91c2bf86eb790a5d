// The side menu's decisions in C++, over a real preferences file and a real PromptPresenter:
// which entries show with which texts for each stored user, configuration and route; what
// the account, route, review and contact entries do for each answer; the support mail link.
// The route's effect on a running core is exercised through the view in test_ui_side_menu.

#include "i18n/strings.h"
#include "storage/local_store.h"
#include "storage/preference_keys.h"
#include "ui/prompt_presenter.h"
#include "ui/side_menu_actions.h"

#include "support/app_stand_ins.h"
#include "support/capped_wait.h"
#include "support/loopback_core.h"
#include "support/recording_method_channel.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

using namespace talvex;
using namespace talvex::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// The menu over its own preferences file, an idle stand-in connection, the presenter the
// views use and the native side of the store-review channel.
struct Fixture {
    // The initialiser order follows the member declarations: dir exists before store asks it for a
    // path. The key is generated anew for each fixture, so a test starts from a file that nothing
    // else has written.
    Fixture() : store(dir.filePath(u"preferences.conf"_s), KeyMaterial::generate()), prompts(nullptr) {
        store.load();
        connection.controller.setStore(&store);
        // Stands in for the desktop's link handler. It records the link first and then gives
        // openAnswer, which is read at the moment of the call, so a test may still change it after
        // the fixture is built.
        prompts.setUrlOpener([this](const QUrl &url) {
            opened.append(url);
            return openAnswer;
        });
        // Built in the body, once the store is loaded and the presenter has its opener. The
        // environment's last two fields, the clipboard and the tray question, are left at their
        // defaults here; traySettingsWithoutATray() builds a menu that sets them.
        menu = std::make_unique<SideMenuActions>(SideMenuEnvironment{
            store, connection.controller, prompts, SsPlugin(review), u"help@talvex.test"_s});
    }
    // Dismissing one dialog may bring up another, hence the loop. The limit of ten keeps teardown
    // from hanging if dialogs keep coming.
    ~Fixture() {
        // Dialogs still showing answer as dismissed before the menu goes.
        for (int i = 0; i < 10 && prompts.showing(); ++i)
            prompts.dismiss();
    }

    // Waits for a dialog of KIND; false when none came.
    bool showing(const QString &kind) {
        // Runs the event loop until the condition holds, for at most 5 seconds. A dialog of
        // another kind does not count, so a wrong dialog makes this wait out the full time and
        // return false.
        return QTest::qWaitFor([&] { return prompts.showing() && prompts.current().kind == kind; }, 5000);
    }

    // Members are destroyed in reverse order, so the order here matters: the menu goes before the
    // channel, presenter, connection and store it was built over, and the directory is removed
    // last, after the store that lives in it.
    QTemporaryDir dir;
    LocalStore store;
    StandInConnection connection;
    PromptPresenter prompts;
    RecordingMethodChannel review{QString::fromLatin1(channel::shadowsocks)};
    std::unique_ptr<SideMenuActions> menu;
    QList<QUrl> opened;
    // What the opener reports for a link: true as if a program took it, false as if there was
    // none.
    bool openAnswer = true;
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. Tests
// that need a menu build their own Fixture, so rows share no stored state; the loaded language is
// what would carry over, and cleanup() resets it.
class SideMenuActionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test row, also when a failed check has left the test function
    // early. Without it, a row that loaded zh_CN would leave Chinese texts for the English
    // comparisons that follow.
    void cleanup() { Strings::load(u"en"_s); }

    void entries_data();
    void entries();
    void entriesFollowTheStoreWhenRedrawn();
    void traySettingsWithoutATray_data();
    void traySettingsWithoutATray();
    void keepConnectionSwitchFollowsTheStore();
    void routeChoiceStoresAndCloses_data();
    void routeChoiceStoresAndCloses();
    void closingTheMenuWithoutACoreDoesNothing();
    void logout_data();
    void logout();
    void signInFromTheMenu_data();
    void signInFromTheMenu();
    void reviewAsksTrueOnceThenFalse_data();
    void reviewAsksTrueOnceThenFalse();
    void contactLink_data();
    void contactLink();
    void contactForm_data();
    void contactForm();
    void premiumEntryIsAnnounced();
};

// The texts of a row are in menu order. entries() takes five texts to mean that the premium entry
// is there and four that it is not, so a new optional entry would need that check changed as well.
void SideMenuActionsTest::entries_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<std::optional<UserRecord>>("storedUser");
    // The stored configuration's JSON text; empty for none.
    QTest::addColumn<QString>("config");
    // The stored route as it is in the file; empty for none.
    QTest::addColumn<QString>("route");
    // The e-mail address, with " (VIP)" after it when the user has a premium value, even an empty
    // one; empty when nobody is signed in.
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("texts");

    const std::optional<UserRecord> nobody;
    // The second argument is the premium text. std::nullopt means the user has none, while
    // QString() means there is one and it is empty; the rows below depend on that difference.
    const auto free = std::optional(signedInUser(u"li.lei@example.com"_s, std::nullopt));
    const auto emptyPremium = std::optional(signedInUser(u"li.lei@example.com"_s, QString()));
    const auto premium = std::optional(signedInUser(u"li.lei@example.com"_s, u"2027-06-30"_s));
    // The premium entry needs a payUrl that is not empty: with noPay, where the key is absent, and
    // with emptyPay, where it is "", the menu has four entries instead of five.
    const QString pay = u"{\"payUrl\":\"https://pay.talvex.test/pay\"}"_s;
    const QString noPay = u"{\"supportEmail\":\"s@talvex.test\"}"_s;
    const QString emptyPay = u"{\"payUrl\":\"\"}"_s;

    QTest::newRow("nobody, no configuration, no route")
        << u"en"_s << nobody << QString() << QString() << QString()
        << QStringList{u"Login/Register"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    QTest::newRow("nobody, payUrl") << u"en"_s << nobody << pay << QString() << QString()
                                    << QStringList{u"Login/Register"_s, u"Go Premium"_s,
                                                   u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    // A stored bypass_china gives the same route text as no stored route at all, so smart routing
    // is the default.
    QTest::newRow("free user, payUrl")
        << u"en"_s << free << pay << u"bypass_china"_s << u"li.lei@example.com"_s
        << QStringList{u"logout"_s, u"Go Premium"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    // Only a missing premium value counts as none.
    QTest::newRow("empty premium value, payUrl")
        << u"en"_s << emptyPremium << pay << QString() << u"li.lei@example.com (VIP)"_s
        << QStringList{u"logout"_s, u"Renew Premium"_s, u"Route(Smart routing)"_s, u"Review"_s,
                       u"Contact Us"_s};
    QTest::newRow("premium, payUrl, proxy all")
        << u"en"_s << premium << pay << u"all"_s << u"li.lei@example.com (VIP)"_s
        << QStringList{u"logout"_s, u"Renew Premium"_s, u"Route(Proxy all)"_s, u"Review"_s, u"Contact Us"_s};
    // The header and the premium entry follow separate conditions: the user is still marked as
    // VIP, but without a payUrl there is nothing to renew through.
    QTest::newRow("premium, configuration without payUrl")
        << u"en"_s << premium << noPay << QString() << u"li.lei@example.com (VIP)"_s
        << QStringList{u"logout"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    QTest::newRow("free user, empty payUrl")
        << u"en"_s << free << emptyPay << QString() << u"li.lei@example.com"_s
        << QStringList{u"logout"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    // Saving the text succeeds although it is not JSON; the menu then reads it as no
    // configuration, which costs the premium entry and leaves the others in place.
    QTest::newRow("damaged configuration")
        << u"en"_s << nobody << u"{not json"_s << QString() << QString()
        << QStringList{u"Login/Register"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    // A route this client does not know reads as smart routing.
    QTest::newRow("unknown stored route")
        << u"en"_s << nobody << QString() << u"global"_s << QString()
        << QStringList{u"Login/Register"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s};
    // Only the entries are translated. The header's "(VIP)" is the same in both languages.
    QTest::newRow("zh: premium, payUrl, proxy all")
        << u"zh_CN"_s << premium << pay << u"all"_s << u"li.lei@example.com (VIP)"_s
        << QStringList{u"登出"_s, u"高级版续费"_s, u"路由规则(全局代理)"_s, u"评论我们"_s, u"联系我们"_s};
    QTest::newRow("zh: nobody, smart routing")
        << u"zh_CN"_s << nobody << pay << u"bypass_china"_s << QString()
        << QStringList{u"登陆/注册"_s, u"升级为高级版"_s, u"路由规则(智能路由)"_s, u"评论我们"_s,
                       u"联系我们"_s};
}

void SideMenuActionsTest::entries() {
    QFETCH(QString, language);
    QFETCH(std::optional<UserRecord>, storedUser);
    QFETCH(QString, config);
    QFETCH(QString, route);
    QFETCH(QString, header);
    QFETCH(QStringList, texts);

    // The language and the stored values have to be in place before refresh(), because that is
    // when the menu works out its header and entries.
    Strings::load(language);
    Fixture f;
    if (storedUser)
        QVERIFY(f.store.saveUser(*storedUser));
    if (!config.isEmpty())
        QVERIFY(f.store.saveServerConfigText(config));
    // Written straight to the preference key, as it is, so that a route the client does not know,
    // such as "global", also gets into the file.
    if (!route.isEmpty())
        QVERIFY(f.store.write(preferences::route, route));
    f.menu->refresh();

    QCOMPARE(f.menu->header(), header);
    QStringList shown;
    QStringList ids;
    for (const SideMenuEntry &entry : f.menu->entries()) {
        shown.append(entry.text);
        ids.append(entry.id);
        QVERIFY(!entry.icon.isEmpty());
    }
    QCOMPARE(shown, texts);
    QCOMPARE(ids.first(), u"account"_s);
    // With five texts the ids must include "premium"; with four they must not.
    QCOMPARE(ids.contains(u"premium"_s), texts.size() == 5);
    // The last three entries are fixed, whatever comes before them: with five entries this
    // compares from index 2, with four from index 1.
    QCOMPARE(ids.mid(ids.size() - 3), (QStringList{u"route"_s, u"review"_s, u"contact"_s}));
    // The view reads the same entries.
    const QVariantList forView = f.menu->entriesForView();
    // Only the number of entries and the first text are compared here; the checkable flag in the
    // view's list is compared in traySettingsWithoutATray().
    QCOMPARE(forView.size(), texts.size());
    QCOMPARE(forView.first().toMap().value(u"text"_s).toString(), texts.first());
}

// Where the desktop shows no tray, the menu offers the tray's settings with the tray's rules:
// keep-connection for a premium text that is not empty, the terminal command for everyone.
void SideMenuActionsTest::traySettingsWithoutATray_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("trayShown");
    QTest::addColumn<std::optional<UserRecord>>("storedUser");
    QTest::addColumn<QStringList>("texts");
    // The ids of the entries that are switches, in menu order; empty when the row expects none.
    QTest::addColumn<QStringList>("checkable");

    const std::optional<UserRecord> nobody;
    const auto free = std::optional(signedInUser(u"li.lei@example.com"_s, std::nullopt));
    // The same user who gets "(VIP)" in the header and "Renew Premium" in entries_data(). The
    // keep-connection rule is stricter and treats the empty text as not premium.
    const auto emptyPremium = std::optional(signedInUser(u"li.lei@example.com"_s, QString()));
    const auto premium = std::optional(signedInUser(u"li.lei@example.com"_s, u"2027-06-30"_s));
    // No row here stores a configuration, so the premium entry is missing throughout and the plain
    // menu has four entries: account, route, review and contact. The tray's settings go between
    // route and review.
    QTest::newRow("a tray: the tray has them")
        << u"en"_s << true << premium
        << QStringList{u"logout"_s, u"Route(Smart routing)"_s, u"Review"_s, u"Contact Us"_s} << QStringList();
    QTest::newRow("no tray, nobody signed in")
        << u"en"_s << false << nobody
        << QStringList{u"Login/Register"_s, u"Route(Smart routing)"_s, u"Copy terminal proxy command"_s,
                       u"Review"_s, u"Contact Us"_s}
        << QStringList();
    QTest::newRow("no tray, free user")
        << u"en"_s << false << free
        << QStringList{u"logout"_s, u"Route(Smart routing)"_s, u"Copy terminal proxy command"_s, u"Review"_s,
                       u"Contact Us"_s}
        << QStringList();
    // The tray's rule: an empty premium text offers no keep-connection.
    QTest::newRow("no tray, empty premium value")
        << u"en"_s << false << emptyPremium
        << QStringList{u"logout"_s, u"Route(Smart routing)"_s, u"Copy terminal proxy command"_s, u"Review"_s,
                       u"Contact Us"_s}
        << QStringList();
    QTest::newRow("no tray, premium")
        << u"en"_s << false << premium << QStringList{u"logout"_s,          u"Route(Smart routing)"_s,
                                                      u"Keep connection"_s, u"Copy terminal proxy command"_s,
                                                      u"Review"_s,          u"Contact Us"_s}
        << QStringList{u"keepConnection"_s};
    QTest::newRow("zh: no tray, premium")
        << u"zh_CN"_s << false << premium << QStringList{u"登出"_s,     u"路由规则(智能路由)"_s,
                                                         u"保持连接"_s, u"拷贝终端代理命令"_s,
                                                         u"评论我们"_s, u"联系我们"_s}
        << QStringList{u"keepConnection"_s};
}

void SideMenuActionsTest::traySettingsWithoutATray() {
    QFETCH(QString, language);
    QFETCH(bool, trayShown);
    QFETCH(std::optional<UserRecord>, storedUser);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, checkable);

    Strings::load(language);
    Fixture f;
    // Declared before the menu, which is given its address, so that it outlives the menu.
    KeptClipboard clipboard;
    // A second menu over the fixture's store and presenter, this time with a clipboard and an
    // answer to whether a tray is shown. The fixture's own menu is not used in this test.
    SideMenuActions menu(SideMenuEnvironment{f.store, f.connection.controller, f.prompts, SsPlugin(f.review),
                                             u"help@talvex.test"_s, &clipboard,
                                             [trayShown] { return trayShown; }});
    if (storedUser)
        QVERIFY(f.store.saveUser(*storedUser));
    menu.refresh();
    QStringList shown;
    QStringList switches;
    for (const SideMenuEntry &entry : menu.entries()) {
        shown.append(entry.text);
        if (entry.checkable)
            switches.append(entry.id);
    }
    QCOMPARE(shown, texts);
    QCOMPARE(switches, checkable);
    // The comparison below works in both directions: an entry whose id is in the row's list must
    // be checkable for the view, and an entry whose id is not in it must not be.
    const QVariantList forView = menu.entriesForView();
    for (const QVariant &entry : forView)
        QCOMPARE(entry.toMap().value(u"checkable"_s).toBool(),
                 checkable.contains(entry.toMap().value(u"id"_s).toString()));
}

// The switch's state is the stored keep-connection, whoever writes it, and a press stores the
// opposite.
void SideMenuActionsTest::keepConnectionSwitchFollowsTheStore() {
    Fixture f;
    // No refresh() is called in this test: unlike the header and the entries, the switch has to
    // follow a store change without the menu being drawn again.
    QSignalSpy changed(f.menu.get(), &SideMenuActions::keepConnectionChanged);
    QVERIFY(!f.menu->keepConnection());
    // A payment (the focus routine) switches it on: the switch follows at once.
    QVERIFY(f.store.setKeepConnection(true));
    QVERIFY(f.menu->keepConnection());
    QCOMPARE(changed.count(), 1);
    // A press stores the opposite, on disk as well.
    f.menu->activate(u"keepConnection"_s);
    QVERIFY(!f.menu->keepConnection());
    QVERIFY(!f.store.isKeepConnection());
    {
        // A second store over the same file sees what has been written to disk, not what the first
        // one holds in memory.
        LocalStore reread(f.store.location());
        QVERIFY(reread.load());
        QVERIFY(!reread.isKeepConnection());
    }
    // Switches it on again, so that the reset below has something to clear and its change can be
    // counted.
    f.menu->activate(u"keepConnection"_s);
    QVERIFY(f.store.isKeepConnection());
    // A reset clears it.
    QVERIFY(f.store.clearAll());
    QVERIFY(!f.menu->keepConnection());
    // One announcement for each change: the store's own write, the two presses and the reset.
    QCOMPARE(changed.count(), 4);
}

void SideMenuActionsTest::entriesFollowTheStoreWhenRedrawn() {
    Fixture f;
    // The spies are attached after the fixture is built, so signals from building the menu are not
    // in the counts.
    QSignalSpy headerChanged(f.menu.get(), &SideMenuActions::headerChanged);
    QSignalSpy entriesChanged(f.menu.get(), &SideMenuActions::entriesChanged);
    QVERIFY(f.store.saveUser(signedInUser(u"han.meimei@example.com"_s, u"2027"_s)));
    // Nothing changes until the menu is drawn again.
    QCOMPARE(f.menu->header(), QString());
    f.menu->refresh();
    QCOMPARE(f.menu->header(), u"han.meimei@example.com (VIP)"_s);
    QCOMPARE(headerChanged.count(), 1);
    QCOMPARE(entriesChanged.count(), 1);
    // Drawn again unchanged: no change announced.
    f.menu->refresh();
    QCOMPARE(headerChanged.count(), 1);
    QCOMPARE(entriesChanged.count(), 1);
    // A language change redraws the texts.
    Strings::load(u"zh_CN"_s);
    // Loading a language alone does not change the entries that are already drawn; refresh() makes
    // the texts anew, finds them different and announces that once, taking the count from 1 to 2.
    f.menu->refresh();
    QCOMPARE(entriesChanged.count(), 2);
    QCOMPARE(f.menu->entries().first().text, u"登出"_s);
}

void SideMenuActionsTest::routeChoiceStoresAndCloses_data() {
    QTest::addColumn<QString>("before");
    // The choice's index (0 "Proxy all", 1 "Smart routing"); -1 dismisses the dialog.
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("route");
    // The stored flag for bypassing LAN and China after the dialog; no value means that the flag
    // must not be in the store at all.
    QTest::addColumn<std::optional<bool>>("bypass");
    QTest::addColumn<QString>("entry");

    // In the two rows that choose, the stored route starts as the opposite of the choice, so the
    // result cannot be a leftover. "Proxy all" stores the flag as false, "Smart routing" as true.
    QTest::newRow("proxy all") << u"bypass_china"_s << 0 << u"all"_s << std::optional(false)
                               << u"Route(Proxy all)"_s;
    QTest::newRow("smart routing") << u"all"_s << 1 << u"bypass_china"_s << std::optional(true)
                                   << u"Route(Smart routing)"_s;
    // Dismissed: nothing is stored, not even the flag of the route already stored.
    QTest::newRow("dismissed") << u"all"_s << -1 << u"all"_s << std::optional<bool>()
                               << u"Route(Proxy all)"_s;
}

void SideMenuActionsTest::routeChoiceStoresAndCloses() {
    QFETCH(QString, before);
    QFETCH(int, choice);
    QFETCH(QString, route);
    QFETCH(std::optional<bool>, bypass);
    QFETCH(QString, entry);

    Fixture f;
    // Writes the route without its flag. That is what lets the dismissed row tell that the dialog
    // stored nothing: the flag would be there otherwise.
    QVERIFY(f.store.write(preferences::route, before));
    f.menu->refresh();
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);
    // The coroutine waits for the dialog's answer, so the task is kept here while the test plays
    // the user, and is awaited once the answer is given.
    QCoro::Task<> running = f.menu->runRoute();
    QVERIFY(f.showing(u"RouteMode"_s));
    // Taken as a copy, because the presenter's current dialog changes once this one is answered.
    // The serial names the dialog that the answer is meant for.
    const PromptView dialog = f.prompts.current();
    QCOMPARE(dialog.title, u"Route mode"_s);
    QCOMPARE(dialog.choices, (QStringList{u"Proxy all"_s, u"Smart routing"_s}));
    QVERIFY(dialog.buttons.isEmpty());
    QVERIFY(dialog.dismissible);
    // The menu stays open while the dialog shows.
    QCOMPARE(closeRequested.count(), 0);
    if (choice >= 0)
        f.prompts.pick(choice, dialog.serial);
    else
        f.prompts.dismiss(dialog.serial);
    QVERIFY(finishedWithin(std::move(running), 5s));

    // The menu closes whether a route was chosen or the dialog was dismissed. logout() differs:
    // there a cancelled or dismissed dialog leaves the menu open.
    QCOMPARE(closeRequested.count(), 1);
    QCOMPARE(f.store.readRoute().valueOr(QString()), route);
    // A failed read and a missing flag are told apart: the failure is ruled out first, so that no
    // value in the comparison below can only mean that the flag was not stored.
    const ReadResult<bool> flag = f.store.read(preferences::bypassLanChina);
    QVERIFY(!flag.failed());
    QCOMPARE(flag.hasValue() ? std::optional<bool>(*flag) : std::nullopt, bypass);
    // The entry shows the stored route at once.
    QCOMPARE(f.menu->entries().at(1).text, entry);
}

void SideMenuActionsTest::closingTheMenuWithoutACoreDoesNothing() {
    // Not connected: the controller has no core to ask, so closing the menu runs no command
    // (the stand-in runner fails the test on any unexpected one).
    Fixture f;
    // A route is stored so that there would be something to apply if a core were running.
    QVERIFY(f.store.setRoute(u"all"_s));
    f.menu->menuClosed();
    // Waits for whatever work the closing may have started. Checked earlier, the empty list of
    // calls would prove nothing about a command that runs later.
    QVERIFY(finishedWithin(f.connection.controller.tasks().whenSettled(), 5s));
    QVERIFY(f.connection.runner.calls().isEmpty());
    QVERIFY(f.connection.allMet());
}

void SideMenuActionsTest::logout_data() {
    // true presses Ok, false presses Cancel, and no value dismisses the dialog without pressing a
    // button.
    QTest::addColumn<std::optional<bool>>("answer");
    QTest::addColumn<bool>("signedOut");
    QTest::newRow("ok") << std::optional(true) << true;
    QTest::newRow("cancel") << std::optional(false) << false;
    QTest::newRow("dismissed") << std::optional<bool>() << false;
}

void SideMenuActionsTest::logout() {
    QFETCH(std::optional<bool>, answer);
    QFETCH(bool, signedOut);

    Fixture f;
    const UserRecord stored = signedInUser(u"li.lei@example.com"_s, u"2027"_s);
    QVERIFY(f.store.saveUser(stored));
    // The user is kept in two places, the store and the running application's state. Both are
    // filled here because signing out has to clear both.
    f.connection.state.setCurrentUser(stored);
    f.menu->refresh();
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);
    QSignalSpy signInRequested(&f.prompts, &PromptPresenter::signInRequested);

    // The account entry does one of two things: with a stored user it asks about signing out, as
    // here; with none it asks for the sign-in page, as in signInFromTheMenu().
    QCoro::Task<> running = f.menu->runAccount();
    QVERIFY(f.showing(u"SignOut"_s));
    const PromptView dialog = f.prompts.current();
    QCOMPARE(dialog.title, u"logout"_s);
    QCOMPARE(dialog.message, QString());
    QCOMPARE(dialog.buttons, (QStringList{u"Ok"_s, u"Cancel"_s}));
    // answer() takes the index in the dialog's buttons: 0 is Ok and 1 is Cancel.
    if (answer)
        f.prompts.answer(*answer ? 0 : 1, dialog.serial);
    else
        f.prompts.dismiss(dialog.serial);
    QVERIFY(finishedWithin(std::move(running), 5s));

    QCOMPARE(f.store.readUser().has_value(), !signedOut);
    QCOMPARE(f.connection.state.currentUser().has_value(), !signedOut);
    QCOMPARE(closeRequested.count(), signedOut ? 1 : 0);
    // The menu redraws itself after signing out; the test calls no refresh() between the answer
    // and these checks.
    QCOMPARE(f.menu->header(), signedOut ? QString() : u"li.lei@example.com (VIP)"_s);
    QCOMPARE(f.menu->entries().first().text, signedOut ? u"Login/Register"_s : u"logout"_s);
    // Signing out must not lead straight on to the sign-in page, although both start from the same
    // entry.
    QCOMPARE(signInRequested.count(), 0);
}

void SideMenuActionsTest::signInFromTheMenu_data() {
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed in") << true;
    QTest::newRow("back") << false;
}

void SideMenuActionsTest::signInFromTheMenu() {
    QFETCH(bool, signedIn);

    Fixture f;
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);
    // The view's part: it opens the sign-in page, which stores the user and closes.
    int pagesOpened = 0;
    // The context object for the connection and the timer below. It is declared after the fixture
    // and so goes first, which ends both before the variables their lambdas refer to are gone.
    QObject view;
    connect(&f.prompts, &PromptPresenter::signInRequested, &view, [&] {
        ++pagesOpened;
        if (signedIn)
            QVERIFY(f.store.saveUser(signedInUser(u"new@example.com"_s, std::nullopt)));
        // The answer comes from the event loop, after the signal has returned, as it would from a
        // page that the user closes some time later.
        QTimer::singleShot(0, &view, [&] { f.prompts.signInClosed(signedIn); });
    });
    QVERIFY(finishedWithin(f.menu->runAccount(), 5s));
    QCOMPARE(pagesOpened, 1);
    QVERIFY(!f.prompts.showing());
    // For a completed sign-in the close request may come a little after the task has finished, so
    // it is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(closeRequested.count(), signedIn ? 1 : 0, 2000);
    // In the "back" row the comparison above passes at once, as the count is already 0. This short
    // wait gives a late or second close request time to arrive before the count is compared again.
    QTest::qWait(20);
    QCOMPARE(closeRequested.count(), signedIn ? 1 : 0);
    QCOMPARE(f.prompts.notice(), signedIn ? u"Login success"_s : QString());
    QCOMPARE(f.menu->header(), signedIn ? u"new@example.com"_s : QString());

    // A sign-in page that someone else opened is not the menu's business.
    closeRequested.clear();
    // Empties the notice left by the sign-in above, so that the last check can tell whether a new
    // one was shown.
    f.prompts.showNotice({});
    f.prompts.signInClosed(true);
    QCOMPARE(closeRequested.count(), 0);
    QCOMPARE(f.prompts.notice(), QString());
}

void SideMenuActionsTest::reviewAsksTrueOnceThenFalse_data() {
    // The three lists of a row run in parallel: at index i stand the channel's reply to request i,
    // the argument that request must carry, and whether the flag is set afterwards.
    QTest::addColumn<QList<MethodReply>>("replies");
    QTest::addColumn<QList<bool>>("arguments");
    QTest::addColumn<QList<bool>>("requestedAfter");

    const MethodReply answered = MethodReply::value(0);
    const MethodReply failed = MethodReply::error(u"error"_s, u"no store"_s);
    const MethodReply missing = MethodReply::notImplemented();
    // The first request carries true and sets the flag; the second and third find it set and carry
    // false.
    QTest::newRow("answered, then again") << QList<MethodReply>{answered, answered, answered}
                                          << QList<bool>{true, false, false} << QList<bool>{true, true, true};
    // A platform error is answered by the fallback: the call completed.
    QTest::newRow("platform error") << QList<MethodReply>{failed, answered} << QList<bool>{true, false}
                                    << QList<bool>{true, true};
    // No native side (the desktop): the flag stays, so the next request is a first one again.
    QTest::newRow("not implemented") << QList<MethodReply>{missing, missing, answered, answered}
                                     << QList<bool>{true, true, true, false}
                                     << QList<bool>{false, false, true, true};
}

void SideMenuActionsTest::reviewAsksTrueOnceThenFalse() {
    QFETCH(QList<MethodReply>, replies);
    QFETCH(QList<bool>, arguments);
    QFETCH(QList<bool>, requestedAfter);

    // One fixture serves all the requests of a row, because the flag has to carry over from one
    // request to the next.
    Fixture f;
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);
    for (int i = 0; i < replies.size(); ++i) {
        // The expectation has to be set before the request is made. The argument is true as long
        // as no earlier request has set the flag.
        f.review.expect(u"JUMP_TO_REVIEW"_s, arguments.at(i), replies.at(i));
        QVERIFY(finishedWithin(f.menu->runReview(), 5s));
        // The menu closes on each request, whatever the reply, also when there is no native side.
        QCOMPARE(closeRequested.count(), i + 1);
        QCOMPARE(f.menu->reviewRequested(), requestedAfter.at(i));
    }
    QVERIFY(f.review.allExpectationsMet());
}

void SideMenuActionsTest::contactLink_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("subject");
    // Line breaks may be LF or CR LF here; both become %0D%0A in the link. The "\r\n" in the
    // delimiters row must come out as one line break, not two.
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("link");

    QTest::newRow("plain") << u"support@talvex.test"_s << u"Help"_s << u"Hi"_s
                           << u"mailto:support@talvex.test?subject=Help&body=Hi"_s;
    // Spaces are %20 (a "+" would reach the mail as a plus), line breaks CR LF.
    QTest::newRow("english texts")
        << u"support@talvex.test"_s << u"Talvex Lab Help Center"_s
        << u"Describe problems\n\nExpected result\n\nPhone model and system version\n\nNetwork operators"_s
        << u"mailto:support@talvex.test?subject=Talvex%20Lab%20Help%20Center&body=Describe%20problems%0D%0A%"
           u"0D%0A"
           u"Expected%20result%0D%0A%0D%0APhone%20model%20and%20system%20version%0D%0A%0D%0ANetwork%20operators"_s;
    // Each Chinese character takes three percent-encoded bytes, so 泰 becomes %E6%B3%B0. The
    // literals are cut at the line width, even inside an escape, and join into one string.
    QTest::newRow("chinese as utf-8")
        << u"support@talvex.test"_s << u"泰维实验室帮助中心"_s << u"遇到的问题\n\n网络运营商"_s
        << u"mailto:support@talvex.test?subject=%E6%B3%B0%E7%BB%B4%E5%AE%9E%E9%AA%8C%E5%AE%A4%E5%B8%AE%E5%8A%"
           u"A9"
           u"%E4%B8%AD%E5%BF%83&body=%E9%81%87%E5%88%B0%E7%9A%84%E9%97%AE%E9%A2%98%0D%0A%0D%0A%E7%BD%91%E7%"
           u"BB%9C"
           u"%E8%BF%90%E8%90%A5%E5%95%86"_s;
    // Characters that separate query parts or mark encodings are encoded in the values.
    QTest::newRow("delimiters in texts")
        << u"support@talvex.test"_s << u"a&b=c?d#e+f%g/h"_s << u"x;y,z:1@2\r\nw"_s
        << u"mailto:support@talvex.test?subject=a%26b%3Dc%3Fd%23e%2Bf%25g%2Fh&body=x%3By%2Cz%3A1%402%0D%0Aw"_s;
    // The unreserved characters stay as they are.
    QTest::newRow("unreserved") << u"support@talvex.test"_s << u"A-z_0.9~"_s << QString()
                                << u"mailto:support@talvex.test?subject=A-z_0.9~&body="_s;
    // An address cannot add a query or another recipient.
    QTest::newRow("address with delimiters")
        << u"help+desk@talvex.test?cc=x@y.test"_s << u"S"_s << u"B"_s
        << u"mailto:help%2Bdesk@talvex.test%3Fcc%3Dx@y.test?subject=S&body=B"_s;
}

void SideMenuActionsTest::contactLink() {
    QFETCH(QString, address);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, link);

    // A static function of its three arguments, so this test needs neither a store nor a menu.
    const QUrl url = SideMenuActions::contactLink(address, subject, body);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(url.scheme(), u"mailto"_s);
    // Compared in encoded form, because a decoded one would hide the difference between, for
    // instance, %2B and a bare plus sign.
    QCOMPARE(QString::fromLatin1(url.toEncoded()), link);
    // Read back by the query rules, the texts come out as they went in (line breaks as CR LF).
    const QUrlQuery query(url);
    QCOMPARE(query.queryItemValue(u"subject"_s, QUrl::FullyDecoded), subject);
    QString expectedBody = body;
    // Folds CR LF to LF first and only then turns LF into CR LF. Without the first step, a body
    // that already has "\r\n" would be expected as "\r\r\n".
    expectedBody.replace(u"\r\n"_s, u"\n"_s).replace(u'\n', u"\r\n"_s);
    QCOMPARE(query.queryItemValue(u"body"_s, QUrl::FullyDecoded), expectedBody);
    // The whole address comes back as the path. For the address with "?cc=" this shows that the
    // extra part stayed inside the address and did not become a query.
    QCOMPARE(url.path(QUrl::FullyDecoded), address);
}

void SideMenuActionsTest::contactForm_data() {
    QTest::addColumn<QString>("language");
    // The stored configuration's JSON text; empty for none.
    QTest::addColumn<QString>("config");
    QTest::addColumn<std::optional<bool>>("answer");
    // What the opener answers when it is given the link.
    QTest::addColumn<bool>("mailProgram");
    // The mailbox that the link must go to; empty when no link may be opened.
    QTest::addColumn<QString>("address");

    const QString support = u"{\"supportEmail\":\"support@talvex.test\"}"_s;
    QTest::newRow("configured mailbox")
        << u"en"_s << support << std::optional(true) << true << u"support@talvex.test"_s;
    // Without a stored configuration the built-in address is used.
    QTest::newRow("no configuration")
        << u"en"_s << QString() << std::optional(true) << true << u"help@talvex.test"_s;
    QTest::newRow("empty mailbox") << u"en"_s << u"{\"supportEmail\":\"\"}"_s << std::optional(true) << true
                                   << u"help@talvex.test"_s;
    QTest::newRow("chinese") << u"zh_CN"_s << support << std::optional(true) << true
                             << u"support@talvex.test"_s;
    // No mail program: nothing else happens.
    QTest::newRow("no mail program") << u"en"_s << support << std::optional(true) << false
                                     << u"support@talvex.test"_s;
    // In this row and the next a mail program is there, so a missing link can only come from the
    // answer.
    QTest::newRow("cancel") << u"en"_s << support << std::optional(false) << true << QString();
    QTest::newRow("dismissed") << u"en"_s << support << std::optional<bool>() << true << QString();
}

void SideMenuActionsTest::contactForm() {
    QFETCH(QString, language);
    QFETCH(QString, config);
    QFETCH(std::optional<bool>, answer);
    QFETCH(bool, mailProgram);
    QFETCH(QString, address);

    Strings::load(language);
    // The expected texts are taken from the loaded language, so these checks hold for both
    // languages without repeating the wording.
    const Strings strings;
    Fixture f;
    f.openAnswer = mailProgram;
    if (!config.isEmpty())
        QVERIFY(f.store.saveServerConfigText(config));
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);

    QCoro::Task<> running = f.menu->runContact();
    // The menu closes first, then the form asks.
    QCOMPARE(closeRequested.count(), 1);
    QVERIFY(f.showing(u"Contact"_s));
    const PromptView dialog = f.prompts.current();
    QCOMPARE(dialog.title, strings.contactUs());
    QCOMPARE(dialog.message, strings.emailSubject());
    QCOMPARE(dialog.buttons, (QStringList{strings.ok(), strings.cancel()}));
    if (answer)
        f.prompts.answer(*answer ? 0 : 1, dialog.serial);
    else
        f.prompts.dismiss(dialog.serial);
    QVERIFY(finishedWithin(std::move(running), 5s));

    if (address.isEmpty()) {
        QVERIFY(f.opened.isEmpty());
        return;
    }
    // With no mail program the link is still tried, and it is tried once: the opener records it
    // before it answers false.
    QCOMPARE(f.opened.size(), 1);
    // Only the address and the texts are at stake here; the encoding of the link is pinned down in
    // contactLink().
    QCOMPARE(f.opened.first(),
             SideMenuActions::contactLink(address, strings.emailSubject(), strings.emailBody()));
    QCOMPARE(f.opened.first().path(), address);
}

void SideMenuActionsTest::premiumEntryIsAnnounced() {
    Fixture f;
    // The premium entry is in the menu only when the configuration has a payUrl.
    QVERIFY(f.store.saveServerConfigText(u"{\"payUrl\":\"https://pay.talvex.test/pay\"}"_s));
    f.menu->refresh();
    QSignalSpy premium(f.menu.get(), &SideMenuActions::premiumRequested);
    QSignalSpy closeRequested(f.menu.get(), &SideMenuActions::closeRequested);
    f.menu->activate(u"premium"_s);
    QCOMPARE(premium.count(), 1);
    // The premium action decides whether the menu closes.
    QCOMPARE(closeRequested.count(), 0);
    f.menu->closeMenu();
    QCOMPARE(closeRequested.count(), 1);
}

// Runs the tests with an event loop but without a GUI application. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SideMenuActionsTest)
#include "test_ui_side_menu_actions.moc"
