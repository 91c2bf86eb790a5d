// The prompt presenter between the routines and the dialog view: the current prompt as
// the view draws it, answers and dismissals resuming the routine that asked, the queue
// behind an open dialog, notices replacing each other, and the sign-in page and browser
// hand-offs. Every awaited step runs under a time cap.

#include "i18n/strings.h"
#include "support/asked_prompt.h"
#include "support/capped_wait.h"
#include "ui/prompt_presenter.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Builds a prompt whose message is derived from its title, so "Tips" gives "message of Tips" and a
// mix-up of the two fields shows. Leaving buttons empty makes the presenter supply its own labels,
// which defaultButtonsFollowTheLanguage relies on.
PromptRequest request(PromptKind kind, QString title, QStringList buttons = {}, bool dismissible = true) {
    PromptRequest r;
    r.kind = kind;
    r.title = std::move(title);
    // Reads r.title, not title: the parameter was moved from one line earlier and no longer holds
    // reliable text.
    r.message = u"message of "_s + r.title;
    r.buttons = std::move(buttons);
    r.dismissible = dismissible;
    return r;
}

} // namespace

// Each test builds its own presenter, so serials, queues and timers start fresh. The loaded
// language is the state the tests share.
class UiPromptsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Strings holds one language for the whole process. A test that loads another must load
    // English again, or later tests inherit it.
    void initTestCase() { Strings::load(u"en"_s); }

    // The result column has three meanings: true for button 0, false for another button, empty for
    // a dismissal. Rows with closes false never have their result compared, because the test then
    // ends the prompt itself with button 1.
    void answers_data() {
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<QString>("action"); // "answer N" or "dismiss"
        QTest::addColumn<bool>("closes");
        QTest::addColumn<std::optional<bool>>("result");
        const QStringList updateButtons{u"Update"_s, u"Cancel"_s};
        QTest::newRow("affirmative button")
            << updateButtons << true << u"answer 0"_s << true << std::optional<bool>(true);
        QTest::newRow("cancel button")
            << updateButtons << true << u"answer 1"_s << true << std::optional<bool>(false);
        // A dismissal gives an empty optional, not false, so the asking routine can tell it from
        // Cancel.
        QTest::newRow("tap outside") << updateButtons << true << u"dismiss"_s << true
                                     << std::optional<bool>();
        QTest::newRow("tap outside a prompt that must be answered")
            << updateButtons << false << u"dismiss"_s << false << std::optional<bool>();
        // Two buttons make 0 and 1 the valid indexes, so 2 is just past the end and must leave the
        // dialog open.
        QTest::newRow("a button the dialog does not have")
            << updateButtons << true << u"answer 2"_s << false << std::optional<bool>();
        QTest::newRow("single button")
            << QStringList{u"Ok"_s} << true << u"answer 0"_s << true << std::optional<bool>(true);
    }
    // Opens one prompt, checks the view, performs the row's action, then checks what the routine
    // received. A row whose action is refused goes on to answer with button 1, so no routine is
    // left waiting at the end.
    void answers() {
        QFETCH(QStringList, buttons);
        QFETCH(bool, dismissible);
        QFETCH(QString, action);
        QFETCH(bool, closes);
        QFETCH(std::optional<bool>, result);
        PromptPresenter presenter(nullptr);
        // The spy is attached before the prompt is asked, so that the opening itself is counted.
        QSignalSpy changed(&presenter, &PromptPresenter::currentChanged);
        Asked asked(presenter, request(PromptKind::Update, u"Tips"_s, buttons, dismissible));
        // No event loop has run since the request, so this also requires that a prompt with
        // nothing ahead of it shows at once.
        QVERIFY(presenter.showing());
        const PromptView view = presenter.current();
        QCOMPARE(view.kind, u"Update"_s);
        QCOMPARE(view.title, u"Tips"_s);
        QCOMPARE(view.message, u"message of Tips"_s);
        QCOMPARE(view.buttons, buttons);
        QCOMPARE(view.dismissible, dismissible);
        QCOMPARE(changed.count(), 1);

        if (action == u"dismiss"_s) {
            presenter.dismiss();
        } else {
            // An expected message that never arrives fails the test, so an invalid button must
            // produce this warning. A refused dismissal takes the other branch, where no warning
            // is demanded.
            if (!closes)
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ignored: not showing"_s));
            // Takes the number after the space: "answer 2" gives 2. Without a serial the call
            // applies to whichever prompt is showing.
            presenter.answer(action.section(u' ', 1).toInt());
        }
        QCOMPARE(presenter.showing(), !closes);
        if (!closes) {
            // Still open and still waiting: only a real answer ends it.
            QTest::qWait(20);
            QVERIFY(!asked.answer->has_value());
            // Both rows that reach this have two buttons, so index 1 is valid and ends the prompt
            // with false.
            presenter.answer(1);
        }
        QVERIFY(asked.resumed());
        // The first star follows the pointer, the second opens the optional that says the routine
        // has resumed. What remains is the answer, which may itself be empty.
        QCOMPARE(**asked.answer, closes ? result : std::optional<bool>(false));
        QCOMPARE(presenter.current().kind, QString());
        // One signal for opening and one for closing. A refused action in between must not emit,
        // or the count would be 3.
        QCOMPARE(changed.count(), 2);
    }

    void defaultButtonsFollowTheLanguage() {
        PromptPresenter presenter(nullptr);
        Strings::load(u"zh_CN"_s);
        // The request carries no buttons, so the labels come from the language loaded at this
        // moment, which is Chinese.
        Asked asked(presenter, request(PromptKind::ConnectionTimeout, u"t"_s));
        // Switching back before the labels are read shows that they were fixed when the prompt was
        // asked. It also restores English for later tests even if a comparison below fails.
        Strings::load(u"en"_s);
        QCOMPARE(presenter.current().buttons, (QStringList{u"确定"_s, u"取消"_s}));
        presenter.answer(0);
        QVERIFY(asked.resumed());
        QCOMPARE(**asked.answer, std::optional<bool>(true));
    }

    // Three prompts are asked at once and ended in three ways: answered, dismissed, refused. Each
    // must pass its own result to its own routine while the next moves up.
    void promptsWaitInOrder() {
        PromptPresenter presenter(nullptr);
        QSignalSpy waiting(&presenter, &PromptPresenter::waitingChanged);
        Asked first(presenter, request(PromptKind::PrivacyAgreement, u"first"_s, {}, false));
        Asked second(presenter, request(PromptKind::News, u"second"_s));
        Asked third(presenter, request(PromptKind::Rating, u"third"_s));
        QCOMPARE(presenter.current().title, u"first"_s);
        // The open dialog is not counted: three asked, one showing, two waiting.
        QCOMPARE(presenter.waiting(), 2);
        const int firstSerial = presenter.current().serial;

        presenter.answer(0);
        // The next prompt takes over inside answer(), with no event loop in between. This is why a
        // second click can land on the wrong dialog unless it carries a serial.
        QCOMPARE(presenter.current().title, u"second"_s);
        QCOMPARE(presenter.waiting(), 1);
        // A late answer meant for the first dialog does not answer the second.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ignored: not showing"_s));
        // Index 1 would be valid for the second dialog, so the outdated serial is what gets this
        // call refused.
        presenter.answer(1, firstSerial);
        QCOMPARE(presenter.current().title, u"second"_s);
        presenter.dismiss(presenter.current().serial);
        QCOMPARE(presenter.current().title, u"third"_s);
        presenter.answer(1);
        QVERIFY(!presenter.showing());
        QCOMPARE(presenter.waiting(), 0);
        // The count goes 0, 1, 2, 1, 0. The test asks for at least three signals and leaves the
        // exact number open.
        QVERIFY(waiting.count() >= 3);

        // The routines resume from the event loop, so their answers may be read only after these
        // waits.
        QVERIFY(first.resumed());
        QVERIFY(second.resumed());
        QVERIFY(third.resumed());
        QCOMPARE(**first.answer, std::optional<bool>(true));
        QCOMPARE(**second.answer, std::optional<bool>());
        QCOMPARE(**third.answer, std::optional<bool>(false));
    }

    // An empty result means dismissed. In rows with closes false the test replaces the result by
    // 1, the choice it then makes itself.
    void choices_data() {
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<QString>("action"); // "pick N", "answer N" or "dismiss"
        QTest::addColumn<bool>("closes");
        QTest::addColumn<std::optional<int>>("result");
        QTest::newRow("first choice") << true << u"pick 0"_s << true << std::optional(0);
        QTest::newRow("second choice") << true << u"pick 1"_s << true << std::optional(1);
        QTest::newRow("tap outside") << true << u"dismiss"_s << true << std::optional<int>();
        QTest::newRow("a choice it does not offer") << true << u"pick 2"_s << false << std::optional<int>();
        // Index 0 would fit the list of choices, but this dialog has no buttons: answer() must not
        // stand in for pick().
        QTest::newRow("a button it does not have") << true << u"answer 0"_s << false << std::optional<int>();
        QTest::newRow("tap outside, must choose") << false << u"dismiss"_s << false << std::optional<int>();
    }
    void choices() {
        QFETCH(bool, dismissible);
        QFETCH(QString, action);
        QFETCH(bool, closes);
        QFETCH(std::optional<int>, result);
        PromptPresenter presenter(nullptr);
        // A dialog of choices waits behind a dialog with buttons like any other.
        Asked before(presenter, request(PromptKind::News, u"news"_s));
        // Two levels of optional: the outer one is empty while the routine still waits, the inner
        // one is empty when the dialog was dismissed.
        auto chosen = std::make_shared<std::optional<std::optional<int>>>();
        // The coroutine takes parameters instead of captures, because parameters are copied into
        // its frame while captures stay in the lambda object. The shared pointer keeps the result
        // alive; the presenter is held by reference and must outlive the wait.
        auto choose = [](PromptPresenter &p, std::shared_ptr<std::optional<std::optional<int>>> out,
                         bool mayDismiss) -> QCoro::Task<> {
            ChoiceRequest r;
            r.title = u"Route mode"_s;
            r.choices = {u"Proxy all"_s, u"Smart routing"_s};
            r.dismissible = mayDismiss;
            // Fills the outer optional even when the choice comes back empty, so a dismissal still
            // counts as finished.
            out->emplace(co_await p.choose(r));
        };
        // The task runs up to its first wait at once, so the choice is already queued behind the
        // news when waiting() is read. Keep the task: it is what the end of the test waits on.
        QCoro::Task<> running = choose(presenter, chosen, dismissible);
        QCOMPARE(presenter.waiting(), 1);
        // Closes the news dialog, which brings up the dialog of choices.
        presenter.answer(0);
        QVERIFY(before.resumed());

        const PromptView view = presenter.current();
        QCOMPARE(view.kind, u"RouteMode"_s);
        QCOMPARE(view.title, u"Route mode"_s);
        QCOMPARE(view.choices, (QStringList{u"Proxy all"_s, u"Smart routing"_s}));
        QVERIFY(view.buttons.isEmpty());
        QCOMPARE(view.message, QString());
        QCOMPARE(view.icon, u"route"_s);
        const QStringList words = action.split(u' ');
        // A refused pick or answer must warn, while a refused dismissal is not required to.
        // Expecting a warning there would fail the row if none came.
        if (!closes && words.first() != u"dismiss"_s)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"ignored: not"_s));
        if (words.first() == u"pick"_s)
            presenter.pick(words.at(1).toInt(), view.serial);
        else if (words.first() == u"answer"_s)
            presenter.answer(words.at(1).toInt(), view.serial);
        else
            presenter.dismiss(view.serial);
        QCOMPARE(presenter.showing(), !closes);
        if (!closes) {
            QTest::qWait(20);
            QVERIFY(!chosen->has_value());
            presenter.pick(1, view.serial);
            // For "pick 2", the refused pick leaves the dialog open, the valid pick of 1 closes
            // it, and 1 becomes the expected result.
            result = 1;
        }
        QVERIFY(finishedWithin(std::move(running), 5s));
        QCOMPARE(**chosen, result);
    }

    void routineResumesAfterTheViewsCall() {
        // The answer reaches the routine from the event loop, not inside answer().
        PromptPresenter presenter(nullptr);
        Asked asked(presenter, request(PromptKind::Update, u"u"_s));
        presenter.answer(0);
        // No event loop has run since answer(). A routine resumed inside that call could ask again
        // or destroy the presenter while the call is still at work.
        QVERIFY(!asked.answer->has_value());
        QVERIFY(asked.resumed());
    }

    void destroyedPresenterAnswersOpenPromptsAsDismissed() {
        // Held by pointer so that it can be destroyed in the middle of the test while three
        // routines still depend on it.
        auto presenter = std::make_unique<PromptPresenter>(nullptr);
        Asked open(*presenter, request(PromptKind::Update, u"open"_s, {}, false));
        Asked queued(*presenter, request(PromptKind::News, u"queued"_s));
        // Despite its name this prompt is never answered: it is still behind "queued" when the
        // presenter goes, so it ends as dismissed.
        Asked answered(*presenter, request(PromptKind::Rating, u"answered"_s));
        presenter->answer(0); // "open" answered, resumption still pending
        presenter.reset();
        // Checked without running the event loop: destruction itself must deliver the answers,
        // since nothing would be left to do it later.
        QVERIFY(open.answer->has_value());
        QVERIFY(queued.answer->has_value());
        // An answer already given survives the destruction and is not turned into a dismissal.
        QCOMPARE(**open.answer, std::optional<bool>(true));
        QCOMPARE(**queued.answer, std::optional<bool>());
        QCOMPARE(**answered.answer, std::optional<bool>());
    }

    void newNoticeReplacesTheOld() {
        PromptPresenter presenter(nullptr);
        // The short notice gets the shorter life, 100 ms against 300 ms, so that it disappears
        // first and the other can be seen to remain.
        presenter.setNoticeLifetimes(300ms, 100ms);
        QSignalSpy notices(&presenter, &PromptPresenter::noticeChanged);
        QSignalSpy shortNotices(&presenter, &PromptPresenter::shortNoticeChanged);
        presenter.showNotice(u"first"_s);
        presenter.showShortNotice(u"Error,please try again"_s);
        presenter.showNotice(u"second"_s);
        QCOMPARE(presenter.notice(), u"second"_s);
        // The serial counts calls of showNotice(): two so far. The short notice between them does
        // not raise it.
        QCOMPARE(presenter.noticeSerial(), 2);
        // The short notice does not dismiss the notice bar, nor the other way round.
        QCOMPARE(presenter.shortNotice(), u"Error,please try again"_s);
        QTRY_COMPARE_WITH_TIMEOUT(presenter.shortNotice(), QString(), 5000);
        QCOMPARE(presenter.notice(), u"second"_s);
        QTRY_COMPARE_WITH_TIMEOUT(presenter.notice(), QString(), 5000);
        // Shown twice, then hidden once: the replaced notice never hid the new one.
        QCOMPARE(notices.count(), 3);
        // Shown once and hidden once; the two calls of showNotice() add nothing here.
        QCOMPARE(shortNotices.count(), 2);
        // The same text again is a new notice.
        presenter.showNotice(u"second"_s);
        QCOMPARE(presenter.noticeSerial(), 3);
    }

    // One row per kind asked with buttons. Of these, privacy and news are the two whose text
    // scrolls. The dialog of choices has its icon checked in choices().
    void formPerKind_data() {
        QTest::addColumn<PromptKind>("kind");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("scrollable");
        QTest::newRow("update") << PromptKind::Update << u"download"_s << false;
        QTest::newRow("rating") << PromptKind::Rating << u"star"_s << false;
        QTest::newRow("notification") << PromptKind::NotificationPermission << u"bell"_s << false;
        QTest::newRow("timeout") << PromptKind::ConnectionTimeout << u"wifi-off"_s << false;
        QTest::newRow("privacy") << PromptKind::PrivacyAgreement << u"shield-check"_s << true;
        QTest::newRow("news") << PromptKind::News << u"megaphone"_s << true;
        QTest::newRow("tips") << PromptKind::Tips << u"info"_s << false;
        QTest::newRow("sign-in") << PromptKind::SignInRequired << u"log-in"_s << false;
        QTest::newRow("premium") << PromptKind::Premium << u"crown"_s << false;
        QTest::newRow("sign-out") << PromptKind::SignOut << u"log-out"_s << false;
        QTest::newRow("contact") << PromptKind::Contact << u"mail"_s << false;
    }
    void formPerKind() {
        QFETCH(PromptKind, kind);
        QFETCH(QString, icon);
        QFETCH(bool, scrollable);
        PromptPresenter presenter(nullptr);
        presenter.setAssetFolder(u"/opt/talvex/assets"_s);
        Asked asked(presenter, request(kind, u"t"_s));
        const PromptView view = presenter.current();
        // The view carries the kind as text, so it must match promptKindName() for code that
        // compares by name.
        QCOMPARE(view.kind, promptKindName(kind));
        QCOMPARE(view.icon, icon);
        QCOMPARE(view.scrollable, scrollable);
        QCOMPARE(view.marginX, 40);
        QCOMPARE(view.marginY, 24);
        QCOMPARE(presenter.iconUrl(view.icon),
                 QUrl(u"file:///opt/talvex/assets/icons/"_s + icon + u".svg"_s));
        presenter.answer(0);
        QVERIFY(asked.resumed());
    }

    void iconNamesStayInTheIconsFolder() {
        PromptPresenter presenter(nullptr);
        presenter.setAssetFolder(u"/a"_s);
        // A slash, a backslash or a leading dot is enough for refusal. Even "x/y", which would
        // stay below the folder, gives an empty address.
        for (const QString &name : {u""_s, u"../../etc/passwd"_s, u"x/y"_s, u"..\\x"_s, u".hidden"_s})
            QCOMPARE(presenter.iconUrl(name), QUrl());
        QCOMPARE(presenter.iconUrl(u"check"_s), QUrl::fromLocalFile(u"/a/icons/check.svg"_s));
    }

    void progressOverlay() {
        PromptPresenter presenter(nullptr);
        QSignalSpy changed(&presenter, &PromptPresenter::progressChanged);
        // Hiding it when none shows does nothing.
        presenter.setProgress(false);
        QCOMPARE(changed.count(), 0);
        presenter.setProgress(true, u"Logging in"_s);
        QVERIFY(presenter.progressShowing());
        QCOMPARE(presenter.progressText(), u"Logging in"_s);
        // A new text while the overlay shows replaces the old one and emits a signal, without
        // hiding in between.
        presenter.setProgress(true, u"Creating account"_s);
        QCOMPARE(presenter.progressText(), u"Creating account"_s);
        // It stays until the code hides it.
        QTest::qWait(50);
        QVERIFY(presenter.progressShowing());
        // When hiding, the text passed along is dropped and the stored one is cleared.
        presenter.setProgress(false, u"ignored"_s);
        QVERIFY(!presenter.progressShowing());
        QCOMPARE(presenter.progressText(), QString());
        presenter.setProgress(false);
        // Shown, text changed, hidden. The two calls that hide an already hidden overlay add
        // nothing.
        QCOMPARE(changed.count(), 3);
    }

    void successOverlay() {
        PromptPresenter presenter(nullptr);
        QSignalSpy changed(&presenter, &PromptPresenter::successChanged);
        presenter.showSuccess(u"first"_s, 100ms);
        QVERIFY(presenter.successShowing());
        QCOMPARE(presenter.successText(), u"first"_s);
        // A new one replaces it and stays its own full duration.
        QTest::qWait(60);
        // Comes about 60 ms into the first overlay's 100 ms, while its timer is still pending.
        presenter.showSuccess(u"Payment successful"_s, 400ms);
        QCOMPARE(presenter.successText(), u"Payment successful"_s);
        // At least 160 ms have now passed since the first overlay, so its timer would have fired.
        // The overlay must still show, because the second one runs for 400 ms of its own.
        QTest::qWait(100);
        QVERIFY(presenter.successShowing());
        QTRY_VERIFY_WITH_TIMEOUT(!presenter.successShowing(), 5000);
        QCOMPARE(presenter.successText(), QString());
        // Shown, replaced, hidden: the replacement emits once, not as a hide and a show.
        QCOMPARE(changed.count(), 3);
    }

    void signInPageIsTheViews() {
        PromptPresenter presenter(nullptr);
        // Without a view that opens it, the routine goes on at once.
        QTest::ignoreMessage(QtWarningMsg, "no view opens the sign-in page");
        QVERIFY(finishedWithin(presenter.openSignIn(), 5s));

        int opened = 0;
        QList<bool> finished;
        // Connected after the first openSignIn(), so the list holds outcomes of the later openings
        // only.
        connect(&presenter, &PromptPresenter::signInFinished, this,
                [&finished](bool signedIn) { finished.append(signedIn); });
        connect(&presenter, &PromptPresenter::signInRequested, this, [&opened, &presenter] {
            ++opened;
            // Closing is delayed so that it arrives after the signal handler has returned, as with
            // a real page. The presenter is the timer's context, so the call is dropped if the
            // presenter is gone.
            QTimer::singleShot(10ms, &presenter, [&presenter] { presenter.signInClosed(true); });
        });
        QVERIFY(finishedWithin(presenter.openSignIn(), 5s));
        QCOMPARE(opened, 1);
        QCOMPARE(finished, QList<bool>{true});

        // A view's own opening (the side menu) awaits nothing and hears the outcome.
        presenter.showSignIn();
        // The request goes out inside showSignIn(); the outcome follows later, hence the wait on
        // the next line.
        QCOMPARE(opened, 2);
        QTRY_COMPARE_WITH_TIMEOUT(finished, (QList<bool>{true, true}), 5000);
    }

    // The check address decides whether opening is allowed, and link is what gets opened.
    void browserLinks_data() {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("openerAnswer");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("opened"); // empty: the opener was not called
        QTest::newRow("web address") << u"https://example.test/app"_s
                                     << u"https://example.test/app?token=a%2Bb&email=x@y"_s << true << true
                                     << u"https://example.test/app?token=a%2Bb&email=x@y"_s;
        QTest::newRow("plain http") << u"http://example.test/"_s << u"http://example.test/guide"_s << true
                                    << true << u"http://example.test/guide"_s;
        // The opener was called and said no: the link is recorded, yet the result is false.
        QTest::newRow("browser refuses") << u"https://example.test/"_s << u"https://example.test/x"_s << false
                                         << false << u"https://example.test/x"_s;
        // The link alone would pass. The refusal comes from the check address, before the opener
        // is reached.
        QTest::newRow("not a web address")
            << u"mailto:a@b.c"_s << u"https://example.test/x"_s << true << false << QString();
        QTest::newRow("empty check address")
            << QString() << u"https://example.test/x"_s << true << false << QString();
    }
    void browserLinks() {
        QFETCH(QString, check);
        QFETCH(QString, link);
        QFETCH(bool, openerAnswer);
        QFETCH(bool, result);
        QFETCH(QString, opened);
        PromptPresenter presenter(nullptr);
        QStringList openedLinks;
        presenter.setUrlOpener([&](const QUrl &url) {
            // Recorded fully encoded, so "%2B" must arrive as "%2B". A bare "+" in a query may be
            // read as a space by the server.
            openedLinks.append(url.toString(QUrl::FullyEncoded));
            return openerAnswer;
        });
        // An empty optional means the time ran out, which is checked first; the value inside is
        // whether the link was opened.
        const std::optional<bool> answer = waitWithin(presenter.openInBrowser(check, link), 5s);
        QVERIFY(answer);
        QCOMPARE(*answer, result);
        QCOMPARE(openedLinks, opened.isEmpty() ? QStringList{} : QStringList{opened});
    }
};

// Runs with a core application, without windows or a display. It still has the event loop that the
// timers and resumed routines need.
QTEST_GUILESS_MAIN(UiPromptsTest)

#include "test_ui_prompts.moc"
