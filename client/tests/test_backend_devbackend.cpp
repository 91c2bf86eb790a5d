// Every backend request against the real development backend (talvex-devbackend), started
// on free loopback ports with a temporary data folder, over HTTPS with the development CA.

#include "backend/backend_client.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace talvex;
using talvex::test::waitWithin;

// Runs the client's backend requests against a development backend process that lives as long as
// the test case. initTestCase starts the process and reads from its output the two addresses that
// the other tests share. Each request gets a fresh client built from settings(), which fixes the
// addresses it knows and the token it carries. Results come back as nested optionals, so a wait
// that ended, a request that failed and a reply without content stay distinct, while a refusal's
// reason arrives through a separate string. The tests do not use each other's results, but all
// need initTestCase to have succeeded.
class BackendDevBackendTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before the test slots and runs none of them if it fails; cleanupTestCase
    // runs after the last one.
    void initTestCase();
    void cleanupTestCase();
    void configuration();
    void serverList();
    void profilesForFreeLocations();
    void refusalsOfProtectedLocations();
    void accounts();
    void premiumAccountGetsPremiumProfile();
    void newsAndNetworkTests();
    void failOverToTheBackend();
    void plainHttpPortIsNotAskedForConfigurationOrCredentials();

private:
    BackendSettings settings(QStringList storedUrls, std::optional<QString> token = std::nullopt) const;

    // Declared before the process and so destroyed after it: the backend is gone before its data
    // folder is deleted.
    QTemporaryDir m_dataDir;
    QProcess m_backend;
    QString m_httpBase;
    QString m_httpsBase;
};

// Starts from the build's settings and replaces what would tie a test to the machine: stored
// state, built-in addresses, language and trusted CA. Without a token the client is signed out.
BackendSettings BackendDevBackendTest::settings(QStringList storedUrls, std::optional<QString> token) const {
    BackendSettings s = BackendSettings::fromBuild();
    BackendStoreState store;
    store.baseUrls = std::move(storedUrls);
    store.userToken = std::move(token);
    store.installationId = QStringLiteral("0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11");
    // The lambda keeps its own copy of the store, since the local one is gone once this function
    // returns.
    s.readStore = [store] { return store; };
    // An empty built-in list leaves storedUrls as the only addresses given here, so a test decides
    // exactly which hosts can be asked.
    s.builtInBaseUrls = [](QDate) { return BaseUrlList(); };
    s.languageCode = [] { return QStringLiteral("en"); };
    s.extraCaFile = QStringLiteral(TALVEX_DEV_CERT_DIR "/ca.pem");
    return s;
}

void BackendDevBackendTest::initTestCase() {
    QVERIFY(m_dataDir.isValid());
    m_backend.setProgram(QStringLiteral(TALVEX_DEVBACKEND_BINARY));
    // Port 0 lets the system choose free ports, so parallel runs do not collide. The real numbers
    // are known only from the lines read below.
    m_backend.setArguments({QStringLiteral("--data-dir"), m_dataDir.path(), QStringLiteral("--data"),
                            QStringLiteral(TALVEX_DEVBACKEND_DATA "/service.yaml"),
                            QStringLiteral("--http-port"), QStringLiteral("0"),
                            QStringLiteral("--https-port"), QStringLiteral("0")});
    // Standard output carries the addresses and standard error the request log, which the last
    // test searches on its own.
    m_backend.setProcessChannelMode(QProcess::SeparateChannels);
    m_backend.start();
    QVERIFY2(m_backend.waitForStarted(10000), qPrintable(m_backend.errorString()));
    // It prints one "listening URL" line per listener once it serves.
    const QRegularExpression listening(QStringLiteral("^listening (https?)://127\\.0\\.0\\.1:(\\d+)$"));
    // One limit of 20 seconds covers both lines together, not each of them.
    QDeadlineTimer deadline(20000);
    while ((m_httpBase.isEmpty() || m_httpsBase.isEmpty()) && !deadline.hasExpired()) {
        // Buffered lines are checked first because waitForReadyRead waits for new data and would
        // ignore a line already received. It returns false on a timeout or when the process exits,
        // and the check after the loop then reports the backend's error output.
        if (!m_backend.canReadLine() && !m_backend.waitForReadyRead(int(deadline.remainingTime())))
            break;
        // One read may bring both lines or only part of one; an incomplete line stays buffered
        // until its end arrives.
        while (m_backend.canReadLine()) {
            const QString line = QString::fromUtf8(m_backend.readLine()).trimmed();
            const auto match = listening.match(line);
            if (!match.hasMatch())
                continue;
            const QString base = match.captured(1) + QStringLiteral("://127.0.0.1:") + match.captured(2);
            (match.captured(1) == QLatin1String("https") ? m_httpsBase : m_httpBase) = base;
        }
    }
    QVERIFY2(!m_httpBase.isEmpty() && !m_httpsBase.isEmpty(),
             qPrintable(QStringLiteral("talvex-devbackend did not report its addresses: ") +
                        QString::fromUtf8(m_backend.readAllStandardError())));
}

void BackendDevBackendTest::cleanupTestCase() {
    // When the process never started or has already ended there is nothing to stop. Otherwise it
    // gets 5 seconds to end by itself before it is killed.
    if (m_backend.state() != QProcess::NotRunning) {
        m_backend.terminate();
        if (!m_backend.waitForFinished(5000)) {
            m_backend.kill();
            m_backend.waitForFinished(5000);
        }
    }
}

void BackendDevBackendTest::configuration() {
    BackendClient client(settings({m_httpsBase}));
    // The outer optional belongs to the wait and the inner one to the request, so both are tested
    // before the value is used.
    const auto config = waitWithin(client.fetchServerConfig());
    QVERIFY(config && *config);
    QCOMPARE((*config)->url, std::optional<QString>(m_httpsBase));
    // The HTTPS address must come first. Both contain ports chosen at start, so the expected
    // values are built from the reported addresses.
    QCOMPARE((*config)->urls, std::optional<QStringList>(QStringList{m_httpsBase, m_httpBase}));
    QCOMPARE((*config)->newestVersion, 103);
    QCOMPARE((*config)->payUrl, std::optional<QString>(m_httpsBase + QStringLiteral("/pay")));
    // Members the backend does not send keep their defaults.
    QCOMPARE((*config)->preferredAdChannel, QStringLiteral("admob"));
    QCOMPARE((*config)->useApiV2, true);

    // The base configuration is fetched over plain HTTP here, unlike the server configuration
    // above.
    BackendClient second(settings({m_httpBase}));
    const auto base = waitWithin(second.fetchBaseConfig());
    QVERIFY(base && *base);
    QVERIFY2((*base)->contains(QStringLiteral("GEOIP,CN,DIRECT")), qPrintable(**base));
}

void BackendDevBackendTest::serverList() {
    BackendClient client(settings({m_httpsBase}));
    const auto map = waitWithin(client.fetchServerMap());
    QVERIFY(map && *map);
    // The locations are a sequence of pairs, so their order is checked too. The numbers 1 to 4
    // that other tests request follow these first four names, with Members as 3 and Premium as 4.
    QStringList keys;
    for (const auto &[key, servers] : (*map)->locations)
        keys.append(key);
    QCOMPARE(keys.mid(0, 4), (QStringList{QStringLiteral("Direct"), QStringLiteral("Local Shadowsocks"),
                                          QStringLiteral("Members"), QStringLiteral("Premium")}));
    // failOverToTheBackend expects the same count, so a change to the served locations affects
    // both tests.
    QCOMPARE(keys.size(), 15);
    QCOMPARE((*map)->locations[1].second.first().serverName,
             std::optional<QString>(QStringLiteral("Local Shadowsocks")));
    // The stored form reads back identically.
    QCOMPARE(ServerMap::fromJsonText((*map)->toJsonText().toUtf8()), **map);
}

void BackendDevBackendTest::profilesForFreeLocations() {
    BackendClient client(settings({m_httpsBase}));
    // Starting from a non-empty text proves that a successful request clears it; an empty start
    // would pass even if the client never wrote to it.
    QString refusal = QStringLiteral("stale");
    SpeedTestRecord record;
    record.analyticTs = QDateTime::currentMSecsSinceEpoch();
    record.downloadTotal = 1048576;
    record.localIp = QStringLiteral("127.0.0.1");
    const auto profile = waitWithin(client.fetchClashProfile(1, &refusal, QList<SpeedTestRecord>{record}));
    QVERIFY(profile && *profile);
    QVERIFY2((*profile)->contains(QStringLiteral("proxy-groups")), qPrintable(**profile));
    QCOMPARE(refusal, QString());

    BackendClient second(settings({m_httpsBase}));
    // There is one more level here: the innermost optional is the list itself, which is empty when
    // the reply holds none, as for a refused location.
    const auto list = waitWithin(second.fetchConnectInfo(2, &refusal));
    QVERIFY(list && *list && **list);
    QCOMPARE((**list)->size(), 3);
    QVERIFY((**list)->last().core.contains(QStringLiteral("Local Shadowsocks")));

    BackendClient third(settings({m_httpBase}));
    const auto mobile = waitWithin(third.fetchSsProfile(2));
    QVERIFY(mobile && *mobile && **mobile);
    QVERIFY((***mobile).contains(QStringLiteral("server_port")));
    BackendClient fourth(settings({m_httpBase}));
    // Location 1 is the direct one and has no such profile: the request succeeds, yet its content
    // is empty, which differs from a failed request.
    const auto none = waitWithin(fourth.fetchSsProfile(1));
    QVERIFY(none && *none);
    QCOMPARE(**none, std::nullopt);
}

void BackendDevBackendTest::refusalsOfProtectedLocations() {
    // Signed out: the members' location answers "login", the list form too.
    BackendClient client(settings({m_httpsBase}));
    QString refusal;
    // A refused location still yields a profile, so only the refusal text tells the caller that
    // access was denied. The list form below returns no list instead.
    const auto profile = waitWithin(client.fetchClashProfile(3, &refusal));
    QVERIFY(profile && *profile);
    QCOMPARE(refusal, QStringLiteral("login"));
    BackendClient second(settings({m_httpsBase}));
    const auto list = waitWithin(second.fetchConnectInfo(4, &refusal));
    QVERIFY(list && *list);
    QCOMPARE(**list, std::nullopt);
    QCOMPARE(refusal, QStringLiteral("login"));
}

void BackendDevBackendTest::accounts() {
    const QString email = QStringLiteral("new-%1@talvex.test").arg(QDateTime::currentMSecsSinceEpoch());
    QString refusal = QStringLiteral("stale");
    BackendClient client(settings({m_httpBase}));
    // The client's own list holds only the HTTP address, so the account calls must use the HTTPS
    // address passed to them.
    const auto registered =
        waitWithin(client.registerAccount(m_httpsBase, email, QStringLiteral("a long password"), &refusal));
    QVERIFY(registered && *registered);
    QCOMPARE((*registered)->code, QStringLiteral("ok"));
    QVERIFY((*registered)->user && (*registered)->user->token);
    QCOMPARE((*registered)->user->email, std::optional<QString>(email));
    QCOMPARE(refusal, QString());

    BackendClient again(settings({m_httpBase}));
    // A refused registration is still an answered request: the result is present, but it has no
    // user and the message lands in refusal.
    const auto duplicate =
        waitWithin(again.registerAccount(m_httpsBase, email, QStringLiteral("a long password"), &refusal));
    QVERIFY(duplicate && *duplicate);
    QVERIFY(!(*duplicate)->isOk());
    QCOMPARE((*duplicate)->user, std::nullopt);
    QCOMPARE(refusal, QStringLiteral("This e-mail address is already registered"));

    BackendClient wrong(settings({m_httpBase}));
    const auto refused = waitWithin(wrong.signIn(m_httpsBase, email, QStringLiteral("not it"), &refusal));
    QVERIFY(refused && *refused);
    QCOMPARE((*refused)->code, QStringLiteral("wrong_password"));
    QCOMPARE(refusal, QStringLiteral("Wrong e-mail address or password"));

    BackendClient right(settings({m_httpBase}));
    // refusal still holds the message of the failed attempt above, so the empty text expected
    // below shows that success clears it.
    const auto signedIn =
        waitWithin(right.signIn(m_httpsBase, email, QStringLiteral("a long password"), &refusal));
    QVERIFY(signedIn && *signedIn && (*signedIn)->isOk());
    QCOMPARE(refusal, QString());
    // The token links the steps that follow: it is exchanged for the account again, then put into
    // the settings for the protected locations.
    const QString token = *(*signedIn)->user->token;

    BackendClient refresh(settings({m_httpBase}));
    const auto refreshed = waitWithin(refresh.signInWithToken(m_httpsBase, token));
    QVERIFY(refreshed && *refreshed && (*refreshed)->isOk());
    QCOMPARE((*refreshed)->user->email, std::optional<QString>(email));
    // A free account carries no premium text.
    QCOMPARE((*refreshed)->user->premium, std::nullopt);

    // Signed in, the members' location is served; the premium one is refused.
    BackendClient member(settings({m_httpsBase}, token));
    const auto profile = waitWithin(member.fetchClashProfile(3, &refusal));
    QVERIFY(profile && *profile && !(*profile)->isEmpty());
    QCOMPARE(refusal, QString());
    BackendClient premium(settings({m_httpsBase}, token));
    // value_or folds an expired wait and a failed request into one empty value, so either fails
    // the check. As with "login", a profile arrives together with the refusal.
    QVERIFY(waitWithin(premium.fetchClashProfile(4, &refusal)).value_or(std::nullopt));
    QCOMPARE(refusal, QStringLiteral("premium"));

    BackendClient bad(settings({m_httpBase}));
    const auto invalid = waitWithin(bad.signInWithToken(m_httpsBase, QStringLiteral("no such token")));
    QVERIFY(invalid && *invalid);
    QCOMPARE((*invalid)->code, QStringLiteral("invalid_token"));
}

void BackendDevBackendTest::premiumAccountGetsPremiumProfile() {
    QString refusal;
    BackendClient client(settings({m_httpBase}));
    // This account comes with the backend's data rather than from accounts(), so the test also
    // works when run alone.
    const auto signedIn = waitWithin(client.signIn(m_httpsBase, QStringLiteral("premium@talvex.test"),
                                                   QStringLiteral("premiumpass1"), &refusal));
    QVERIFY(signedIn && *signedIn && (*signedIn)->isOk());
    QCOMPARE((*signedIn)->user->premium, std::optional<QString>(QStringLiteral("2099-12-31")));
    BackendClient premium(settings({m_httpsBase}, (*signedIn)->user->token));
    const auto profile = waitWithin(premium.fetchClashProfile(4, &refusal));
    QVERIFY(profile && *profile && !(*profile)->isEmpty());
    QCOMPARE(refusal, QString());
}

void BackendDevBackendTest::newsAndNetworkTests() {
    BackendClient client(settings({m_httpsBase}));
    // All three levels are set and the text is empty: having no news is a successful reply with an
    // empty string, not a missing value.
    QCOMPARE(waitWithin(client.fetchNews()),
             std::optional<std::optional<std::optional<QString>>>(std::optional<QString>(QString())));
    BackendClient second(settings({m_httpsBase}));
    const auto tests = waitWithin(second.fetchNetworkTests());
    QVERIFY(tests && *tests);
    QCOMPARE((*tests)->size(), 2);
    QCOMPARE((*tests)->at(0).testing, true);
    QCOMPARE((*tests)->at(0).testUrl,
             std::optional<QString>(m_httpsBase + QStringLiteral("/download?bytes=1048576")));
    // The second entry leaves out the limits: the defaults apply.
    QCOMPARE((*tests)->at(1).maxDownloadSize, 1048576);
    QCOMPARE((*tests)->at(1).maxDownloadTime, 5000);
    QCOMPARE((*tests)->at(1).testing, false);
}

void BackendDevBackendTest::failOverToTheBackend() {
    // A dead host and a misbehaving one before the backend: the backend's reply arrives.
    ScriptedHttpServer broken([](const RecordedRequest &) { return ScriptedHttpServer::json("{}", 500); });
    QVERIFY(broken.start());
    BackendClient client(settings({ScriptedHttpServer::closedPortUrl(), broken.baseUrl(), m_httpsBase}));
    const auto map = waitWithin(client.fetchServerMap());
    QVERIFY(map && *map);
    QCOMPARE((*map)->locations.size(), 15);
    // Exactly one request shows that the failing host was tried in its turn and not asked again.
    QCOMPARE(broken.requests().size(), 1);
}

// The backend's plain-HTTP port serves the server list, but the client asks it neither for
// the configuration nor for a sign-in: with it alone both fail without a request.
void BackendDevBackendTest::plainHttpPortIsNotAskedForConfigurationOrCredentials() {
    // Drops the log of earlier tests, whose configuration and sign-in requests would otherwise
    // break the absence checks below.
    m_backend.readAllStandardError();
    // This request shows that the plain port answers and that its log line is captured; without
    // it, the missing lines below would prove nothing.
    BackendClient list(settings({m_httpBase}));
    const auto map = waitWithin(list.fetchServerMap());
    QVERIFY(map && *map);

    BackendClient config(settings({m_httpBase}));
    const auto fetched = waitWithin(config.fetchServerConfig());
    // The wait ended with a result and that result is empty, so the request failed rather than ran
    // out of time.
    QVERIFY(fetched && !*fetched);
    QString refusal;
    BackendClient signIn(settings({m_httpBase}));
    const auto signedIn = waitWithin(signIn.signIn(m_httpBase, QStringLiteral("premium@talvex.test"),
                                                   QStringLiteral("premiumpass1"), &refusal));
    QVERIFY(signedIn && !*signedIn);

    // The backend logs each request it answers, before the reply.
    QCoreApplication::processEvents();
    // QProcess fills its buffers while events are processed, so the call above collects log lines
    // still waiting in the pipe.
    const QString log = QString::fromUtf8(m_backend.readAllStandardError());
    QVERIFY2(log.contains(QStringLiteral("GET /api/getVpsListV2 200")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("/api/config")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("/api/login/")), qPrintable(log));
}

// Provides an application object without a GUI, which the process and network events need. The moc
// include follows because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(BackendDevBackendTest)
#include "test_backend_devbackend.moc"
