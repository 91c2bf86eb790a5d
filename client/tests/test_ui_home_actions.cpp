// The home screen's title-bar actions and the start-up page's wait, decided in C++: the share
// link (never the session token, the e-mail encoded), which stored configurations give which
// wait, and what Share and Other platforms do for each answer and stored configuration.
// Reset while connected (which ends the running core) is exercised against the real core in
// test_ui_home; here reset without a core, which must switch the system proxy off all the same.

#include "app/composition_root.h"
#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "connection/home_state.h"
#include "storage/local_store.h"
#include "ui/home_actions.h"
#include "ui/prompt_presenter.h"

#include "support/app_stand_ins.h"
#include "support/capped_wait.h"
#include "support/keyfile_settings.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace talvex;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using talvex::test::finishedWithin;
using talvex::test::KeptClipboard;
using talvex::test::RecordingShell;

namespace {

UserRecord user(const QString &token, const QString &email) {
    UserRecord record;
    record.token = token;
    record.email = email;
    return record;
}

} // namespace

class HomeActionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void shareLink_data();
    void shareLink();
    void launchTime_data();
    void launchTime();
    void titleBarActions_data();
    void titleBarActions();
    void locationSelectedWithoutCoreConnects();
    void resetWithoutACoreSwitchesTheProxyOff();

private:
    // Answers the current dialog with BUTTON once it shows; false when none showed.
    bool answerTips(int button);

    std::unique_ptr<QTemporaryDir> m_temp;
    std::unique_ptr<PromptPresenter> m_presenter;
    KeptClipboard m_clipboard;
    RecordingShell m_shell;
    QList<QUrl> m_opened;
    std::unique_ptr<CompositionRoot> m_root;
    std::unique_ptr<HomeActions> m_actions;
};

void HomeActionsTest::init() {
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_opened.clear();
    m_clipboard = KeptClipboard();
    m_presenter = std::make_unique<PromptPresenter>(nullptr);
    m_presenter->setUrlOpener([this](const QUrl &url) {
        m_opened.append(url);
        return true;
    });
    CompositionOptions options;
    options.platform = Platform::Linux;
    options.storeFile = m_temp->filePath(u"preferences.conf"_s);
    options.keyMaterial = KeyMaterial::generate();
    options.paths = {m_temp->path(), u"/"_s};
    // The system proxy of these tests is a gsettings key file of their own.
    options.environment = test::keyfileSettingsEnvironment(m_temp->filePath(u"config"_s));
    options.prompts = m_presenter.get();
    m_root = std::make_unique<CompositionRoot>(std::move(options));
    QVERIFY(m_root->store().isLoaded());
    m_actions = std::make_unique<HomeActions>(HomeActionsEnvironment{
        m_root->store(), m_root->controller(), *m_presenter, m_clipboard, m_shell, m_temp->path()});
}

void HomeActionsTest::cleanup() {
    m_actions.reset();
    m_root.reset();
    m_presenter.reset();
}

bool HomeActionsTest::answerTips(int button) {
    if (!QTest::qWaitFor([this] { return m_presenter->showing(); }, 5000))
        return false;
    if (m_presenter->current().kind != u"Tips"_s || m_presenter->current().title != u"Tips"_s)
        return false;
    m_presenter->answer(button, m_presenter->current().serial);
    return true;
}

void HomeActionsTest::shareLink_data() {
    QTest::addColumn<std::optional<UserRecord>>("user");
    QTest::addColumn<QString>("link");
    const QString base = u"https://talvex.test/app"_s;
    QTest::newRow("signed out") << std::optional<UserRecord>() << base + u"?token=&email="_s;
    // A signed-in user's token never goes into a link meant for others; the e-mail goes in
    // as a URI component (a raw "+" would read as a space, a "&" would end the value).
    QTest::newRow("signed in") << std::optional(user(u"a+b/c= d"_s, u"a+b&c@talvex.test"_s))
                               << base + u"?token=&email=a%2Bb%26c%40talvex.test"_s;
    QTest::newRow("signed in without e-mail")
        << std::optional(user(u"abc123"_s, QString())) << base + u"?token=&email="_s;
    QTest::newRow("record without token") << std::optional(UserRecord{}) << base + u"?token=&email="_s;
}

void HomeActionsTest::shareLink() {
    QFETCH(std::optional<UserRecord>, user);
    QFETCH(QString, link);
    QCOMPARE(HomeActions::shareLink(u"https://talvex.test/app"_s, user), link);
}

void HomeActionsTest::launchTime_data() {
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<qint64>("milliseconds");
    QTest::newRow("nothing stored") << QString() << qint64(0);
    QTest::newRow("launchTime 5000") << u"{\"launchTime\": 5000}"_s << qint64(5000);
    QTest::newRow("no launchTime") << u"{}"_s << qint64(2000);
    QTest::newRow("not JSON") << u"{launchTime: 5000"_s << qint64(0);
    QTest::newRow("not an object") << u"[5000]"_s << qint64(0);
    QTest::newRow("negative") << u"{\"launchTime\": -300}"_s << qint64(0);
    QTest::newRow("empty text") << u""_s << qint64(0);
}

void HomeActionsTest::launchTime() {
    QFETCH(QString, stored);
    QFETCH(qint64, milliseconds);
    if (!stored.isNull())
        QVERIFY(m_root->store().saveServerConfigText(stored));
    QCOMPARE(HomeActions::launchTime(m_root->store()).count(), milliseconds);
}

void HomeActionsTest::titleBarActions_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("stored"); // the configuration's JSON text; null: none
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("opened"); // empty: nothing opened
    QTest::addColumn<bool>("copied");
    const QString config =
        uR"({"appUrl": "https://talvex.test/app", "pcLinkGuideUrl": "https://talvex.test/pc"})"_s;
    QTest::newRow("share ok") << u"share"_s << config << 0
                              << u"https://talvex.test/app?token=&email=u%40talvex.test"_s << true;
    QTest::newRow("share cancel") << u"share"_s << config << 1 << QString() << false;
    QTest::newRow("share without configuration") << u"share"_s << QString() << 0 << QString() << false;
    QTest::newRow("share without appUrl") << u"share"_s << u"{}"_s << 0 << QString() << false;
    QTest::newRow("share with a damaged configuration") << u"share"_s << u"{"_s << 0 << QString() << false;
    QTest::newRow("other platforms ok")
        << u"otherPlatforms"_s << config << 0 << u"https://talvex.test/pc"_s << false;
    QTest::newRow("other platforms cancel") << u"otherPlatforms"_s << config << 1 << QString() << false;
    QTest::newRow("other platforms without link")
        << u"otherPlatforms"_s << uR"({"pcLinkGuideUrl": ""})"_s << 0 << QString() << false;
    QTest::newRow("other platforms with a link the browser cannot open")
        << u"otherPlatforms"_s << uR"({"pcLinkGuideUrl": "talvex:pc"})"_s << 0 << QString() << false;
}

void HomeActionsTest::titleBarActions() {
    QFETCH(QString, action);
    QFETCH(QString, stored);
    QFETCH(int, button);
    QFETCH(QString, opened);
    QFETCH(bool, copied);
    if (!stored.isNull())
        QVERIFY(m_root->store().saveServerConfigText(stored));
    m_root->state().setCurrentUser(user(u"t+1"_s, u"u@talvex.test"_s));

    QCoro::Task<> task = action == u"share"_s ? m_actions->runShare() : m_actions->runOtherPlatforms();
    auto finished = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    };
    bool done = false;
    auto runner = [&done](QCoro::Task<bool> inner) -> QCoro::Task<> { done = co_await inner; };
    auto running = runner(finished(std::move(task)));
    QVERIFY(answerTips(button));
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);

    QCOMPARE(m_opened.isEmpty(), opened.isEmpty());
    if (!opened.isEmpty())
        QCOMPARE(m_opened.first(), QUrl(opened));
    QCOMPARE(m_clipboard.text().has_value(), copied);
    QCOMPARE(m_presenter->notice().isEmpty(), !copied);
    if (copied) {
        QCOMPARE(*m_clipboard.text(), opened);
        QCOMPARE(m_presenter->notice(), u"Copy download url to clipboard"_s);
    }
    QVERIFY(m_shell.ended.isEmpty());
}

void HomeActionsTest::locationSelectedWithoutCoreConnects() {
    // Without a core running the choice presses the connect button, which asks the connect
    // sequence of the controller. A core is found by its name, so on a shared machine one
    // run by another program counts too.
    if (test::waitWithin(m_root->core().isCoreRunning(), 30s).value_or(true))
        QSKIP("a talvexlabfw process of this user runs on this machine");
    int attempts = 0;
    m_root->controller().setConnectSequence(
        [&attempts](ConnectionController::Progress &) -> QCoro::Task<ConnectOutcome> {
            ++attempts;
            co_return ConnectOutcome{};
        });
    ServerRecord server;
    server.profile.name = u"Somewhere"_s;
    QVERIFY(finishedWithin(m_actions->locationSelected({server}), 30s));
    QVERIFY(m_root->state().selectedServers().has_value());
    QCOMPARE(m_root->state().selectedServers()->first().profile.name, std::optional<QString>(u"Somewhere"_s));
    QCOMPARE(m_root->controller().locationLabel(), u"Somewhere"_s);
    QCOMPARE(attempts, 1);
}

void HomeActionsTest::resetWithoutACoreSwitchesTheProxyOff() {
    // A core is found by its name: one run by another program would be ended by the reset.
    if (test::waitWithin(m_root->core().isCoreRunning(), 30s).value_or(true))
        QSKIP("a talvexlabfw process of this user runs on this machine");
    if (!m_root->runner().isOnSearchPath(u"gsettings"_s))
        QSKIP("gsettings is not installed");
    const auto proxyMode = [this] {
        const QStringList query{u"get"_s, u"org.gnome.system.proxy"_s, u"mode"_s};
        const auto result = test::waitWithin(m_root->runner().runProcess(u"gsettings"_s, query));
        return result ? result->outputText().trimmed() : QString();
    };
    // Left pointing at a port where nothing listens (a crash, say).
    QVERIFY(test::waitWithin(m_root->core().systemProxy().setSystemProxy(u"11086"_s, u"11080"_s))
                .value_or(false));
    QCOMPARE(proxyMode(), u"'manual'"_s);
    QVERIFY(m_root->store().setPrivacyAgreed());

    bool done = false;
    auto running = [](HomeActions &actions, bool &ended) -> QCoro::Task<> {
        co_await actions.runReset();
        ended = true;
    }(*m_actions, done);
    QVERIFY(answerTips(0));
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    QCOMPARE(m_shell.ended, QList<int>{0});
    QCOMPARE(proxyMode(), u"'none'"_s);
    QVERIFY(!m_root->store().isPrivacyAgreed().valueOr(true));
}

QTEST_MAIN(HomeActionsTest)
#include "test_ui_home_actions.moc"
