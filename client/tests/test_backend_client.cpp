// BackendClient against real HTTP/1.1 servers on loopback: base URL lists, headers, the
// strict fail-over over candidates, the payload cipher on the wire and every request's
// reply handling. The configuration and the account requests go to HTTPS servers (with the
// development CA's certificate) only.

#include "backend/backend_client.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace talvex;
using talvex::test::waitWithin;

namespace {

// Device information for the Windows and macOS tables; records every platform asked for.
class RecordingDeviceInfo : public DeviceInfoSource {
public:
    explicit RecordingDeviceInfo(std::optional<DeviceDetails> answer) : m_answer(std::move(answer)) {}
    std::optional<DeviceDetails> read(Platform platform) override {
        calls.append(platform);
        // An empty answer stands for a device that could not be read;
        // deviceFailureLeavesHeadersOut is built on it.
        return m_answer;
    }
    QList<Platform> calls;

private:
    std::optional<DeviceDetails> m_answer;
};

// The texts hold characters that matter once they become header values. In the expected tables
// "Li's PC" turns into Li's%20PC, with the apostrophe kept, and "MacBookPro18,3" into
// MacBookPro18%2C3. The kernel version adds colons and a slash. Changing a value here means
// changing the tables in deviceHeaderTables_data as well.
DeviceDetails sampleDevice() {
    DeviceDetails d;
    d.computerName = QStringLiteral("Li's PC");
    d.numberOfCores = 8;
    d.systemMemoryInMegabytes = 16384;
    d.model = QStringLiteral("MacBookPro18,3");
    d.hostName = QStringLiteral("li-mbp.local");
    d.arch = QStringLiteral("arm64");
    d.kernelVersion = QStringLiteral("Darwin Kernel Version 23.1.0: root:xnu/RELEASE_ARM64");
    d.osRelease = QStringLiteral("23.1.0");
    d.activeCPUs = 10;
    // This value and the frequency below exceed 2147483647, so a step that squeezed them into a
    // signed 32-bit integer on the way to the header text would show up in the macOS table.
    d.memorySize = 17179869184;
    d.cpuFrequency = 3228000000;
    return d;
}

// Settings that reach nothing but the test's servers.
struct Harness {
    // Read through a callback each time the client asks for it, so a change made after settings()
    // is still seen. That differs from builtIn, platform, device and timeout, which settings()
    // copies.
    BackendStoreState store;
    std::shared_ptr<RecordingDeviceInfo> device = std::make_shared<RecordingDeviceInfo>(sampleDevice());
    Platform platform = Platform::Linux;
    QStringList builtIn; // the "built-in" list of the test
    std::chrono::milliseconds timeout{5000};

    // The readStore callback keeps a pointer to this harness, so the harness must stay in place
    // and outlive the clients built from these settings. The tests declare it before their client
    // for that reason. Whatever is not overridden here keeps the value from the build.
    BackendSettings settings() {
        BackendSettings s = BackendSettings::fromBuild();
        // The list is copied into the callback now, so builtIn has to be filled before settings()
        // is called. The date argument is ignored: the test's list does not vary by day.
        s.builtInBaseUrls = [urls = builtIn](QDate) { return BaseUrlList(urls); };
        // The date and the clock are pinned so that results can be compared as literals: requests
        // carry "ts" as 1765700000000, and a signature can be recomputed from the received
        // parameters.
        s.localDate = [] { return QDate(2026, 12, 14); };
        s.currentTimeMs = [] { return qint64(1765700000000); };
        s.readStore = [this] { return store; };
        s.languageCode = [] { return QStringLiteral("zh"); };
        s.platform = platform;
        s.deviceInfo = device;
        s.timeout = timeout;
        // The HTTPS test servers use a certificate from the development CA, which the client has
        // to accept for those requests to get through.
        s.extraCaFile = QStringLiteral(TALVEX_DEV_CERT_DIR "/ca.pem");
        return s;
    }
};

// A reply enciphered at the window with fresh seeds, optionally with an "error" header.
ScriptedResponse encipheredReply(const QByteArray &plain, int window, const QByteArray &error = {}) {
    // Window 8 is used for the server list, the profiles and the connection information, window 0
    // for account replies. A reply enciphered at the other one of the two does not decipher, which
    // two of the fail-over rows use.
    return ScriptedHttpServer::enciphered(plain, window, error);
}

// Japan, Germany, Brazil is not alphabetical order, so a sorted container would put Brazil first
// and serverMapKeepsKeyOrder would notice. The records leave out members such as "country" or
// "serverName", yet each has a "profile", the member whose absence fails a reply. Brazil shows
// that a location without servers is kept.
const QByteArray serverMapJson =
    R"({"Japan":[{"country":"JP","serverName":"Tokyo 1","profile":{"id":11,"name":"t1"}},
{"serverName":"Tokyo 2","profile":{"id":12}}],"Germany":[{"profile":{"id":21,"remotePort":443}}],
"Brazil":[]})";

// The id is a JSON number and the token is a text that tests look for: "tok-7" in a result proves
// that this envelope was deciphered and parsed.
const QByteArray userEnvelope =
    R"({"code":"ok","body":{"id":7,"token":"tok-7","email":"u@example.org","premium":"","gpIsExpired":false}})";

// The parameter map of an account request as the server receives it.
wire::ParameterMap decipheredAccountBody(const RecordedRequest &request) {
    // The request carries the seeds of its own cipher in the headers i12 and k12, so the body can
    // be deciphered from the recorded request alone.
    const auto json = wire::decryptRequestBody(request.body, QString::fromLatin1(request.header("i12")),
                                               QString::fromLatin1(request.header("k12")));
    // A body that does not decipher gives an empty map rather than a failure at this point; the
    // callers then fail on their size or value checks.
    if (!json)
        return {};
    return wire::parseParameterMapJson(json->toUtf8()).value_or(wire::ParameterMap{});
}

// Returns the first match. The marker for an absent key keeps it apart from a key sent with an
// empty value, as "color" is.
QString valueOf(const wire::ParameterMap &params, const QString &key) {
    for (const auto &[k, v] : params) {
        if (k == key)
            return v;
    }
    return QStringLiteral("<missing>");
}

// True when a finished request sequence failed (every candidate failed).
template <typename T> bool sequenceFailed(const std::optional<std::optional<T>> &finished) {
    // The outer optional comes from the wait and is empty when the cap ran out; the inner one is
    // the sequence's own result. A request that merely took too long therefore does not count as
    // failed here, and a test that expects failure does not pass because of a hang.
    return finished.has_value() && !finished->has_value();
}

} // namespace

// Selects the request in the data-driven tests. The same value decides both what the scripted
// server answers and which client method is called, so a new entry needs a branch in each switch.
enum class Operation {
    ServerMap,
    ServerConfig,
    BaseConfig,
    ClashProfile,
    ConnectInfo,
    SignIn,
    NetworkTests,
    News
};
// Lets the values travel through QTest's data columns, which store them by metatype.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(ScriptedResponse)

class BackendClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void builtInListOrderAndCount();
    void dateHostPart_data();
    void dateHostPart();
    void candidateLists();
    void commonHeadersOnTheWire();
    void deviceHeaderTables_data();
    void deviceHeaderTables();
    void deviceFailureLeavesHeadersOut();
    void failOverToNextCandidate_data();
    void failOverToNextCandidate();
    void redirectsAreNotFollowed_data();
    void redirectsAreNotFollowed();
    void exhaustionFailsWithoutMessage();
    void accountAttemptsShareSignatureButNotNonces();
    void accountReplyWithoutSeedsIsPlainJson();
    void accountReplyWithNullBodyHasNoUser();
    void refusalTextIsKeptFromAFailedAttempt();
    void profileRefusalIsDeliveredWithTheProfile();
    void profileRequestBodyAndSignature_data();
    void profileRequestBodyAndSignature();
    void connectInfoSkipsElementsWithoutCore();
    void connectInfoNullIsNone();
    void ssProfile();
    void serverConfigAppendsBuiltInAfterStored();
    void plainHttpIsNeverAskedForConfigurationOrCredentials_data();
    void plainHttpIsNeverAskedForConfigurationOrCredentials();
    void sendsNothingWhileNotAllowed_data();
    void sendsNothingWhileNotAllowed();
    void serverMapKeepsKeyOrder();
    void networkTestDefaults();
    void newsReplies_data();
    void newsReplies();
    void racesTheCandidatesInOrder_data();
    void racesTheCandidatesInOrder();
    void anEarlierCandidateWinsWithinOneStagger();
};

// Checks the composition by position: 4 fixed URLs, 1 dated host and 2 times 10000 numbered hosts
// make 20005. The numbered block alternates between the two patterns, so n(i) sits at 5 + 2i and
// m(i) at 6 + 2i. For i = 1000 that is index 2005, and for i = 9999 the indexes 20003 and 20004.
void BackendClientTest::builtInListOrderAndCount() {
    BaseUrlSettings hosts;
    hosts.fixedBaseUrls = {QStringLiteral("https://a.example"), QStringLiteral("https://b.example"),
                           QStringLiteral("http://a.example"), QStringLiteral("http://b.example")};
    hosts.dateHostPrefix = QStringLiteral("cfg");
    hosts.dateHostSuffix = QStringLiteral(".example");
    hosts.numberedHostA = QStringLiteral("n%1.edge.example");
    hosts.numberedHostB = QStringLiteral("m%1.edge.example");
    const BaseUrlList list = BaseUrlList::builtIn(hosts, QDate(2026, 1, 5));
    const QStringList urls = list.toList();
    QCOMPARE(list.size(), 20005);
    QCOMPARE(urls.size(), 20005);
    QCOMPARE(urls.mid(0, 4), hosts.fixedBaseUrls);
    // Month and day are written without leading zeros, so 5 January 2026 becomes 202615.
    QCOMPARE(urls[4], QStringLiteral("https://cfg202615.example"));
    QCOMPARE(urls[5], QStringLiteral("https://n0.edge.example"));
    QCOMPARE(urls[6], QStringLiteral("https://m0.edge.example"));
    QCOMPARE(urls[7], QStringLiteral("https://n1.edge.example"));
    QCOMPARE(urls[2005], QStringLiteral("https://n1000.edge.example"));
    QCOMPARE(urls[20003], QStringLiteral("https://n9999.edge.example"));
    QCOMPARE(urls[20004], QStringLiteral("https://m9999.edge.example"));
    // Collecting the URLs into a set and finding the same size shows that no URL appears twice.
    QCOMPARE(QSet<QString>(urls.begin(), urls.end()).size(), 20005);

    // The client builds its list from the build's hosts and the local date.
    BackendSettings settings = BackendSettings::fromBuild();
    // Only the date is replaced here; the hosts come from the build. Index 4 is the dated host
    // because the fixed block takes indexes 0 to 3.
    settings.localDate = [] { return QDate(2026, 12, 14); };
    BackendClient client(settings);
    QCOMPARE(client.defaultBaseUrls().size(), 20005);
    QCOMPARE(client.defaultBaseUrls().at(0), QString::fromUtf8(build::fixedBaseUrls[0]));
    QCOMPARE(client.defaultBaseUrls().at(4),
             QStringLiteral("https://") + QString::fromUtf8(build::dateHostPrefix) +
                 QStringLiteral("20261214") + QString::fromUtf8(build::dateHostSuffix));
}

// The parts are joined without padding, which the rows show for each length: 2027, 1, 1 gives
// "202711", 2026, 1, 5 gives "202615", and two-digit parts such as 10 and 31 give "20261031".
void BackendClientTest::dateHostPart_data() {
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");
    QTest::newRow("1 January 2027") << QDate(2027, 1, 1) << QStringLiteral("202711");
    QTest::newRow("31 October 2026") << QDate(2026, 10, 31) << QStringLiteral("20261031");
    QTest::newRow("5 January 2026") << QDate(2026, 1, 5) << QStringLiteral("202615");
    QTest::newRow("14 December 2026") << QDate(2026, 12, 14) << QStringLiteral("20261214");
}

void BackendClientTest::dateHostPart() {
    QFETCH(QDate, date);
    QFETCH(QString, expected);
    QCOMPARE(talvex::dateHostPart(date), expected);
}

// Compares the candidate lists themselves, so no server is needed. First come the lists without a
// filter, with "none" for an empty store and "stored" for two entries; then the filtered lists for
// the configuration and the account; last the same rules on the full built-in list.
void BackendClientTest::candidateLists() {
    Harness h;
    h.builtIn = {QStringLiteral("http://d1"), QStringLiteral("http://d2")};
    BackendClient client(h.settings());
    BackendStoreState none;
    BackendStoreState stored;
    stored.baseUrls = QStringList{QStringLiteral("http://s1"), QStringLiteral("http://p")};
    QCOMPARE(client.storedOrDefault(none).toList(), h.builtIn);
    // A stored list replaces the built-in one; it is not merged.
    QCOMPARE(client.storedOrDefault(stored).toList(), *stored.baseUrls);
    QCOMPARE(client.storedThenDefault(none).toList(), h.builtIn);
    // The order matters as much as the content: s1 and p from the store come first, then d1 and
    // d2.
    QCOMPARE(client.storedThenDefault(stored).toList(), *stored.baseUrls + h.builtIn);
    // The preferred URL comes first even when the stored list has it too.
    QCOMPARE(client.preferredThen(QStringLiteral("http://p"), stored).toList(),
             QStringList{QStringLiteral("http://p")} + *stored.baseUrls);
    // With nothing stored, the built-in list follows the preferred URL instead.
    QCOMPARE(client.preferredThen(QStringLiteral("http://p"), none).toList(),
             QStringList{QStringLiteral("http://p")} + h.builtIn);

    // The configuration and the account requests keep the HTTPS entries alone.
    Harness mixed;
    // The scheme in capitals still counts as HTTPS, and the entry comes out spelled as it went in.
    mixed.builtIn = {QStringLiteral("http://d1"), QStringLiteral("https://d2"), QStringLiteral("HTTPS://d3")};
    BackendClient strict(mixed.settings());
    BackendStoreState storedMixed;
    storedMixed.baseUrls = QStringList{QStringLiteral("http://s1"), QStringLiteral("https://s2")};
    QCOMPARE(strict.configurationCandidates(storedMixed).toList(),
             (QStringList{QStringLiteral("https://s2"), QStringLiteral("https://d2"),
                          QStringLiteral("HTTPS://d3")}));
    // The preferred URL is plain HTTP and is dropped like the others. The stored list still has
    // one HTTPS entry, so the built-in list is not used.
    QCOMPARE(strict.accountCandidates(QStringLiteral("http://p"), storedMixed).toList(),
             QStringList{QStringLiteral("https://s2")});
    QCOMPARE(strict.accountCandidates(QStringLiteral("https://p"), storedMixed).toList(),
             (QStringList{QStringLiteral("https://p"), QStringLiteral("https://s2")}));
    QCOMPARE(strict.accountCandidates(QStringLiteral("https://p"), none).toList(),
             (QStringList{QStringLiteral("https://p"), QStringLiteral("https://d2"),
                          QStringLiteral("HTTPS://d3")}));
    // A stored list of plain-HTTP hosts alone: the built-in HTTPS ones instead.
    BackendStoreState storedPlain;
    // After filtering nothing is left of this stored list. For account requests that counts as
    // having no stored list, and the built-in HTTPS entries take its place.
    storedPlain.baseUrls = QStringList{QStringLiteral("http://s1")};
    QCOMPARE(strict.accountCandidates(QString(), storedPlain).toList(),
             (QStringList{QStringLiteral("https://d2"), QStringLiteral("HTTPS://d3")}));

    // With the real built-in list the lazy block stays lazy behind a stored list.
    BackendClient real(BackendSettings::fromBuild());
    const BaseUrlList both = real.storedThenDefault(stored);
    // Two stored entries plus 20005 built-in ones. The built-in part is shifted by two: its first
    // URL is at index 2 and its last, index 20004 on its own, at 20006.
    QCOMPARE(both.size(), 20007);
    QCOMPARE(both.at(2), QString::fromUtf8(build::fixedBaseUrls[0]));
    QCOMPARE(both.at(20006), real.defaultBaseUrls().at(20004));
    // Without the plain-HTTP entries the numbered block is still there, still lazy.
    int plainFixed = 0;
    // The number of plain-HTTP entries among the build's fixed URLs is counted rather than written
    // down, so the expected size below follows the build's list.
    for (const char *url : build::fixedBaseUrls)
        plainFixed += QByteArray(url).startsWith("http://") ? 1 : 0;
    const BaseUrlList secure = real.configurationCandidates(stored);
    // Both stored entries are plain HTTP and vanish, so what remains is the built-in list without
    // its plain-HTTP fixed URLs. The last numbered host must still be the last entry.
    QCOMPARE(secure.size(), 20005 - plainFixed);
    QCOMPARE(secure.at(secure.size() - 1), real.defaultBaseUrls().at(20004));
    for (qsizetype i = 0; i < 6; ++i)
        QVERIFY2(secure.at(i).startsWith(QLatin1String("https://")), qPrintable(secure.at(i)));
}

// Runs a news request against a loopback server and checks the headers as they arrived there, not
// as the client holds them. A single candidate is stored, so one recorded request is expected.
void BackendClientTest::commonHeadersOnTheWire() {
    ScriptedHttpServer server([](const RecordedRequest &) { return ScriptedHttpServer::json("\"\""); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    h.store.installationId = QStringLiteral("6f1c6e1e-3c2b-4d7e-9a55-0d3c2f4b8a10");
    BackendClient client(h.settings());
    // value_or folds a wait that ran out into a failed sequence, so both fail this check. The
    // server's reply, an empty JSON text, still counts as a delivered result.
    QVERIFY(waitWithin(client.fetchNews()).value_or(std::nullopt).has_value());
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest &r = server.requests().first();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/api/news"));
    QCOMPARE(r.header("X-APP-VERSION"), QByteArray("103"));
    QCOMPARE(r.header("X-LANGUAGE"), QByteArray("zh"));
    QCOMPARE(r.header("X-APP-PACKAGE-NAME"), QByteArray("com.zoverarid.orvane"));
    QCOMPARE(r.header("X-APP-NAME"), QByteArray(build::appName));
    QCOMPARE(r.header("X-PLATFORM"), QByteArray("linux"));
    QCOMPARE(r.header("charset"), QByteArray("UTF-8"));
    QCOMPARE(r.header("X-UUID"), h.store.installationId->toLatin1());
    // Linux reads the device but sends no device header.
    QCOMPARE(h.device->calls, QList<Platform>{Platform::Linux});
    for (const char *name : {"appName", "computerName", "model", "osVersion", "appVersion"})
        QVERIFY2(!r.hasHeader(name), name);

    // Without an installation id the header is sent with the empty text.
    h.store.installationId.reset();
    // A new client is built for the changed store, so nothing it sends can be left over from the
    // first one.
    BackendClient second(h.settings());
    QVERIFY(waitWithin(second.fetchNews()).value_or(std::nullopt).has_value());
    // An absent header and an empty one would compare alike in the next check, because a null
    // QByteArray equals an empty one. Presence is therefore checked on its own.
    QVERIFY(server.requests().last().hasHeader("X-UUID"));
    QCOMPARE(server.requests().last().header("X-UUID"), QByteArray());
}

void BackendClientTest::deviceHeaderTables_data() {
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<HeaderList>("expected");
    const QByteArray pc = "Li's%20PC";
    // The computer name fills six of the nine Windows headers, including appName, osVersion and
    // model. Only the version, the core count and the memory size have other values.
    QTest::newRow("windows")
        << Platform::Windows
        << HeaderList{{"appBuildVersion", pc}, {"appDeviceName", pc},  {"appName", pc},
                      {"appVersion", "1.1.3"}, {"osVersion", pc},      {"model", pc},
                      {"computerName", pc},    {"numberOfCores", "8"}, {"systemMemoryInMegabytes", "16384"}};
    // On macOS the release number stands in appBuildVersion, appName, osVersion and osRelease, and
    // the model also serves as computerName. The kernel version shows the encoding: a space
    // becomes %20, a colon %3A and a slash %2F, while dots, the underscore and letters stay.
    QTest::newRow("macOS")
        << Platform::MacOS
        << HeaderList{{"appBuildVersion", "23.1.0"},
                      {"appDeviceName", pc},
                      {"appName", "23.1.0"},
                      {"appVersion", "1.1.3"},
                      {"osVersion", "23.1.0"},
                      {"model", "MacBookPro18%2C3"},
                      {"computerName", "MacBookPro18%2C3"},
                      {"hostName", "li-mbp.local"},
                      {"arch", "arm64"},
                      {"kernelVersion", "Darwin%20Kernel%20Version%2023.1.0%3A%20root%3Axnu%2FRELEASE_ARM64"},
                      {"osRelease", "23.1.0"},
                      {"activeCPUs", "10"},
                      {"memorySize", "17179869184"},
                      {"cpuFrequency", "3228000000"}};
    // An empty table: the test then checks that no device header is produced and that the platform
    // is still asked for and named.
    QTest::newRow("linux") << Platform::Linux << HeaderList{};
}

void BackendClientTest::deviceHeaderTables() {
    QFETCH(Platform, platform);
    QFETCH(HeaderList, expected);
    // Compares the whole list, so names, values and their order all have to match.
    QCOMPARE(deviceHeaders(platform, sampleDevice()), expected);

    // refreshClientHeaders puts exactly these on the client, with "X-PLATFORM" to match.
    Harness h;
    h.platform = platform;
    BackendClient client(h.settings());
    QCOMPARE(waitWithin(client.refreshClientHeaders()), std::optional<bool>(true));
    // One refresh reads the device exactly once, for the configured platform.
    QCOMPARE(h.device->calls, QList<Platform>{platform});
    for (const auto &[name, value] : expected)
        QCOMPARE(client.commonHeader(name), value);
    QCOMPARE(client.commonHeader("X-PLATFORM"), platformName(platform).toLatin1());
}

// A device that cannot be read makes the refresh report false but must not stop requests. The
// first half looks at the headers the client holds, the second sends a news request with the same
// failing device.
void BackendClientTest::deviceFailureLeavesHeadersOut() {
    Harness h;
    h.platform = Platform::Windows;
    h.device = std::make_shared<RecordingDeviceInfo>(std::nullopt);
    h.store.installationId = QStringLiteral("id");
    BackendClient client(h.settings());
    QCOMPARE(waitWithin(client.refreshClientHeaders()), std::optional<bool>(false));
    QCOMPARE(client.commonHeader("charset"), QByteArray("UTF-8"));
    // isNull tells a header that was not set from one that was set to an empty text.
    QVERIFY(client.commonHeader("computerName").isNull());
    // An installation id is stored, yet the header is missing: after a failed device read it is
    // left out too, while "charset" is there.
    QVERIFY(client.commonHeader("X-UUID").isNull());

    // The sequence still runs.
    ScriptedHttpServer server([](const RecordedRequest &) {
        // This reply declares no content type, so its body is taken as the news text unchanged.
        ScriptedResponse r;
        r.body = "hello";
        return r;
    });
    QVERIFY(server.start());
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient second(h.settings());
    QCOMPARE(waitWithin(second.fetchNews()), std::optional<std::optional<QString>>(QStringLiteral("hello")));
}

void BackendClientTest::failOverToNextCandidate_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<ScriptedResponse>("bad");
    using S = ScriptedHttpServer;
    // The reply variants used by several rows or too long for one. Each of them breaks one thing:
    // no answer, a closed connection, a missing seed header, an undecodable body or the wrong
    // cipher window.
    ScriptedResponse hang;
    hang.hang = true;
    ScriptedResponse drop;
    drop.dropConnection = true;
    // The body stays correctly enciphered; only the header c1 is taken away, so the missing header
    // alone makes the reply unusable.
    ScriptedResponse noC1 = encipheredReply(serverMapJson, 8);
    noC1.headers.removeIf([](const auto &h) { return h.first == "c1"; });
    ScriptedResponse badBase64 = encipheredReply(serverMapJson, 8);
    badBase64.body = "not*base64*at*all";
    ScriptedResponse wrongWindow = encipheredReply(serverMapJson, 0);

    // The reply in this row is not used. The test recognises the row by its name and puts a closed
    // port in place of the bad server, so renaming the row changes what it does.
    QTest::newRow("no connection") << Operation::ServerMap << ScriptedResponse{};
    QTest::newRow("connection closed without reply") << Operation::ServerMap << drop;
    QTest::newRow("time limit") << Operation::ServerMap << hang;
    QTest::newRow("status 500") << Operation::ServerMap << S::json("{}", 500);
    // The body would be a valid news text, so the status alone has to reject the reply.
    QTest::newRow("status 302 without location") << Operation::News << S::json("\"moved\"", 302);
    QTest::newRow("missing c1") << Operation::ServerMap << noC1;
    QTest::newRow("bad Base64") << Operation::ServerMap << badBase64;
    QTest::newRow("enciphered at the wrong window") << Operation::ServerMap << wrongWindow;
    QTest::newRow("record without profile")
        << Operation::ServerMap << encipheredReply(R"({"Japan":[{"serverName":"x"}]})", 8);
    QTest::newRow("wrong JSON type: minVersion as text")
        << Operation::ServerConfig << S::json(R"({"minVersion":"74"})");
    QTest::newRow("wrong JSON type: number in urls")
        << Operation::ServerConfig << S::json(R"({"urls":["a",1]})");
    // The body is a JSON object; the declared type text/plain is what differs from an accepted
    // configuration.
    QTest::newRow("configuration not declared as JSON")
        << Operation::ServerConfig
        << ScriptedResponse{200, {{"Content-Type", "text/plain"}}, "{}", false, false};
    QTest::newRow("configuration is an array") << Operation::ServerConfig << S::json("[]");
    QTest::newRow("base config: body empty array") << Operation::BaseConfig << S::json(R"({"body":[]})");
    QTest::newRow("base config: body null") << Operation::BaseConfig << S::json(R"({"body":null})");
    QTest::newRow("base config: no reply body") << Operation::BaseConfig << S::json("");
    QTest::newRow("base config: bad Base64")
        << Operation::BaseConfig << S::json(R"({"body":[{"configBase64":"@@"}]})");
    // The lambda is called on the spot to take one header off an otherwise good reply, here a1
    // instead of c1.
    QTest::newRow("profile without a1") << Operation::ClashProfile << [] {
        ScriptedResponse r = encipheredReply("proxies: []", 8);
        r.headers.removeIf([](const auto &h) { return h.first == "a1"; });
        return r;
    }();
    QTest::newRow("connect info not an array")
        << Operation::ConnectInfo << encipheredReply(R"({"core":"x"})", 8);
    // The envelope needs "code" as a text. This row leaves it out and the next one sends a number;
    // both must count as a failed attempt and not as a refused sign-in.
    QTest::newRow("reply without code") << Operation::SignIn << S::json(R"({"body":null})");
    QTest::newRow("code is not a text") << Operation::SignIn << S::json(R"({"code":1,"body":null})");
    QTest::newRow("user member of the wrong type")
        << Operation::SignIn << S::json(R"({"code":"ok","body":{"id":"7"}})");
    // Account replies are read at window 0, so this envelope, enciphered at 8, cannot be
    // deciphered although its content is right.
    QTest::newRow("account reply that does not decipher")
        << Operation::SignIn << encipheredReply(userEnvelope, 8);
    // One element of the wrong type fails the whole reply, unlike the connection information,
    // where an element without "core" is skipped.
    QTest::newRow("network test: number among the entries")
        << Operation::NetworkTests << S::json(R"({"body":[{"testUrl":"http://t"},5]})");
    // An empty reply is a failure, whereas a valid JSON object without "body" gives an empty list,
    // as networkTestDefaults shows.
    QTest::newRow("network test: no body") << Operation::NetworkTests << S::json("");
    QTest::newRow("news declared JSON but not a text") << Operation::News << S::json(R"({"m":1})");
}

// Puts a misbehaving server before a good one and checks that the good reply is delivered. The
// rows vary the request and the fault, and the scheme follows the request, since a plain-HTTP
// server would be filtered out for the configuration and for accounts. The request counts at the
// end prove that the bad candidate was really tried.
void BackendClientTest::failOverToNextCandidate() {
    QFETCH(Operation, operation);
    QFETCH(ScriptedResponse, bad);
    const bool noConnection = QByteArray(QTest::currentDataTag()) == "no connection";
    // The configuration and the account requests are only ever sent over HTTPS.
    const auto scheme = operation == Operation::ServerConfig || operation == Operation::SignIn
                            ? ScriptedHttpServer::Scheme::Https
                            : ScriptedHttpServer::Scheme::Http;

    ScriptedHttpServer badServer(scheme, [bad](const RecordedRequest &) { return bad; });
    QVERIFY(badServer.start());
    // Answers with the smallest valid reply for the request under test, each with content that can
    // be recognised below, such as minVersion 80 or the token tok-7.
    ScriptedHttpServer goodServer(scheme, [operation](const RecordedRequest &) -> ScriptedResponse {
        switch (operation) {
        case Operation::ServerMap:
            return encipheredReply(serverMapJson, 8);
        case Operation::ServerConfig:
            return ScriptedHttpServer::json(R"({"url":"http://pref","minVersion":80})");
        case Operation::BaseConfig:
            // "YQ==" is the Base64 form of "a", the text expected from fetchBaseConfig.
            return ScriptedHttpServer::json(R"({"body":[{"configBase64":"YQ=="}]})");
        case Operation::ClashProfile:
            return encipheredReply("proxies: []", 8);
        case Operation::ConnectInfo:
            return encipheredReply(R"([{"core":"clash"}])", 8);
        case Operation::SignIn:
            return encipheredReply(userEnvelope, 0);
        case Operation::NetworkTests:
            return ScriptedHttpServer::json(R"({"body":[{"testUrl":"http://t"}]})");
        case Operation::News:
            return ScriptedHttpServer::json("\"news\"");
        }
        return {};
    });
    QVERIFY(goodServer.start());

    // A candidate that never answers is overtaken after one stagger, not at the time limit.
    Harness h;
    const QString badUrl = noConnection ? ScriptedHttpServer::closedPortUrl() : badServer.baseUrl();
    // Account requests put the preferred URL (here the bad one) before the stored list.
    h.store.baseUrls = operation == Operation::SignIn ? QStringList{goodServer.baseUrl()}
                                                      : QStringList{badUrl, goodServer.baseUrl()};
    BackendClient client(h.settings());
    // Set from the content of the good reply and not merely from success, so a bad reply accepted
    // by mistake does not count as delivered.
    bool delivered = false;
    switch (operation) {
    case Operation::ServerMap: {
        const auto map = waitWithin(client.fetchServerMap()).value_or(std::nullopt);
        delivered = map && map->locations.size() == 3;
        break;
    }
    case Operation::ServerConfig: {
        const auto config = waitWithin(client.fetchServerConfig()).value_or(std::nullopt);
        delivered = config && config->minVersion == 80;
        break;
    }
    case Operation::BaseConfig:
        delivered = waitWithin(client.fetchBaseConfig()).value_or(std::nullopt) == QStringLiteral("a");
        break;
    case Operation::ClashProfile: {
        QString refusal;
        delivered = waitWithin(client.fetchClashProfile(3, &refusal)).value_or(std::nullopt) ==
                    QStringLiteral("proxies: []");
        break;
    }
    case Operation::ConnectInfo: {
        QString refusal;
        const auto info = waitWithin(client.fetchConnectInfo(3, &refusal)).value_or(std::nullopt);
        // Three conditions: the sequence succeeded, the reply was a list and not a JSON null, and
        // the list holds the one scripted element.
        delivered = info && *info && (*info)->size() == 1;
        break;
    }
    case Operation::SignIn: {
        QString refusal;
        const auto result =
            waitWithin(client.signIn(badUrl, QStringLiteral("u@example.org"), QStringLiteral("pw"), &refusal))
                .value_or(std::nullopt);
        delivered =
            result && result->isOk() && result->user && result->user->token == QStringLiteral("tok-7");
        break;
    }
    case Operation::NetworkTests: {
        const auto tests = waitWithin(client.fetchNetworkTests()).value_or(std::nullopt);
        delivered = tests && tests->size() == 1;
        break;
    }
    case Operation::News:
        delivered = waitWithin(client.fetchNews()).value_or(std::nullopt) ==
                    std::optional<QString>(QStringLiteral("news"));
        break;
    }
    QVERIFY2(delivered, "the second candidate's reply was not delivered");
    // With a closed port in its place, the bad server is not among the candidates and must have
    // seen nothing.
    if (noConnection)
        QCOMPARE(badServer.requests().size(), 0);
    else if (bad.dropConnection) // the HTTP client may resend once on a closed connection
        QVERIFY(badServer.requests().size() >= 1);
    else
        QCOMPARE(badServer.requests().size(), 1);
    // The good server is asked exactly once; a second request would mean that a candidate was
    // tried again after it had answered.
    QCOMPARE(goodServer.requests().size(), 1);
}

// A redirect fails its base URL like any status outside 200..299: the request never reaches
// the host it points at, and the next base URL answers.
void BackendClientTest::redirectsAreNotFollowed_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("signedPut");
    // Each status is tried with the server list, a GET, and with the profile, a signed PUT, which
    // makes ten rows. HTTP clients may treat these codes differently by method, such as turning a
    // PUT into a GET after 303.
    for (int status : {301, 302, 303, 307, 308}) {
        QTest::addRow("GET, %d", status) << status << false;
        QTest::addRow("PUT, %d", status) << status << true;
    }
}

void BackendClientTest::redirectsAreNotFollowed() {
    QFETCH(int, status);
    QFETCH(bool, signedPut);
    // The redirect's target and the next candidate give the same good reply, so the result alone
    // cannot tell them apart. The request counts at the end do.
    const auto answer = [signedPut](const RecordedRequest &) {
        return signedPut ? encipheredReply("proxies: []", 8) : encipheredReply(serverMapJson, 8);
    };
    ScriptedHttpServer elsewhere(answer);
    QVERIFY(elsewhere.start());
    ScriptedHttpServer next(answer);
    QVERIFY(next.start());
    ScriptedHttpServer redirecting([&elsewhere, status](const RecordedRequest &request) {
        ScriptedResponse moved;
        moved.status = status;
        // The target keeps the path and query, so a client that followed the redirect would get a
        // usable reply from the other host.
        moved.headers = {{"Location", elsewhere.baseUrl().toUtf8() + request.target}};
        return moved;
    });
    QVERIFY(redirecting.start());

    Harness h;
    h.store.baseUrls = QStringList{redirecting.baseUrl(), next.baseUrl()};
    BackendClient client(h.settings());
    if (signedPut) {
        QString refusal;
        QCOMPARE(waitWithin(client.fetchClashProfile(3, &refusal)).value_or(std::nullopt),
                 std::optional<QString>(QStringLiteral("proxies: []")));
    } else {
        const auto map = waitWithin(client.fetchServerMap()).value_or(std::nullopt);
        QVERIFY(map && map->locations.size() == 3);
    }
    QCOMPARE(redirecting.requests().size(), 1);
    // The decisive check: the host named in Location was never contacted.
    QCOMPARE(elsewhere.requests().size(), 0);
    QCOMPARE(next.requests().size(), 1);
}

// The same server stands first and last with a closed port between them. Two recorded requests
// therefore show that the sequence went on after an error status and after a refused connection,
// and that a URL listed twice is tried twice.
void BackendClientTest::exhaustionFailsWithoutMessage() {
    ScriptedHttpServer server([](const RecordedRequest &) { return ScriptedHttpServer::json("{}", 503); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl(), ScriptedHttpServer::closedPortUrl(), server.baseUrl()};
    BackendClient client(h.settings());
    // Filled beforehand, so that both writing a text and clearing it would be noticed.
    QString refusal = QStringLiteral("untouched");
    QVERIFY(sequenceFailed(waitWithin(client.fetchClashProfile(1, &refusal))));
    QCOMPARE(server.requests().size(), 2);
    // Failed statuses never reach the refusal text.
    QCOMPARE(refusal, QStringLiteral("untouched"));
}

// The first server's reply has no "code" and fails, so the second gets an attempt of the same
// request. Comparing the two recorded requests shows what is made once per request, the parameters
// and their signature, and what is made anew for each attempt, the cipher's seeds and so the
// enciphered body.
void BackendClientTest::accountAttemptsShareSignatureButNotNonces() {
    using enum ScriptedHttpServer::Scheme;
    ScriptedHttpServer first(
        Https, [](const RecordedRequest &) { return ScriptedHttpServer::json(R"({"body":{}})"); });
    ScriptedHttpServer second(Https,
                              [](const RecordedRequest &) { return encipheredReply(userEnvelope, 0); });
    QVERIFY(first.start());
    QVERIFY(second.start());
    Harness h;
    h.store.baseUrls = QStringList{second.baseUrl()};
    BackendClient client(h.settings());
    QString refusal;
    const auto result = waitWithin(
        client.signIn(first.baseUrl(), QStringLiteral("u@example.org"), QStringLiteral("p ä/ss"), &refusal));
    QVERIFY(result && *result);
    QCOMPARE((*result)->code, QStringLiteral("ok"));
    QCOMPARE((*result)->user->id, std::optional<qint64>(7));
    QCOMPARE(refusal, QString());

    QCOMPARE(first.requests().size(), 1);
    QCOMPARE(second.requests().size(), 1);
    const RecordedRequest &a = first.requests().first();
    const RecordedRequest &b = second.requests().first();
    QCOMPARE(a.method, QByteArray("PUT"));
    QCOMPARE(a.target, QByteArray("/api/login/user"));
    QCOMPARE(a.header("isWifi"), QByteArray("true"));
    QCOMPARE(a.header("X-NETWORK-STATE"), QByteArray("1"));
    QCOMPARE(a.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    // The signature covers the parameters before enciphering, so it is equal even though the
    // bodies differ.
    QCOMPARE(a.header("X-SIGN"), b.header("X-SIGN"));
    QVERIFY(a.header("i12") != b.header("i12"));
    QVERIFY(a.header("k12") != b.header("k12"));
    QVERIFY(a.body != b.body);
    QCOMPARE(a.header("i12").size(), 16);

    // Both bodies decipher to the same parameter map, which the signature covers.
    const wire::ParameterMap params = decipheredAccountBody(a);
    // Equal maps also mean that "uuid" and "ts" were chosen once for the whole request and not per
    // attempt.
    QCOMPARE(params, decipheredAccountBody(b));
    QCOMPARE(params.size(), 4);
    QCOMPARE(valueOf(params, QStringLiteral("email")), QStringLiteral("u@example.org"));
    QCOMPARE(valueOf(params, QStringLiteral("password")), QStringLiteral("p ä/ss"));
    QCOMPARE(valueOf(params, QStringLiteral("ts")), QStringLiteral("1765700000000"));
    const QString uuid = valueOf(params, QStringLiteral("uuid"));
    // The uuid is random and cannot be compared with a literal, so its form is checked instead:
    // version 4, in lower case.
    QCOMPARE(QUuid(uuid).version(), QUuid::Random);
    QCOMPARE(uuid, uuid.toLower());
    // The enciphered JSON text has the members in the order they were put in.
    const auto json = wire::decryptRequestBody(a.body, QString::fromLatin1(a.header("i12")),
                                               QString::fromLatin1(a.header("k12")));
    QVERIFY(json);
    // The map comparison above works on parsed members; this one pins the exact text, with "uuid"
    // before "ts" and the number sent as a text.
    QCOMPARE(*json,
             QStringLiteral("{\"email\":\"u@example.org\",\"password\":\"p ä/ss\",\"uuid\":\"%1\",\"ts\":"
                            "\"1765700000000\"}")
                 .arg(uuid));
    // Recomputed from the deciphered parameters, as a receiver would check the header.
    QCOMPARE(a.header("X-SIGN"), wire::computeSignature(params).toLatin1());
}

// The reply has no cipher headers and is declared as text/plain, yet the account request reads it
// as the JSON envelope. The request itself stays enciphered, as the check on its parameters shows.
void BackendClientTest::accountReplyWithoutSeedsIsPlainJson() {
    ScriptedHttpServer server(ScriptedHttpServer::Scheme::Https, [](const RecordedRequest &) {
        ScriptedResponse r;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = userEnvelope;
        return r;
    });
    QVERIFY(server.start());
    Harness h;
    BackendClient client(h.settings());
    const auto result = waitWithin(client.signInWithToken(server.baseUrl(), QStringLiteral("tok-7")));
    QVERIFY(result && *result);
    QCOMPARE((*result)->user->email, std::optional<QString>(QStringLiteral("u@example.org")));
    QCOMPARE(server.requests().first().target, QByteArray("/api/login/token"));
    const wire::ParameterMap params = decipheredAccountBody(server.requests().first());
    QCOMPARE(params.size(), 3);
    QCOMPARE(valueOf(params, QStringLiteral("token")), QStringLiteral("tok-7"));
}

void BackendClientTest::accountReplyWithNullBodyHasNoUser() {
    ScriptedHttpServer server(ScriptedHttpServer::Scheme::Https, [](const RecordedRequest &) {
        // The refusal travels in the "error" header, outside the enciphered body, and reaches the
        // caller along with a reply whose code is "ok".
        ScriptedResponse r = encipheredReply(R"({"code":"ok","body":null})", 0, "wrong password");
        return r;
    });
    QVERIFY(server.start());
    Harness h;
    BackendClient client(h.settings());
    QString refusal;
    const auto result = waitWithin(
        client.registerAccount(server.baseUrl(), QStringLiteral("a@b"), QStringLiteral("c"), &refusal));
    QVERIFY(result && *result);
    // A null body is a valid reply without a user, not a failed attempt.
    QCOMPARE(**result, (SignInResult{QStringLiteral("ok"), std::nullopt}));
    QCOMPARE(refusal, QStringLiteral("wrong password"));
    QCOMPARE(server.requests().first().target, QByteArray("/api/register/user"));
}

void BackendClientTest::refusalTextIsKeptFromAFailedAttempt() {
    // The first reply carries a refusal but does not decipher; the second has no reply.
    ScriptedHttpServer server([](const RecordedRequest &) {
        // The reply is built with its cipher headers and the refusal, then its body is replaced,
        // so the attempt fails while the header can still be read.
        ScriptedResponse r = encipheredReply("proxies: []", 8, "premium required");
        r.body = "garbage";
        return r;
    });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl(), ScriptedHttpServer::closedPortUrl()};
    BackendClient client(h.settings());
    QString refusal;
    QVERIFY(sequenceFailed(waitWithin(client.fetchClashProfile(9, &refusal))));
    // The second candidate gives no reply at all and so has no "error" header to look at; the text
    // from the first attempt stays.
    QCOMPARE(refusal, QStringLiteral("premium required"));
}

void BackendClientTest::profileRefusalIsDeliveredWithTheProfile() {
    // An earlier attempt's text is replaced by the next reply's (here: "login").
    ScriptedHttpServer first([](const RecordedRequest &) {
        // This reply sets a refusal but lacks c1, so the attempt fails after its text was taken
        // over.
        ScriptedResponse r = encipheredReply("x", 8, "old text");
        r.headers.removeIf([](const auto &h) { return h.first == "c1"; });
        return r;
    });
    ScriptedHttpServer second(
        [](const RecordedRequest &) { return encipheredReply("proxies:\n- a\n", 8, "login"); });
    QVERIFY(first.start());
    QVERIFY(second.start());
    Harness h;
    h.store.baseUrls = QStringList{first.baseUrl(), second.baseUrl()};
    BackendClient client(h.settings());
    QString refusal;
    QCOMPARE(waitWithin(client.fetchClashProfile(9, &refusal)),
             std::optional<std::optional<QString>>(QStringLiteral("proxies:\n- a\n")));
    // The text belongs to the last reply received, and a refusal does not keep the profile from
    // being delivered.
    QCOMPARE(refusal, QStringLiteral("login"));

    // A reply without "error" clears the text.
    ScriptedHttpServer plain([](const RecordedRequest &) { return encipheredReply("p", 8); });
    QVERIFY(plain.start());
    h.store.baseUrls = QStringList{plain.baseUrl()};
    BackendClient again(h.settings());
    // The variable still holds "login" from the request before, which makes the clearing visible.
    QVERIFY(waitWithin(again.fetchClashProfile(9, &refusal)).value_or(std::nullopt));
    QCOMPARE(refusal, QString());
}

// Both requests share their parameters and differ in method and path, so each is run with and
// without speed tests.
void BackendClientTest::profileRequestBodyAndSignature_data() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("withTests");
    QTest::newRow("clash profile, no speed tests") << Operation::ClashProfile << false;
    QTest::newRow("clash profile, speed tests") << Operation::ClashProfile << true;
    QTest::newRow("connect info, speed tests") << Operation::ConnectInfo << true;
    QTest::newRow("connect info, no speed tests") << Operation::ConnectInfo << false;
}

void BackendClientTest::profileRequestBodyAndSignature() {
    QFETCH(Operation, operation);
    QFETCH(bool, withTests);
    // One reply serves both requests: "[]" is a non-empty profile text and also a valid, empty
    // list of connection information.
    ScriptedHttpServer server([](const RecordedRequest &) { return encipheredReply("[]", 8); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    h.store.userToken = QStringLiteral("tok-9");
    SpeedTestRecord record;
    record.analyticTs = 5;
    record.downloadTotal = 1024;
    record.cidr = QStringLiteral("10.0.0.0/8");
    record.localIp = QStringLiteral("127.0.0.1");
    // No value means that the parameters "st" and "nw" are left out; an empty list is something
    // else and is sent, as ssProfile shows.
    const std::optional<QList<SpeedTestRecord>> tests =
        withTests ? std::optional<QList<SpeedTestRecord>>(QList<SpeedTestRecord>{record}) : std::nullopt;
    BackendClient client(h.settings());
    QString refusal;
    if (operation == Operation::ClashProfile)
        QVERIFY(waitWithin(client.fetchClashProfile(42, &refusal, tests)).value_or(std::nullopt));
    else
        QVERIFY(waitWithin(client.fetchConnectInfo(42, &refusal, tests)).value_or(std::nullopt));

    const RecordedRequest &r = server.requests().first();
    QCOMPARE(r.method, operation == Operation::ClashProfile ? QByteArray("PUT") : QByteArray("POST"));
    QCOMPARE(r.target, operation == Operation::ClashProfile
                           ? QByteArray("/api/clashprofile?requestId=42")
                           : QByteArray("/api/connectInfoNGDk?requestId=42"));
    // The request id appears twice, in the query and as a header, besides the "id" parameter in
    // the body.
    QCOMPARE(r.header("requestId"), QByteArray("42"));
    QCOMPARE(r.header("X-TOKEN"), QByteArray("tok-9"));
    // The body can be parsed as it arrived: unlike account requests, this one is not enciphered,
    // only signed.
    const auto params = wire::parseParameterMapJson(r.body);
    QVERIFY(params);
    // The body is the plain JSON text, members in the order they were put in.
    QStringList keys;
    for (const auto &[key, value] : *params)
        keys.append(key);
    // With speed tests "st" is the first member; without them the body starts at "id", followed by
    // "color" and "uuid".
    QVERIFY(r.body.startsWith(withTests ? "{\"st\":" : "{\"id\":\"42\",\"color\":\"\",\"uuid\":"));
    QCOMPARE(valueOf(*params, QStringLiteral("ts")), QStringLiteral("1765700000000"));
    // "st" and "nw" carry the same text, the Base64 of the records as JSON. Decoding it has to
    // give back the record that was passed in.
    if (withTests) {
        const QString st = valueOf(*params, QStringLiteral("st"));
        QCOMPARE(valueOf(*params, QStringLiteral("nw")), st);
        const auto decoded = SpeedTestRecord::listFromJsonText(QByteArray::fromBase64(st.toLatin1()));
        QCOMPARE(decoded, std::optional<QList<SpeedTestRecord>>(QList<SpeedTestRecord>{record}));
    } else {
        QVERIFY(!keys.contains(QStringLiteral("st")));
        QVERIFY(!keys.contains(QStringLiteral("nw")));
        // "color" stands alone in the signed text.
        const QString signedText = wire::signatureQueryText(*params);
        QVERIFY2(signedText.startsWith(QStringLiteral("color&id=42&ts=1765700000000&uuid=")),
                 qPrintable(signedText));
    }
    QCOMPARE(r.header("X-SIGN"), wire::computeSignature(*params).toLatin1());
}

// Three elements go in and two come out: the second has no "core" and is skipped with a warning,
// while its neighbours are kept in order.
void BackendClientTest::connectInfoSkipsElementsWithoutCore() {
    ScriptedHttpServer server([](const RecordedRequest &) {
        return encipheredReply(
            R"([{"core":"clash","clashProfile":"p1"},{"clashProfile":"p2"},{"core":"ss","iOSSsProfile":"s3"}])",
            8);
    });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient client(h.settings());
    QString refusal;
    // The number in the message counts from zero, so element 1 is the second. QTest also fails the
    // test when an announced message does not come, so the warning itself is checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("element 1 skipped")));
    const auto result = waitWithin(client.fetchConnectInfo(5, &refusal));
    QVERIFY(result && *result && **result);
    // The three levels are the wait, the sequence and the list, which may be absent when the
    // server sends null.
    const QList<ConnectInfo> &list = ***result;
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0], (ConnectInfo{QStringLiteral("clash"), QStringLiteral("p1"), std::nullopt}));
    QCOMPARE(list[1], (ConnectInfo{QStringLiteral("ss"), std::nullopt, QStringLiteral("s3")}));
    // A member that is not set is written as null and not left out.
    QCOMPARE(list[1].toJsonText(),
             QStringLiteral(R"({"core":"ss","clashProfile":null,"iOSSsProfile":"s3"})"));
}

void BackendClientTest::connectInfoNullIsNone() {
    ScriptedHttpServer server([](const RecordedRequest &) { return encipheredReply("null", 8); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient client(h.settings());
    QString refusal;
    const auto result = waitWithin(client.fetchConnectInfo(5, &refusal));
    // The wait ended and the sequence succeeded; only the innermost level is empty. A JSON null is
    // thus an answer, not a reason to try another candidate.
    QVERIFY(result && *result);
    QCOMPARE(**result, std::nullopt);
}

void BackendClientTest::ssProfile() {
    // Each request takes the next reply, so the list must hold one for each call below: first
    // null, then an object.
    QList<QByteArray> replies{"null", R"({"server":"1.2.3.4","port":8388})"};
    ScriptedHttpServer server(
        [&replies](const RecordedRequest &) { return encipheredReply(replies.takeFirst(), 8); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    h.store.userToken = QStringLiteral("tok");
    BackendClient client(h.settings());
    // Expects the outer two levels to be set and the innermost empty: a delivered reply that holds
    // no profile.
    QCOMPARE(waitWithin(client.fetchSsProfile(4)),
             std::optional<std::optional<std::optional<QJsonObject>>>(std::optional<QJsonObject>()));
    // An empty list is passed on purpose; it differs from passing none, because "st" and "nw" are
    // then sent.
    const auto object = waitWithin(client.fetchSsProfile(4, QList<SpeedTestRecord>{}));
    QVERIFY(object && *object && **object);
    QCOMPARE((***object).value(QStringLiteral("port")).toInt(), 8388);

    const RecordedRequest &r = server.requests().last();
    QCOMPARE(r.method, QByteArray("PUT"));
    QCOMPARE(r.target, QByteArray("/api/ssprofile?requestId=4"));
    QCOMPARE(r.header("requestId"), QByteArray("4"));
    // A token is stored, yet this request carries neither the token header nor a signature.
    QVERIFY(!r.hasHeader("X-SIGN"));
    QVERIFY(!r.hasHeader("X-TOKEN"));
    // An empty list is sent as the Base64 of "[]"; no uuid or ts.
    QCOMPARE(r.body, QByteArray(R"({"st":"W10=","nw":"W10=","id":"4","color":""})"));
}

// Shows which requests may fall back on the built-in list. The stored host is a closed port, so
// the configuration can come from the built-in server alone; a news request with the same settings
// then fails, because it stops at the end of the stored list.
void BackendClientTest::serverConfigAppendsBuiltInAfterStored() {
    ScriptedHttpServer builtIn(ScriptedHttpServer::Scheme::Https, [](const RecordedRequest &) {
        return ScriptedHttpServer::json(R"({"urls":["https://new","http://new"],"launchTime":500})");
    });
    QVERIFY(builtIn.start());
    Harness h;
    // No stored host answers; the built-in one does.
    h.store.baseUrls = QStringList{
        ScriptedHttpServer::closedPortUrl().replace(QStringLiteral("http:"), QStringLiteral("https:"))};
    h.builtIn = {builtIn.baseUrl()};
    BackendClient client(h.settings());
    const auto config = waitWithin(client.fetchServerConfig());
    QVERIFY(config && *config);
    // Over HTTPS the list is the service's own, delivered as it is.
    QCOMPARE((*config)->urls, std::optional<QStringList>(
                                  QStringList{QStringLiteral("https://new"), QStringLiteral("http://new")}));
    QCOMPARE((*config)->launchTime, 500);
    const RecordedRequest &r = builtIn.requests().first();
    QCOMPARE(r.target, QByteArray("/api/config"));
    // Signed out or not, the configuration request sends an empty token.
    QVERIFY(r.hasHeader("X-TOKEN"));
    // Presence and emptiness are checked separately, since a missing header would also compare
    // equal to an empty one.
    QCOMPARE(r.header("X-TOKEN"), QByteArray());

    // Every other request uses the stored list alone.
    BackendClient other(h.settings());
    QVERIFY(sequenceFailed(waitWithin(other.fetchNews())));
    // Still one request, from the configuration; the news request did not reach the built-in
    // server.
    QCOMPARE(builtIn.requests().size(), 1);
}

// Plain HTTP can be read and rewritten on the path: a configuration from it could plant the
// account address, the base URLs, the payment and download pages and the support address,
// and credentials sent over it are readable (the cipher's seeds travel beside them). So the
// configuration and the account requests never go to a plain-HTTP base URL: not the
// preferred one, not a stored or built-in one. A server that would answer them is never
// asked; an HTTPS one answers instead, and with none the request fails.
void BackendClientTest::plainHttpIsNeverAskedForConfigurationOrCredentials_data() {
    // The path column picks the account method to call and is also what the HTTPS server must have
    // received; it stays empty for the configuration. The last column says whether an HTTPS
    // candidate exists, and so whether the request can succeed.
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("accountPath");
    QTest::addColumn<bool>("httpsServer");
    for (bool https : {true, false}) {
        const char *form = https ? "an HTTPS server answers" : "only plain HTTP";
        QTest::addRow("configuration, %s", form) << Operation::ServerConfig << QString() << https;
        QTest::addRow("sign-in, %s", form) << Operation::SignIn << QStringLiteral("/api/login/user") << https;
        QTest::addRow("registration, %s", form)
            << Operation::SignIn << QStringLiteral("/api/register/user") << https;
        QTest::addRow("token sign-in, %s", form)
            << Operation::SignIn << QStringLiteral("/api/login/token") << https;
    }
}

void BackendClientTest::plainHttpIsNeverAskedForConfigurationOrCredentials() {
    QFETCH(Operation, operation);
    QFETCH(QString, accountPath);
    QFETCH(bool, httpsServer);
    // Both would answer everything well; the planted configuration points at the plain one.
    const auto answer = [](const QByteArray &self) {
        // Gives each server a configuration that names its own address, so the delivered "url" and
        // "payUrl" reveal which server the configuration came from.
        return [self](const RecordedRequest &request) {
            if (request.target == "/api/config")
                return ScriptedHttpServer::json(R"({"url":")" + self + R"(","urls":[")" + self +
                                                R"("],"payUrl":")" + self +
                                                R"(/pay","supportEmail":"help@planted.test"})");
            return encipheredReply(userEnvelope, 0);
        };
    };
    ScriptedHttpServer plain([](const RecordedRequest &) { return ScriptedResponse{}; });
    QVERIFY(plain.start());
    // The responder needs the server's URL, which is read after start(), so the server begins with
    // an empty responder that is replaced here.
    plain.setResponder(answer(plain.baseUrl().toUtf8()));
    ScriptedHttpServer secure(ScriptedHttpServer::Scheme::Https,
                              [](const RecordedRequest &) { return ScriptedResponse{}; });
    QVERIFY(secure.start());
    secure.setResponder(answer(secure.baseUrl().toUtf8()));

    Harness h;
    h.store.baseUrls = QStringList{plain.baseUrl()};
    if (httpsServer)
        h.store.baseUrls->append(secure.baseUrl());
    // The built-in list holds plain HTTP as well, so without the HTTPS server no permitted
    // candidate is left anywhere.
    h.builtIn = {ScriptedHttpServer::closedPortUrl()};
    BackendClient client(h.settings());
    bool delivered = false;
    if (operation == Operation::ServerConfig) {
        const auto config = waitWithin(client.fetchServerConfig());
        // Only the wait is checked here. Whether the sequence succeeded goes into "delivered",
        // because failure is the expected outcome in half of the rows.
        QVERIFY(config);
        delivered = config->has_value();
        if (delivered) {
            QCOMPARE((*config)->url, std::optional<QString>(secure.baseUrl()));
            QCOMPARE((*config)->payUrl, std::optional<QString>(secure.baseUrl() + QStringLiteral("/pay")));
        }
    } else {
        // The preferred URL is the plain one, as a planted configuration would have it.
        QString refusal;
        std::optional<std::optional<SignInResult>> result;
        if (accountPath == QLatin1String("/api/login/user"))
            result = waitWithin(client.signIn(plain.baseUrl(), QStringLiteral("u@example.org"),
                                              QStringLiteral("secret"), &refusal));
        else if (accountPath == QLatin1String("/api/register/user"))
            result = waitWithin(client.registerAccount(plain.baseUrl(), QStringLiteral("u@example.org"),
                                                       QStringLiteral("secret"), &refusal));
        else
            result = waitWithin(client.signInWithToken(plain.baseUrl(), QStringLiteral("tok-7")));
        QVERIFY(result);
        delivered = result->has_value() && (*result)->isOk();
        // Guarded because without the HTTPS server the list of requests is empty and has no first
        // element.
        if (httpsServer)
            QCOMPARE(secure.requests().first().target, accountPath.toUtf8());
    }
    // The central check for all rows, whether the request succeeded or not: the plain server
    // received nothing.
    QCOMPARE(plain.requests().size(), 0);
    QCOMPARE(delivered, httpsServer);
    QCOMPARE(secure.requests().size(), httpsServer ? 1 : 0);
}

// While sending is not allowed (the window before the privacy agreement), every request
// fails at once and no server hears of it; allowed again, the same settings reach it.
void BackendClientTest::sendsNothingWhileNotAllowed_data() {
    QTest::addColumn<Operation>("operation");
    QTest::newRow("server list") << Operation::ServerMap;
    QTest::newRow("configuration") << Operation::ServerConfig;
    QTest::newRow("base configuration") << Operation::BaseConfig;
    QTest::newRow("profile") << Operation::ClashProfile;
    QTest::newRow("connection information") << Operation::ConnectInfo;
    QTest::newRow("sign-in") << Operation::SignIn;
    QTest::newRow("network tests") << Operation::NetworkTests;
    QTest::newRow("news") << Operation::News;
}

void BackendClientTest::sendsNothingWhileNotAllowed() {
    QFETCH(Operation, operation);
    // HTTPS, so that the configuration and the account requests would be sent if they were
    // allowed. The constant status 500 makes the sequence fail in both runs, which leaves the
    // number of recorded requests as the difference between them.
    ScriptedHttpServer server(ScriptedHttpServer::Scheme::Https,
                              [](const RecordedRequest &) { return ScriptedHttpServer::json("{}", 500); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    bool allowed = false;
    // Builds a new client with the same settings and returns true when the request failed. It is
    // run twice, before and after permission is given.
    const auto run = [&] {
        BackendSettings settings = h.settings();
        // The flag is captured by reference, so setting it between the runs reaches the callback
        // without new wiring.
        settings.maySend = [&allowed] { return allowed; };
        BackendClient client(settings);
        QString refusal;
        switch (operation) {
        case Operation::ServerMap:
            return sequenceFailed(waitWithin(client.fetchServerMap()));
        case Operation::ServerConfig:
            return sequenceFailed(waitWithin(client.fetchServerConfig()));
        case Operation::BaseConfig:
            return sequenceFailed(waitWithin(client.fetchBaseConfig()));
        case Operation::ClashProfile:
            return sequenceFailed(waitWithin(client.fetchClashProfile(3, &refusal)));
        case Operation::ConnectInfo:
            return sequenceFailed(waitWithin(client.fetchConnectInfo(3, &refusal)));
        case Operation::SignIn:
            return sequenceFailed(waitWithin(client.signIn(server.baseUrl(), QStringLiteral("u@example.org"),
                                                           QStringLiteral("pw"), &refusal)));
        case Operation::NetworkTests:
            return sequenceFailed(waitWithin(client.fetchNetworkTests()));
        case Operation::News:
            return sequenceFailed(waitWithin(client.fetchNews()));
        }
        return false;
    };
    QVERIFY(run());
    QCOMPARE(server.requests().size(), 0);
    allowed = true;
    QVERIFY(run());
    // Sign-in reaches the server twice because its URL is both the preferred one and the stored
    // one, and the list is not rid of duplicates. The other requests have the stored entry alone.
    QCOMPARE(server.requests().size(), operation == Operation::SignIn ? 2 : 1);
}

void BackendClientTest::serverMapKeepsKeyOrder() {
    ScriptedHttpServer server([](const RecordedRequest &) { return encipheredReply(serverMapJson, 8); });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient client(h.settings());
    const auto map = waitWithin(client.fetchServerMap());
    QVERIFY(map && *map);
    QStringList keys;
    for (const auto &[key, servers] : (*map)->locations)
        keys.append(key);
    // The order of the keys in the reply, which is not alphabetical, has to survive parsing.
    QCOMPARE(keys,
             (QStringList{QStringLiteral("Japan"), QStringLiteral("Germany"), QStringLiteral("Brazil")}));
    QCOMPARE((*map)->locations[0].second.size(), 2);
    // This record has no "country"; it is kept, and its profile is read.
    QCOMPARE((*map)->locations[0].second[1].profile.id, std::optional<qint64>(12));
    // Signed out: the token header is there, empty.
    QVERIFY(server.requests().first().hasHeader("X-TOKEN"));
    QCOMPARE(server.requests().first().header("X-TOKEN"), QByteArray());
}

void BackendClientTest::networkTestDefaults() {
    ScriptedHttpServer server([](const RecordedRequest &) {
        ScriptedResponse r;
        // The reply declares no content type and is still parsed as JSON. The first entry sets its
        // limits itself; the second sends null for the size and leaves out the time, so defaults
        // apply to both: 1048576 and 5000.
        r.body = R"({"code":"ok","body":[{"testUrl":"http://a","maxDownloadSize":100,"testing":true},)"
                 R"({"testUrl":"http://b","mapping":"1.2.3.0/24","maxDownloadSize":null}]})";
        return r;
    });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient client(h.settings());
    const auto tests = waitWithin(client.fetchNetworkTests());
    QVERIFY(tests && *tests);
    QCOMPARE((*tests)->size(), 2);
    QCOMPARE((*tests)->at(0).maxDownloadSize, 100);
    QCOMPARE((*tests)->at(0).testing, true);
    QCOMPARE((*tests)->at(1).maxDownloadSize, 1048576);
    QCOMPARE((*tests)->at(1).maxDownloadTime, 5000);
    QCOMPARE((*tests)->at(1).mapping, std::optional<QString>(QStringLiteral("1.2.3.0/24")));
    QCOMPARE(server.requests().first().header("isWifi"), QByteArray("true"));
    QCOMPARE(server.requests().first().header("X-NETWORK-STATE"), QByteArray("1"));

    // A valid reply without a usable "body" gives an empty list.
    server.setResponder([](const RecordedRequest &) { return ScriptedHttpServer::json(R"({"code":"ok"})"); });
    BackendClient second(h.settings());
    // The sequence succeeds with an empty list, so no further candidate would be asked.
    QCOMPARE(waitWithin(second.fetchNetworkTests()),
             std::optional<std::optional<QList<NetworkTestEntry>>>(QList<NetworkTestEntry>{}));
}

// The rows separate an empty text from no text: an empty text/plain body is delivered as an empty
// string, while an empty body declared as JSON is delivered as none. Text declared as JSON is
// unquoted and its escapes are resolved.
void BackendClientTest::newsReplies_data() {
    QTest::addColumn<ScriptedResponse>("reply");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("empty text") << ScriptedResponse{200, {{"Content-Type", "text/plain"}}, "", false, false}
                                << std::optional<QString>(QString());
    QTest::newRow("plain text") << ScriptedResponse{200,
                                                    {{"Content-Type", "text/plain; charset=utf-8"}},
                                                    "Maintenance tonight 维护",
                                                    false,
                                                    false}
                                << std::optional<QString>(QStringLiteral("Maintenance tonight 维护"));
    QTest::newRow("JSON text is decoded")
        << ScriptedHttpServer::json("\"hi \\u00e9\"") << std::optional<QString>(QStringLiteral("hi é"));
    QTest::newRow("JSON without body is none") << ScriptedHttpServer::json("") << std::optional<QString>();
}

void BackendClientTest::newsReplies() {
    QFETCH(ScriptedResponse, reply);
    QFETCH(std::optional<QString>, expected);
    ScriptedHttpServer server([reply](const RecordedRequest &) { return reply; });
    QVERIFY(server.start());
    Harness h;
    h.store.baseUrls = QStringList{server.baseUrl()};
    BackendClient client(h.settings());
    // The two outer levels are set in each row, also when the expected text is none: having no
    // news is a successful answer.
    QCOMPARE(waitWithin(client.fetchNews()), std::optional<std::optional<std::optional<QString>>>(expected));
}

// Candidates that misbehave as blocked and broken hosts do, raced in order of preference.
// Each letter is one candidate: g answers, h accepts and never answers (black-holed),
// r refuses the connection, j answers 200 with a body that is not the reply, e answers 500.
// The time limit of an attempt is a minute, so a race that waited for a black-holed
// candidate to time out would not finish within the test's cap.
void BackendClientTest::racesTheCandidatesInOrder_data() {
    QTest::addColumn<QString>("candidates");
    QTest::addColumn<int>("winner");    // -1: every candidate failed
    QTest::addColumn<QString>("asked"); // which candidates got the request: 1 or 0 each
    // The "asked" column has one digit per candidate. In this row the second server stays at 0,
    // since the first one answers before the stagger is over.
    QTest::newRow("the first answers: nobody else is asked")
        << QStringLiteral("gg") << 0 << QStringLiteral("10");
    // With a stagger of 600 ms and three servers that stay silent, the fourth is asked after about
    // 1.8 seconds, far below the one-minute limit of an attempt.
    QTest::newRow("black-holed first three") << QStringLiteral("hhhg") << 3 << QStringLiteral("1111");
    // A refused candidate shows 0 because there is no server to record the attempt, not because it
    // was skipped.
    QTest::newRow("refusing") << QStringLiteral("rg") << 1 << QStringLiteral("01");
    QTest::newRow("garbage") << QStringLiteral("jg") << 1 << QStringLiteral("11");
    QTest::newRow("error status") << QStringLiteral("eg") << 1 << QStringLiteral("11");
    // Traced by letter: h is asked and hangs, r has no server and shows 0, j and e are asked and
    // fail, the first g at index 4 wins, and the last g is not asked. That gives 101110.
    QTest::newRow("all of them, then two that answer")
        << QStringLiteral("hrjegg") << 4 << QStringLiteral("101110");
    // With nobody left to wait for, the sequence ends as failed.
    QTest::newRow("every candidate fails") << QStringLiteral("rje") << -1 << QStringLiteral("011");
}

void BackendClientTest::racesTheCandidatesInOrder() {
    QFETCH(QString, candidates);
    QFETCH(int, winner);
    QFETCH(QString, asked);
    std::vector<std::unique_ptr<ScriptedHttpServer>> servers;
    Harness h;
    h.timeout = std::chrono::minutes(1);
    QStringList urls;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const QChar kind = candidates.at(i);
        if (kind == u'r') {
            // The empty slot keeps servers and candidates at the same index, which the "asked"
            // text depends on.
            servers.push_back(nullptr);
            urls << ScriptedHttpServer::closedPortUrl();
            continue;
        }
        const QByteArray tests = R"({"body":[{"testUrl":"http://t)" + QByteArray::number(i) + R"("}]})";
        auto server = std::make_unique<ScriptedHttpServer>([kind, tests](const RecordedRequest &) {
            ScriptedResponse response;
            if (kind == u'g')
                response = ScriptedHttpServer::json(tests);
            else if (kind == u'h')
                response.hang = true;
            else if (kind == u'j')
                response = ScriptedHttpServer::json(R"({"body":)");
            else
                response = ScriptedHttpServer::json("{}", 500);
            return response;
        });
        QVERIFY(server->start());
        urls << server->baseUrl();
        servers.push_back(std::move(server));
    }
    h.store.baseUrls = urls;
    BackendSettings settings = h.settings();
    // Long enough for a loopback server to answer before the next candidate starts, which the
    // first row needs, and short enough for several silent candidates to fit into the 20-second
    // cap below.
    settings.race.stagger = std::chrono::milliseconds(600);
    std::optional<QList<NetworkTestEntry>> tests;
    {
        // The client lives only in this block and is gone before requests and open connections are
        // counted; the result is kept outside.
        BackendClient client(settings);
        const auto finished = waitWithin(client.fetchNetworkTests(), std::chrono::seconds(20));
        // An empty value means that the cap ran out, not that the candidates failed; that case is
        // an empty inner value.
        QVERIFY2(finished, "the race waited for a black-holed candidate's time limit");
        tests = *finished;
    }
    if (winner < 0) {
        QVERIFY(!tests);
    } else {
        QVERIFY(tests && tests->size() == 1);
        QCOMPARE(tests->first().testUrl.value_or(QString()), QStringLiteral("http://t%1").arg(winner));
    }
    QString seen;
    for (const auto &server : servers)
        seen +=
            server ? QString::number(std::min<qsizetype>(server->requests().size(), 1)) : QStringLiteral("0");
    QCOMPARE(seen, asked);
    // The losers still in flight were cancelled: no connection stays open.
    for (const auto &server : servers) {
        if (server)
            QTRY_COMPARE_WITH_TIMEOUT(server->openHungConnections(), 0, 5000);
    }
}

// A later candidate's reply does not overtake an earlier one that is taken within one
// stagger after it; the earlier one here answers when the later one has.
void BackendClientTest::anEarlierCandidateWinsWithinOneStagger() {
    ScriptedHttpServer first([](const RecordedRequest &) {
        ScriptedResponse response;
        response.hang = true;
        return response;
    });
    ScriptedHttpServer second([](const RecordedRequest &) {
        return ScriptedHttpServer::json(R"({"body":[{"testUrl":"http://second"}]})");
    });
    QVERIFY(first.start());
    QVERIFY(second.start());
    Harness h;
    h.timeout = std::chrono::minutes(1);
    h.store.baseUrls = QStringList{first.baseUrl(), second.baseUrl()};
    BackendSettings settings = h.settings();
    // The stagger is also the time an earlier candidate has left once a later one has replied. It
    // is generous so that the answer released below falls inside it on a slow machine.
    settings.race.stagger = std::chrono::milliseconds(1500);
    BackendClient client(settings);
    // The request is kept as a running task instead of being waited for, because the test has to
    // act while both candidates are in flight.
    auto running = client.fetchNetworkTests();
    // Seeing the second server's request means that the first stagger has passed and that the
    // competing reply is on its way. Releasing the first answer earlier would end the race before
    // the second candidate took part.
    QTRY_COMPARE_WITH_TIMEOUT(second.requests().size(), 1, 10000);
    first.answerHung(ScriptedHttpServer::json(R"({"body":[{"testUrl":"http://first"}]})"));
    const auto tests = waitWithin(std::move(running)).value_or(std::nullopt);
    QVERIFY(tests && tests->size() == 1);
    // The names in the two replies differ, so this shows that the preferred candidate's reply was
    // delivered although the other one was asked and answered at once.
    QCOMPARE(tests->first().testUrl.value_or(QString()), QStringLiteral("http://first"));
}

QTEST_GUILESS_MAIN(BackendClientTest)
#include "test_backend_client.moc"
