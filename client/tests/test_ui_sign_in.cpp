// The sign-in page as a person meets it: the real window (Main.qml in RootApp) opens it when
// a view asks the prompt presenter, with the development backend behind it on free ports.
// The start-up page never gives way to the home screen here, so no routine and no core runs.
//
// Covered: what the password fields and the e-mail pattern accept (tables), the page opening
// and closing (back button, Escape) with the answer the presenter hands on, the keyboard
// through both forms, the switch and the swipe between them, every kind of reply (signed in,
// refused in the backend's words, unreachable, nothing sent) with what becomes of the stored
// user, and the forgotten-password mail. No QML warning may appear at any point.
//
// With SCREENSHOT_DIR set, both forms in English and Chinese, a long e-mail address and a
// refusal notice are written there as PNGs (scripts/screenshots).

#include "app/root_app.h"
#include "backend/backend_client.h"
#include "backend/wire_crypto.h"
#include "connection/home_state.h"
#include "storage/local_store.h"
#include "ui/account_state.h"
#include "ui/prompt_presenter.h"
#include "ui/sign_in_forms.h"
#include "ui/view_strings.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/dev_window_options.h"
#include "support/devbackend_process.h"
#include "support/host_window.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"

#include <QAccessible>
#include <QDir>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

#include "talvex_build_settings.h"

using namespace talvex;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using talvex::test::collectAccessible;
using talvex::test::countItems;
using talvex::test::DevBackendProcess;
using talvex::test::findItem;
using talvex::test::waitWithin;

namespace {

// Every line the client logs, debug lines included, so a test can tell that a secret never
// reaches the log.
QStringList loggedLines;

// Keeps every line in loggedLines; picks the QML warnings.
bool noteLineAndPickQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    loggedLines.append(QString::fromLatin1(context.category ? context.category : "") + u": "_s + message);
    return test::isQmlWarning(type, context, message);
}

UserRecord previousUser() {
    UserRecord user;
    user.token = u"previous-token"_s;
    user.email = u"previous@talvex.test"_s;
    return user;
}

} // namespace

class SignInPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void passwordFilter_data();
    void passwordFilter();
    void emailPattern_data();
    void emailPattern();

    void opensAndCloses_data();
    void opensAndCloses();
    void fieldsFilterWhatIsTyped();
    void keyboardMovesThroughTheForms();
    void swipeSwitchesTheForm();
    void controlsCarryAccessibleNames();
    void replies_data();
    void replies();
    void scriptedReplies_data();
    void scriptedReplies();
    void forgotPasswordOpensAMail();
    void screenshots();

private:
    QQuickItem *item(const QString &name) const { return findItem(m_app->window()->contentItem(), name); }
    QQuickItem *input(const QString &field) const { return item(field + u"Input"_s); }
    QString textOf(const QString &field) const { return input(field)->property("text").toString(); }
    QQuickItem *focused() const { return m_app->window()->activeFocusItem(); }
    void click(QQuickItem *target);
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(m_app->window(), k, modifiers);
    }
    void type(const QString &text);
    // Clicks the field and types TEXT at its end.
    void typeInto(const QString &field, const QString &text);
    // Opens the page through the presenter and waits until it has the keyboard.
    void openPage();
    void showForm(int index);
    void clearFields();
    void shoot(const QString &name);
    void storeConfig(const QString &url);

    QTemporaryDir m_temp;
    std::unique_ptr<DevBackendProcess> m_backend;
    std::unique_ptr<RootApp> m_app;
    QString m_builtInBase;
    ServerConfig m_config;
    QList<QUrl> m_opened;
    QString m_screenshotDir;
    // Warnings of the QML engine and of Qt Quick (binding errors, unknown properties, ...).
    std::optional<test::MessageRecorder> m_qmlWarnings;
};

void SignInPageTest::initTestCase() {
    m_qmlWarnings.emplace(noteLineAndPickQmlWarnings);
    // The debug lines are switched on to be read here, not printed.
    m_qmlWarnings->setPassDebugOn(false);
    QLoggingCategory::setFilterRules(u"talvex.*=true"_s);
    QVERIFY(m_temp.isValid());
    m_screenshotDir = qEnvironmentVariable("SCREENSHOT_DIR");
    if (!m_screenshotDir.isEmpty())
        QVERIFY(QDir().mkpath(m_screenshotDir));
    m_backend = std::make_unique<DevBackendProcess>();
    QVERIFY2(m_backend->start(), qPrintable(m_backend->errorText()));
    m_builtInBase = m_backend->httpsBase();

    RootAppOptions options = test::devWindowOptions(m_temp.path(), [this] { return m_builtInBase; });
    // The start-up page stays: nothing of the home screen runs.
    options.splashFixedWait = 24h;
    options.endProcess = [](int) {};
    options.openUrl = [this](const QUrl &url) {
        m_opened.append(url);
        return true;
    };
    m_app = std::make_unique<RootApp>(std::move(options));
    // The window sends nothing before the privacy terms are agreed to.
    QVERIFY(m_app->client().store().setPrivacyAgreed());
    QVERIFY(m_app->start());
    QVERIFY(QTest::qWaitForWindowExposed(m_app->window()));

    // The configuration as the application fetches it from the backend.
    std::optional<std::optional<ServerConfig>> fetched;
    {
        BackendClient backend(m_app->client().backendSettings());
        fetched = waitWithin(backend.fetchServerConfig(), 30s);
    }
    QVERIFY(fetched && *fetched && (*fetched)->url);
    m_config = **fetched;
    QCOMPARE(m_config.supportEmail, std::optional(u"support@talvex.test"_s));
}

void SignInPageTest::init() {
    m_app->chooseLanguage({u"en_US"_s});
    storeConfig(*m_config.url);
    m_builtInBase = m_backend->httpsBase();
}

void SignInPageTest::cleanup() {
    // Leaves the page closed and the notice gone for the next case.
    // A page that is sliding out first finishes leaving.
    QTRY_VERIFY_WITH_TIMEOUT(!item(u"pages"_s)->property("busy").toBool(), 20000);
    if (item(u"signInPage"_s)) {
        m_app->prompts().setProgress(false);
        // The page takes input again once the overlay has let go of it.
        QTRY_VERIFY_WITH_TIMEOUT(item(u"signInBack"_s)->isEnabled(), 5000);
        click(item(u"signInBack"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!item(u"signInPage"_s), 5000);
    }
    m_app->prompts().setNoticeLifetimes(1ms, 1ms);
    m_app->prompts().showNotice({});
    QTRY_VERIFY_WITH_TIMEOUT(m_app->prompts().notice().isEmpty(), 5000);
    m_app->prompts().setNoticeLifetimes(4s, 1s);
    const QStringList warnings = m_qmlWarnings->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
}

void SignInPageTest::cleanupTestCase() {
    m_app.reset();
    m_backend.reset();
    m_qmlWarnings.reset();
}

void SignInPageTest::click(QQuickItem *target) {
    QVERIFY(target);
    QVERIFY(target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_app->window(), Qt::LeftButton, {}, centre.toPoint());
}

void SignInPageTest::type(const QString &text) {
    for (const QChar c : text)
        QTest::keyClick(m_app->window(), c.toLatin1());
}

void SignInPageTest::typeInto(const QString &field, const QString &text) {
    click(input(field));
    QTRY_VERIFY_WITH_TIMEOUT(input(field)->hasActiveFocus(), 5000);
    key(Qt::Key_End);
    type(text);
}

void SignInPageTest::openPage() {
    m_app->prompts().showSignIn();
    QTRY_VERIFY_WITH_TIMEOUT(item(u"signInPage"_s), 20000);
    QQuickItem *page = item(u"signInPage"_s);
    // The page stack takes no input while it slides a page in.
    QTRY_VERIFY_WITH_TIMEOUT(!item(u"pages"_s)->property("busy").toBool(), 20000);
    QCOMPARE(page->mapToScene(QPointF(0, 0)), QPointF(0, 0));
    // The keyboard starts in the e-mail field of the existing-account form.
    QTRY_COMPARE_WITH_TIMEOUT(focused(), input(u"existingEmail"_s), 5000);
}

void SignInPageTest::showForm(int index) {
    click(item(index == 0 ? u"existingTab"_s : u"newTab"_s));
    QQuickItem *pager = item(u"signInPager"_s);
    QTRY_COMPARE_WITH_TIMEOUT(pager->property("currentIndex").toInt(), index, 5000);
    // The slide has ended when the pager rests on the form.
    QTRY_VERIFY_WITH_TIMEOUT(!pager->property("moving").toBool() &&
                                 qAbs(pager->property("contentX").toReal() -
                                      pager->property("originX").toReal() - index * pager->width()) < 0.5,
                             5000);
}

void SignInPageTest::clearFields() {
    for (const QString &field :
         {u"existingEmail"_s, u"existingPassword"_s, u"newEmail"_s, u"newPassword"_s, u"newConfirmation"_s})
        input(field)->setProperty("text", QString());
}

void SignInPageTest::shoot(const QString &name) {
    if (m_screenshotDir.isEmpty())
        return;
    QTest::qWait(300); // a notice sliding in
    const QString failed = test::saveScreenshot(m_app->window(), m_screenshotDir, name + u".png"_s);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void SignInPageTest::storeConfig(const QString &url) {
    ServerConfig config = m_config;
    config.url = url;
    QVERIFY(m_app->client().store().saveServerConfig(config));
}

// ---- what the fields accept -----------------------------------------------------------------

void SignInPageTest::passwordFilter_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("letters and digits") << u"Abc123xyZ"_s << u"Abc123xyZ"_s;
    QTest::newRow("a space is dropped") << u"abc 123"_s << u"abc123"_s;
    QTest::newRow("symbols are dropped") << u"p@ss-w0rd!_."_s << u"pssw0rd"_s;
    QTest::newRow("16 characters stay") << u"abcdefghijklmnop"_s << u"abcdefghijklmnop"_s;
    QTest::newRow("the 17th is refused") << u"abcdefghijklmnopq"_s << u"abcdefghijklmnop"_s;
    QTest::newRow("dropped ones do not count")
        << u"a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q"_s << u"abcdefghijklmnop"_s;
    QTest::newRow("letters outside ASCII") << u"pässwörd密码"_s << u"psswrd"_s;
    QTest::newRow("full-width digits") << u"１２３abc"_s << u"abc"_s;
    QTest::newRow("line breaks and tabs") << u"ab\ncd\tef"_s << u"abcdef"_s;
    QTest::newRow("nothing") << QString() << QString();
}

void SignInPageTest::passwordFilter() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QCOMPARE(SignInForms::filterPassword(typed), kept);
    // The fields' validator keeps the same, with the cursor after what was kept before it.
    PasswordValidator validator;
    QString text = typed;
    int position = int(typed.size());
    QCOMPARE(validator.validate(text, position), QValidator::Acceptable);
    QCOMPARE(text, kept);
    QCOMPARE(position, int(kept.size()));
}

void SignInPageTest::emailPattern_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << u"user@example.com"_s << true;
    QTest::newRow("dot and plus, three labels") << u"first.last+tag@mail.example.org"_s << true;
    QTest::newRow("hyphens and underscores") << u"a_b-c@my-host_1.co-op.io"_s << true;
    QTest::newRow("one-letter labels") << u"a@b.c"_s << true;
    QTest::newRow("no dot after the @") << u"user@localhost"_s << false;
    QTest::newRow("no @") << u"user.example.com"_s << false;
    QTest::newRow("two @") << u"user@@example.com"_s << false;
    QTest::newRow("leading dot") << u".user@example.com"_s << false;
    QTest::newRow("dot before the @") << u"user.@example.com"_s << false;
    QTest::newRow("two dots") << u"user@example..com"_s << false;
    QTest::newRow("trailing dot") << u"user@example.com."_s << false;
    QTest::newRow("plus in the domain") << u"user@exa+mple.com"_s << false;
    QTest::newRow("space inside") << u"us er@example.com"_s << false;
    QTest::newRow("leading space") << u" user@example.com"_s << false;
    QTest::newRow("final line break") << u"user@example.com\n"_s << false;
    QTest::newRow("letter outside ASCII") << u"jürgen@example.com"_s << false;
    QTest::newRow("Chinese domain") << u"user@例子.com"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("very long, accepted")
        << QString(4000, u'a') + u"@"_s + QString(4000, u'b') + u".com"_s << true;
    QTest::newRow("very long dotted, refused") << QStringList(2000, u"a"_s).join(u'.') + u"@x"_s << false;
}

void SignInPageTest::emailPattern() {
    QFETCH(QString, address);
    QFETCH(bool, accepted);
    QCOMPARE(SignInForms::isEmailAddress(address), accepted);
}

// ---- the page -------------------------------------------------------------------------------

void SignInPageTest::opensAndCloses_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("back button") << u"back"_s;
    QTest::newRow("Escape in a field") << u"escape"_s;
    QTest::newRow("back button by keyboard") << u"keyboard back"_s;
}

void SignInPageTest::opensAndCloses() {
    QFETCH(QString, how);
    QSignalSpy finished(&m_app->prompts(), &PromptPresenter::signInFinished);
    openPage();
    QCOMPARE(item(u"signInTitle"_s)->property("text").toString(), u"LOGIN"_s);
    QCOMPARE(item(u"signInPage"_s)->property("formIndex").toInt(), 0);
    // The window is taller than 800: the larger picture, 75 below the title bar.
    QQuickItem *logo = item(u"signInLogo"_s);
    QCOMPARE(logo->height(), 191.0);
    QCOMPARE(logo->y(), 56.0 + 75.0);
    // A second request while it shows opens no second page.
    m_app->prompts().showSignIn();
    QTest::qWait(50);
    QCOMPARE(countItems(m_app->window()->contentItem(), u"signInPage"_s), 1);

    if (how == u"back"_s) {
        click(item(u"signInBack"_s));
    } else if (how == u"escape"_s) {
        type(u"someone"_s);
        key(Qt::Key_Escape);
    } else {
        // From the e-mail field back to the tab labels and the back button.
        for (int i = 0; i < 3; ++i)
            key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focused(), item(u"signInBack"_s));
        key(Qt::Key_Return);
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    QCOMPARE(finished.first().first().toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(!item(u"signInPage"_s), 5000);
    QVERIFY(item(u"splashPage"_s));
}

void SignInPageTest::fieldsFilterWhatIsTyped() {
    openPage();
    typeInto(u"existingPassword"_s, u"ab c!1"_s);
    QCOMPARE(textOf(u"existingPassword"_s), u"abc1"_s);
    type(u"defghijklmnopqrstu"_s);
    QCOMPARE(textOf(u"existingPassword"_s), u"abc1defghijklmno"_s);
    // A character typed into the middle of a full field is refused, not the last one pushed out.
    key(Qt::Key_Home);
    type(u"Z"_s);
    QCOMPARE(textOf(u"existingPassword"_s), u"abc1defghijklmno"_s);
    // The e-mail field takes anything.
    typeInto(u"existingEmail"_s, u"Any thing+@!"_s);
    QCOMPARE(textOf(u"existingEmail"_s), u"Any thing+@!"_s);

    // Dots while hidden; the eye shows the text and says it will hide it again.
    QQuickItem *password = input(u"existingPassword"_s);
    QQuickItem *eye = item(u"existingPasswordEye"_s);
    const int passwordMode = 2; // TextInput.Password
    QCOMPARE(password->property("echoMode").toInt(), passwordMode);
    QCOMPARE(eye->property("text").toString(), u"Show password"_s);
    click(eye);
    QCOMPARE(password->property("echoMode").toInt(), 0);
    QCOMPARE(eye->property("text").toString(), u"Hide password"_s);
    click(eye);
    QCOMPARE(password->property("echoMode").toInt(), passwordMode);

    showForm(1);
    typeInto(u"newPassword"_s, u"x y"_s);
    QCOMPARE(textOf(u"newPassword"_s), u"xy"_s);
    // The confirmation has no filter and no limit, and its own eye.
    typeInto(u"newConfirmation"_s, u"x y!-01234567890123456789"_s);
    QCOMPARE(textOf(u"newConfirmation"_s), u"x y!-01234567890123456789"_s);
    QCOMPARE(input(u"newConfirmation"_s)->property("echoMode").toInt(), passwordMode);
    click(item(u"newConfirmationEye"_s));
    QCOMPARE(input(u"newConfirmation"_s)->property("echoMode").toInt(), 0);
    QCOMPARE(input(u"newPassword"_s)->property("echoMode").toInt(), passwordMode);
}

void SignInPageTest::keyboardMovesThroughTheForms() {
    openPage();
    // Enter moves from the e-mail to the password; Tab on to the eye, the button and the link.
    type(u"a"_s);
    key(Qt::Key_Return);
    QCOMPARE(focused(), input(u"existingPassword"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"existingPasswordEye"_s));
    key(Qt::Key_Space);
    QCOMPARE(input(u"existingPassword"_s)->property("echoMode").toInt(), 0);
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"loginButton"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"forgotPassword"_s));
    // Enter in the password field with an empty password sends nothing.
    QSignalSpy busy(&m_app->signIn(), &SignInForms::busyChanged);
    click(input(u"existingPassword"_s));
    key(Qt::Key_Return);
    QTest::qWait(100);
    QCOMPARE(busy.size(), 0);
    QVERIFY(m_app->prompts().notice().isEmpty());

    // The "New" label by keyboard shows the other form; the label keeps the keyboard.
    for (int i = 0; i < 3; ++i)
        key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focused(), item(u"existingTab"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"newTab"_s));
    key(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(item(u"signInPager"_s)->property("currentIndex").toInt(), 1, 5000);
    QCOMPARE(focused(), item(u"newTab"_s));
    QVERIFY(item(u"newTab"_s)->property("selected").toBool());
    QVERIFY(!item(u"existingTab"_s)->property("selected").toBool());
    // The highlight slides under it.
    QQuickItem *highlight = item(u"signInHighlight"_s);
    QTRY_COMPARE_WITH_TIMEOUT(highlight->x(), 4.0 + 150.0, 5000);

    // Tab goes into the new form, never into the one out of sight.
    key(Qt::Key_Tab);
    QCOMPARE(focused(), input(u"newEmail"_s));
    type(u"b"_s);
    key(Qt::Key_Return);
    QCOMPARE(focused(), input(u"newPassword"_s));
    key(Qt::Key_Return);
    QCOMPARE(focused(), input(u"newConfirmation"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"newConfirmationEye"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"signUpButton"_s));
    key(Qt::Key_Tab);
    QCOMPARE(focused(), item(u"signInBack"_s));

    // A change of form while typing takes the keyboard from the fields.
    click(input(u"newEmail"_s));
    QCOMPARE(focused(), input(u"newEmail"_s));
    item(u"signInPager"_s)->setProperty("currentIndex", 0);
    QTRY_COMPARE_WITH_TIMEOUT(item(u"signInPager"_s)->property("currentIndex").toInt(), 0, 5000);
    QCOMPARE(focused(), item(u"signInFocusSink"_s));
    QTRY_COMPARE_WITH_TIMEOUT(highlight->x(), 4.0, 5000);
    // So does a tap on an empty part of the page.
    click(input(u"existingEmail"_s));
    QCOMPARE(focused(), input(u"existingEmail"_s));
    QTest::mouseClick(m_app->window(), Qt::LeftButton, {}, QPoint(30, 120));
    QCOMPARE(focused(), item(u"signInFocusSink"_s));
}

void SignInPageTest::swipeSwitchesTheForm() {
    openPage();
    QQuickItem *pager = item(u"signInPager"_s);
    const auto swipe = [this, pager](int fromX, int toX) {
        const int y = int(pager->mapToScene(QPointF(0, 0)).y()) + 320;
        QTest::mousePress(m_app->window(), Qt::LeftButton, {}, QPoint(fromX, y));
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(m_app->window(), QPoint(fromX + (toX - fromX) * step / 10, y), 16);
        }
        QTest::mouseRelease(m_app->window(), Qt::LeftButton, {}, QPoint(toX, y), 16);
    };
    swipe(380, 40);
    QTRY_COMPARE_WITH_TIMEOUT(pager->property("currentIndex").toInt(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"newTab"_s)->property("selected").toBool(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(item(u"signInHighlight"_s)->x(), 154.0, 5000);
    swipe(40, 380);
    QTRY_COMPARE_WITH_TIMEOUT(pager->property("currentIndex").toInt(), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(item(u"signInHighlight"_s)->x(), 4.0, 5000);
}

void SignInPageTest::controlsCarryAccessibleNames() {
    openPage();
    QList<std::pair<QAccessible::Role, QString>> names;
    collectAccessible(QAccessible::queryAccessibleInterface(m_app->window()), names);
    const QList<std::pair<QAccessible::Role, QString>> expected{
        {QAccessible::Button, u"Back"_s},           {QAccessible::PageTab, u"Existing"_s},
        {QAccessible::PageTab, u"New"_s},           {QAccessible::EditableText, u"Email Address"_s},
        {QAccessible::EditableText, u"Password"_s}, {QAccessible::Button, u"Show password"_s},
        {QAccessible::Button, u"LOGIN"_s},          {QAccessible::Link, u"Forgot Password?"_s},
        {QAccessible::Heading, u"LOGIN"_s},
    };
    QStringList seen;
    for (const auto &[role, name] : names)
        seen << u"%1:%2"_s.arg(int(role)).arg(name);
    for (const auto &entry : expected)
        QVERIFY2(names.contains(entry), qPrintable(entry.second + u" among "_s + seen.join(u", "_s)));
}

// ---- the replies ----------------------------------------------------------------------------

void SignInPageTest::replies_data() {
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("reachable");
    // "ok" when the page closes signed in; otherwise the notice ("" for none).
    QTest::addColumn<QString>("expected");
    // Whether a request went out (the overlay showed with this text).
    QTest::addColumn<QString>("progress");
    QTest::addColumn<bool>("previousUserKept");

    const QString fresh = u"new.user+1@mail.talvex.test"_s;
    // The backend's accounts are its own for this run, so the rows follow one another.
    QTest::newRow("register a new account") << 1 << fresh << u"secret123"_s << u"secret123"_s << true
                                            << u"ok"_s << u"Creating account"_s << false;
    QTest::newRow("sign in to it") << 0 << fresh << u"secret123"_s << QString() << true << u"ok"_s
                                   << u"Logging"_s << false;
    QTest::newRow("wrong password") << 0 << fresh << u"wrong123"_s << QString() << true
                                    << u"Wrong e-mail address or password"_s << u"Logging"_s << false;
    QTest::newRow("unknown account") << 0 << u"nobody@talvex.test"_s << u"secret123"_s << QString() << true
                                     << u"Wrong e-mail address or password"_s << u"Logging"_s << false;
    QTest::newRow("sign-in does not check the address")
        << 0 << u"not an address"_s << u"secret123"_s << QString() << true
        << u"Wrong e-mail address or password"_s << u"Logging"_s << false;
    QTest::newRow("already registered")
        << 1 << fresh << u"other123"_s << u"other123"_s << true
        << u"This e-mail address is already registered"_s << u"Creating account"_s << false;
    QTest::newRow("too short for the backend")
        << 1 << u"short@talvex.test"_s << u"abc"_s << u"abc"_s << true
        << u"The password needs at least 6 characters"_s << u"Creating account"_s << false;
    QTest::newRow("confirmation differs by a symbol")
        << 1 << u"other@talvex.test"_s << u"secret123"_s << u"secret123!"_s << true << u"Password incorrect"_s
        << QString() << true;
    QTest::newRow("no dot after the @") << 1 << u"user@localhost"_s << u"secret123"_s << u"secret123"_s
                                        << true << u"Check email address"_s << QString() << true;
    QTest::newRow("empty password, sign in")
        << 0 << fresh << QString() << QString() << true << QString() << QString() << true;
    QTest::newRow("empty e-mail, sign in")
        << 0 << QString() << u"secret123"_s << QString() << true << QString() << QString() << true;
    QTest::newRow("empty e-mail, register")
        << 1 << QString() << u"secret123"_s << u"secret123"_s << true << QString() << QString() << true;
    QTest::newRow("no configuration url")
        << 0 << fresh << u"secret123"_s << QString() << false << QString() << QString() << true;
    QTest::newRow("unreachable, sign in")
        << 0 << fresh << u"secret123"_s << QString() << false
        << u"Login failed: the service could not be reached. Check your network connection, then try again."_s
        << u"Logging"_s << false;
    QTest::newRow("unreachable, register")
        << 1 << u"later@talvex.test"_s << u"secret123"_s << u"secret123"_s << false
        << u"The account was not created: the service could not be reached. Check your network connection, "
           u"then "
           u"try again."_s
        << u"Creating account"_s << true;
}

void SignInPageTest::replies() {
    QFETCH(int, form);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, confirmation);
    QFETCH(bool, reachable);
    QFETCH(QString, expected);
    QFETCH(QString, progress);
    QFETCH(bool, previousUserKept);

    LocalStore &store = m_app->client().store();
    QVERIFY(store.saveUser(previousUser()));
    m_app->client().state().setCurrentUser(previousUser());
    QVERIFY(m_app->account().signedIn());
    loggedLines.clear();
    if (!reachable) {
        const bool noUrl = QString::fromLatin1(QTest::currentDataTag()) == u"no configuration url"_s;
        const QString closed = ScriptedHttpServer::closedPortUrl();
        if (noUrl) {
            ServerConfig config = m_config;
            config.url.reset();
            QVERIFY(store.saveServerConfig(config));
        } else {
            storeConfig(closed);
        }
        m_builtInBase = closed;
    }

    openPage();
    if (form == 1)
        showForm(1);
    const QString prefix = form == 0 ? u"existing"_s : u"new"_s;
    QStringList shown;
    QObject watching;
    connect(&m_app->prompts(), &PromptPresenter::progressChanged, &watching, [&] {
        if (m_app->prompts().progressShowing()) {
            shown << m_app->prompts().progressText();
            // The overlay takes the keyboard while the request runs.
            QVERIFY(m_app->signIn().busy());
        }
    });
    QSignalSpy finished(&m_app->prompts(), &PromptPresenter::signInFinished);

    typeInto(prefix + u"Email"_s, email);
    typeInto(prefix + u"Password"_s, password);
    if (form == 1)
        typeInto(u"newConfirmation"_s, confirmation);
    // Enter in the last field sends the form.
    key(Qt::Key_Return);

    if (expected == u"ok"_s) {
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QCOMPARE(finished.first().first().toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(!item(u"signInPage"_s), 5000);
        const std::optional<UserRecord> stored = store.readUser();
        QVERIFY(stored && stored->token && !stored->token->isEmpty());
        QCOMPARE(stored->email, std::optional(email));
        QVERIFY(!stored->password);
        QCOMPARE(m_app->account().email(), email);
        QVERIFY(!m_app->prompts().progressShowing());
    } else if (!progress.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && !m_app->signIn().busy(), 30000);
        QCOMPARE(m_app->prompts().notice(), expected);
        QVERIFY(!m_app->prompts().progressShowing());
        QVERIFY(item(u"signInPage"_s));
        QCOMPARE(finished.size(), 0);
        // The keyboard is back in the form.
        QTRY_VERIFY_WITH_TIMEOUT(focused() == input(prefix + (form == 0 ? u"Password"_s : u"Confirmation"_s)),
                                 5000);
    } else {
        QTest::qWait(200);
        QCOMPARE(m_app->prompts().notice(), expected);
        QVERIFY(item(u"signInPage"_s));
    }
    QCOMPARE(shown, progress.isEmpty() ? QStringList() : QStringList{progress});
    if (expected != u"ok"_s) {
        QCOMPARE(store.readUser().has_value(), previousUserKept);
        QCOMPARE(m_app->account().signedIn(), previousUserKept);
    }
    // The password went nowhere near the log.
    if (!password.isEmpty()) {
        for (const QString &line : std::as_const(loggedLines))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
    if (QString::fromLatin1(QTest::currentDataTag()) == u"wrong password"_s) {
        shoot(u"sign-in-refused-en"_s);
        m_app->chooseLanguage({u"zh_CN"_s});
        shoot(u"sign-in-refused-zh"_s);
    }
}

void SignInPageTest::scriptedReplies_data() {
    QTest::addColumn<int>("form");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<SignInForms::Outcome>("outcome");
    QTest::addColumn<QString>("notice");

    const QByteArray user = R"({"code":"ok","body":{"id":7,"token":"tok-7","email":"scripted@talvex.test",)"
                            R"("password":"as-the-backend-keeps-it","premium":""}})";
    QTest::newRow("ok, the password member is not stored")
        << 0 << user << QByteArray() << false << SignInForms::Outcome::SignedIn << QString();
    QTest::newRow("ok as plain JSON")
        << 1 << user << QByteArray() << true << SignInForms::Outcome::SignedIn << QString();
    QTest::newRow("ok with words in the error header")
        << 0 << user << QByteArray("Account locked, write to support") << false
        << SignInForms::Outcome::Refused << u"Account locked, write to support"_s;
    QTest::newRow("ok without a user") << 0 << QByteArray(R"({"code":"ok","body":null})") << QByteArray()
                                       << false << SignInForms::Outcome::Refused << u"Login failed"_s;
    QTest::newRow("refused without words, sign in")
        << 0 << QByteArray(R"({"code":"fail","body":null})") << QByteArray() << false
        << SignInForms::Outcome::Refused << u"Login failed"_s;
    QTest::newRow("refused without words, register")
        << 1 << QByteArray(R"({"code":"fail","body":null})") << QByteArray() << false
        << SignInForms::Outcome::Refused << u"The account could not be created. Please try again later."_s;
}

void SignInPageTest::scriptedReplies() {
    QFETCH(int, form);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, error);
    QFETCH(bool, plain);
    QFETCH(SignInForms::Outcome, outcome);
    QFETCH(QString, notice);

    // Account requests go to HTTPS hosts only.
    ScriptedHttpServer server(ScriptedHttpServer::Scheme::Https, [&](const RecordedRequest &) {
        return plain ? ScriptedHttpServer::json(reply)
                     : ScriptedHttpServer::enciphered(reply, wire::accountReplyWindow, error);
    });
    QVERIFY(server.start());
    storeConfig(server.baseUrl());
    m_builtInBase = ScriptedHttpServer::closedPortUrl();
    LocalStore &store = m_app->client().store();
    QVERIFY(store.saveUser(previousUser()));

    // The requests of the open page, sent as its buttons send them.
    openPage();
    const QString password = u"Sesame2026"_s;
    SignInForms &forms = m_app->signIn();
    const std::optional<SignInForms::Outcome> ended =
        form == 0 ? waitWithin(forms.runSignIn(u"scripted@talvex.test"_s, password), 30s)
                  : waitWithin(forms.runCreateAccount(u"scripted@talvex.test"_s, password, password), 30s);
    QCOMPARE(ended, std::optional(outcome));
    QCOMPARE(m_app->prompts().notice(), notice);
    QVERIFY(!m_app->prompts().progressShowing());

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("PUT"));
    QCOMPARE(request.target, form == 0 ? QByteArray("/api/login/user") : QByteArray("/api/register/user"));
    // The password travels enciphered only.
    QVERIFY(!request.body.contains(password.toUtf8()));
    for (const QByteArray &value : request.headers)
        QVERIFY(!value.contains(password.toUtf8()));

    const std::optional<UserRecord> stored = store.readUser();
    if (outcome == SignInForms::Outcome::SignedIn) {
        QVERIFY(stored);
        QCOMPARE(stored->token, std::optional(u"tok-7"_s));
        QCOMPARE(stored->premium, std::optional(QString()));
        QVERIFY(!stored->password);
        QVERIFY(!store.readUserJson()->contains(u"as-the-backend-keeps-it"_s));
        QCOMPARE(m_app->account().email(), u"scripted@talvex.test"_s);
    } else {
        QVERIFY(!stored);
        QVERIFY(!m_app->account().signedIn());
    }
}

void SignInPageTest::forgotPasswordOpensAMail() {
    openPage();
    m_opened.clear();
    click(item(u"forgotPassword"_s));
    QCOMPARE(m_opened.size(), 1);
    QCOMPARE(m_opened.first().toString(QUrl::FullyEncoded),
             u"mailto:support@talvex.test?subject=Forgot%20password&body=Tell%20us%20your%20email"_s);
    // Without an address in the configuration, the build's own.
    ServerConfig config = m_config;
    config.supportEmail.reset();
    QVERIFY(m_app->client().store().saveServerConfig(config));
    key(Qt::Key_Return); // the link still has the keyboard
    QCOMPARE(m_opened.size(), 2);
    QCOMPARE(m_opened.last(), SignInForms::forgotPasswordLink(QString::fromUtf8(build::supportEmail)));
}

void SignInPageTest::screenshots() {
    openPage();
    for (const QString &language : {u"en_US"_s, u"zh_CN"_s}) {
        m_app->chooseLanguage({language});
        const QString suffix = language.left(2);
        showForm(0);
        clearFields();
        shoot(u"sign-in-existing-"_s + suffix);
        showForm(1);
        shoot(u"sign-in-new-"_s + suffix);
        // A long address scrolls inside its field; the card keeps its width.
        const QString longAddress =
            u"a.very.long.name.for.an.address+newsletters@subdomain.example-company.com"_s;
        typeInto(u"newEmail"_s, longAddress);
        typeInto(u"newPassword"_s, u"secret123"_s);
        typeInto(u"newConfirmation"_s, u"secret123"_s);
        QCOMPARE(textOf(u"newEmail"_s), longAddress);
        QQuickItem *field = input(u"newEmail"_s);
        const QRectF place = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        QVERIFY(place.right() <= (420 + 300) / 2.0);
        QQuickItem *button = item(u"signUpButton"_s);
        QVERIFY(button->mapRectToScene(QRectF(0, 0, button->width(), button->height())).bottom() <= 840);
        shoot(u"sign-in-long-email-"_s + suffix);
        showForm(0);
        typeInto(u"existingEmail"_s, longAddress);
        click(item(u"existingPasswordEye"_s));
        typeInto(u"existingPassword"_s, u"secret123"_s);
        shoot(u"sign-in-existing-filled-"_s + suffix);
        click(item(u"existingPasswordEye"_s));
    }
}

QTEST_MAIN(SignInPageTest)
#include "test_ui_sign_in.moc"
