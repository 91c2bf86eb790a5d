// The speed test before a connect: which stored records are reused, when the test addresses
// are measured, what is stored and delivered, and the download measurement itself. The
// network-test list comes from a scripted HTTP server on loopback (so its content can be
// chosen per case) or from the real development backend; the downloads are real HTTP(S)
// downloads from loopback servers; the store is a LocalStore on a temporary INI file.
// "getLocalIp" is a scripted stand-in, except in the end-to-end case, which runs the
// desktop native host of this platform.

#include "connection/speed_test.h"
#include "system/desktop_native_host.h"

#include "support/backend_http_server.h"
#include "support/capped_wait.h"
#include "support/devbackend_process.h"
#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

using namespace talvex;
using talvex::test::DevBackendProcess;
using talvex::test::waitWithin;

// QTest keeps the cells of a data table in QVariant, so a type used with addColumn and QFETCH must
// be known to the meta-type system. The macro has to stand at global scope, which is why it comes
// before the unnamed namespace.
Q_DECLARE_METATYPE(ScriptedResponse)
Q_DECLARE_METATYPE(talvex::SpeedTestRecord)

namespace {

using Records = QList<SpeedTestRecord>;
using namespace std::chrono_literals;

// The fixed clock of the tests, and the addresses the native side reports.
constexpr qint64 now = 1765800000000;
// The first two addresses come from the ranges reserved for documentation, so they never match a
// real interface of the machine. The third is what a run falls back to when "getLocalIp" answers
// an error.
const QString here = QStringLiteral("192.0.2.10");
const QString elsewhere = QStringLiteral("198.51.100.7");
const QString loopback = QStringLiteral("127.0.0.1");

// The total of 4096 bytes marks a record as stored beforehand, because no scripted download in
// these tests has that size. Passing no time stamp leaves both analyticTs and connectTs unset.
SpeedTestRecord storedRecord(const QString &localIp, std::optional<qint64> analyticTs, const QString &cidr) {
    SpeedTestRecord record;
    record.analyticTs = analyticTs;
    record.uploadTotal = 0;
    record.downloadTotal = 4096;
    record.cidr = cidr;
    record.maxNetworkUploadSpeed = 0;
    record.maxNetworkDownloadSpeed = 4096;
    record.connectTs = analyticTs;
    record.localIp = localIp;
    return record;
}

// "ip cidr bytes" per record; "<none>" alone for no list.
QStringList summary(const std::optional<Records> &records) {
    if (!records)
        return {QStringLiteral("<none>")};
    QStringList lines;
    for (const SpeedTestRecord &r : *records) {
        // A missing total is printed as -1 and a missing text as "-", so neither can pass for a
        // measured 0 or a real value. The two texts are filled in by one arg call, and the next
        // call then takes the remaining %3.
        lines.append(QStringLiteral("%1 %2 %3")
                         .arg(r.localIp.value_or(QStringLiteral("-")), r.cidr.value_or(QStringLiteral("-")))
                         .arg(r.downloadTotal.value_or(-1)));
    }
    return lines;
}

QStringList none() {
    return {QStringLiteral("<none>")};
}

// NAME-FROM .. NAME-(TO-1) as "ip NAME-i bytes" lines.
QStringList numbered(const QString &ip, const QString &name, int from, int to, qint64 bytes) {
    // The upper bound is exclusive: from 0 to 18 with the name "new" gives 18 lines, new-0 to
    // new-17. That makes it easy to add up ranges, such as 30 old and 18 new lines for a limit of
    // 48.
    QStringList lines;
    for (int i = from; i < to; ++i)
        lines.append(QStringLiteral("%1 %2-%3 %4").arg(ip, name).arg(i).arg(bytes));
    return lines;
}

// The size and time limits are far above what the small scripted bodies need (2000 bytes at most),
// so these downloads end with the whole body. A test that needs a tighter limit overwrites the
// member in the returned object.
QJsonObject entry(const QString &testUrl, const QString &mapping, bool testing = true) {
    return QJsonObject{{QStringLiteral("serverName"), QStringLiteral("test ") + mapping},
                       {QStringLiteral("testUrl"), testUrl},
                       {QStringLiteral("mapping"), mapping},
                       {QStringLiteral("maxDownloadSize"), 1048576},
                       {QStringLiteral("maxDownloadTime"), 5000},
                       {QStringLiteral("testing"), testing}};
}

// The list is wrapped in the envelope of a successful backend answer. "{BASE}" may still stand in
// the entries, since the server's port is unknown until it has started; ScriptedTestBackend fills
// it in when it answers.
ScriptedResponse listReply(const QJsonArray &entries) {
    const QJsonObject envelope{{QStringLiteral("code"), QStringLiteral("ok")},
                               {QStringLiteral("body"), entries}};
    return ScriptedHttpServer::json(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
}

// N entries "{BASE}/download?bytes=BYTES&n=i" with mapping "new-i".
QJsonArray downloads(int count, qint64 bytes) {
    // The parameter n has no effect on the answer; it makes the addresses differ. A record takes
    // its "cidr" from the last entry with the same address, so without n all 50 records of a list
    // of 50 would be named new-49.
    QJsonArray entries;
    for (int i = 0; i < count; ++i) {
        entries.append(entry(QStringLiteral("{BASE}/download?bytes=%1&n=%2").arg(bytes).arg(i),
                             QStringLiteral("new-%1").arg(i)));
    }
    return entries;
}

// The backend's network-test list and the download addresses on one loopback server:
// "/api/networkTest" answers the scripted list, "/download?bytes=N" answers N bytes.
class ScriptedTestBackend {
public:
    // The handler looks at the list member when a request arrives, not when the server is built. A
    // test can therefore assign a new reply after start(), as long as it does so before the run.
    ScriptedTestBackend()
        : m_server([this](const RecordedRequest &request) -> ScriptedResponse {
              // The request target holds path and query, such as "/download?bytes=1000&n=3".
              // Parsing it as a URL lets the comparisons below look at the path alone.
              const QUrl target(QString::fromLatin1(request.target));
              if (target.path() == QLatin1String("/api/networkTest")) {
                  // The replacement works on a copy, so the scripted reply keeps its placeholder
                  // and can be served again. Replies with another status go out exactly as the
                  // test wrote them.
                  ScriptedResponse reply = list;
                  if (reply.status == 200)
                      reply.body.replace("{BASE}", baseUrl().toLatin1());
                  return reply;
              }
              if (target.path() == QLatin1String("/download")) {
                  // A request without a readable "bytes" value converts to 0 and gets an empty
                  // body with a successful status.
                  const qint64 bytes = QUrlQuery(target).queryItemValue(QStringLiteral("bytes")).toLongLong();
                  ScriptedResponse reply;
                  reply.headers.append(
                      qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
                  reply.body = QByteArray(bytes, 'x');
                  return reply;
              }
              return ScriptedHttpServer::json(R"({"message":"not here"})", 404);
          }) {}

    bool start() { return m_server.start(); }
    QString baseUrl() const { return m_server.baseUrl(); }

    // The query is ignored in the comparison, so downloads that differ in "bytes" or "n" are
    // counted together under "/download".
    int requestsTo(const char *path) const {
        int count = 0;
        for (const RecordedRequest &request : m_server.requests()) {
            if (QUrl(QString::fromLatin1(request.target)).path() == QLatin1String(path))
                ++count;
        }
        return count;
    }

    // The reply of "/api/networkTest"; "{BASE}" in its body becomes this server's address.
    ScriptedResponse list = listReply({});

private:
    // Declared after the list on purpose or not, the order matters: the handler reads the list,
    // and reverse destruction takes the server down while the list still exists.
    ScriptedHttpServer m_server;
};

// Both sources of base addresses are replaced: the store yields the given address and the built-in
// list is empty. Requests thus go to the test's own server and not to an address set by the build.
// The lambda holds its own copy of the store state, so it stays usable after this function
// returns.
BackendSettings settingsFor(const QString &baseUrl, const QString &extraCaFile = {}) {
    BackendSettings s = BackendSettings::fromBuild();
    BackendStoreState store;
    store.baseUrls = QStringList{baseUrl};
    store.installationId = QStringLiteral("0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11");
    s.readStore = [store] { return store; };
    s.builtInBaseUrls = [](QDate) { return BaseUrlList(); };
    s.languageCode = [] { return QStringLiteral("en"); };
    s.timeout = 5000ms;
    s.extraCaFile = extraCaFile;
    return s;
}

// A speed test run over a temporary store, a scripted "getLocalIp" and the scripted backend.
struct Fixture {
    // The initialisers depend on each other: the store's path is taken from dir, and desktop is
    // built on channel. Members are initialised in the order of their declaration below, so that
    // order must be kept.
    Fixture()
        : store(dir.filePath(QStringLiteral("preferences.conf"))),
          channel(QString::fromLatin1(channel::desktopNative)), desktop(channel) {}

    // The steps stop at the first failure. This must succeed before environment() or run() is
    // called, because they copy the backend's base address, which includes the port chosen at
    // start.
    bool start() { return dir.isValid() && store.load() && backend.start(); }

    // The clock always returns the constant now, so the age of a stored record is exact and the
    // limit between fresh and stale can be tested to the millisecond.
    SpeedTestEnvironment environment() {
        return SpeedTestEnvironment{store, desktop, [base = backend.baseUrl()] { return settingsFor(base); },
                                    [] { return now; }, QString()};
    }

    // Answers of "getLocalIp", in order: a text, or a platform error for an empty one.
    void expectLocalIp(const QString &address) {
        // Each call scripts one answer. A run asks once if records are stored, to pick those of
        // this address, and once more if it measures, to name the new ones; tests must script
        // exactly that many.
        channel.expect(QStringLiteral("getLocalIp"), QVariant(),
                       address.isEmpty()
                           ? MethodReply::error(QStringLiteral("NO_ADDRESS"), QStringLiteral("none"))
                           : MethodReply::value(address));
    }

    // The first limit caps how many records are kept in the store, the second how many are
    // delivered for sending. Leaving this call out is a case of its own, since a run without a
    // stored configuration does not settle for fresh records.
    void storeConfig(qint64 maxStore = 48, qint64 maxUpload = 48) {
        ServerConfig config;
        config.maxStoreSpeedTest = maxStore;
        config.maxUploadSpeedTest = maxUpload;
        QVERIFY(store.saveServerConfig(config));
    }

    // The two levels of optional mean different things. The outer one is empty when nothing was
    // delivered within the cap; the inner one is the delivery itself and is empty when there is no
    // list of records. Tests that need records check both before dereferencing twice.
    std::optional<std::optional<Records>> run(std::chrono::milliseconds cap = 30s) {
        return waitWithin(prepareSpeedTests(environment(),
                                            [this](bool active) {
                                                // The last state and the whole sequence are both
                                                // kept. A run that requests the list reports true
                                                // and then false, so the tests expect two changes
                                                // and a final false; a run that reuses records
                                                // reports nothing.
                                                testing = active;
                                                testingChanges.append(active);
                                            }),
                          cap);
    }

    std::optional<Records> storedRecords() const { return store.readSpeedTests().value(); }
    // A read without a value becomes an empty text, which stopsBeforeMeasuring takes as the sign
    // that no list was stored.
    QString storedNetworkTests() const { return store.read(preferences::networkTest).valueOr(QString()); }

    QTemporaryDir dir;
    LocalStore store;
    RecordingMethodChannel channel;
    DesktopPlugin desktop;
    // What the run reported about its measuring, in order.
    bool testing = false;
    QList<bool> testingChanges;
    ScriptedTestBackend backend;
};

// Every record a measurement makes: no uuid, nothing uploaded, the total as the speed,
// the run's moment as both time stamps.
bool isNewRecord(const SpeedTestRecord &r) {
    // The total is tested for presence as well as compared, because two empty optionals compare
    // equal and would slip through. A total of 0 is accepted, which the record of an unreachable
    // address relies on.
    return !r.uuid && r.analyticTs == now && r.connectTs == now && r.uploadTotal == 0 &&
           r.maxNetworkUploadSpeed == 0 && r.downloadTotal && r.maxNetworkDownloadSpeed == r.downloadTotal &&
           r.localIp && r.cidr;
}

// Answers every request with a head announcing a large body, then a kilobyte every 20 ms
// until the client goes away. Counts the connections open at the same time.
class TrickleServer : public QObject {
public:
    // Port 0 lets the system pick a free port, so url() gives a usable address only after this has
    // succeeded.
    bool start() {
        connect(&m_server, &QTcpServer::newConnection, this, &TrickleServer::onConnection);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString url(int n = 0) const {
        return QStringLiteral("http://127.0.0.1:%1/slow?n=%2").arg(m_server.serverPort()).arg(n);
    }
    int mostOpenAtOnce() const { return m_mostOpen; }

    // At one kilobyte every 20 ms, about 50 KiB a second, a body of 100 MiB would take over half
    // an hour. A client therefore never sees the end of it within a test and has to stop by a
    // limit of its own.
    static constexpr qint64 announcedBytes = 100 * 1024 * 1024;

private:
    void onConnection() {
        // Several connections may be waiting when the signal is handled, so the loop takes them
        // until none is left.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            // The peak is taken at the moment a connection is accepted. It reaches 3 only if three
            // connections were open together, which is how eventLoopRunsWhileMeasuring tells
            // parallel downloads from consecutive ones.
            m_mostOpen = std::max(m_mostOpen, ++m_open);
            // The request head may arrive in pieces, with even the blank line at its end split
            // between two reads. The buffer is shared with the handler so that it outlives this
            // function and collects the pieces.
            auto head = std::make_shared<QByteArray>();
            auto *timer = new QTimer(socket);
            connect(socket, &QTcpSocket::readyRead, socket, [socket, head, timer] {
                *head += socket->readAll();
                // The running timer doubles as the mark that the answer has begun. Without that
                // check, later data from the client would send a second response head into the
                // middle of the body.
                if (timer->isActive() || !head->contains("\r\n\r\n"))
                    return;
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    QByteArray::number(announcedBytes) + "\r\n\r\n");
                timer->start(20);
            });
            connect(timer, &QTimer::timeout, socket, [socket] { socket->write(QByteArray(1024, 'y')); });
            // The signal comes from the socket itself, so the socket must not be deleted inside
            // the handler; deleteLater waits for the event loop. The timer is a child of the
            // socket and goes with it, which ends the sending.
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                --m_open;
                socket->deleteLater();
            });
        }
    }

    QTcpServer m_server;
    int m_open = 0;
    int m_mostOpen = 0;
};

enum class Source { DevHttp, DevHttps, DevHttpsUntrusted, ClosedPort, Trickle, Silent };

} // namespace

// Source is used as a column type in measureDownload_data. The macro must again be at global
// scope, after the unnamed namespace has been closed.
Q_DECLARE_METATYPE(Source)

class TestConnectionSpeedTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One backend process serves the whole class, for measureDownload and the end-to-end case. If
    // it does not start, the failure here keeps QTest from running the test functions.
    void initTestCase() { QVERIFY2(m_devBackend.start(), qPrintable(m_devBackend.errorText())); }

    // Whether stored records are reused or replaced by a new measurement of the two
    // scripted addresses (1000 and 2000 bytes), and what the store holds afterwards.
    void reuseOrMeasure_data() {
        QTest::addColumn<Records>("stored");
        QTest::addColumn<bool>("withConfig");
        QTest::addColumn<QString>("localIp"); // empty: the native side answers an error
        QTest::addColumn<bool>("measures");
        QTest::addColumn<QStringList>("expectedStore");
        QTest::addColumn<QStringList>("expectedDelivery");

        const qint64 fresh = now - 60000;
        // A record of exactly this age must already count as stale: now - 600000 leads to a new
        // measurement, while fresh, one minute old, does not.
        const qint64 stale = now - 600000; // exactly the default invalid time
        auto measured = [](const QString &ip) {
            return QStringList{ip + QStringLiteral(" m-1000 1000"), ip + QStringLiteral(" m-2000 2000")};
        };
        // The record of the other address sits between two of this one, so the rows also show that
        // filtering keeps the order: a and c are delivered, b is left out but stays in the store.
        const Records mixed{storedRecord(here, fresh, QStringLiteral("a")),
                            storedRecord(elsewhere, fresh, QStringLiteral("b")),
                            storedRecord(here, fresh, QStringLiteral("c"))};

        QTest::newRow("fresh records of this address are reused, others stay stored")
            << mixed << true << here << false << summary(mixed)
            << QStringList{here + QStringLiteral(" a 4096"), here + QStringLiteral(" c 4096")};
        QTest::newRow("a record without a time stamp counts as fresh")
            << Records{storedRecord(here, std::nullopt, QStringLiteral("a"))} << true << here << false
            << QStringList{here + QStringLiteral(" a 4096")} << QStringList{here + QStringLiteral(" a 4096")};
        QTest::newRow("stale records of this address are replaced")
            << Records{storedRecord(here, stale, QStringLiteral("a"))} << true << here << true
            << measured(here) << measured(here);
        // The first record is 700 seconds old and the second only 60, yet both are replaced. The
        // age is not judged record by record.
        QTest::newRow("the first record decides the age of all")
            << Records{storedRecord(here, now - 700000, QStringLiteral("a")),
                       storedRecord(here, fresh, QStringLiteral("c"))}
            << true << here << true << measured(here) << measured(here);
        // Unlike in the first row, a measurement takes place here, and then the record of the
        // other address does not survive in the store.
        QTest::newRow("records of another address only: the store keeps only the new ones")
            << Records{storedRecord(elsewhere, fresh, QStringLiteral("b"))} << true << here << true
            << measured(here) << measured(here);
        QTest::newRow("nothing stored, no configuration")
            << Records{} << false << here << true << measured(here) << measured(here);
        // Without a configuration even a record one minute old does not prevent the measurement,
        // but it is kept: one old and two new records are stored and delivered, the old one first.
        QTest::newRow("fresh records without a configuration: measured and appended")
            << Records{storedRecord(here, fresh, QStringLiteral("a"))} << false << here << true
            << QStringList{here + QStringLiteral(" a 4096")} + measured(here)
            << QStringList{here + QStringLiteral(" a 4096")} + measured(here);
        QTest::newRow("no local address: the loopback address stands in")
            << Records{storedRecord(loopback, fresh, QStringLiteral("l")),
                       storedRecord(here, fresh, QStringLiteral("a"))}
            << true << QString() << false
            << QStringList{loopback + QStringLiteral(" l 4096"), here + QStringLiteral(" a 4096")}
            << QStringList{loopback + QStringLiteral(" l 4096")};
        QTest::newRow("no local address, nothing stored: new records name the loopback address")
            << Records{} << true << QString() << true << measured(loopback) << measured(loopback);
    }
    void reuseOrMeasure() {
        QFETCH(Records, stored);
        QFETCH(bool, withConfig);
        QFETCH(QString, localIp);
        QFETCH(bool, measures);
        QFETCH(QStringList, expectedStore);
        QFETCH(QStringList, expectedDelivery);

        Fixture f;
        QVERIFY(f.start());
        if (withConfig)
            f.storeConfig();
        // An empty store gives nothing to filter, so the address is not asked for at this stage. A
        // row with stale records scripts two answers in total, a row with nothing stored or with
        // reused records one.
        if (!stored.isEmpty()) {
            QVERIFY(f.store.saveSpeedTests(stored));
            f.expectLocalIp(localIp);
        }
        if (measures)
            f.expectLocalIp(localIp);
        f.backend.list =
            listReply({entry(QStringLiteral("{BASE}/download?bytes=1000"), QStringLiteral("m-1000")),
                       entry(QStringLiteral("{BASE}/download?bytes=2000"), QStringLiteral("m-2000"))});

        const auto delivered = f.run();
        QVERIFY2(delivered, "no delivery");
        QCOMPARE(summary(*delivered), expectedDelivery);
        QCOMPARE(summary(f.storedRecords()), expectedStore);
        QVERIFY(f.channel.allExpectationsMet());
        QVERIFY(!f.testing);
        // isTesting shows only while the list is requested and measured.
        QCOMPARE(f.testingChanges.size(), measures ? 2 : 0);
        QCOMPARE(f.backend.requestsTo("/api/networkTest"), measures ? 1 : 0);
        QCOMPARE(f.backend.requestsTo("/download"), measures ? 2 : 0);
        if (measures) {
            const auto list = NetworkTestEntry::listFromJsonText(f.storedNetworkTests().toUtf8());
            QVERIFY(list && list->size() == 2);
            // The stored list must contain the filled-in address, which shows that it is the list
            // as received from the server.
            QCOMPARE(list->at(1).testUrl, f.backend.baseUrl() + QStringLiteral("/download?bytes=2000"));
            for (const SpeedTestRecord &record : **delivered) {
                // A delivery can mix kept and new records, as in the row without a configuration.
                // Kept ones carry an older time stamp or none, so the check applies to those
                // stamped by this run.
                if (record.analyticTs == now)
                    QVERIFY2(isNewRecord(record), qPrintable(SpeedTestRecord::listToJsonText({record})));
            }
        }
    }

    // Every way the list request or the list itself stops the run before measuring:
    // the stored records of this address (or none) are delivered, nothing is downloaded.
    void stopsBeforeMeasuring_data() {
        QTest::addColumn<ScriptedResponse>("reply");
        QTest::addColumn<Records>("stored");
        QTest::addColumn<bool>("withConfig");
        QTest::addColumn<bool>("listStored");
        QTest::addColumn<QStringList>("expectedDelivery");

        // This entry could be measured as it is. The variants below each lack one member, so the
        // stop in their rows can be traced to that member.
        const QJsonObject first = entry(QStringLiteral("{BASE}/download?bytes=10"), QStringLiteral("x"));
        QJsonObject noSwitch = first;
        noSwitch.remove(QStringLiteral("testing"));
        QJsonObject noAddress = entry(QString(), QStringLiteral("y"));
        noAddress.remove(QStringLiteral("testUrl"));
        const Records other{storedRecord(elsewhere, now - 1000, QStringLiteral("b"))};
        const Records ownFresh{storedRecord(here, now - 1000, QStringLiteral("a"))};

        // The third flag tells whether the list ends up in the store. A failed request or an empty
        // list stores nothing; a list that arrives but forbids measuring is stored all the same.
        QTest::newRow("request fails")
            << ScriptedHttpServer::json("{}", 500) << Records{} << true << false << none();
        QTest::newRow("empty list") << listReply({}) << Records{} << true << false << none();
        QTest::newRow("first entry not testing")
            << listReply(
                   {entry(QStringLiteral("{BASE}/download?bytes=10"), QStringLiteral("x"), false), first})
            << Records{} << true << true << none();
        QTest::newRow("first entry without a testing member")
            << listReply({noSwitch}) << Records{} << true << true << none();
        // The first entry is complete and allows testing, yet a single later entry without an
        // address stops the whole run, with no download even for the good one.
        QTest::newRow("an entry without an address")
            << listReply({first, noAddress}) << Records{} << true << true << none();
        // Because records are stored, though none for this address, the delivery is an empty list
        // and not an absent one as in the rows above.
        QTest::newRow("not testing, records of another address only: an empty list")
            << listReply({entry(QStringLiteral("{BASE}/download?bytes=10"), QStringLiteral("x"), false)})
            << other << true << true << QStringList{};
        // The missing configuration forces a request despite the fresh record. When the request
        // fails, that record is still delivered, so a failure costs nothing already known.
        QTest::newRow("request fails, fresh records of this address without a configuration")
            << ScriptedHttpServer::json("{}", 500) << ownFresh << false << false << summary(ownFresh);
    }
    void stopsBeforeMeasuring() {
        QFETCH(ScriptedResponse, reply);
        QFETCH(Records, stored);
        QFETCH(bool, withConfig);
        QFETCH(bool, listStored);
        QFETCH(QStringList, expectedDelivery);

        Fixture f;
        QVERIFY(f.start());
        if (withConfig)
            f.storeConfig();
        if (!stored.isEmpty()) {
            QVERIFY(f.store.saveSpeedTests(stored));
            // One answer is enough even though the run goes on to request the list: the second
            // question for the address belongs to the naming of new records, which is never
            // reached here.
            f.expectLocalIp(here);
        }
        f.backend.list = reply;

        const auto delivered = f.run();
        QVERIFY2(delivered, "no delivery");
        QCOMPARE(summary(*delivered), expectedDelivery);
        // A stopped run must leave the store as it was, including records of another address. If
        // nothing was saved beforehand, there must still be no list at all.
        QCOMPARE(summary(f.storedRecords()), stored.isEmpty() ? none() : summary(stored));
        QCOMPARE(f.storedNetworkTests().isEmpty(), !listStored);
        QCOMPARE(f.backend.requestsTo("/api/networkTest"), 1);
        QCOMPARE(f.backend.requestsTo("/download"), 0);
        QVERIFY(f.channel.allExpectationsMet());
        QCOMPARE(f.testingChanges.size(), 2);
        QVERIFY(!f.testing);
    }

    // How many records are stored and sent when a measurement brings many.
    void limitsOfStoredAndSentRecords_data() {
        QTest::addColumn<int>("addresses");
        QTest::addColumn<Records>("stored");
        QTest::addColumn<int>("maxStore"); // 0: no configuration stored
        QTest::addColumn<int>("maxUpload");
        QTest::addColumn<QStringList>("expectedStore");
        QTest::addColumn<QStringList>("expectedDelivery");

        Records old30;
        for (int i = 0; i < 30; ++i)
            old30.append(storedRecord(here, now - 1000, QStringLiteral("old-%1").arg(i)));
        const Records other{storedRecord(elsewhere, now - 1000, QStringLiteral("b"))};

        // With nothing stored before, the store limit of 48 is not applied and all 50 are kept;
        // the upload limit still cuts the delivery to 48. Stale records of this address behave the
        // same in the next row.
        QTest::newRow("50 new, nothing stored: all stored, 48 sent")
            << 50 << Records{} << 48 << 48 << numbered(here, QStringLiteral("new"), 0, 50, 100)
            << numbered(here, QStringLiteral("new"), 0, 48, 100);
        QTest::newRow("50 new, stale records stored: all stored, 48 sent")
            << 50 << Records{storedRecord(here, now - 600001, QStringLiteral("a"))} << 48 << 48
            << numbered(here, QStringLiteral("new"), 0, 50, 100)
            << numbered(here, QStringLiteral("new"), 0, 48, 100);
        // As soon as a record of another address was stored, the store limit does apply, and 60
        // new records are cut to the first 48.
        QTest::newRow("60 new, another address stored: the first 48 stored and sent")
            << 60 << other << 48 << 48 << numbered(here, QStringLiteral("new"), 0, 48, 100)
            << numbered(here, QStringLiteral("new"), 0, 48, 100);
        // With no configuration the limits fall back to 48. The 30 kept records come first, which
        // leaves room for 48 - 30 = 18 new ones, new-0 to new-17.
        QTest::newRow("30 kept without a configuration, 30 new: the first 48 of all")
            << 30 << old30 << 0 << 0
            << numbered(here, QStringLiteral("old"), 0, 30, 4096) +
                   numbered(here, QStringLiteral("new"), 0, 18, 100)
            << numbered(here, QStringLiteral("old"), 0, 30, 4096) +
                   numbered(here, QStringLiteral("new"), 0, 18, 100);
        // Different values for the two limits show which is used where: of 10 new records 5 are
        // stored and 3 delivered.
        QTest::newRow("configured limits, another address stored")
            << 10 << other << 5 << 3 << numbered(here, QStringLiteral("new"), 0, 5, 100)
            << numbered(here, QStringLiteral("new"), 0, 3, 100);
        QTest::newRow("configured upload limit, nothing stored: all stored")
            << 10 << Records{} << 5 << 3 << numbered(here, QStringLiteral("new"), 0, 10, 100)
            << numbered(here, QStringLiteral("new"), 0, 3, 100);
    }
    void limitsOfStoredAndSentRecords() {
        QFETCH(int, addresses);
        QFETCH(Records, stored);
        QFETCH(int, maxStore);
        QFETCH(int, maxUpload);
        QFETCH(QStringList, expectedStore);
        QFETCH(QStringList, expectedDelivery);

        Fixture f;
        QVERIFY(f.start());
        if (maxStore > 0)
            f.storeConfig(maxStore, maxUpload);
        if (!stored.isEmpty()) {
            QVERIFY(f.store.saveSpeedTests(stored));
            f.expectLocalIp(here);
        }
        f.expectLocalIp(here);
        f.backend.list = listReply(downloads(addresses, 100));

        const auto delivered = f.run(60s);
        QVERIFY2(delivered, "no delivery");
        // Each address is downloaded even if its record is dropped later, so the limits act on the
        // results and do not save any measuring.
        QCOMPARE(f.backend.requestsTo("/download"), addresses);
        QCOMPARE(summary(*delivered), expectedDelivery);
        QCOMPARE(summary(f.storedRecords()), expectedStore);
        QVERIFY(f.channel.allExpectationsMet());
        QVERIFY(!f.testing);
    }

    // The "cidr" of a record is the mapping of the last entry with its address; an
    // unreachable address is measured as 0 bytes.
    void recordsOfDuplicateAndUnreachableAddresses() {
        Fixture f;
        QVERIFY(f.start());
        f.expectLocalIp(here);
        // Three entries give three records, although two share an address. Both of those carry
        // "second", the mapping of the later entry, and the closed port still yields a record with
        // 0 bytes in its place.
        QJsonArray entries{
            entry(QStringLiteral("{BASE}/download?bytes=300"), QStringLiteral("first")),
            entry(ScriptedHttpServer::closedPortUrl() + QStringLiteral("/x"), QStringLiteral("gone")),
            entry(QStringLiteral("{BASE}/download?bytes=300"), QStringLiteral("second"))};
        f.backend.list = listReply(entries);

        const auto delivered = f.run();
        QVERIFY2(delivered && *delivered, "no records");
        QCOMPARE(summary(*delivered),
                 (QStringList{here + QStringLiteral(" second 300"), here + QStringLiteral(" gone 0"),
                              here + QStringLiteral(" second 300")}));
        for (const SpeedTestRecord &record : **delivered)
            QVERIFY(isNewRecord(record));
        QCOMPARE(summary(f.storedRecords()), summary(*delivered));
    }

    // One download, stopped by whichever of its limits comes first.
    void measureDownload_data() {
        QTest::addColumn<Source>("source");
        QTest::addColumn<qint64>("byteLimit");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<qint64>("least");
        QTest::addColumn<qint64>("most");
        QTest::addColumn<int>("capMs"); // the test fails when the measurement takes longer

        const qint64 mib = 1024 * 1024;
        QTest::newRow("whole body over HTTP")
            << Source::DevHttp << mib << 5000 << qint64(65536) << qint64(65536) << 20000;
        QTest::newRow("whole body over HTTPS with the dev CA")
            << Source::DevHttps << mib << 5000 << qint64(65536) << qint64(65536) << 20000;
        // A failed TLS handshake is reported as a result of 0 bytes, just like an unreachable
        // address, and not as a missing result.
        QTest::newRow("HTTPS without trusting the dev CA: nothing")
            << Source::DevHttpsUntrusted << mib << 5000 << qint64(0) << qint64(0) << 20000;
        // Data may already be on its way when the limit is noticed, so the result may exceed 1
        // MiB. Staying at or below 128 MiB of the 256 MiB offered proves that the download was cut
        // short.
        QTest::newRow("the byte limit stops a 256 MiB download")
            << Source::DevHttp << mib << 60000 << mib << 128 * mib << 30000;
        QTest::newRow("unreachable address: 0")
            << Source::ClosedPort << mib << 5000 << qint64(0) << qint64(0) << 20000;
        // In 300 ms the server sends roughly 15 KiB. The upper bound of 512 KiB lies below the
        // byte limit of 1 MiB, so the byte limit cannot be what ended the download.
        QTest::newRow("the time limit stops a slow download")
            << Source::Trickle << mib << 300 << qint64(1) << qint64(512 * 1024) << 5000;
        QTest::newRow("the time limit stops a silent server before the idle timeout")
            << Source::Silent << mib << 300 << qint64(0) << qint64(0) << 5000;
        // The time limit of 60 seconds lies far beyond the cap of 15, so the row passes only if
        // something else ends the wait, namely the idle timeout.
        QTest::newRow("the idle timeout stops a silent server")
            << Source::Silent << mib << 60000 << qint64(0) << qint64(0) << 15000;
    }
    void measureDownload() {
        QFETCH(Source, source);
        QFETCH(qint64, byteLimit);
        QFETCH(int, timeLimitMs);
        QFETCH(qint64, least);
        QFETCH(qint64, most);
        QFETCH(int, capMs);

        TrickleServer trickle;
        QVERIFY(trickle.start());
        ScriptedHttpServer silent([](const RecordedRequest &) {
            ScriptedResponse reply;
            reply.hang = true;
            return reply;
        });
        QVERIFY(silent.start());

        // The size depends on the name of the row: 268435456 bytes are 256 MiB, every other row
        // asks for 64 KiB. Renaming that row would shrink its download below the 1 MiB it expects
        // at least.
        const bool big = QByteArray(QTest::currentDataTag()).contains("256 MiB");
        const QString download = QStringLiteral("/download?bytes=%1").arg(big ? 268435456 : 65536);
        QString address;
        QString caFile;
        switch (source) {
        case Source::DevHttp:
            address = m_devBackend.httpBase() + download;
            break;
        case Source::DevHttps:
            caFile = DevBackendProcess::caFile();
            address = m_devBackend.httpsBase() + download;
            break;
        case Source::DevHttpsUntrusted:
            address = m_devBackend.httpsBase() + download;
            break;
        case Source::ClosedPort:
            address = ScriptedHttpServer::closedPortUrl() + download;
            break;
        case Source::Trickle:
            address = trickle.url();
            break;
        case Source::Silent:
            address = silent.baseUrl() + QStringLiteral("/silent");
            break;
        }

        // The namespace must be written out, because inside this class the plain name means the
        // test function itself.
        const auto result = waitWithin(
            talvex::measureDownload(address, byteLimit, std::chrono::milliseconds(timeLimitMs), caFile),
            std::chrono::milliseconds(capMs));
        QVERIFY2(result, "the measurement did not end in time");
        QCOMPARE(result->address, address);
        QVERIFY2(result->bytes >= least && result->bytes <= most, qPrintable(QString::number(result->bytes)));
    }

    // The measurements run at the same time, in workers: the user-interface thread's
    // event loop goes on (a timer ticks, the slow server here keeps sending) meanwhile.
    void eventLoopRunsWhileMeasuring() {
        Fixture f;
        QVERIFY(f.start());
        // This server lives in the test's own thread and needs its event loop to accept and send.
        // If the run blocked that loop, the slow downloads would receive nothing and the totals
        // checked below would be 0.
        TrickleServer trickle;
        QVERIFY(trickle.start());
        QJsonArray entries;
        for (int i = 0; i < 3; ++i) {
            QJsonObject slow = entry(trickle.url(i), QStringLiteral("slow-%1").arg(i));
            // The shorter time ends each endless download after 600 ms. That leaves room for about
            // 60 ticks of the 10 ms timer, so asking for 10 tolerates a busy machine.
            slow[QStringLiteral("maxDownloadTime")] = 600;
            entries.append(slow);
        }
        f.backend.list = listReply(entries);
        f.expectLocalIp(here);

        int ticksWhileTesting = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, &ticker, [&] {
            if (f.testing)
                ++ticksWhileTesting;
        });
        ticker.start(10);

        const auto delivered = f.run(10s);
        QVERIFY2(delivered && *delivered, "no records");
        QCOMPARE((*delivered)->size(), 3);
        for (const SpeedTestRecord &record : **delivered)
            QVERIFY2(record.downloadTotal > 0, qPrintable(SpeedTestRecord::listToJsonText({record})));
        QCOMPARE(trickle.mostOpenAtOnce(), 3);
        QVERIFY2(ticksWhileTesting >= 10, qPrintable(QString::number(ticksWhileTesting)));
    }

    // The whole run against the development backend's own list (its HTTPS and HTTP
    // download of 1 MiB each), with this machine's desktop native host.
    void againstTheDevelopmentBackend() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LocalStore store(dir.filePath(QStringLiteral("preferences.conf")));
        QVERIFY(store.load());
        RecordingProcessRunner runner; // nothing may run
        HostMethodChannel channel(QString::fromLatin1(channel::desktopNative));
        DesktopNativeHost host(Platform::Linux, runner, channel);
        DesktopPlugin desktop(channel);
        bool testing = false;
        const QString ca = DevBackendProcess::caFile();
        // The CA file is given twice, in the backend settings for the list request and in the
        // environment for the run itself. The backend's list includes an HTTPS download, which
        // would count 0 bytes without that trust.
        SpeedTestEnvironment env{store, desktop,
                                 [base = m_devBackend.httpsBase(), ca] { return settingsFor(base, ca); },
                                 [] { return now; }, ca};

        const auto delivered =
            waitWithin(prepareSpeedTests(env, [&testing](bool active) { testing = active; }), 30s);
        QVERIFY2(delivered && *delivered, "no records");
        // The expected address is found the same way as in the run, with the loopback address for
        // a machine that has no other, so the case does not depend on the network of the machine.
        const QString localIp = firstLocalIPv4().value_or(loopback);
        QCOMPARE(summary(*delivered), (QStringList{localIp + QStringLiteral(" 127.0.0.0/8 1048576"),
                                                   localIp + QStringLiteral(" 127.0.0.0/8 1048576")}));
        // Whole records are compared here, not their summaries, so the time stamps and speeds must
        // also survive the way through the INI file.
        QCOMPARE(store.readSpeedTests().value(), *delivered);
        const auto list = NetworkTestEntry::listFromJsonText(
            store.read(preferences::networkTest).valueOr(QString()).toUtf8());
        QVERIFY(list && list->size() == 2);
        QCOMPARE(list->at(0).testUrl, m_devBackend.httpsBase() + QStringLiteral("/download?bytes=1048576"));
        QCOMPARE(list->at(1).testUrl, m_devBackend.httpBase() + QStringLiteral("/download?bytes=1048576"));
        QVERIFY(!testing);
    }

private:
    DevBackendProcess m_devBackend;
};

// This main function creates a core application without a user interface, which supplies the event
// loop that sockets and timers need. The generated moc file is included afterwards because the
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestConnectionSpeedTest)
#include "test_connection_speed_test.moc"
