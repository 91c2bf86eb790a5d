// The development backend's payment page in a real browser: headless Chromium, driven over
// its DevTools protocol, opens the pay link the client builds for a fresh account of the real
// talvex-devbackend, presses Pay and Copy with real mouse events and reads the clipboard back.
// The browser trusts exactly the backend's certificate (by its public key), nothing else.

#include "support/capped_wait.h"
#include "support/devbackend_process.h"

#include "backend/backend_client.h"
#include "connection/pay_links.h"

#include "talvex_build_settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

using namespace talvex;
using talvex::test::DevBackendProcess;
using talvex::test::waitWithin;

namespace {

constexpr auto kCallCap = std::chrono::seconds(20);
constexpr auto kPageCap = std::chrono::seconds(20);

// Debian's chromium package; the wrapper in /usr/bin only adds flags for desktop use.
const QString kChromium = QStringLiteral("/usr/lib/chromium/chromium");

// Headless Chromium with a throw-away profile, spoken to over its DevTools web socket. Each
// command waits for its answer under a cap; events are kept for the test to inspect. The
// browser runs in a process group of its own, which is ended as a whole.
class Browser {
public:
    Browser() {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.contains(QLatin1String("id")))
                m_answers.insert(message.value(QLatin1String("id")).toInt(), message);
            else
                events.append(message);
            m_loop.quit();
        });
    }

    ~Browser() {
        m_socket.abort();
        if (m_process.state() != QProcess::NotRunning) {
            const qint64 group = m_process.processId();
            ::kill(pid_t(-group), SIGTERM);
            if (!m_process.waitForFinished(5000)) {
                ::kill(pid_t(-group), SIGKILL);
                m_process.waitForFinished(5000);
            }
        }
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Starts the browser trusting the certificate whose public key hashes to SPKI_HASH.
    bool start(const QString &spkiHash, QString *error) {
        if (!m_profile.isValid()) {
            *error = QStringLiteral("no temporary folder for the profile");
            return false;
        }
        QStringList arguments{QStringLiteral("--headless"),
                              QStringLiteral("--remote-debugging-port=0"),
                              QStringLiteral("--user-data-dir=") + m_profile.path(),
                              QStringLiteral("--ignore-certificate-errors-spki-list=") + spkiHash,
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--no-default-browser-check"),
                              QStringLiteral("--disable-background-networking"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("about:blank")};
        // Chromium's sandbox refuses to start for root; as root the browser runs without it.
        if (::geteuid() == 0)
            arguments.prepend(QStringLiteral("--no-sandbox"));
        m_process.setProgram(kChromium);
        m_process.setArguments(arguments);
        // Its own log (chatty without a D-Bus session) goes to the profile, shown when it fails.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("browser.log")));
        m_process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            *error = kChromium + QStringLiteral(": ") + m_process.errorString();
            return false;
        }
        // The browser writes its DevTools port and path into the profile once it listens.
        const QString portFile = m_profile.filePath(QStringLiteral("DevToolsActivePort"));
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        QStringList lines;
        while (lines.size() < 2) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                QFile log(m_profile.filePath(QStringLiteral("browser.log")));
                *error = QStringLiteral("the browser did not open its DevTools port: ") +
                         (log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(2000))
                                                        : QString());
                return false;
            }
            QTest::qWait(100);
            QFile file(portFile);
            if (file.open(QIODevice::ReadOnly))
                lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        QEventLoop connected;
        QObject::connect(&m_socket, &QWebSocket::connected, &connected, &QEventLoop::quit);
        QTimer::singleShot(10000, &connected, &QEventLoop::quit);
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(lines.at(0), lines.at(1))));
        connected.exec();
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            *error = QStringLiteral("no DevTools connection: ") + m_socket.errorString();
            return false;
        }
        return true;
    }

    // Sends METHOD (to SESSION's page, or to the browser) and answers its result; none, with
    // the reason in lastError, when the browser refused or did not answer within the cap.
    std::optional<QJsonObject> call(const QString &method, const QJsonObject &params = {},
                                    const QString &session = {}) {
        const int id = ++m_lastId;
        QJsonObject command{{QStringLiteral("id"), id},
                            {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        if (!session.isEmpty())
            command.insert(QStringLiteral("sessionId"), session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
        const QDeadlineTimer deadline(kCallCap);
        while (!m_answers.contains(id) && !deadline.hasExpired() &&
               m_socket.state() == QAbstractSocket::ConnectedState) {
            QTimer::singleShot(200, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        const QJsonObject answer = m_answers.take(id);
        if (answer.isEmpty()) {
            lastError = method + QStringLiteral(": no answer");
            return std::nullopt;
        }
        if (answer.contains(QLatin1String("error"))) {
            lastError =
                method + QStringLiteral(": ") +
                QString::fromUtf8(QJsonDocument(answer.value(QLatin1String("error")).toObject()).toJson());
            return std::nullopt;
        }
        return answer.value(QLatin1String("result")).toObject();
    }

    // Sets ORIGIN's permission NAME (with its extra members) to "granted" or "denied".
    bool setPermission(const QString &origin, QJsonObject descriptor, bool granted) {
        return call(QStringLiteral("Browser.setPermission"),
                    {{QStringLiteral("permission"), descriptor},
                     {QStringLiteral("setting"),
                      granted ? QStringLiteral("granted") : QStringLiteral("denied")},
                     {QStringLiteral("origin"), origin}})
            .has_value();
    }

    QList<QJsonObject> events;
    QString lastError;

private:
    QProcess m_process;
    QTemporaryDir m_profile;
    QWebSocket m_socket;
    QEventLoop m_loop;
    QHash<int, QJsonObject> m_answers;
    int m_lastId = 0;
};

// One tab of the browser, with its console and log collected.
class Page {
public:
    explicit Page(Browser &browser) : m_browser(browser) {}

    bool open(QString *error) {
        const auto target = m_browser.call(QStringLiteral("Target.createTarget"),
                                           {{QStringLiteral("url"), QStringLiteral("about:blank")}});
        if (!target)
            return fail(error);
        const auto attached = m_browser.call(
            QStringLiteral("Target.attachToTarget"),
            {{QStringLiteral("targetId"), target->value("targetId")}, {QStringLiteral("flatten"), true}});
        if (!attached)
            return fail(error);
        m_session = attached->value(QLatin1String("sessionId")).toString();
        for (const QString &method :
             {QStringLiteral("Page.enable"), QStringLiteral("Runtime.enable"), QStringLiteral("Log.enable")})
            if (!call(method))
                return fail(error);
        // The page behaves as in the focused window a person clicks in.
        if (!call(QStringLiteral("Emulation.setFocusEmulationEnabled"), {{QStringLiteral("enabled"), true}}))
            return fail(error);
        // Every document counts its calls of the copy command (each still goes through).
        if (!call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                  {{QStringLiteral("source"),
                    QStringLiteral("(function () { const command = Document.prototype.execCommand;"
                                   " window.copyCommands = 0;"
                                   " Document.prototype.execCommand = function (name, ...rest) {"
                                   " if (name === 'copy') window.copyCommands++;"
                                   " return command.call(this, name, ...rest); }; })();")}}))
            return fail(error);
        return true;
    }

    // How often the current document ran the copy command.
    int copyCommands() { return evaluate(QStringLiteral("window.copyCommands")).value_or(-1).toInt(-1); }

    std::optional<QJsonObject> call(const QString &method, const QJsonObject &params = {}) {
        return m_browser.call(method, params, m_session);
    }

    // Loads URL and waits until its document has run its scripts.
    bool navigate(const QString &url, QString *error) {
        if (!call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}))
            return fail(error);
        if (!waitUntil(
                QStringLiteral("document.readyState === 'complete' && location.origin === %1")
                    .arg(quoted(QUrl(url).adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString())))) {
            *error = QStringLiteral("the page did not load: ") + url;
            return false;
        }
        return true;
    }

    // The value of EXPRESSION in the page (a promise is awaited); none when it threw.
    // With AS_PRESS it runs as if within a person's press.
    std::optional<QJsonValue> evaluate(const QString &expression, bool asPress = false) {
        const auto result =
            call(QStringLiteral("Runtime.evaluate"), {{QStringLiteral("expression"), expression},
                                                      {QStringLiteral("returnByValue"), true},
                                                      {QStringLiteral("awaitPromise"), true},
                                                      {QStringLiteral("userGesture"), asPress}});
        if (!result || result->contains(QLatin1String("exceptionDetails"))) {
            m_browser.lastError =
                result ? QString::fromUtf8(QJsonDocument(*result).toJson()) : m_browser.lastError;
            return std::nullopt;
        }
        return result->value(QLatin1String("result")).toObject().value(QLatin1String("value"));
    }

    QString text(const QString &expression) { return evaluate(expression).value_or(QJsonValue()).toString(); }

    bool waitUntil(const QString &condition) {
        const QDeadlineTimer deadline(kPageCap);
        while (!deadline.hasExpired()) {
            if (evaluate(condition).value_or(QJsonValue(false)).toBool())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // A left click with the mouse at the middle of the element SELECTOR, as a person's click:
    // the page sees a trusted event with the user activation that clipboard access asks for.
    bool click(const QString &selector) {
        const auto box = evaluate(QStringLiteral("(function () { const r = document.querySelector(%1)"
                                                 ".getBoundingClientRect(); return [r.x + r.width / 2, "
                                                 "r.y + r.height / 2, r.width * r.height]; })()")
                                      .arg(quoted(selector)));
        if (!box || box->toArray().size() != 3 || box->toArray().at(2).toDouble() <= 0)
            return false;
        const double x = box->toArray().at(0).toDouble();
        const double y = box->toArray().at(1).toDouble();
        for (const QString &type : {QStringLiteral("mouseMoved"), QStringLiteral("mousePressed"),
                                    QStringLiteral("mouseReleased")}) {
            QJsonObject event{
                {QStringLiteral("type"), type}, {QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
            if (type != QLatin1String("mouseMoved")) {
                event.insert(QStringLiteral("button"), QStringLiteral("left"));
                event.insert(QStringLiteral("clickCount"), 1);
            }
            if (!call(QStringLiteral("Input.dispatchMouseEvent"), event))
                return false;
        }
        return true;
    }

    // Errors the page reported: thrown exceptions, console.error, and the browser's own
    // error entries (a blocked script or style, a failed request).
    QStringList errors() const {
        QStringList found;
        for (const QJsonObject &event : m_browser.events) {
            if (event.value(QLatin1String("sessionId")).toString() != m_session)
                continue;
            const QString method = event.value(QLatin1String("method")).toString();
            const QJsonObject params = event.value(QLatin1String("params")).toObject();
            if (method == QLatin1String("Runtime.exceptionThrown"))
                found.append(QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)));
            else if (method == QLatin1String("Runtime.consoleAPICalled") &&
                     params.value(QLatin1String("type")).toString() == QLatin1String("error"))
                found.append(QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact)));
            else if (method == QLatin1String("Log.entryAdded")) {
                const QJsonObject entry = params.value(QLatin1String("entry")).toObject();
                if (entry.value(QLatin1String("level")).toString() == QLatin1String("error"))
                    found.append(entry.value(QLatin1String("text")).toString());
            }
        }
        return found;
    }

    static QString quoted(const QString &text) {
        return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
            .mid(1)
            .chopped(1);
    }

private:
    bool fail(QString *error) {
        *error = m_browser.lastError;
        return false;
    }

    Browser &m_browser;
    QString m_session;
};

// Base64 of the SHA-256 of the certificate's public key, the form Chromium takes to trust it.
QString spkiHash(const QString &certificateFile) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile);
    if (chain.isEmpty())
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(chain.first().publicKey().toDer(), QCryptographicHash::Sha256).toBase64());
}

QString paymentMarker() {
    return QString::fromLatin1(QByteArray(build::paymentMarker).toBase64());
}

const char kOnClipboard[] = "The code is on the clipboard. Return to the Talvex app to finish.";
const char kPressCopy[] =
    "Your browser did not let this page use the clipboard. Press Copy, then return to the Talvex app.";

} // namespace

class PayPageBrowserTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(QFile::exists(kChromium), "chromium is missing: run scripts/setup");
        QVERIFY2(m_backend.start(), qPrintable(m_backend.errorText()));
        m_spkiHash = spkiHash(QStringLiteral(TALVEX_DEV_CERT_DIR "/server.pem"));
        QVERIFY(!m_spkiHash.isEmpty());
    }

    // Pay, with the page's clipboard access allowed or refused, and sent either by the page's
    // script or as a plain form post (as from a browser that runs no script for the press; the
    // success page's script then copies on load, outside any press). Where the clipboard call is
    // refused the page falls back to the copy command, which works within a press only; where
    // both fail it asks for Copy. Copy, pressed with the mouse, puts the code there in every case.
    void payPutsTheCodeOnTheClipboard_data() {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("plainPost");
        QTest::addColumn<bool>("copiedOnPay");
        QTest::addColumn<bool>("copyCommandUsed"); // the page fell back to execCommand('copy')
        QTest::newRow("script, clipboard allowed") << true << false << true << false;
        QTest::newRow("script, clipboard refused") << false << false << true << true;
        QTest::newRow("plain post, clipboard allowed") << true << true << true << false;
        QTest::newRow("plain post, clipboard refused") << false << true << false << true;
    }
    void payPutsTheCodeOnTheClipboard() {
        QFETCH(bool, allowed);
        QFETCH(bool, plainPost);
        QFETCH(bool, copiedOnPay);
        QFETCH(bool, copyCommandUsed);
        const QString email =
            QStringLiteral("browser-%1@talvex.test").arg(QDateTime::currentMSecsSinceEpoch());
        const QString token = registeredToken(email);
        QVERIFY(!token.isEmpty());
        QCOMPARE(premiumOf(token), std::optional<QString>());

        // A browser of its own for each row: its clipboard starts empty.
        Browser browser;
        QString error;
        QVERIFY2(browser.start(m_spkiHash, &error), qPrintable(error));
        // The clipboard is read and overwritten from a second tab, on the backend's plain HTTP
        // origin, which may always use it.
        const QString origin = m_backend.httpsBase();
        const QJsonObject readWrite{{QStringLiteral("name"), QStringLiteral("clipboard-read")}};
        const QJsonObject write{{QStringLiteral("name"), QStringLiteral("clipboard-write")}};
        for (const QJsonObject &descriptor : {readWrite, write}) {
            QVERIFY2(browser.setPermission(m_backend.httpBase(), descriptor, true),
                     qPrintable(browser.lastError));
            QVERIFY2(browser.setPermission(origin, descriptor, allowed), qPrintable(browser.lastError));
        }
        Page clipboard(browser);
        QVERIFY2(clipboard.open(&error), qPrintable(error));
        QVERIFY2(clipboard.navigate(m_backend.httpBase() + QStringLiteral("/pay"), &error),
                 qPrintable(error));
        const auto clipboardText = [&clipboard] {
            return clipboard.evaluate(QStringLiteral("navigator.clipboard.readText()"))
                .value_or(QJsonValue());
        };
        QCOMPARE(clipboardText(), QJsonValue(QString()));

        Page page(browser);
        QVERIFY2(page.open(&error), qPrintable(error));
        const QString link = menuPayLink(origin + QStringLiteral("/pay"), token, email,
                                         QStringLiteral("linux"), QStringLiteral("1.0.3"), 103);
        QVERIFY2(page.navigate(link, &error), qPrintable(error));
        // The page shows the account, and has taken the token out of the address bar.
        QCOMPARE(page.text(QStringLiteral("document.querySelector('dd').textContent")), email);
        QCOMPARE(page.text(QStringLiteral("location.href")), origin + QStringLiteral("/pay"));
        QVERIFY(
            page.evaluate(QStringLiteral("document.getElementById('done').hidden")).value_or(false).toBool());

        if (plainPost) {
            // The form goes out as it is, without the page's handler: the success page comes back.
            QVERIFY(page.evaluate(QStringLiteral("HTMLFormElement.prototype.submit.call("
                                                 "document.getElementById('pay-form')), true")));
            QVERIFY(page.waitUntil(QStringLiteral("document.title === 'Payment successful' && "
                                                  "document.readyState === 'complete'")));
        } else {
            QVERIFY(page.click(QStringLiteral("button.pay")));
        }
        QVERIFY2(page.waitUntil(QStringLiteral("document.getElementById('copy-status').textContent !== ''")),
                 qPrintable(page.text(QStringLiteral("document.body.innerText"))));
        QCOMPARE(page.text(QStringLiteral("document.getElementById('copy-status').textContent")),
                 QString::fromLatin1(copiedOnPay ? kOnClipboard : kPressCopy));
        QVERIFY(page.evaluate(QStringLiteral("!document.getElementById('offer') || "
                                             "document.getElementById('offer').hidden"))
                    .value_or(false)
                    .toBool());
        QCOMPARE(page.text(QStringLiteral("document.getElementById('marker').value")), paymentMarker());
        const std::optional<QString> premium = premiumOf(token);
        QVERIFY(premium && !premium->isEmpty());
        QCOMPARE(page.text(QStringLiteral("document.getElementById('premium-until').textContent")), *premium);
        QCOMPARE(clipboardText(), QJsonValue(copiedOnPay ? paymentMarker() : QString()));
        QCOMPARE(page.copyCommands() > 0, copyCommandUsed);

        // Something else is copied meanwhile; Copy, pressed with the mouse, brings the code back
        // the same way.
        QVERIFY(clipboard.evaluate(QStringLiteral("navigator.clipboard.writeText('something else'), true")));
        QCOMPARE(clipboardText(), QJsonValue(QStringLiteral("something else")));
        QVERIFY(page.evaluate(QStringLiteral("window.copyCommands = 0, "
                                             "document.getElementById('copy').getClientRects().length > 0"))
                    .value_or(false)
                    .toBool());
        QVERIFY(page.click(QStringLiteral("#copy")));
        QVERIFY(clipboard.waitUntil(QStringLiteral("navigator.clipboard.readText().then(text => text === %1)")
                                        .arg(Page::quoted(paymentMarker()))));
        QCOMPARE(page.text(QStringLiteral("document.getElementById('copy-status').textContent")),
                 QString::fromLatin1(kOnClipboard));
        QCOMPARE(page.copyCommands() > 0, !allowed);
        QVERIFY2(page.errors().isEmpty(), qPrintable(page.errors().join(QLatin1Char('\n'))));
    }

    // A token that signs nobody in: the refusal page, with nothing to press.
    void unknownTokenIsRefused() {
        Browser browser;
        QString error;
        QVERIFY2(browser.start(m_spkiHash, &error), qPrintable(error));
        Page page(browser);
        QVERIFY2(page.open(&error), qPrintable(error));
        const QString link =
            dialogPayLink(m_backend.httpsBase() + QStringLiteral("/pay"), QString(64, QLatin1Char('0')),
                          QStringLiteral("nobody@talvex.test"));
        QVERIFY2(page.navigate(link, &error), qPrintable(error));
        QCOMPARE(page.text(QStringLiteral("document.querySelector('h1').textContent")),
                 QStringLiteral("This payment link is not valid"));
        QVERIFY(page.text(QStringLiteral("document.body.innerText"))
                    .contains(QStringLiteral("token is unknown")));
        QCOMPARE(
            page.evaluate(QStringLiteral("document.querySelectorAll('button, form, input, script').length")),
            std::optional<QJsonValue>(0));
        // The browser notes the refusal's status; nothing else.
        QCOMPARE(page.errors(), QStringList{QStringLiteral(
                                    "Failed to load resource: the server responded with a status of 403 "
                                    "(Forbidden)")});
    }

private:
    BackendSettings settings() const {
        BackendSettings s = BackendSettings::fromBuild();
        BackendStoreState store;
        store.baseUrls = {m_backend.httpsBase()};
        store.installationId = QStringLiteral("2f0c6a3e-8b1d-4f5e-9a7c-3d2e1f0a9b8c");
        s.readStore = [store] { return store; };
        s.builtInBaseUrls = [](QDate) { return BaseUrlList(); };
        s.languageCode = [] { return QStringLiteral("en"); };
        s.extraCaFile = DevBackendProcess::caFile();
        return s;
    }

    // A new account's sign-in token, through the backend's registration; empty when refused.
    QString registeredToken(const QString &email) {
        QString refusal;
        BackendClient client(settings());
        const auto registered = waitWithin(client.registerAccount(
            m_backend.httpsBase(), email, QStringLiteral("a long password"), &refusal));
        if (!registered || !*registered || !(*registered)->user || !(*registered)->user->token)
            return {};
        return *(*registered)->user->token;
    }

    // The account's premium text as the backend's token sign-in reports it; none for a free
    // account, "<refused>" when the token signs nobody in.
    std::optional<QString> premiumOf(const QString &token) {
        BackendClient client(settings());
        const auto signedIn = waitWithin(client.signInWithToken(m_backend.httpsBase(), token));
        if (!signedIn || !*signedIn || !(*signedIn)->isOk() || !(*signedIn)->user)
            return QStringLiteral("<refused>");
        return (*signedIn)->user->premium;
    }

    DevBackendProcess m_backend;
    QString m_spkiHash;
};

QTEST_GUILESS_MAIN(PayPageBrowserTest)
#include "test_pay_page_browser.moc"
