// The dialogs and notices as the user meets them: PromptLayer over a stand-in screen in a
// real Qt Quick window, driven by a real PromptPresenter. Each prompt draws inside the
// window's margins in both languages without a QML warning; buttons answer through a click,
// the keyboard and the accessibility Press action, resuming the routine that asked; a tap
// outside and Escape close only the prompts that may be dismissed; the notices replace each
// other and let clicks through; the overlays take every input while they show and give the
// focus back afterwards. With SCREENSHOT_DIR set, every state is also written there as a PNG.

#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "support/asked_prompt.h"
#include "support/capped_wait.h"
#include "support/host_window.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/view_strings.h"

#include <QAccessible>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <memory>
#include <optional>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A screen under the layer: a button that counts presses (click or Enter), and a click
// catcher over the rest of the window that counts what reaches the screen. The layer covers
// the screen: while a dialog shows, nothing of the screen can be reached.
constexpr char kHostQml[] = R"(
import QtQuick
import Talvex

Rectangle {
    id: home
    width: 420
    height: 840
    color: "#f7f1ea"
    property int clicks: 0
    property int presses: 0

    Item {
        id: screen
        objectName: "screen"
        anchors.fill: parent

    MouseArea {
        anchors.fill: parent
        onClicked: home.clicks++
    }
    Text {
        x: 24; y: 28
        text: Strings.mainTitle
        font.pixelSize: 24
        font.weight: Font.Bold
        color: "#2b1d0e"
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 300
        text: Strings.disconnect
        font.pixelSize: 20
        color: "#43362a"
    }
    Rectangle {
        objectName: "homeButton"
        Accessible.role: Accessible.Button
        Accessible.name: Strings.connect
        focus: true
        activeFocusOnTab: true
        anchors.horizontalCenter: parent.horizontalCenter
        y: 380
        width: 200; height: 200; radius: 100
        color: "#805306"
        Text {
            anchors.centerIn: parent
            text: Strings.connect
            color: "white"
            font.pixelSize: 22
        }
        MouseArea {
            anchors.fill: parent
            onClicked: home.presses++
        }
        Keys.onReturnPressed: home.presses++
        Accessible.onPressAction: if (enabled) home.presses++
    }
    }
    PromptLayer {
        anchors.fill: parent
        covers: screen
    }
}
)";

// The prompts as the routines and the home screen ask for them, in the current language.
PromptRequest promptFor(const QString &form) {
    // The texts are fixed when this runs, so a test has to call useLanguage() before it asks for a
    // prompt.
    const Strings s;
    PromptRequest r;
    // The order is part of the contract: button 0 is the affirmative one and answers true, button
    // 1 answers false. Forms that set no buttons of their own keep this pair.
    r.buttons = {s.ok(), s.cancel()};
    if (form == u"update"_s) {
        r.kind = PromptKind::Update;
        r.title = s.tips();
        r.message = s.newVersion();
        r.buttons = {s.update(), s.cancel()};
    } else if (form == u"forced-update"_s) {
        r.kind = PromptKind::Update;
        r.title = s.tips();
        r.message = s.newVersion();
        r.buttons = {s.update(), s.cancel()};
        // Takes away Escape and the tap outside; Cancel still answers false.
        r.dismissible = false;
    } else if (form == u"rating"_s) {
        r.kind = PromptKind::Rating;
        r.title = s.tips();
        r.message = s.reviewMsg(10);
    } else if (form == u"notification"_s) {
        r.kind = PromptKind::NotificationPermission;
        r.title = s.notification();
        r.message = s.allowAppSendNotification();
    } else if (form == u"timeout"_s) {
        r.kind = PromptKind::ConnectionTimeout;
        r.title = s.vpnDisconnect();
        r.message = s.vpnReconnect();
    } else if (form == u"privacy"_s) {
        r.kind = PromptKind::PrivacyAgreement;
        r.title = s.privacyPolicy();
        r.message = s.privacyContent();
        r.buttons = {s.agree(), s.cancel()};
        r.dismissible = false;
    } else if (form == u"news"_s) {
        r.kind = PromptKind::News;
        r.title = s.message();
        // The service's text exactly as sent: markup is not interpreted.
        r.message = u"Maintenance on <b>Sunday</b> 02:00-03:00 UTC.\nSome locations may be slow."_s;
        // A single button: the tests rely on there being no dialogButton1 for this form, and on
        // Tab having nowhere else to go in the dialog.
        r.buttons = {s.ok()};
    } else if (form == u"long-news"_s) {
        r.kind = PromptKind::News;
        r.title = s.message();
        QStringList lines;
        for (int i = 1; i <= 60; ++i)
            lines.append(u"Line %1 of a long message from the service, wrapped across the dialog."_s.arg(i));
        // Sixty lines cannot fit into a window 840 high, which makes this the one form whose body
        // has to scroll.
        r.message = lines.join(u'\n');
        r.buttons = {s.ok()};
    } else if (form == u"share"_s) {
        r.kind = PromptKind::Tips;
        r.title = s.tips();
        r.message = s.shareApp2Friends();
    } else if (form == u"reset"_s) {
        r.kind = PromptKind::Tips;
        r.title = s.tips();
        r.message = s.networkErrorResetVPN();
    } else if (form == u"long-texts"_s) {
        // Texts longer than any of ours: they wrap, the buttons keep to two lines.
        r.kind = PromptKind::Tips;
        r.title = s.vpnReconnect() + u' ' + s.vpnReconnect();
        r.message = QStringList(6, s.networkErrorResetVPN()).join(u' ');
        // The one form whose buttons may be cut short; eachPromptDraws() fails for a truncated
        // button in the others.
        r.buttons = {s.vpnReconnect(), s.copyTerminalCommand() + u' ' + s.copyTerminalCommand()};
    } else if (form == u"sign-in"_s) {
        r.kind = PromptKind::SignInRequired;
        // No message is set here or for the premium form, so the dialog has to hide its body for
        // both.
        r.title = s.loginFirst();
    } else if (form == u"premium"_s) {
        r.kind = PromptKind::Premium;
        r.title = s.goPremium();
    }
    return r;
}

} // namespace

// One window, engine and presenter serve all the cases: initTestCase() builds them, init()
// restores the focus and the counters, and cleanup() empties the presenter. A case asks through
// the presenter, acts on the window with real events, and finds the QML items by their object
// names, so renaming an item in QML breaks the lookups here.
class UiDialogsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ViewStrings> m_strings;
    std::unique_ptr<PromptPresenter> m_presenter;
    // Declared after the strings and the presenter that QML reads, and before the host window, so
    // that destruction in reverse order takes the window first, then the engine, then what it was
    // given.
    std::unique_ptr<QQmlEngine> m_engine;
    HostWindow m_host;
    // The warnings and errors seen since the last check.
    std::optional<MessageRecorder> m_messages;
    // Empty means that no pictures are taken.
    QString m_screenshots;

    // Hidden items are found too, so visibility has to be checked separately; an item that does
    // not exist comes back as null. Buttons are looked up afresh because another prompt may bring
    // other ones.
    QQuickItem *item(const QString &name) const { return findItem(m_host.window()->contentItem(), name); }
    // Clicks on the screen outside the home button. The button has a mouse area of its own, so a
    // click on it raises the presses and not this count; a test that wants no input at all to get
    // through checks both.
    int homeClicks() const { return m_host.item()->property("clicks").toInt(); }
    int homePresses() const { return m_host.item()->property("presses").toInt(); }
    QQuickItem *focused() const { return m_host.window()->activeFocusItem(); }
    // Scene coordinates are those of the window's content, which is what click() takes.
    QPointF centreOf(QQuickItem *target) const {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    }
    void click(QPointF at) { QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, at.toPoint()); }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(m_host.window(), k, modifiers);
    }

    void useLanguage(const QString &language) { m_strings->choose({language}); }

    // Writes the window as NAME-LANGUAGE.png into SCREENSHOT_DIR when it is set.
    void shoot(const QString &name) {
        if (m_screenshots.isEmpty())
            return;
        // Let a notice finish sliding in.
        QTest::qWait(250);
        // The result is the reason for a failure, empty on success. A failing QVERIFY2 in a helper
        // returns from the helper only: the case is marked as failed, but its next lines still
        // run.
        const QString failed = saveScreenshot(m_host.window(), m_screenshots,
                                              u"%1-%2.png"_s.arg(name, applicationLanguageCode()));
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    // Lets the layer follow the presenter: its deferred focus moves and the window's layout.
    bool settle() {
        QTest::qWait(1);
        // False when the layout is not done within Qt's default timeout; callers wrap the call in
        // QVERIFY to stop there.
        return QQuickTest::qWaitForPolish(m_host.window());
    }

    void verifyNoMessages() {
        // Taking the messages also starts the next stretch, so a check in the middle of a case and
        // the one in cleanup() each report their own messages.
        const QStringList seen = m_messages->take();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u'\n')));
    }

private Q_SLOTS:
    void initTestCase() {
        // Has to come before the first Quick window is created, as the choice is fixed from then
        // on. The software renderer needs no GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        registerQmlModule();
        m_screenshots = qEnvironmentVariable("SCREENSHOT_DIR");
        if (!m_screenshots.isEmpty())
            QVERIFY(QDir().mkpath(m_screenshots));
        // The application's fonts: Work Sans, with Noto CJK from the system for Chinese.
        const QString unloadedFont = useApplicationFonts();
        QVERIFY2(unloadedFont.isEmpty(), qPrintable(unloadedFont));
        // Recording starts after the fonts and before the engine, so that warnings from loading
        // the QML count and earlier ones do not.
        m_messages.emplace(isWarningOrWorse);

        m_strings = std::make_unique<ViewStrings>(nullptr);
        m_strings->choose({u"en"_s});
        m_presenter = std::make_unique<PromptPresenter>(nullptr);
        m_presenter->setAssetFolder(QStringLiteral(TALVEX_ASSET_DIR));
        m_engine = std::make_unique<QQmlEngine>();
        // The import path and both objects have to be in place before the host loads its QML,
        // which imports Talvex and reads Strings while it is being created.
        m_engine->addImportPath(QString::fromLatin1(qmlImportPath));
        provideToQml(*m_engine, *m_strings);
        provideToQml(*m_engine, *m_presenter);

        const QString shown = m_host.show(*m_engine, kHostQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        // The cases that check the focus coming back after a dialog or an overlay start from this
        // state.
        QVERIFY(item(u"homeButton"_s)->hasActiveFocus());
        verifyNoMessages();
    }

    void init() {
        useLanguage(u"en"_s);
        // The first lifetime is for the notice, the second for the short notice. These are
        // defaults; notices() sets shorter ones.
        m_presenter->setNoticeLifetimes(4s, 1s);
        // Needed for each row, since a case that failed halfway may have left the focus elsewhere.
        item(u"homeButton"_s)->forceActiveFocus();
        m_host.item()->setProperty("clicks", 0);
        m_host.item()->setProperty("presses", 0);
    }

    // Runs after a failed case as well. Prompts queue up, and answering one brings the next, hence
    // the loop until none shows.
    void cleanup() {
        // Nothing left open for the next case.
        while (m_presenter->showing())
            m_presenter->answer(0);
        m_presenter->setProgress(false);
        // The empty notices that follow replace whatever is showing and take these lifetimes, so a
        // notice with seconds left does not hold up the next case. The success overlay is not cut
        // short here: the wait below lets its own time run out.
        m_presenter->setNoticeLifetimes(1ms, 1ms);
        m_presenter->showNotice({});
        m_presenter->showShortNotice({});
        QTRY_VERIFY_WITH_TIMEOUT(!m_presenter->successShowing() && m_presenter->notice().isEmpty() &&
                                     m_presenter->shortNotice().isEmpty(),
                                 5000);
        verifyNoMessages();
    }

    void cleanupTestCase() {
        // The window's items belong to the engine's QML, so the window goes before the engine.
        m_host.reset();
        m_engine.reset();
        m_messages.reset();
    }

    // Thirteen forms in two languages give 26 rows, named like "long-news zh".
    void eachPromptDraws_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("language");
        const QStringList forms{u"update"_s,    u"forced-update"_s, u"rating"_s,  u"notification"_s,
                                u"timeout"_s,   u"privacy"_s,       u"news"_s,    u"long-news"_s,
                                u"share"_s,     u"reset"_s,         u"sign-in"_s, u"premium"_s,
                                u"long-texts"_s};
        for (const QString &language : {u"en"_s, u"zh"_s}) {
            for (const QString &form : forms)
                QTest::addRow("%s %s", qPrintable(form), qPrintable(language)) << form << language;
        }
    }
    void eachPromptDraws() {
        QFETCH(QString, form);
        QFETCH(QString, language);
        useLanguage(language);
        const PromptRequest request = promptFor(form);
        // The prompt shows as soon as it is asked for: the next check finds the layer visible
        // without an event loop turn in between.
        Asked asked(*m_presenter, request);
        QVERIFY(item(u"dialogLayer"_s)->isVisible());
        QQuickItem *dialog = item(u"tipsDialog"_s);
        QVERIFY(dialog);
        // Sizes and positions are final only after the layout's polish; the geometry below would
        // otherwise be measured too early.
        QVERIFY(QQuickTest::qWaitForPolish(m_host.window()));
        shoot(u"dialog-"_s + form);
        QCOMPARE(dialog->property("title").toString(), request.title);
        QCOMPARE(dialog->property("message").toString(), request.message);
        QCOMPARE(accessibleName(dialog), request.title);

        // Inside the window by its margins, whatever the length of the texts.
        const QRectF frame = dialog->mapRectToScene(QRectF(0, 0, dialog->width(), dialog->height()));
        // The window is 420 wide with a margin of 40 on each side, so the dialog spans 40 to 380
        // and is 340 wide.
        QCOMPARE(frame.left(), 40.0);
        QCOMPARE(frame.right(), 420.0 - 40.0);
        // The height follows the texts: it may be anything up to 792, between 24 and 816.
        QVERIFY2(frame.top() >= 24.0 && frame.bottom() <= 840.0 - 24.0,
                 qPrintable(u"%1..%2"_s.arg(frame.top()).arg(frame.bottom())));
        // A short message shows whole; only a long one scrolls.
        QQuickItem *body = item(u"dialogBody"_s);
        QVERIFY(body);
        const bool scrolls = body->property("interactive").toBool();
        // The long-texts form repeats its message six times and still has to fit without
        // scrolling.
        QCOMPARE(scrolls, form == u"long-news"_s);
        QCOMPARE(body->isVisible(), !request.message.isEmpty());

        // Every button on the dialog, named by its text; the keyboard starts on the affirmative one.
        for (int i = 0; i < request.buttons.size(); ++i) {
            QQuickItem *button = item(u"dialogButton%1"_s.arg(i));
            QVERIFY(button);
            QCOMPARE(button->property("text").toString(), request.buttons.at(i));
            QCOMPARE(accessibleName(button), request.buttons.at(i));
            QVERIFY(!button->property("truncated").toBool() || form == u"long-texts"_s);
            const QRectF place = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            // Checked against the dialog's frame and not the window, so a button that spills out
            // of the dialog fails even when it is still on screen.
            QVERIFY2(frame.contains(place),
                     qPrintable(u"button %1,%2 %3x%4 in dialog %5,%6 %7x%8"_s.arg(place.x())
                                    .arg(place.y())
                                    .arg(place.width())
                                    .arg(place.height())
                                    .arg(frame.x())
                                    .arg(frame.y())
                                    .arg(frame.width())
                                    .arg(frame.height())));
        }
        // One past the last index. For the news form this is dialogButton1, so a second button
        // left over from an earlier prompt would be caught.
        QVERIFY(!item(u"dialogButton%1"_s.arg(request.buttons.size())));
        // The layer moves the focus in a deferred step, so it is polled for.
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        verifyNoMessages();

        QVERIFY(pressAccessibly(item(u"dialogButton0"_s)));
        QVERIFY(asked.resumed());
        // Two optionals are nested: the outer one is empty while the routine still waits, the
        // inner one is empty when the prompt was dismissed without an answer. Here both hold a
        // value.
        QCOMPARE(**asked.answer, std::optional<bool>(true));
        QVERIFY(!item(u"dialogLayer"_s)->isVisible());
    }

    // The keys go to the focused button, yet the body has to move: the dialog handles the
    // scrolling keys itself.
    void longBodyScrollsByKeyboard() {
        Asked asked(*m_presenter, promptFor(u"long-news"_s));
        QVERIFY(settle());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        QQuickItem *body = item(u"dialogBody"_s);
        QCOMPARE(body->property("contentY").toReal(), 0.0);
        key(Qt::Key_PageDown);
        key(Qt::Key_Down);
        // Read right after the keys, without a wait, so the scrolling has to take effect at once
        // and not through an animation.
        const qreal down = body->property("contentY").toReal();
        QVERIFY(down > 0);
        // Page Down and Down have moved the body away from its top, which leaves room for one step
        // back.
        key(Qt::Key_Up);
        QVERIFY(body->property("contentY").toReal() < down);
        // The focus stayed on the buttons: Enter still answers.
        key(Qt::Key_Return);
        QVERIFY(asked.resumed());
        QCOMPARE(**asked.answer, std::optional<bool>(true));
    }

    // The action is a list of steps, closes tells whether they end the prompt, and result is what
    // the asking routine then gets: true for button 0, false for button 1, nothing for a
    // dismissal. Where closes is false the result column is not used, as the test ends such a
    // prompt itself.
    void answersAndDismissals_data() {
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<std::optional<bool>>("result");
        const std::optional<bool> yes(true), no(false), none;
        QTest::newRow("Press action on Ok") << true << u"press 0"_s << true << yes;
        QTest::newRow("Press action on Cancel") << true << u"press 1"_s << true << no;
        QTest::newRow("click Ok") << true << u"click 0"_s << true << yes;
        QTest::newRow("click Cancel") << true << u"click 1"_s << true << no;
        QTest::newRow("Enter on the focused Ok") << true << u"key Return"_s << true << yes;
        QTest::newRow("keypad Enter") << true << u"key Enter"_s << true << yes;
        QTest::newRow("Space") << true << u"key Space"_s << true << yes;
        // Two steps: Tab moves from Ok to Cancel, then Return presses the focused button 1, which
        // answers false.
        QTest::newRow("Tab to Cancel, Enter") << true << u"key Tab, key Return"_s << true << no;
        // With two buttons the second Tab has to come round to Ok, where Space answers true.
        QTest::newRow("Tab wraps back to Ok") << true << u"key Tab, key Tab, key Space"_s << true << yes;
        QTest::newRow("Shift+Tab to Cancel") << true << u"key Backtab, key Return"_s << true << no;
        QTest::newRow("Escape") << true << u"key Escape"_s << true << none;
        QTest::newRow("tap outside") << true << u"outside"_s << true << none;
        QTest::newRow("tap on the dialog itself") << true << u"on dialog"_s << false << none;
        QTest::newRow("Escape, not dismissible") << false << u"key Escape"_s << false << none;
        QTest::newRow("tap outside, not dismissible") << false << u"outside"_s << false << none;
        // Not dismissible bars only the ways around the buttons; the Cancel button itself still
        // closes.
        QTest::newRow("Cancel, not dismissible") << false << u"press 1"_s << true << no;
    }
    void answersAndDismissals() {
        QFETCH(bool, dismissible);
        QFETCH(QString, action);
        QFETCH(bool, closes);
        QFETCH(std::optional<bool>, result);
        PromptRequest request = promptFor(u"timeout"_s);
        request.dismissible = dismissible;
        Asked asked(*m_presenter, request);
        QVERIFY(settle());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);

        // "key Tab, key Return" becomes two steps, and each is split at the space into the kind of
        // input and its target: "click 1" clicks dialogButton1.
        for (const QString &step : action.split(u", "_s)) {
            const QStringList words = step.split(u' ');
            if (words.first() == u"press"_s) {
                QVERIFY(pressAccessibly(item(u"dialogButton"_s + words.at(1))));
            } else if (words.first() == u"click"_s) {
                click(centreOf(item(u"dialogButton"_s + words.at(1))));
            } else if (words.first() == u"key"_s) {
                // A key name used in the data rows has to be listed here; value() would give key 0
                // for another one.
                static const QHash<QString, Qt::Key> keys{
                    {u"Return"_s, Qt::Key_Return},   {u"Enter"_s, Qt::Key_Enter},
                    {u"Space"_s, Qt::Key_Space},     {u"Tab"_s, Qt::Key_Tab},
                    {u"Backtab"_s, Qt::Key_Backtab}, {u"Escape"_s, Qt::Key_Escape}};
                // Shift+Tab reaches an application as the Backtab key with Shift held, so the
                // event is built the same way.
                key(keys.value(words.at(1)),
                    words.at(1) == u"Backtab"_s ? Qt::ShiftModifier : Qt::NoModifier);
            } else if (step == u"outside"_s) {
                // Left of the dialog, which begins at 40, and above its highest possible top at
                // 24.
                click(QPointF(20, 20));
            } else if (step == u"on dialog"_s) {
                QQuickItem *dialog = item(u"tipsDialog"_s);
                // Eight pixels in from the dialog's corner; the row expects no answer, so no
                // button may lie there.
                click(dialog->mapToScene(QPointF(8, 8)));
            }
        }
        // Nothing reached the screen under the dialog.
        QCOMPARE(homeClicks(), 0);
        QCOMPARE(homePresses(), 0);
        QCOMPARE(m_presenter->showing(), !closes);
        if (!closes) {
            // Gives an answer that comes late through the event loop the time to arrive before its
            // absence is checked.
            QTest::qWait(20);
            QVERIFY(!asked.answer->has_value());
            QVERIFY(item(u"dialogLayer"_s)->isVisible());
            QVERIFY(pressAccessibly(item(u"dialogButton1"_s)));
            // The Cancel press above ends the prompt, so the common checks below expect false in
            // place of the row's value.
            result = false;
        }
        QVERIFY(asked.resumed());
        QCOMPARE(**asked.answer, result);
        // The keyboard is back where it was before the dialog.
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"homeButton"_s), 5000);
        key(Qt::Key_Return);
        // Exactly one press proves two things: the focus really works again, and the key that
        // closed the dialog did not reach the button as well.
        QCOMPARE(homePresses(), 1);
    }

    // Neither the keyboard nor a screen reader walks behind an open dialog: the screen
    // underneath is out of reach until the dialog closes.
    void screenBehindIsOutOfReach() {
        Asked asked(*m_presenter, promptFor(u"news"_s));
        QVERIFY(settle());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        QQuickItem *homeButton = item(u"homeButton"_s);
        // The button never sets enabled itself, so this shows that the layer has disabled the
        // whole screen item above it.
        QVERIFY(!homeButton->isEnabled());
        // The dialog has a single button, so six Tabs go past its end several times over.
        for (int i = 0; i < 6; ++i) {
            key(Qt::Key_Tab);
            QVERIFY2(focused() != homeButton, "Tab reached the screen behind the dialog");
        }
        // A successful call does not mean a press: the button's handler counts only while the
        // button is enabled, so the count stays at 0.
        QVERIFY(pressAccessibly(homeButton));
        QCOMPARE(homePresses(), 0);
        QVERIFY(m_presenter->showing());
        QVERIFY(pressAccessibly(item(u"dialogButton0"_s)));
        QVERIFY(asked.resumed());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), homeButton, 5000);
        QVERIFY(homeButton->isEnabled());
    }

    // The second prompt waits until the first is answered. The first is closed from its Cancel
    // button, so the focus has to move on to button 0 of the next dialog and must not drop to the
    // screen in between for good.
    void nextPromptTakesTheFocus() {
        Asked first(*m_presenter, promptFor(u"privacy"_s));
        Asked second(*m_presenter, promptFor(u"news"_s));
        QVERIFY(settle());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        key(Qt::Key_Tab); // to Cancel of the first
        key(Qt::Key_Return);
        QVERIFY(first.resumed());
        QCOMPARE(**first.answer, std::optional<bool>(false));
        // The news title is there right after the answer, with no wait: the presenter moves to the
        // next prompt at once.
        QCOMPARE(item(u"tipsDialog"_s)->property("title").toString(), Strings().message());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        key(Qt::Key_Return);
        QVERIFY(second.resumed());
        QCOMPARE(**second.answer, std::optional<bool>(true));
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"homeButton"_s), 5000);
    }

    void languages_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << u"en"_s;
        QTest::newRow("zh") << u"zh"_s;
    }

    void notices_data() { languages_data(); }
    void notices() {
        QFETCH(QString, language);
        useLanguage(language);
        const Strings s;
        // The short notice gets the shorter life, so that the end of this case can see it go while
        // the other one still shows.
        m_presenter->setNoticeLifetimes(1500ms, 600ms);
        QQuickItem *bar = item(u"noticeBar"_s);
        QQuickItem *shortBar = item(u"shortNotice"_s);
        QVERIFY(!bar->isVisible());
        m_presenter->showNotice(s.connectFailedBackend());
        m_presenter->showNotice(s.connectFailedCoreStart());
        // The second replaced the first at once.
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->property("text").toString(), s.connectFailedCoreStart());
        QCOMPARE(accessibleName(bar), s.connectFailedCoreStart());
        // Once it has slid in: inside the window, in its lower half.
        const auto place = [bar] { return bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height())); };
        // The window is 840 high, so the bar has to end at 828 or above and start below 420.
        // Polled, because it is still moving when it becomes visible.
        QTRY_VERIFY_WITH_TIMEOUT(place().bottom() <= 840 - 12 && place().top() > 420, 5000);
        shoot(u"notice"_s);

        // The short notice shows beside it, below it at the window's edge.
        m_presenter->showShortNotice(u"Error,please try again"_s);
        QVERIFY(shortBar->isVisible());
        QVERIFY(bar->isVisible());
        QCOMPARE(shortBar->mapRectToScene(QRectF(0, 0, shortBar->width(), shortBar->height())).bottom(),
                 840.0);
        // Compares the lower edge of the notice with the upper edge of the short one: they may
        // touch but not overlap.
        QVERIFY(bar->mapToScene(QPointF(0, bar->height())).y() <= shortBar->mapToScene(QPointF(0, 0)).y());
        shoot(u"notice-and-short-notice"_s);

        // Notices take no input: a click on one reaches the screen.
        click(centreOf(bar));
        // The click landed on the area around the home button, and the focus did not follow it to
        // the notice.
        QCOMPARE(homeClicks(), 1);
        QCOMPARE(focused(), item(u"homeButton"_s));

        QTRY_VERIFY_WITH_TIMEOUT(!shortBar->isVisible(), 5000);
        QVERIFY(bar->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), 5000);
        verifyNoMessages();
    }

    void progressOverlayTakesAllInput_data() { languages_data(); }
    void progressOverlayTakesAllInput() {
        QFETCH(QString, language);
        useLanguage(language);
        // Counts the changes through the whole case, for the check near its end that a repeated
        // call emits nothing.
        QSignalSpy changes(m_presenter.get(), &PromptPresenter::progressChanged);
        QQuickItem *overlay = item(u"progressOverlay"_s);
        QVERIFY(!overlay->isVisible());
        m_presenter->setProgress(true, Strings().logging());
        QVERIFY(overlay->isVisible());
        QVERIFY(settle());
        QCOMPARE(focused(), overlay);
        QCOMPARE(overlay->property("text").toString(), Strings().logging());
        QCOMPARE(accessibleName(overlay), Strings().logging());
        shoot(u"progress"_s);

        // Tries the mouse on the button, then Return, then Return again after a Tab, in case Tab
        // had led the focus out of the overlay.
        click(centreOf(item(u"homeButton"_s)));
        key(Qt::Key_Return);
        key(Qt::Key_Tab);
        key(Qt::Key_Return);
        QCOMPARE(homeClicks(), 0);
        QCOMPARE(homePresses(), 0);

        // A dialog asked for meanwhile waits under the overlay.
        Asked asked(*m_presenter, promptFor(u"timeout"_s));
        QVERIFY(settle());
        // The new dialog must not take the focus from the overlay; if it did, the Return below
        // would answer a prompt that the user cannot reach yet.
        QCOMPARE(focused(), overlay);
        key(Qt::Key_Return);
        QTest::qWait(20);
        QVERIFY(!asked.answer->has_value());

        m_presenter->setProgress(false);
        QVERIFY(!overlay->isVisible());
        // The focus comes back in two stages: from the overlay to the waiting dialog, and to the
        // screen once that is answered.
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"dialogButton0"_s), 5000);
        key(Qt::Key_Return);
        QVERIFY(asked.resumed());
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"homeButton"_s), 5000);
        // Hiding it again changes nothing.
        m_presenter->setProgress(false);
        // One change for showing and one for hiding; the second setProgress(false) adds none.
        QCOMPARE(changes.count(), 2);
        key(Qt::Key_Return);
        QCOMPARE(homePresses(), 1);
    }

    void successOverlayHidesItself_data() { languages_data(); }
    void successOverlayHidesItself() {
        QFETCH(QString, language);
        useLanguage(language);
        QQuickItem *overlay = item(u"successOverlay"_s);
        // Ten seconds is longer than the 5 second wait below, so if this first duration still
        // counted, the overlay would outlast the wait and the case would fail.
        m_presenter->showSuccess(u"first"_s, 10s);
        m_presenter->showSuccess(Strings().paymentSuccessful(), 400ms);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->property("text").toString(), Strings().paymentSuccessful());
        QVERIFY(settle());
        QCOMPARE(focused(), overlay);
        shoot(u"success"_s);
        click(centreOf(item(u"homeButton"_s)));
        key(Qt::Key_Return);
        // Both counters only go up, so a sum of 0 means that neither moved.
        QCOMPARE(homeClicks() + homePresses(), 0);
        // Gone after the second one's duration, not the first one's.
        QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(focused(), item(u"homeButton"_s), 5000);
        click(centreOf(item(u"homeButton"_s)));
        // The same click that was swallowed above now presses the button, so the overlay leaves
        // nothing behind that blocks the screen.
        QCOMPARE(homePresses(), 1);
    }
};

QTEST_MAIN(UiDialogsTest)

#include "test_ui_dialogs.moc"
