// Buying premium as a person meets it, in-process under the offscreen platform, with the real
// window (RootApp, Main.qml, the prompt layer) and the development backend behind it:
//
//   privacy agreed -> the members' location refused for nobody signed in raises the sign-in
//   dialog, whose Ok opens the sign-in page -> a free account signs in -> the premium
//   location refused raises the premium dialog, whose Ok opens the dialog's pay link in the
//   browser -> the backend's payment page at that link, "Pay" -> the marker on the clipboard
//   and a focus of the window: "Payment Successful", the clipboard a single space,
//   keep-connection on, the user refreshed so the account state (badge, menu header) is
//   premium -> the next focus finds nothing to act on, plain text is ignored.
//
// No QML warning may appear. With SCREENSHOT_DIR set, the two dialogs (English and Chinese)
// and the success overlay are written there as PNGs.
//
// The home screen's start ends every core of this user: ctest runs it alone
// (test_ui_payment.cmake).

#include "app/root_app.h"
#include "backend/backend_client.h"
#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "connection/pay_links.h"
#include "core/core_process.h"
#include "storage/local_store.h"
#include "ui/account_state.h"
#include "ui/home_actions.h"
#include "ui/prompt_presenter.h"
#include "ui/view_strings.h"

#include "support/capped_wait.h"
#include "support/dev_window_options.h"
#include "support/devbackend_process.h"
#include "support/host_window.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"

#include "talvex_build_settings.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

using namespace talvex;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using talvex::test::DevBackendProcess;
using talvex::test::findItem;
using talvex::test::waitWithin;

namespace {

struct PageReply {
    int status = 0;
    QByteArray body;
};

// One request to the payment page as the browser makes it, trusting the development CA;
// waited for under a cap of 30 seconds.
PageReply browse(const QByteArray &method, const QUrl &url, const QByteArray &form = {}) {
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(DevBackendProcess::caFile());
    request.setSslConfiguration(tls);
    if (!form.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray("application/x-www-form-urlencoded"));
    QNetworkReply *reply = network.sendCustomRequest(request, method, form);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    PageReply result;
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
    } else {
        reply->abort();
    }
    delete reply;
    return result;
}

QString marker() {
    return QString::fromLatin1(QByteArray(build::paymentMarker).toBase64());
}

} // namespace

class PaymentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void privacyAgreed();
    void signInDialogFromARefusedConnect_data();
    void signInDialogFromARefusedConnect();
    void premiumDialogFromARefusedConnect_data();
    void premiumDialogFromARefusedConnect();
    void paymentPageAndFocus();
    void markerActedOnOncePlainTextIgnored();

private:
    QQuickItem *item(const QString &name) const { return findItem(m_app->window()->contentItem(), name); }
    // Waits for a dialog of KIND, closing others met on the way (start-up news and the like).
    bool waitForDialog(const QString &kind);
    // Chooses the location whose profile id is ID and presses connect, as the location list does.
    void connectTo(qint64 id);
    // The window loses the focus to another window and gets it back.
    void refocus();
    void screenshot(const QString &name);
    bool coreRunning() { return waitWithin(m_app->client().core().isCoreRunning(), 30s).value_or(true); }

    QTemporaryDir m_temp{QDir::tempPath() + u"/talvex payment XXXXXX"_s};
    std::unique_ptr<DevBackendProcess> m_backend;
    std::unique_ptr<RootApp> m_app;
    QList<QUrl> m_opened;
    QList<int> m_endedWith;
    QString m_screenshotDir;
    QString m_email;
    QString m_token;
    // Warnings of the QML engine and of Qt Quick (binding errors, unknown properties, ...).
    std::optional<test::MessageRecorder> m_qmlWarnings;
};

void PaymentTest::initTestCase() {
    m_qmlWarnings.emplace();
    QVERIFY(m_temp.isValid());
    m_screenshotDir = qEnvironmentVariable("SCREENSHOT_DIR");
    if (!m_screenshotDir.isEmpty())
        QVERIFY(QDir().mkpath(m_screenshotDir));
    m_backend = std::make_unique<DevBackendProcess>();
    QVERIFY2(m_backend->start(), qPrintable(m_backend->errorText()));

    RootAppOptions options = test::devWindowOptions(m_temp.path(), [this] { return m_backend->httpsBase(); });
    options.client.probe = test::devProbe(m_backend->httpsBase());
    options.splashFixedWait = 200ms;
    options.endProcess = [this](int code) { m_endedWith.append(code); };
    options.openUrl = [this](const QUrl &url) {
        m_opened.append(url);
        return true;
    };
    m_app = std::make_unique<RootApp>(std::move(options));
    QSignalSpy started(m_app.get(), &RootApp::homeStarted);
    QVERIFY(m_app->start());
    QVERIFY(m_app->homeShowing() || started.wait(20000));
}

void PaymentTest::cleanup() {
    const QStringList warnings = m_qmlWarnings->take();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    QCOMPARE(m_endedWith, QList<int>());
}

void PaymentTest::cleanupTestCase() {
    if (m_app)
        test::finishedWithin(m_app->client().core().stopCore(), 30s);
    m_app.reset();
    m_qmlWarnings.reset();
}

bool PaymentTest::waitForDialog(const QString &kind) {
    PromptPresenter &prompts = m_app->prompts();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000) {
        if (prompts.showing() && prompts.current().kind == kind)
            return true;
        if (prompts.showing() && prompts.current().kind != u"PrivacyAgreement"_s) {
            qInfo() << "closing a" << prompts.current().kind << "dialog on the way";
            prompts.answer(int(prompts.current().buttons.size()) - 1, prompts.current().serial);
        }
        QTest::qWait(20);
    }
    return false;
}

void PaymentTest::connectTo(qint64 id) {
    const ReadResult<ServerMap> map = m_app->client().store().readServerMap();
    QVERIFY(map.hasValue());
    QList<ServerRecord> chosen;
    for (const auto &[key, servers] : map->locations) {
        for (const ServerRecord &server : servers) {
            if (server.profile.id == id)
                chosen = {server};
        }
    }
    QVERIFY2(!chosen.isEmpty(), qPrintable(u"no location %1 in the server list"_s.arg(id)));
    // The press needs no core of this user (on a shared machine another one may still be ending).
    QTRY_VERIFY_WITH_TIMEOUT(!coreRunning(), 120000);
    m_app->client().controller().tasks().start(m_app->actions().locationSelected(chosen));
}

void PaymentTest::refocus() {
    QQuickWindow *window = m_app->window();
    QWindow other;
    other.resize(40, 40);
    other.show();
    other.requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isActive(), 5000);
    window->requestActivate();
    QTRY_VERIFY_WITH_TIMEOUT(window->isActive(), 5000);
}

void PaymentTest::screenshot(const QString &name) {
    if (m_screenshotDir.isEmpty())
        return;
    // Let the layer follow the presenter and draw.
    QTest::qWait(300);
    const QString failed = test::saveScreenshot(m_app->window(), m_screenshotDir, name + u".png"_s);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void PaymentTest::privacyAgreed() {
    QVERIFY(waitForDialog(u"PrivacyAgreement"_s));
    m_app->prompts().answer(0, m_app->prompts().current().serial);
    // The start continuation stores the configuration (with its payUrl) and the server list.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->client().store().readServerMap().hasValue(), 60000);
    const ReadResult<ServerConfig> config = m_app->client().store().readServerConfig();
    QVERIFY(config.hasValue());
    QCOMPARE(config->payUrl.value_or(QString()), m_backend->httpsBase() + u"/pay"_s);
    QVERIFY(!m_app->account().signedIn());
}

void PaymentTest::signInDialogFromARefusedConnect_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("en") << u"en_US"_s << u"Please login first"_s << QStringList{u"Ok"_s, u"Cancel"_s};
    QTest::newRow("zh") << u"zh_CN"_s << u"请先登陆"_s << QStringList{u"确定"_s, u"取消"_s};
}

// Nobody is signed in: the backend refuses the members' location with "login".
void PaymentTest::signInDialogFromARefusedConnect() {
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QStringList, buttons);
    m_app->chooseLanguage({language});
    ConnectionController &controller = m_app->client().controller();
    PromptPresenter &prompts = m_app->prompts();
    QSignalSpy signInPage(&prompts, &PromptPresenter::signInRequested);

    connectTo(3);
    QVERIFY(waitForDialog(u"SignInRequired"_s));
    QCOMPARE(prompts.current().title, title);
    QCOMPARE(prompts.current().message, QString());
    QCOMPARE(prompts.current().buttons, buttons);
    QQuickItem *dialog = item(u"tipsDialog"_s);
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->property("title").toString(), title);
    screenshot(u"dialog-sign-in-required-real-"_s + language.left(2));

    // Ok opens the sign-in page; the attempt ends without a core once the page is closed.
    prompts.answer(0, prompts.current().serial);
    QVERIFY(signInPage.count() == 1 || signInPage.wait(5000));
    prompts.signInClosed(false);
    QTRY_VERIFY_WITH_TIMEOUT(controller.state() == ConnectionController::State::Idle, 30000);
    QVERIFY(!coreRunning());
    QVERIFY(m_opened.isEmpty());
    m_app->chooseLanguage({u"en_US"_s});
}

void PaymentTest::premiumDialogFromARefusedConnect_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("button");
    QTest::newRow("zh, Cancel") << u"zh_CN"_s << u"升级为高级版"_s << 1;
    QTest::newRow("en, Ok") << u"en_US"_s << u"Go Premium"_s << 0;
}

// A free account: the backend refuses the premium location with "premium".
void PaymentTest::premiumDialogFromARefusedConnect() {
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(int, button);
    LocalStore &store = m_app->client().store();
    if (m_token.isEmpty()) {
        // The sign-in page's work, done through the same backend client.
        m_email = u"buyer+e2e@talvex.test"_s;
        QString refusal;
        BackendClient backend(m_app->client().backendSettings());
        const auto reply = waitWithin(
            backend.registerAccount(m_backend->httpsBase(), m_email, u"pay-password-1"_s, &refusal), 60s);
        QVERIFY(reply && *reply && (*reply)->isOk() && (*reply)->user);
        m_token = (*reply)->user->token.value_or(QString());
        QVERIFY(!m_token.isEmpty());
        QVERIFY(store.saveUser(*(*reply)->user));
        // The next focus refreshes the user: the account state shows a free account.
        refocus();
        QTRY_VERIFY_WITH_TIMEOUT(m_app->account().signedIn(), 30000);
        QCOMPARE(m_app->account().menuHeader(), m_email);
        QVERIFY(!m_app->account().premium());
    }
    m_app->chooseLanguage({language});
    PromptPresenter &prompts = m_app->prompts();
    const qsizetype openedBefore = m_opened.size();

    connectTo(4);
    QVERIFY(waitForDialog(u"Premium"_s));
    QCOMPARE(prompts.current().title, title);
    QCOMPARE(prompts.current().message, QString());
    QCOMPARE(prompts.current().buttons.size(), 2);
    QQuickItem *dialog = item(u"tipsDialog"_s);
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->property("title").toString(), title);
    screenshot(u"dialog-premium-real-"_s + language.left(2));

    prompts.answer(button, prompts.current().serial);
    QTRY_VERIFY_WITH_TIMEOUT(m_app->client().controller().state() == ConnectionController::State::Idle,
                             30000);
    QVERIFY(!coreRunning());
    if (button == 1) {
        QCOMPARE(m_opened.size(), openedBefore);
    } else {
        // Ok: the dialog's pay link, with neither platform nor version.
        QTRY_COMPARE_WITH_TIMEOUT(m_opened.size(), openedBefore + 1, 5000);
        const QString payUrl = m_backend->httpsBase() + u"/pay"_s;
        QCOMPARE(m_opened.last().toString(QUrl::FullyEncoded), dialogPayLink(payUrl, m_token, m_email));
        QVERIFY(!m_opened.last().query().contains(u"platform"_s));
    }
    m_app->chooseLanguage({u"en_US"_s});
}

// The link the premium dialog opened leads to the backend's payment page; paying puts the
// marker on the clipboard, and the window's next focus acts on it.
void PaymentTest::paymentPageAndFocus() {
    QVERIFY(!m_opened.isEmpty());
    const PageReply page = browse("GET", m_opened.last());
    QCOMPARE(page.status, 200);
    QVERIFY2(page.body.contains("<dd>buyer+e2e@talvex.test</dd>"), page.body.constData());
    QVERIFY(page.body.contains("<dd>Free</dd>"));
    // The e-mail address arrived as it was meant ("+" included).
    QVERIFY(!page.body.contains("names another e-mail address"));

    const PageReply paid =
        browse("POST", QUrl(m_backend->httpsBase() + u"/pay"_s), "token=" + QUrl::toPercentEncoding(m_token));
    QCOMPARE(paid.status, 200);
    QVERIFY(paid.body.contains(marker().toLatin1()));
    // What the page's script does with it.
    QGuiApplication::clipboard()->setText(marker());

    LocalStore &store = m_app->client().store();
    QVERIFY(!store.isKeepConnection());
    QSignalSpy overlays(&m_app->prompts(), &PromptPresenter::successChanged);
    refocus();

    QQuickItem *overlay = item(u"successOverlay"_s);
    QVERIFY(overlay);
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isVisible(), 5000);
    QCOMPARE(overlay->property("text").toString(), u"Payment Successful"_s);
    screenshot(u"payment-success-real-en"_s);
    QCOMPARE(QGuiApplication::clipboard()->text(), u" "_s);
    QVERIFY(store.isKeepConnection());
    // The refreshed user is premium: the badge and the menu header follow.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->account().premium(), 30000);
    QVERIFY(m_app->account().hasPremiumValue());
    QCOMPARE(m_app->account().menuHeader(), m_email + u" (VIP)"_s);
    const std::optional<UserRecord> stored = store.readUser();
    QVERIFY(stored && stored->premium && !stored->premium->isEmpty());
    // The overlay goes by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 10000);
    QCOMPARE(overlays.count(), 2); // shown, hidden
}

void PaymentTest::markerActedOnOncePlainTextIgnored() {
    QSignalSpy overlays(&m_app->prompts(), &PromptPresenter::successChanged);
    // The single space left behind: nothing happens.
    refocus();
    QTest::qWait(500);
    QCOMPARE(overlays.count(), 0);
    // The marker's text in plain: ignored and left as it is.
    QGuiApplication::clipboard()->setText(QString::fromLatin1(build::paymentMarker));
    refocus();
    QTest::qWait(500);
    QCOMPARE(overlays.count(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromLatin1(build::paymentMarker));

    // A new marker in Chinese.
    m_app->chooseLanguage({u"zh_CN"_s});
    QGuiApplication::clipboard()->setText(marker());
    refocus();
    QQuickItem *overlay = item(u"successOverlay"_s);
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isVisible(), 5000);
    QCOMPARE(overlay->property("text").toString(), u"支付成功"_s);
    screenshot(u"payment-success-real-zh"_s);
    QCOMPARE(QGuiApplication::clipboard()->text(), u" "_s);
    m_app->chooseLanguage({u"en_US"_s});
}

QTEST_MAIN(PaymentTest)
#include "test_ui_payment.moc"
