// The two pay links and the side menu's premium entry, decided in C++. The links: every value
// encoded as a URI component, so the page reads back exactly the token and e-mail it was
// given. The entry: what a tap does for each stored user, configuration, browser answer and
// sign-in outcome, against the real preferences store and the real prompt presenter (the
// sign-in page's part is played by a handler of its signal, as the window's view does).
// The dialog form opened from a refused connect, and the payment page itself, are exercised
// end to end in test_ui_payment.

#include "connection/pay_links.h"
#include "storage/local_store.h"
#include "ui/premium_actions.h"
#include "ui/prompt_presenter.h"

#include "support/capped_wait.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

using namespace talvex;
using namespace Qt::StringLiterals;
using talvex::test::finishedWithin;

class PremiumActionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void payLinks_data();
    void payLinks();
    void premiumEntry_data();
    void premiumEntry();
};

void PremiumActionsTest::payLinks_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("dialogLink");
    const QString pay = u"https://pay.talvex.test/pay"_s;
    QTest::newRow("token with + and /") << u"Ab+c/D9=="_s << u"user@talvex.test"_s << u"linux"_s
                                        << pay + u"?token=Ab%2Bc%2FD9%3D%3D&email=user%40talvex.test"_s;
    QTest::newRow("e-mail with + & #") << u"t0k"_s << u"a+b&c#d@talvex.test"_s << u"windows"_s
                                       << pay + u"?token=t0k&email=a%2Bb%26c%23d%40talvex.test"_s;
    QTest::newRow("no user parts") << QString() << QString() << u"macOS"_s << pay + u"?token=&email="_s;
    QTest::newRow("non-ASCII e-mail, space in token")
        << u"a b"_s << u"李@例子.test"_s << u"linux"_s
        << pay + u"?token=a%20b&email=%E6%9D%8E%40%E4%BE%8B%E5%AD%90.test"_s;
    QTest::newRow("marks a URI component keeps")
        << u"-_.!~*'()"_s << u"x@y.test"_s << u"linux"_s << pay + u"?token=-_.!~*'()&email=x%40y.test"_s;
}

void PremiumActionsTest::payLinks() {
    QFETCH(QString, token);
    QFETCH(QString, email);
    QFETCH(QString, platform);
    QFETCH(QString, dialogLink);
    const QString pay = u"https://pay.talvex.test/pay"_s;

    QCOMPARE(dialogPayLink(pay, token, email), dialogLink);
    const QString menuLink = menuPayLink(pay, token, email, platform, u"1.1.3"_s, 103);
    QCOMPARE(menuLink, dialogLink + u"&platform="_s + platform + u"&version=1.1.3&versionCode=103"_s);

    // The page reads back exactly what the client meant, whatever the values hold.
    const QUrlQuery dialogQuery{QUrl(dialogLink)};
    QCOMPARE(dialogQuery.queryItems().size(), 2);
    const QUrlQuery query{QUrl(menuLink)};
    const auto value = [&query](const QString &key) { return query.queryItemValue(key, QUrl::FullyDecoded); };
    QCOMPARE(value(u"token"_s), token);
    QCOMPARE(value(u"email"_s), email);
    QCOMPARE(value(u"platform"_s), platform);
    QCOMPARE(value(u"version"_s), u"1.1.3"_s);
    QCOMPARE(value(u"versionCode"_s), u"103"_s);
    QCOMPARE(query.queryItems().size(), 5);
}

void PremiumActionsTest::premiumEntry_data() {
    QTest::addColumn<QString>("config");    // the stored configuration's JSON; empty: none stored
    QTest::addColumn<bool>("signedIn");     // a user is stored
    QTest::addColumn<bool>("browserOpens"); // the browser takes the link
    QTest::addColumn<int>("signInOutcome"); // the sign-in page closes: 1 signed in, 0 back, -1 not opened
    QTest::addColumn<QStringList>("events");

    const QString withPay = uR"({"payUrl":"https://pay.talvex.test/pay"})"_s;
    const QString menuLink = u"open https://pay.talvex.test/pay?token=tok%2B%2F%3D&email=u%2B1%40talvex.test"
                             u"&platform=linux&version=1.1.3&versionCode=103"_s;
    QTest::newRow("signed in: pay page, menu closes")
        << withPay << true << true << -1 << QStringList{menuLink, u"close menu"_s};
    QTest::newRow("signed in, the browser refuses: menu stays")
        << withPay << true << false << -1 << QStringList{u"refused "_s + menuLink.mid(5)};
    QTest::newRow("signed in, payUrl not a web address: nothing")
        << uR"({"payUrl":"ftp://pay.talvex.test/pay"})"_s << true << true << -1 << QStringList{};
    QTest::newRow("no payUrl: nothing")
        << uR"({"appUrl":"https://app.talvex.test"})"_s << true << true << -1 << QStringList{};
    QTest::newRow("no configuration: nothing") << QString() << true << true << -1 << QStringList{};
    QTest::newRow("signed out, signs in: notice, page, menu closes, success notice")
        << withPay << false << true << 1
        << QStringList{u"notice Please login first"_s, u"sign-in page"_s, u"close menu"_s,
                       u"notice Login success"_s};
    QTest::newRow("signed out, back from the page: notice only")
        << withPay << false << true << 0 << QStringList{u"notice Please login first"_s, u"sign-in page"_s};
}

void PremiumActionsTest::premiumEntry() {
    QFETCH(QString, config);
    QFETCH(bool, signedIn);
    QFETCH(bool, browserOpens);
    QFETCH(int, signInOutcome);
    QFETCH(QStringList, events);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    LocalStore store(temp.filePath(u"preferences.conf"_s), KeyMaterial::generate());
    QVERIFY(store.load());
    if (!config.isEmpty())
        QVERIFY(store.saveServerConfigText(config));
    if (signedIn) {
        UserRecord user;
        user.token = u"tok+/="_s;
        user.email = u"u+1@talvex.test"_s;
        QVERIFY(store.saveUser(user));
    }

    QStringList seen;
    PromptPresenter presenter(nullptr);
    presenter.setUrlOpener([&seen, browserOpens](const QUrl &url) {
        seen.append((browserOpens ? u"open "_s : u"refused "_s) + url.toString(QUrl::FullyEncoded));
        return browserOpens;
    });
    connect(&presenter, &PromptPresenter::noticeChanged, this, [&seen, &presenter] {
        if (!presenter.notice().isEmpty())
            seen.append(u"notice "_s + presenter.notice());
    });
    // The window's part: push the page, and close it the way the row says.
    connect(&presenter, &PromptPresenter::signInRequested, this, [&seen, &presenter, signInOutcome] {
        seen.append(u"sign-in page"_s);
        QTimer::singleShot(0, &presenter,
                           [&presenter, signInOutcome] { presenter.signInClosed(signInOutcome == 1); });
    });

    PremiumActions actions(PremiumActionsEnvironment{store, presenter, u"linux"_s, u"1.1.3"_s, 103});
    connect(&actions, &PremiumActions::menuCloseRequested, this, [&seen] { seen.append(u"close menu"_s); });

    QVERIFY(finishedWithin(actions.runOpenPremium()));
    QCOMPARE(seen, events);
    // Signing in is the page's business: the entry stores nothing itself.
    QCOMPARE(store.readUser().has_value(), signedIn);
}

QTEST_MAIN(PremiumActionsTest)
#include "test_ui_premium_actions.moc"
