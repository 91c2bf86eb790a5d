// The backend records: defaults, type rules and the stored JSON forms.

#include "backend/records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace talvex;

// Feeds literal JSON to the backend records, checks the parsed members, then writes the records
// out and reads them back. Parsing is all or nothing: a parser returns an optional that is empty
// when the text has the wrong shape, so the tests check it before they read a member. Tables of
// good and bad input are filled by the _data functions and fetched row by row by the test of the
// same name. Where the order of members matters, the stored form is compared as text. No test
// leaves state for the next.
class BackendRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serverConfigDefaults();
    // Qt Test pairs the two slots by name: this one fills the table, then the slot without _data
    // runs once per row. Renaming only one of them leaves QFETCH without data.
    void serverConfigRejectsWrongTypes_data();
    void serverConfigRejectsWrongTypes();
    void serverConfigNullsKeepDefaults();
    void serverConfigRoundTripKeepsAllMembers();
    void serverConfigText();
    void serverMapKeepsOrderAndNeedsProfiles_data();
    void serverMapKeepsOrderAndNeedsProfiles();
    void serverMapStoredFormWritesEveryMember();
    void userRecordTypes_data();
    void userRecordTypes();
    void networkTestEntryDefaults();
    void speedTestRecordsRoundTrip();
};

void BackendRecordsTest::serverConfigDefaults() {
    const auto config = ServerConfig::fromJsonText("{}");
    QVERIFY(config);
    QCOMPARE(config->minVersion, 74);
    QCOMPARE(config->newestVersion, 74);
    QCOMPARE(config->launchTime, 2000);
    QCOMPARE(config->useApiV2, true);
    QCOMPARE(config->shareByLink, false);
    QCOMPARE(config->preferredAdChannel, QStringLiteral("admob"));
    QCOMPARE(config->adsPreferred, QStringList());
    QCOMPARE(config->updateMessage, QString());
    // Absent differs from empty: url and urls hold no value at all, while updateMessage above is
    // an empty text.
    QCOMPARE(config->url, std::nullopt);
    QCOMPARE(config->urls, std::nullopt);
    QCOMPARE(config->watcherLoopTime, 60000);
    QCOMPARE(config->testRetryTimes, 2);
    QCOMPARE(config->speedTestInvalidTime, 600000);
    QCOMPARE(config->maxStoreSpeedTest, 48);
    QCOMPARE(config->restTimeout, 10000);
    QCOMPARE(config->testingDelay, 1000);
    QCOMPARE(config->useConnectInfoNG, false);
    // Covers the members not listed above: what the parser yields for {} must equal the record's
    // own initial values, so a default changed on one side only fails here.
    QCOMPARE(*config, ServerConfig{});
}

void BackendRecordsTest::serverConfigRejectsWrongTypes_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("minVersion as text") << QByteArray(R"({"minVersion":"74"})");
    QTest::newRow("minVersion as fraction") << QByteArray(R"({"minVersion":74.5})");
    // The spelling decides, not the value. 74.0 equals 74 but is refused, so a reader that
    // converts to a number first and checks afterwards would fail this row.
    QTest::newRow("minVersion written as 74.0") << QByteArray(R"({"minVersion":74.0})");
    // This is 2^64 - 1, above the largest signed 64-bit value 9223372036854775807. It has to fail
    // the parse rather than wrap to -1 or be clamped.
    QTest::newRow("integer beyond 64 bits") << QByteArray(R"({"launchTime":18446744073709551615})");
    QTest::newRow("number in urls") << QByteArray(R"({"urls":["http://a",1]})");
    QTest::newRow("urls as text") << QByteArray(R"({"urls":"http://a"})");
    // Null stands for "not given" only as the value of a member. As an element of a list it is a
    // wrong type like the number two rows up.
    QTest::newRow("null inside urls") << QByteArray(R"({"urls":[null]})");
    QTest::newRow("boolean as number") << QByteArray(R"({"forceUpdate":1})");
    QTest::newRow("boolean as text") << QByteArray(R"({"clearCache":"true"})");
    QTest::newRow("url as number") << QByteArray(R"({"url":5})");
    QTest::newRow("adsIdMap value not a list") << QByteArray(R"({"adsIdMap":{"a":"b"}})");
    QTest::newRow("adsIdMap list with a number") << QByteArray(R"({"adsIdMap":{"a":["b",2]}})");
    // Even an empty list is refused: the kind of the value is checked, not whether it holds
    // anything.
    QTest::newRow("adsIdMap as list") << QByteArray(R"({"adsIdMap":[]})");
    QTest::newRow("adsPreferred as object") << QByteArray(R"({"adsPreferred":{}})");
    // From here on the fault lies in the document itself: its root must be one object, complete,
    // with nothing after it.
    QTest::newRow("array instead of object") << QByteArray(R"([])");
    QTest::newRow("null document") << QByteArray("null");
    QTest::newRow("trailing junk") << QByteArray(R"({} x)");
    QTest::newRow("truncated") << QByteArray(R"({"url":"a")");
    QTest::newRow("empty text") << QByteArray();
}

void BackendRecordsTest::serverConfigRejectsWrongTypes() {
    QFETCH(QByteArray, json);
    // One bad member empties the whole result. Nothing falls back to its default, so a caller
    // cannot end up with a half-read configuration.
    QCOMPARE(ServerConfig::fromJsonText(json), std::nullopt);
}

// A null member is treated like a missing one, so minVersion stays 74. A key the record does not
// have is skipped whatever it contains, here a list with a nested object.
void BackendRecordsTest::serverConfigNullsKeepDefaults() {
    const auto config = ServerConfig::fromJsonText(
        R"({"minVersion":null,"url":null,"adsPreferred":null,"preferredAdChannel":null,"unknown":[1,{}]})");
    QVERIFY(config);
    QCOMPARE(*config, ServerConfig{});
}

// The input puts payUrl in the middle and adsIdMap's "z" before its "a". The stored text must move
// payUrl to its place in the record but leave the entries of the map as they came.
void BackendRecordsTest::serverConfigRoundTripKeepsAllMembers() {
    const QByteArray json =
        R"({"url":"https://a","urls":["https://a","http://b"],"minVersion":120,"forceUpdate":true,
        "updateMessage":"ü","adsIdMap":{"z":["1"],"a":[]},"adsPreferred":["x"],"payUrl":"https://p",
        "useApiV4":false,"samplingTimes":-3,"googleSignInToken":"g"})";
    const auto config = ServerConfig::fromJsonText(json);
    QVERIFY(config);
    QCOMPARE(config->minVersion, 120);
    // Integers are checked for type only; a negative count passes through unchanged.
    QCOMPARE(config->samplingTimes, -3);
    // The map is a list of pairs. A sorted container would put "a" first and lose the order of the
    // input.
    QCOMPARE(config->adsIdMap->first().first, QStringLiteral("z")); // order of the reply

    const QString stored = config->toJsonText();
    // All 44 members, in the order of the record, absent texts as null, defaults filled in.
    const QJsonObject object = QJsonDocument::fromJson(stored.toUtf8()).object();
    // QJsonObject holds a key once, so two members written under the same name would leave the
    // count short.
    QCOMPARE(object.size(), ServerConfig::memberCount);
    // Order has to be checked on the text, because the parsed QJsonObject sorts its keys.
    QVERIFY(stored.startsWith(
        QStringLiteral(R"({"url":"https://a","urls":["https://a","http://b"],"appUrl":null,)"
                       R"("minVersion":120,"newestVersion":74,)")));
    QVERIFY(stored.endsWith(
        QStringLiteral(R"("useConnectInfoNG":false,"supportEmail":null,"payUrl":"https://p"})")));
    // The empty list under "a" is stored as [], neither dropped nor turned into null.
    QVERIFY(stored.contains(QStringLiteral(R"("adsIdMap":{"z":["1"],"a":[]})")));
    // launchTime was not in the input, so the default is written out as if it had been given.
    QCOMPARE(object.value(QStringLiteral("launchTime")).toInt(), 2000);

    const auto reread = ServerConfig::fromJsonText(stored.toUtf8());
    QVERIFY(reread);
    QCOMPARE(*reread, *config);
    // Storing what was just read gives the identical text, so repeated saves do not change the
    // stored form.
    QCOMPARE(reread->toJsonText(), stored);
}

// The readable form is not JSON: texts carry no quotes, lists read [x, y], and an absent value
// prints as null.
void BackendRecordsTest::serverConfigText() {
    ServerConfig config;
    config.url = QStringLiteral("https://a");
    config.urls = QStringList{QStringLiteral("x"), QStringLiteral("y")};
    const QString text = config.toString();
    QVERIFY2(text.startsWith(
                 QStringLiteral("ServerConfig{url: https://a, urls: [x, y], appUrl: null, minVersion: 74, ")),
             qPrintable(text));
    QVERIFY(
        text.endsWith(QStringLiteral(", showReviewNotification: false, reviewNotificationTime: 3600000}")));
    // This form shows a selection of the members. launchTime is left out here although toJsonText
    // writes it.
    QVERIFY(!text.contains(QStringLiteral("launchTime")));
}

void BackendRecordsTest::serverMapKeepsOrderAndNeedsProfiles_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("keys"); // empty: the parse fails
    // Sorted keys would read Alpha, Mike, Zulu. The row also shows that a location with no servers
    // keeps its key and that an empty profile object is enough for a record.
    QTest::newRow("order of the reply, not sorted")
        << QByteArray(
               R"({"Zulu":[{"profile":{}}],"Alpha":[],"Mike":[{"profile":{"id":3},"isVisible":true}]})")
        << QStringList{QStringLiteral("Zulu"), QStringLiteral("Alpha"), QStringLiteral("Mike")};
    QTest::newRow("record without profile") << QByteArray(R"({"A":[{"serverName":"x"}]})") << QStringList{};
    QTest::newRow("profile null") << QByteArray(R"({"A":[{"profile":null}]})") << QStringList{};
    QTest::newRow("profile not an object") << QByteArray(R"({"A":[{"profile":[]}]})") << QStringList{};
    // The check reaches into the nested profile: a port given as the text "443" fails the whole
    // map, not just that server.
    QTest::newRow("profile member of the wrong type")
        << QByteArray(R"({"A":[{"profile":{"remotePort":"443"}}]})") << QStringList{};
    QTest::newRow("location not an array") << QByteArray(R"({"A":{"profile":{}}})") << QStringList{};
    QTest::newRow("record not an object") << QByteArray(R"({"A":[1]})") << QStringList{};
    QTest::newRow("record member of the wrong type")
        << QByteArray(R"({"A":[{"profile":{},"isVisible":"yes"}]})") << QStringList{};
}

void BackendRecordsTest::serverMapKeepsOrderAndNeedsProfiles() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, keys);
    const auto map = ServerMap::fromJsonText(json);
    // An empty key list marks a row whose parse must fail, so a valid map without locations cannot
    // be told apart here and needs a test of its own. The early return is needed because there is
    // no map to walk.
    if (keys.isEmpty()) {
        QCOMPARE(map, std::nullopt);
        return;
    }
    QVERIFY(map);
    QStringList parsed;
    for (const auto &[key, servers] : map->locations)
        parsed.append(key);
    QCOMPARE(parsed, keys);
    // Both sides are optionals, so a stored form that cannot be read again fails the comparison as
    // well.
    QCOMPARE(ServerMap::fromJsonText(map->toJsonText().toUtf8()), map);
}

// Unlike ServerConfig, nothing is filled in: the members left out of the input come back as null,
// in the order of the record. country therefore precedes the given serverName, and the nested
// profile follows the same rule.
void BackendRecordsTest::serverMapStoredFormWritesEveryMember() {
    const auto map =
        ServerMap::fromJsonText(R"({"B":[{"serverName":"s","profile":{"id":1,"udpdns":true}}]})");
    QVERIFY(map);
    QCOMPARE(
        map->toJsonText(),
        QStringLiteral(
            R"({"B":[{"country":null,"serverName":"s","serverMsg":null,"profile":{"id":1,"name":null,)"
            R"("host":null,"remotePort":null,"password":null,"method":null,"route":null,"remoteDns":null,)"
            R"("proxyApps":null,"bypass":null,"udpdns":true,"ipv6":null,"metered":null,"individual":null,)"
            R"("tx":null,"rx":null,"userOrder":null,"plugin":null,"dirty":null},"isVisible":null,)"
            R"("isComment":null,"isRetry":null,"mode":null,"jump2List":null,"jump2Detail":null,)"
            R"("detailId":null,"iconLight":null,"iconDark":null}]})"));
}

void BackendRecordsTest::userRecordTypes_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    // premium is a text, not a flag: the empty text is accepted here, while the boolean in the
    // last row is refused.
    QTest::newRow("all members") << QByteArray(
                                        R"({"id":7,"loginType":"email","token":"t","gpIdToken":"a",)"
                                        R"("gpId":"b","gpEmail":"c","gpServerAuthCode":"d","gpIsExpired":)"
                                        R"(false,"removeAd":true,"email":"e","password":"p","premium":""})")
                                 << true;
    // No member is required; a user without id or token still parses.
    QTest::newRow("empty") << QByteArray("{}") << true;
    QTest::newRow("id as text") << QByteArray(R"({"id":"7"})") << false;
    QTest::newRow("token as number") << QByteArray(R"({"token":7})") << false;
    QTest::newRow("removeAd as text") << QByteArray(R"({"removeAd":"true"})") << false;
    QTest::newRow("premium as boolean") << QByteArray(R"({"premium":true})") << false;
}

void BackendRecordsTest::userRecordTypes() {
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    const auto user = UserRecord::fromJsonText(json);
    QCOMPARE(user.has_value(), valid);
    // Only the valid rows have a record to store and read again.
    if (user)
        QCOMPARE(UserRecord::fromJsonText(user->toJsonText().toUtf8()), user);
}

void BackendRecordsTest::networkTestEntryDefaults() {
    const auto list = NetworkTestEntry::listFromJsonText(
        R"([{"testUrl":"http://a","maxDownloadSize":10,"maxDownloadTime":20,"testing":true,"id":3},)"
        R"({"testUrl":"http://b","maxDownloadTime":null}])");
    QVERIFY(list);
    QCOMPARE(list->size(), 2);
    QCOMPARE(list->at(0).maxDownloadSize, 10);
    // id has no default and stays optional, unlike the size and time limits, which fall back to
    // fixed values.
    QCOMPARE(list->at(0).id, std::optional<qint64>(3));
    // The second entry omits maxDownloadSize and gives maxDownloadTime as null; both ways lead to
    // the default.
    QCOMPARE(list->at(1).maxDownloadSize, 1048576);
    QCOMPARE(list->at(1).maxDownloadTime, 5000);
    QCOMPARE(list->at(1).testing, false);
    // The stored form has all nine members.
    QCOMPARE(QJsonDocument::fromJson(NetworkTestEntry::listToJsonText(*list).toUtf8())
                 .array()
                 .at(1)
                 .toObject()
                 .size(),
             9);
    QCOMPARE(NetworkTestEntry::listFromJsonText(R"([{"testing":"yes"}])"), std::nullopt);
    // The first element is valid on its own, but the 5 after it fails the list: no shortened list
    // is returned.
    QCOMPARE(NetworkTestEntry::listFromJsonText(R"([{},5])"), std::nullopt);
}

void BackendRecordsTest::speedTestRecordsRoundTrip() {
    SpeedTestRecord record;
    record.analyticTs = 1765700000000;
    record.uploadTotal = 0;
    record.downloadTotal = 524288;
    // A null QString that has been assigned counts as present and is stored as "". uuid is never
    // assigned, so it is stored as null.
    record.cidr = QString();
    record.maxNetworkUploadSpeed = 0;
    record.maxNetworkDownloadSpeed = 524288;
    record.connectTs = 1765700000000;
    record.localIp = QStringLiteral("192.168.1.5");
    const QString json = SpeedTestRecord::listToJsonText({record});
    // The two timestamps exceed 32 bits and must appear with all their digits, not in exponent
    // form.
    QCOMPARE(json, QStringLiteral(
                       R"([{"uuid":null,"analyticTs":1765700000000,"uploadTotal":0,"downloadTotal":524288,)"
                       R"("cidr":"","maxNetworkUploadSpeed":0,"maxNetworkDownloadSpeed":524288,)"
                       R"("connectTs":1765700000000,"localIp":"192.168.1.5"}])"));
    // The cidr read back is "" where the record holds a null QString; Qt compares the two as
    // equal, so the round trip still matches.
    QCOMPARE(SpeedTestRecord::listFromJsonText(json.toUtf8()),
             std::optional<QList<SpeedTestRecord>>({record}));
    QCOMPARE(SpeedTestRecord::listFromJsonText("{}"), std::nullopt);
    QCOMPARE(SpeedTestRecord::listFromJsonText(R"([{"analyticTs":"1"}])"), std::nullopt);
}

QTEST_GUILESS_MAIN(BackendRecordsTest)
#include "test_backend_records.moc"
