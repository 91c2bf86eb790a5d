// LocalStore over a QSettings INI file in a temporary folder: typed keys and their INI
// forms, the local cipher (cross-checked with the openssl command line), first-start
// seeding, damaged values, clearAll, the not-loaded state, file permissions, and what a
// fresh process reads back.
//
// Run as "test_local_store --dump-store <ini file>", the program prints every key as the
// store reads it, as JSON; the round-trip test starts itself that way.

#include "storage/local_store.h"
#include "support/openssl_tool.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace talvex;
using namespace Qt::StringLiterals;

using talvex::test::runOpenssl;

namespace {

// The order of the parts is IV seed, key seed, UUID. The values are fixed so that stored texts and
// ciphers can be compared exactly, and materials A and B differ in each part, so an assertion can
// tell which of the two a store was seeded from.
const KeyMaterial materialA{QStringLiteral("0123456789abcdef"), QStringLiteral("ABCDEFGHIJKLMNOP"),
                            QStringLiteral("3f2b8c1e-5d4a-4b6f-9e21-7c0d5a8b9f10")};
const KeyMaterial materialB{QStringLiteral("qrstuvwxyzQRSTUV"), QStringLiteral("WXYZ012345678901"),
                            QStringLiteral("8d0f5b3a-1c2e-4f60-a7b8-9c0d1e2f3a4b")};

// Both members are texts, so swapping them would still compile but would give another cipher. The
// IV seed comes first here, as it does in the stored "iv,key" text.
LocalSeeds seedsOf(const KeyMaterial &material) {
    return LocalSeeds{material.ivSeed, material.keySeed};
}

QJsonValue jsonOf(const QVariant &value) {
    return QJsonValue::fromVariant(value);
}

// The readers that decipher their value return a plain optional without an error, so a value that
// could not be read and one that is absent both become JSON null here.
QJsonValue jsonOf(const std::optional<QString> &text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// Turns a typed read into one of three JSON forms, so that tests with different value types can
// share a single expected column. A value goes through QVariant to the first overload, which makes
// a text list a JSON array and a qint64 a JSON number.
template <typename T> QJsonValue jsonOf(const ReadResult<T> &result) {
    // Failure is tested first because the line after it would otherwise report a failed read
    // without a value as null, and the tests could no longer tell damage from absence.
    if (result.failed())
        return QStringLiteral("<failed>");
    if (!result.hasValue())
        return QJsonValue(QJsonValue::Null);
    return jsonOf(QVariant::fromValue(*result));
}

// Every key as the store reads it; "<failed>" for a failed read, null for an absent one.
QJsonObject dumpStore(const LocalStore &store) {
    using namespace preferences;
    // The seeds, the stored UUID and the stored user are not dumped in raw form. The last two
    // entries hold the deciphered UUID and user under names of their own, so a dump also shows
    // whether the seeds in the file still fit what was enciphered with them. An entry added here
    // must be added to the expected object in clearAllEmptiesTheStore too.
    QJsonObject dump;
    dump.insert(agreePrivacy.name(), jsonOf(store.read(agreePrivacy)));
    dump.insert(serverConfig.name(), jsonOf(store.read(serverConfig)));
    dump.insert(watcherLoopTime.name(), jsonOf(store.read(watcherLoopTime)));
    dump.insert(testRetryTimes.name(), jsonOf(store.read(testRetryTimes)));
    dump.insert(restUrls.name(), jsonOf(store.read(restUrls)));
    dump.insert(serverMap.name(), jsonOf(store.read(serverMap)));
    dump.insert(speedTest.name(), jsonOf(store.read(speedTest)));
    dump.insert(networkTest.name(), jsonOf(store.read(networkTest)));
    dump.insert(route.name(), jsonOf(store.read(route)));
    dump.insert(bypassLanChina.name(), jsonOf(store.read(bypassLanChina)));
    dump.insert(keepConnection.name(), jsonOf(store.read(keepConnection)));
    dump.insert(startTime.name(), jsonOf(store.read(startTime)));
    dump.insert(reviewed.name(), jsonOf(store.read(reviewed)));
    dump.insert(QStringLiteral("installationId"), jsonOf(store.readInstallationId()));
    dump.insert(QStringLiteral("user"), jsonOf(store.readUserJson()));
    return dump;
}

// The path is read from argv[2] without a check, as main comes here only with exactly three
// arguments.
int dumpStoreMain(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // No key material is passed, so this process cannot seed anything itself: an installation id
    // or user in its output must have come from the file.
    LocalStore store(QString::fromLocal8Bit(argv[2]));
    store.load();
    const QByteArray json = QJsonDocument(dumpStore(store)).toJson(QJsonDocument::Compact);
    // The parent parses the whole standard output as one JSON document, so nothing else may be
    // printed there. The length is given explicitly, and no newline is added.
    std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
    return 0;
}

// The local cipher computed with the openssl command line only: the digest window through
// "openssl md5", the cipher through "openssl enc".
QString opensslLocalEncipher(const QString &plain, const LocalSeeds &seeds) {
    // With -r, openssl prints the 32 hex digits of the digest first and the file name after them,
    // so mid(2, 16) takes digits 2 to 17, counted from 0. Without -r a label would come first and
    // shift the window.
    const auto window = [](const QString &seed) {
        return runOpenssl({QStringLiteral("md5"), QStringLiteral("-r")}, seed.toUtf8()).mid(2, 16);
    };
    // The 16 window characters serve as 16 raw key bytes and are not decoded as hex, which would
    // give just 8 bytes. openssl expects -K and -iv in hex, so the characters are encoded once
    // more below: 16 characters become 32 hex digits, the 128 bits that AES-128 needs.
    const QByteArray key = window(seeds.keySeed);
    const QByteArray iv = window(seeds.ivSeed);
    // openssl enc pads by default, so even an empty plain text gives one block of 16 bytes, or 24
    // base64 characters. An empty result therefore means that the tool did not deliver, which the
    // caller checks. The -A option keeps the base64 on one line; without it, longer output would
    // contain line breaks that the store's text does not have.
    const QByteArray out =
        runOpenssl({QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-e"),
                    QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
                    QString::fromLatin1(iv.toHex()), QStringLiteral("-base64"), QStringLiteral("-A")},
                   plain.toUtf8());
    return QString::fromLatin1(out.trimmed());
}

QFileDevice::Permissions modeBits(const QString &path) {
    // Only the owner/group/other bits; Qt's "user" bits depend on who runs the test.
    return QFileInfo(path).permissions() &
           (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

// QVERIFY leaves just this helper when it fails: the failure is recorded, but the calling test
// goes on. The folder must already exist, since QFile does not create it. The file is closed when
// the function returns, so the content is on disk before a caller opens a store on it.
void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Letters and digits leave out the comma, which separates the two seeds in their stored text. A
// seed with a comma in it would be split at the wrong place when read back.
const QRegularExpression alnum16(QStringLiteral("^[A-Za-z0-9]{16}$"));
// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant. Hex digits must be lower case and braces are not accepted.
const QRegularExpression
    uuidV4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

} // namespace

// QTest runs the private slots in the order of declaration, and a slot ending in _data supplies
// the rows for the slot of the same name. The tests do not build on each other's stores: each that
// needs a file takes a new path, because QSettings objects on one path share their values within
// the process.
class LocalStoreTest : public QObject {
    Q_OBJECT

private:
    // The folder and everything in it are removed when the test object is destroyed at the end of
    // main.
    QTemporaryDir m_dir;
    int m_counter = 0;

    // A fresh INI path inside its own folder for each call.
    QString freshFile() {
        // The counter goes up before it is used, so the first call gives
        // case1/talvex/preferences.conf. Just the name is made, not the folders: a test that
        // writes the file by hand must create its folder first, while the others leave that to the
        // store.
        return m_dir.filePath(QStringLiteral("case%1/talvex/preferences.conf").arg(++m_counter));
    }

private Q_SLOTS:
    // When this check fails, QTest runs none of the other tests, so they can rely on the temporary
    // folder being there.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // Pins the stored format to a constant, so a change made alike to enciphering and deciphering
    // is still noticed; such a change would make values in existing files unreadable. The UUID has
    // 36 characters, is padded to 48 bytes, and so gives 64 base64 characters.
    void localCipherKnownAnswer() {
        // Computed with: openssl md5 for the windows, openssl enc -aes-128-cbc for the cipher.
        const QString cipher =
            QStringLiteral("ARUDDMQmauHPAD4BG9fjDYjQVgVyrDf8A0dnZItuf8R5STfz0PpS7PnsPSWf/qlZ");
        QCOMPARE(localEncipher(materialA.uuid, seedsOf(materialA)), cipher);
        QCOMPARE(localDecipher(cipher, seedsOf(materialA)), std::optional<QString>(materialA.uuid));
    }

    void localCipherMatchesOpenssl_data() {
        QTest::addColumn<QString>("plain");
        // The plain texts sit at the edges of the padding: an empty one becomes a single block of
        // padding, and one of exactly 16 bytes gets a whole extra block, so its cipher is 32 bytes
        // long. The last row shows that the text is enciphered as UTF-8, in which each of its two
        // Chinese characters takes three bytes.
        QTest::newRow("empty") << QString();
        QTest::newRow("one block exactly") << QStringLiteral("0123456789abcdef");
        QTest::newRow("uuid") << materialB.uuid;
        QTest::newRow("user json, UTF-8") << QStringLiteral(R"({"email":"名字@example.com","premium":""})");
    }
    void localCipherMatchesOpenssl() {
        QFETCH(QString, plain);
        const QString expected = opensslLocalEncipher(plain, seedsOf(materialB));
        // Without this check a missing openssl would show up as a cipher mismatch and point to the
        // wrong cause.
        QVERIFY2(!expected.isEmpty(), "the openssl command line did not run");
        QCOMPARE(localEncipher(plain, seedsOf(materialB)), expected);
        // An empty plain text must come back as a value holding an empty text, which is different
        // from the nullopt for a text that cannot be deciphered.
        QCOMPARE(localDecipher(expected, seedsOf(materialB)), std::optional<QString>(plain));
    }

    void localDecipherRejectsDamage_data() {
        QTest::addColumn<QString>("stored");
        // The whole cipher has 48 bytes. Cutting it to 20 leaves one block and 4 bytes of a
        // second, which is valid base64 but not a whole number of cipher blocks.
        const QString good = localEncipher(materialA.uuid, seedsOf(materialA));
        QTest::newRow("not base64") << QStringLiteral("#not base64#");
        QTest::newRow("truncated to a partial block")
            << QString::fromLatin1(QByteArray::fromBase64(good.toLatin1()).left(20).toBase64());
        // A wrong key can by chance leave bytes that look like valid padding. Both materials are
        // constants, so this row gives the same result in each run, which random seeds would not
        // guarantee.
        QTest::newRow("enciphered with other seeds") << localEncipher(materialA.uuid, seedsOf(materialB));
        // An empty text cannot be a cipher, because padding makes even the cipher of an empty
        // plain text one block long.
        QTest::newRow("empty") << QString();
        // The dashes are outside the standard base64 alphabet, and even without them the 32 hex
        // digits would decode to 24 bytes, which is one and a half blocks.
        QTest::newRow("plain uuid") << materialA.uuid;
    }
    void localDecipherRejectsDamage() {
        QFETCH(QString, stored);
        QCOMPARE(localDecipher(stored, seedsOf(materialA)), std::nullopt);
    }

    void seedsSplitAtCommas_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("ivSeed");
        QTest::addColumn<QString>("keySeed");
        // QTest stores a character literal streamed into a row as a QString, which is why plain
        // literals fit the text columns here. In a QByteArray column they would be of the wrong
        // type.
        QTest::newRow("two parts") << "iv,key" << true << "iv"
                                   << "key";
        QTest::newRow("extra parts ignored") << "iv,key,more" << true << "iv"
                                             << "key";
        QTest::newRow("no comma") << "ivkey" << false << QString() << QString();
        QTest::newRow("empty") << "" << false << QString() << QString();
    }
    void seedsSplitAtCommas() {
        QFETCH(QString, stored);
        QFETCH(bool, usable);
        const std::optional<LocalSeeds> seeds = LocalSeeds::fromStoredText(stored);
        QCOMPARE(seeds.has_value(), usable);
        // The seed columns are fetched for usable rows alone; in the other rows they are empty and
        // mean nothing. The check also keeps the test from dereferencing an empty optional.
        if (seeds) {
            QFETCH(QString, ivSeed);
            QFETCH(QString, keySeed);
            QCOMPARE(seeds->ivSeed, ivSeed);
            QCOMPARE(seeds->keySeed, keySeed);
        }
    }

    // Two materials are made so that each can be checked for its form and the pair for being
    // different. Generated values cannot be compared with constants, hence the patterns.
    void generatedKeyMaterialIsFreshAndWellFormed() {
        const KeyMaterial first = KeyMaterial::generate();
        const KeyMaterial second = KeyMaterial::generate();
        for (const KeyMaterial &material : {first, second}) {
            QVERIFY2(alnum16.match(material.ivSeed).hasMatch(), qPrintable(material.ivSeed));
            QVERIFY2(alnum16.match(material.keySeed).hasMatch(), qPrintable(material.keySeed));
            QVERIFY2(uuidV4.match(material.uuid).hasMatch(), qPrintable(material.uuid));
        }
        QVERIFY(first.ivSeed != second.ivSeed && first.keySeed != second.keySeed &&
                first.uuid != second.uuid);
        // The two seeds of one material must differ as well. Equal seeds would give equal digest
        // windows, and so the same 16 bytes as key and as IV.
        QVERIFY(first.ivSeed != first.keySeed);
    }

    void firstStartSeedsOnceAndKeepsValues() {
        // The same path is opened twice with different material, and the first store is destroyed
        // before the second is made. Whatever the second one reads from material A must therefore
        // have outlived the first store.
        const QString file = freshFile();
        {
            LocalStore store(file, materialA);
            QVERIFY(store.load());
            QCOMPARE(store.read(preferences::ivKey).value(),
                     std::optional<QString>(u"0123456789abcdef,ABCDEFGHIJKLMNOP"_s));
            // The UUID is stored enciphered, never in the clear.
            QCOMPARE(store.read(preferences::uuid).value(),
                     std::optional<QString>(localEncipher(materialA.uuid, seedsOf(materialA))));
            QCOMPARE(store.readInstallationId(), std::optional<QString>(materialA.uuid));
        }
        // Material B is offered but must not be used, since usable seeds and a readable UUID are
        // already stored. If loading replaced them, the installation would change its id at each
        // start, and a stored user could no longer be deciphered.
        LocalStore second(file, materialB);
        QVERIFY(second.load());
        QCOMPARE(second.read(preferences::ivKey).value(),
                 std::optional<QString>(u"0123456789abcdef,ABCDEFGHIJKLMNOP"_s));
        QCOMPARE(second.readInstallationId(), std::optional<QString>(materialA.uuid));
    }

    // What the next start (with material B) does after the first start (with material A)
    // and a change to the stored key material or UUID.
    void nextStartAfterDamage_data() {
        QTest::addColumn<QByteArray>("damage"); // key to remove, or key=value to store
        QTest::addColumn<QString>("expectedSeeds");
        QTest::addColumn<QString>("expectedId");
        // The expected seeds are compared in their stored form, the two seeds joined by a comma,
        // because that is what the raw read in the test returns.
        const QString seedsA = seedsOf(materialA).toStoredText();
        const QString seedsB = seedsOf(materialB).toStoredText();
        QTest::newRow("nothing changed") << QByteArray() << seedsA << materialA.uuid;
        QTest::newRow("uuid removed: new uuid, old seeds")
            << QByteArray("key_uuid") << seedsA << materialB.uuid;
        // The UUID itself is untouched in this row, but it was enciphered with the seeds of
        // material A. Under the new seeds it cannot be deciphered, so it has to be replaced
        // together with them.
        QTest::newRow("seeds removed: new seeds, new uuid")
            << QByteArray("key_iv_k") << seedsB << materialB.uuid;
        // "AAAA" is valid base64 for 3 bytes, less than one cipher block. The seeds are still
        // good, so they stay and just the UUID is made new, enciphered with the old seeds.
        QTest::newRow("uuid damaged: new uuid") << QByteArray("key_uuid=AAAA") << seedsA << materialB.uuid;
        // "garbage" does not split into two seeds, so it counts as no seeds at all, and the row
        // ends like the one in which they were removed.
        QTest::newRow("seeds without comma: replaced")
            << QByteArray("key_iv_k=garbage") << seedsB << materialB.uuid;
        // A well-formed pair is kept even though it is not the pair the UUID was enciphered with.
        // The UUID of material B is then stored under "other,seeds". Seeds need not have 16
        // characters, because the key and the IV are cut from their digests.
        QTest::newRow("seeds of another installation")
            << QByteArray("key_iv_k=other,seeds") << "other,seeds" << materialB.uuid;
    }
    void nextStartAfterDamage() {
        QFETCH(QByteArray, damage);
        QFETCH(QString, expectedSeeds);
        QFETCH(QString, expectedId);
        const QString file = freshFile();
        {
            LocalStore first(file, materialA);
            QVERIFY(first.load());
        }
        // An empty damage entry leaves the file alone and so covers the plain second start.
        if (!damage.isEmpty()) {
            QSettings settings(file, QSettings::IniFormat);
            // One part means that the key is removed, two mean that a value is stored: "key_uuid"
            // removes, while "key_iv_k=other,seeds" stores the text "other,seeds". Going through
            // setValue with a QString keeps the comma inside one text; typed unquoted into the
            // file, it would make a list.
            const QList<QByteArray> parts = damage.split('=');
            if (parts.size() == 1)
                settings.remove(QString::fromLatin1(parts[0]));
            else
                settings.setValue(QString::fromLatin1(parts[0]), QString::fromLatin1(parts[1]));
            settings.sync();
        }
        LocalStore next(file, materialB);
        QVERIFY(next.load());
        QCOMPARE(next.read(preferences::ivKey).value(), std::optional<QString>(expectedSeeds));
        QCOMPARE(next.readInstallationId(), std::optional<QString>(expectedId));
    }

    void storeWithoutMaterialSeedsNothing() {
        const QString file = freshFile();
        // A store without material loads successfully all the same; what is missing shows up in
        // the reads and in the refused user below.
        LocalStore store(file);
        QVERIFY(store.load());
        QCOMPARE(store.readInstallationId(), std::nullopt);
        QCOMPARE(store.read(preferences::ivKey).value(), std::nullopt);
        // Without seeds a user cannot be stored.
        QVERIFY(!store.saveUserJson(QStringLiteral(R"({"token":"t"})")));
        // The raw key is checked as well, so a refused save cannot have left the user behind in
        // readable form.
        QCOMPARE(store.read(preferences::loginInfo).value(), std::nullopt);
    }

    // With no seeds in the file and none supplied, the stored UUID is returned as it stands. This
    // holds just for the case without seeds: where seeds exist, a text that does not decipher is
    // treated as damaged.
    void uuidStoredInTheClearWithoutSeeds() {
        const QString file = freshFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file, "[General]\nkey_uuid=plain-id\n");
        LocalStore store(file);
        QVERIFY(store.load());
        QCOMPARE(store.readInstallationId(), std::optional<QString>(u"plain-id"_s));
    }

    void userRoundTripAndDamage_data() {
        QTest::addColumn<QString>("stored"); // empty: the saved value itself
        QTest::addColumn<bool>("readable");
        QTest::newRow("saved value") << QString() << true;
        QTest::newRow("enciphered with other seeds")
            << localEncipher(QStringLiteral(R"({"token":"t"})"), seedsOf(materialB)) << false;
        QTest::newRow("not base64") << QStringLiteral("%%%") << false;
        // A readable user text is not accepted once seeds exist. It has to decipher first, so a
        // user written into the file by hand reads as absent.
        QTest::newRow("plain json") << QStringLiteral(R"({"token":"t"})") << false;
    }
    void userRoundTripAndDamage() {
        QFETCH(QString, stored);
        QFETCH(bool, readable);
        LocalStore store(freshFile(), materialA);
        QVERIFY(store.load());
        const QString json = QStringLiteral(R"({"id":7,"token":"t-1","email":"a@b.c","premium":"gold"})");
        QVERIFY(store.saveUserJson(json));
        // The same text and seeds always give the same cipher, since the IV comes from a stored
        // seed and not from a new random value. That is what allows an exact comparison here.
        QCOMPARE(store.read(preferences::loginInfo).value(),
                 std::optional<QString>(localEncipher(json, seedsOf(materialA))));
        // The general write stores the text as given and bypasses the cipher, which is how the
        // damaged values get in place of the good one.
        if (!stored.isEmpty())
            QVERIFY(store.write(preferences::loginInfo, stored));
        QCOMPARE(store.readUserJson(), readable ? std::optional<QString>(json) : std::nullopt);
        QVERIFY(store.removeUser());
        QCOMPARE(store.readUserJson(), std::nullopt);
        // In the damaged rows the user was unreadable even before the removal, so the line above
        // proves nothing for them. The raw read shows that the key itself is gone.
        QCOMPARE(store.read(preferences::loginInfo).value(), std::nullopt);
    }

    void absentKeysReadTheirDefaults() {
        LocalStore store(freshFile());
        QVERIFY(store.load());
        // Privacy, route and reviewed answer an absent key with a real value, so callers need not
        // handle a missing one. The texts, the URLs and the start time have no default and give a
        // successful read without a value.
        QCOMPARE(store.isPrivacyAgreed().value(), std::optional<bool>(false));
        QCOMPARE(store.readRoute().value(), std::optional<QString>(u"bypass_china"_s));
        QCOMPARE(store.isKeepConnection(), false);
        QCOMPARE(store.isReviewed().value(), std::optional<bool>(false));
        for (const ReadResult<QString> &text :
             {store.readServerConfigText(), store.readServerMapText(), store.readSpeedTestsText()}) {
            QVERIFY(!text.failed());
            QCOMPARE(text.value(), std::nullopt);
        }
        QVERIFY(!store.readBaseUrls().failed() && !store.readBaseUrls().hasValue());
        QVERIFY(!store.readStartTime().failed() && !store.readStartTime().hasValue());
    }

    void setRouteAcceptsOnlyTheTwoModes_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QJsonValue>("bypassLanChina");
        QTest::addColumn<QString>("storedRoute");
        // One call sets two keys that must agree: "all" stores the flag as false, "bypass_china"
        // as true. A refused route must leave both untouched, so the flag stays null and the route
        // reads as its default.
        QTest::newRow("all") << "all" << true << QJsonValue(false) << "all";
        QTest::newRow("bypass_china") << "bypass_china" << true << QJsonValue(true) << "bypass_china";
        QTest::newRow("global refused")
            << "global" << false << QJsonValue(QJsonValue::Null) << "bypass_china";
        QTest::newRow("empty refused") << "" << false << QJsonValue(QJsonValue::Null) << "bypass_china";
    }
    void setRouteAcceptsOnlyTheTwoModes() {
        QFETCH(QString, route);
        QFETCH(bool, accepted);
        QFETCH(QJsonValue, bypassLanChina);
        QFETCH(QString, storedRoute);
        LocalStore store(freshFile());
        QVERIFY(store.load());
        QCOMPARE(store.setRoute(route), accepted);
        QCOMPARE(jsonOf(store.read(preferences::bypassLanChina)), bypassLanChina);
        QCOMPARE(store.readRoute().value(), std::optional<QString>(storedRoute));
        // The presence of the key is checked in the settings, because the default of the route is
        // itself "bypass_china": reading it back cannot tell a refused call from a stored value.
        QCOMPARE(QSettings(store.location(), QSettings::IniFormat).contains(u"key_route"_s), accepted);
    }

    // Values as another program or an older version may have left them in the INI file.
    void readsOfIniText_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("expected"); // "<failed>" for a failed read
        const QJsonValue failed(QStringLiteral("<failed>"));
        // QSettings decides the type from the form of the text before the store sees it: an
        // unquoted comma makes a list, @ByteArray(...) a byte array and @Invalid() an invalid
        // value. The rest arrives as text, and the store has to convert it to the type of the key.
        QTest::newRow("boolean true")
            << QByteArray("key_agree_privacy=true") << "key_agree_privacy" << QJsonValue(true);
        // QVariant would turn both "1" and "maybe" into true. The store is stricter and fails, so
        // a damaged flag is not taken for consent.
        QTest::newRow("boolean as 1") << QByteArray("key_reviewed=1") << "key_reviewed" << failed;
        QTest::newRow("boolean as word")
            << QByteArray("key_agree_privacy=maybe") << "key_agree_privacy" << failed;
        // The value does not fit into 32 bits, so this row would also catch an integer read
        // through int.
        QTest::newRow("integer") << QByteArray("key_start_time=1765800000000") << "key_start_time"
                                 << QJsonValue(qint64(1765800000000));
        QTest::newRow("negative integer")
            << QByteArray("key_watcher_loop_time=-5") << "key_watcher_loop_time" << QJsonValue(-5);
        QTest::newRow("integer as text") << QByteArray("key_start_time=soon") << "key_start_time" << failed;
        // A fraction is refused, not rounded: 2.5 becomes neither 2 nor 3.
        QTest::newRow("integer as float")
            << QByteArray("key_test_retry_times=2.5") << "key_test_retry_times" << failed;
        // The unquoted comma has already split the value into two items. The store does not join
        // them again, since the spacing around the comma is lost, and reports a failure. Two rows
        // further on, the quoted form keeps its comma and reads as text.
        QTest::newRow("text as list")
            << QByteArray("key_server_config=a, b") << "key_server_config" << failed;
        QTest::newRow("text as bytes") << QByteArray("key_route=@ByteArray(all)") << "key_route" << failed;
        QTest::newRow("quoted text with comma")
            << QByteArray("key_route=\"a, b\"") << "key_route" << QJsonValue(QStringLiteral("a, b"));
        // QSettings writes a list of one item just like a plain text, and an empty list as
        // @Invalid(). A list key must therefore accept both forms, or lists of these lengths would
        // not survive a restart.
        QTest::newRow("list of one") << QByteArray("key_rest_urls=https://a") << "key_rest_urls"
                                     << QJsonValue(QJsonArray{QStringLiteral("https://a")});
        QTest::newRow("empty list") << QByteArray("key_rest_urls=@Invalid()") << "key_rest_urls"
                                    << QJsonValue(QJsonArray{});
        QTest::newRow("list of two") << QByteArray("key_rest_urls=https://a, https://b") << "key_rest_urls"
                                     << QJsonValue(QJsonArray{QStringLiteral("https://a"),
                                                              QStringLiteral("https://b")});
        QTest::newRow("list as bytes")
            << QByteArray("key_rest_urls=@ByteArray(x)") << "key_rest_urls" << failed;
        // A key that is present with no text after the equals sign is an empty value and not an
        // absent key, so an empty text is expected and not null.
        QTest::newRow("empty text") << QByteArray("key_speed_test=") << "key_speed_test"
                                    << QJsonValue(QString());
        // The typed read fails, while isKeepConnection, which returns a plain bool and cannot
        // report an error, has to fall back to false. The test checks both for this key.
        QTest::newRow("keep-connection damaged reads false")
            << QByteArray("key_keep_connection=yes") << "key_keep_connection" << failed;
    }
    void readsOfIniText() {
        QFETCH(QByteArray, line);
        QFETCH(QString, key);
        QFETCH(QJsonValue, expected);
        const QString file = freshFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file, "[General]\n" + line + "\n");
        LocalStore store(file);
        QVERIFY(store.load());
        // Reading through the dump gives each type of key the same JSON form, so one test body
        // serves all rows, and the key column picks the entry to compare.
        QCOMPARE(dumpStore(store).value(key), expected);
        if (key == QLatin1String("key_keep_connection"))
            QCOMPARE(store.isKeepConnection(), false);
    }

    // Values of the wrong type written by other code in this process (QSettings shares its
    // in-memory copy between objects on the same file).
    void readsOfTypedValues_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QJsonValue>("expected");
        const QJsonValue failed(QStringLiteral("<failed>"));
        // A value set in this process keeps its type, so the store meets a real integer here. It
        // does not convert it to "42"; the same goes for a boolean under an integer key in the
        // next row.
        QTest::newRow("integer under a text key") << "key_server_config" << QVariant(42) << failed;
        QTest::newRow("boolean under an integer key") << "key_start_time" << QVariant(true) << failed;
        QTest::newRow("text list under a boolean key")
            << "key_agree_privacy" << QVariant(QStringList{u"true"_s}) << failed;
        // A variant list is accepted if its items are all texts. One number among them, as in the
        // next row, fails the whole read; the number is neither converted nor dropped.
        QTest::newRow("variant list of texts re-typed")
            << "key_rest_urls" << QVariant(QVariantList{u"https://a"_s, u"https://b"_s})
            << QJsonValue(QJsonArray{QStringLiteral("https://a"), QStringLiteral("https://b")});
        QTest::newRow("variant list with a number")
            << "key_rest_urls" << QVariant(QVariantList{u"https://a"_s, 3}) << failed;
        QTest::newRow("unsigned integer") << "key_start_time" << QVariant(quint64(12)) << QJsonValue(12);
        // The largest quint64 is 2^64 - 1, while a qint64 ends at 2^63 - 1. A plain conversion
        // would wrap to -1, so the read has to fail, whereas the 12 above fits and is accepted.
        QTest::newRow("unsigned integer beyond range")
            << "key_start_time" << QVariant(std::numeric_limits<quint64>::max()) << failed;
    }
    void readsOfTypedValues() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QJsonValue, expected);
        LocalStore store(freshFile());
        QVERIFY(store.load());
        QSettings other(store.location(), QSettings::IniFormat);
        other.setValue(key, value);
        other.sync();
        QCOMPARE(dumpStore(store).value(key), expected);
    }

    // The reads that parse stored JSON: what each makes of absent, empty, damaged and valid
    // values. "none" is a successful read without a value.
    void parsedReads_data() {
        QTest::addColumn<QByteArray>("line"); // INI line, empty for an absent key
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected"); // "none", "value" or "failed"
        // Converts the literals to the column types. Streamed directly, the line would be stored
        // as a QString and would not match its QByteArray column.
        const auto row = [](const char *name, const char *key, const char *line, const char *expected) {
            QTest::newRow(name) << QByteArray(line) << QString::fromLatin1(key)
                                << QString::fromLatin1(expected);
        };
        // The server config is read leniently: whatever is damaged counts as no config, and no
        // error is reported. An empty object is still a config, so {} gives a value.
        row("config absent", "key_server_config", "", "none");
        row("config empty", "key_server_config", "key_server_config=", "none");
        row("config not json", "key_server_config", "key_server_config=nope", "none");
        row("config json array", "key_server_config", "key_server_config=[]", "none");
        // After C++ and INI unescaping the stored text is {"minVersion":"1"}. It is valid JSON
        // with a text where the config needs another type, and that one member makes the whole
        // config count as absent.
        row("config member of wrong type", "key_server_config",
            "key_server_config=\"{\\\"minVersion\\\":\\\"1\\\"}\"", "none");
        // The plain text read of this key fails for the same line, as readsOfIniText shows. The
        // parsing read turns that failure into "none" as well.
        row("config stored as a list", "key_server_config", "key_server_config=a, b", "none");
        row("config empty object", "key_server_config", "key_server_config={}", "value");
        // The server map is strict where the config is lenient: absent and empty are "none", but
        // damage is reported as a failure, so a caller can tell a broken map from one that was not
        // saved yet.
        row("map absent", "key_server_map", "", "none");
        row("map empty", "key_server_map", "key_server_map=", "none");
        row("map not json: fails", "key_server_map", "key_server_map=nope", "failed");
        row("map server without profile: fails", "key_server_map", "key_server_map=\"{\\\"de\\\":[{}]}\"",
            "failed");
        row("map stored as a list: fails", "key_server_map", "key_server_map=a, b", "failed");
        row("map empty object", "key_server_map", "key_server_map={}", "value");
        // Speed tests are lenient like the config. One item that is not an object drops the whole
        // list, including the valid {} before it. An empty text is "none", but an empty array is a
        // value: a list with no records.
        row("speed tests absent", "key_speed_test", "", "none");
        row("speed tests empty", "key_speed_test", "key_speed_test=", "none");
        row("speed tests not json", "key_speed_test", "key_speed_test=[", "none");
        row("speed tests with a number", "key_speed_test", "key_speed_test=\"[{}, 1]\"", "none");
        row("speed tests empty array", "key_speed_test", "key_speed_test=[]", "value");
    }
    void parsedReads() {
        QFETCH(QByteArray, line);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const QString file = freshFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file, "[General]\n" + line + "\n");
        LocalStore store(file);
        QVERIFY(store.load());
        // The three reads return results of different types, so the lambda is generic and reduces
        // each to a word that the rows can name.
        const auto outcome = [](const auto &result) {
            return result.failed() ? u"failed"_s : result.hasValue() ? u"value"_s : u"none"_s;
        };
        QString actual;
        if (key == u"key_server_config"_s)
            actual = outcome(store.readServerConfig());
        else if (key == u"key_server_map"_s)
            actual = outcome(store.readServerMap());
        else
            actual = outcome(store.readSpeedTests());
        QCOMPARE(actual, expected);
    }

    void recordsRoundTrip() {
        LocalStore store(freshFile(), materialA);
        QVERIFY(store.load());
        ServerConfig config;
        config.url = u"https://api.example"_s;
        config.urls = QStringList{u"https://a"_s};
        // The watcher loop time and the retry count are not set in this config, so the 60000 and 2
        // expected below are what an otherwise untouched config yields.
        config.launchTime = 5000;
        QVERIFY(store.saveServerConfig(config));
        QVERIFY(store.saveWatcherSettings(config));
        QCOMPARE(store.readServerConfig().value(), std::optional<ServerConfig>(config));
        QCOMPARE(store.read(preferences::watcherLoopTime).value(), std::optional<qint64>(60000));
        QCOMPARE(store.read(preferences::testRetryTimes).value(), std::optional<qint64>(2));

        ServerRecord server;
        server.serverName = u"Frankfurt"_s;
        server.profile.id = 7;
        ServerMap map;
        // The second location has no servers. It must come back as an empty list and not disappear
        // from the map.
        map.locations = {{u"de"_s, {server}}, {u"at"_s, {}}};
        QVERIFY(store.saveServerMap(map));
        QCOMPARE(store.readServerMap().value(), std::optional<ServerMap>(map));

        SpeedTestRecord record;
        record.uuid = u"r-1"_s;
        record.connectTs = 120;
        QVERIFY(store.saveSpeedTests(QList<SpeedTestRecord>{record}));
        QCOMPARE(store.readSpeedTests().value(), std::optional<QList<SpeedTestRecord>>({record}));
        // No records: the empty text, which reads as none.
        QVERIFY(store.saveSpeedTests(std::nullopt));
        QCOMPARE(store.read(preferences::speedTest).value(), std::optional<QString>(QString()));
        QVERIFY(!store.readSpeedTests().failed() && !store.readSpeedTests().hasValue());

        NetworkTestEntry entry;
        entry.testUrl = u"http://127.0.0.1/test"_s;
        QVERIFY(store.saveNetworkTests({entry}));
        // The records are parsed from the raw text here, which checks that the saved text is in
        // the form that the record's own parser accepts.
        QCOMPARE(NetworkTestEntry::listFromJsonText(store.read(preferences::networkTest)->toUtf8()),
                 std::optional<QList<NetworkTestEntry>>({entry}));

        UserRecord user;
        user.id = 3;
        user.token = u"token-3"_s;
        // The empty text is deliberate: the comparison below fails if it is not restored as it was
        // set.
        user.premium = u""_s;
        QVERIFY(store.saveUser(user));
        QCOMPARE(store.readUser(), std::optional<UserRecord>(user));
        // A stored user whose JSON does not describe a user reads as signed out.
        QVERIFY(store.saveUserJson(u"{\"id\":\"three\"}"_s));
        QCOMPARE(store.readUser(), std::nullopt);
    }

    void userNeedsKeyMaterial() {
        LocalStore store(freshFile());
        QVERIFY(store.load());
        UserRecord user;
        user.token = u"t"_s;
        // The typed save follows the same rule as saveUserJson: without seeds it answers false and
        // stores nothing, not even unenciphered.
        QVERIFY(!store.saveUser(user));
        QCOMPARE(store.read(preferences::loginInfo).value(), std::nullopt);
        QCOMPARE(store.readUser(), std::nullopt);
    }

    void installationIdOfWrongTypeReadsNone() {
        const QString file = freshFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        // None of the three values is a text once QSettings has read it: the unquoted commas make
        // lists of the seeds and the user, and the UUID becomes a byte array. These readers have
        // no way to report an error, so they answer with nullopt. The store gets no material, so
        // loading cannot replace the bad seeds.
        writeFile(file, "[General]\nkey_iv_k=a,b\nkey_uuid=@ByteArray(x)\nkey_login_info=x, y\n");
        LocalStore store(file);
        QVERIFY(store.load());
        QCOMPARE(store.readInstallationId(), std::nullopt);
        QCOMPARE(store.readUserJson(), std::nullopt);
    }

    void notLoadedStoreFailsEverything() {
        // The store has its material and path but was not loaded. Reads that can carry an error
        // must say NotLoaded and not hand out a default, while those returning a bool or an
        // optional fall back to false or nullopt.
        LocalStore store(freshFile(), materialA);
        QVERIFY(!store.isLoaded());
        QCOMPARE(store.isPrivacyAgreed().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readServerConfigText().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readBaseUrls().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readRoute().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readStartTime().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.isReviewed().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.isKeepConnection(), false);
        QCOMPARE(store.readInstallationId(), std::nullopt);
        QCOMPARE(store.readUserJson(), std::nullopt);
        QCOMPARE(store.readUser(), std::nullopt);
        // The lenient parsing reads turn damaged text into "none", but they must pass this error
        // on; otherwise a missing load would look like an empty store.
        QCOMPARE(store.readServerConfig().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readServerMap().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QCOMPARE(store.readSpeedTests().error(), std::optional<StoreError>(StoreError::NotLoaded));
        QVERIFY(!store.setPrivacyAgreed());
        QVERIFY(!store.setRoute(u"all"_s));
        QVERIFY(!store.saveBaseUrls({u"https://a"_s}));
        QVERIFY(!store.saveUserJson(u"{}"_s));
        QVERIFY(!store.removeUser());
        QVERIFY(!store.clearAll());
        // Neither the constructor nor the refused writes may create the file, as that would be a
        // change on disk before loading.
        QVERIFY(!QFileInfo::exists(store.location()));
        // Loading later seeds as usual.
        QVERIFY(store.load());
        QCOMPARE(store.readInstallationId(), std::optional<QString>(materialA.uuid));
    }

    void clearAllEmptiesTheStore() {
        LocalStore store(freshFile(), materialA);
        QVERIFY(store.load());
        // Nearly all keys of the dump get a value first, so that the comparison after clearing
        // shows they were removed and not merely absent from the start.
        QVERIFY(store.setPrivacyAgreed());
        QVERIFY(store.saveServerConfigText(u"{}"_s));
        QVERIFY(store.saveWatcherSettings(60000, 2));
        QVERIFY(store.saveBaseUrls({u"https://a"_s}));
        QVERIFY(store.setRoute(u"all"_s));
        QVERIFY(store.setKeepConnection(true));
        QVERIFY(store.saveStartTime(1));
        QVERIFY(store.setReviewed());
        QVERIFY(store.saveUserJson(u"{}"_s));
        {
            // A key in a group the store does not know is added from outside. clearAll must remove
            // it too, so deleting just the store's own keys one by one would not be enough.
            QSettings foreign(store.location(), QSettings::IniFormat);
            foreign.setValue(u"group/unknown"_s, 1);
            foreign.sync();
        }

        QVERIFY(store.clearAll());

        // A cleared store reads like a new one without material: keys with a default show it, the
        // others are null. The installation id is null as well, because clearAll removes the seeds
        // and the UUID and does not make new ones.
        const QJsonObject expected{{u"key_agree_privacy"_s, false},
                                   {u"key_server_config"_s, QJsonValue::Null},
                                   {u"key_watcher_loop_time"_s, QJsonValue::Null},
                                   {u"key_test_retry_times"_s, QJsonValue::Null},
                                   {u"key_rest_urls"_s, QJsonValue::Null},
                                   {u"key_server_map"_s, QJsonValue::Null},
                                   {u"key_speed_test"_s, QJsonValue::Null},
                                   {u"key_network_test"_s, QJsonValue::Null},
                                   {u"key_route"_s, u"bypass_china"_s},
                                   {u"bypass-lan-china"_s, QJsonValue::Null},
                                   {u"key_keep_connection"_s, false},
                                   {u"key_start_time"_s, QJsonValue::Null},
                                   {u"key_reviewed"_s, false},
                                   {u"installationId"_s, QJsonValue::Null},
                                   {u"user"_s, QJsonValue::Null}};
        QCOMPARE(dumpStore(store), expected);
        QVERIFY(!store.readServerConfig().failed() && !store.readServerConfig().hasValue());
        QCOMPARE(store.readUser(), std::nullopt);
        // Defaults can hide a leftover key, and the dump does not list the raw seeds, so the
        // settings themselves are asked. The list must be empty, including the foreign group.
        QCOMPARE(QSettings(store.location(), QSettings::IniFormat).allKeys(), QStringList());
        // The key material comes back at the next start only.
        LocalStore nextStart(store.location(), materialB);
        QVERIFY(nextStart.load());
        QCOMPARE(nextStart.readInstallationId(), std::optional<QString>(materialB.uuid));
    }

    // A fresh process reads every value as it was written, though the INI file keeps no
    // types (booleans and integers come back as text, a one-item list as a text and an
    // empty list as an invalid value).
    void freshProcessReadsWhatWasWritten_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QString>("text");
        QTest::newRow("no urls, empty text") << QStringList() << QString();
        QTest::newRow("one url, json with commas")
            << QStringList{u"https://a.example"_s} << QStringLiteral(R"({"a":1, "b":"x,y", "c":[1,2]})");
        // Items with commas of their own must not be split: three URLs go in and three must come
        // out, not five. The text adds a newline, a tab and quotes, which have to be escaped in a
        // file made of lines.
        QTest::newRow("urls with comma, text with newline and quotes")
            << QStringList{u"https://a"_s, u"https://b,c"_s, u"a, b"_s}
            << QStringLiteral("line1\n\"line2\"\t");
        // Unescaped, this text is the mark for an invalid value, which a list key reads as an
        // empty list. It must return as one item holding these very characters.
        QTest::newRow("text that looks like INI markup")
            << QStringList{u"@Invalid()"_s} << QStringLiteral("@Invalid()");
        // Outer spaces, a semicolon and brackets have a meaning in INI files or get trimmed there,
        // so they survive only if the value is quoted or escaped.
        QTest::newRow("padded and Chinese text")
            << QStringList{u" x "_s} << QStringLiteral("  智能路由 ; [x] ");
    }
    void freshProcessReadsWhatWasWritten() {
        QFETCH(QStringList, urls);
        QFETCH(QString, text);
        const QString file = freshFile();
        // The dump is taken from the first store while it is still open, and the child's dump must
        // equal it. Leaving the block destroys the store before the child opens the file.
        QJsonObject written;
        {
            LocalStore store(file, materialA);
            QVERIFY(store.load());
            QVERIFY(store.setPrivacyAgreed());
            QVERIFY(store.saveServerConfigText(text));
            QVERIFY(store.saveWatcherSettings(300000, -1));
            QVERIFY(store.saveBaseUrls(urls));
            // The suffix makes the map text differ from the config text, so mixing up the two keys
            // would be noticed.
            QVERIFY(store.saveServerMapText(text + u"map"_s));
            QVERIFY(store.saveSpeedTestsText(QString()));
            QVERIFY(store.saveNetworkTestsText(u"[]"_s));
            QVERIFY(store.setRoute(u"all"_s));
            QVERIFY(store.setKeepConnection(false));
            QVERIFY(store.saveStartTime(1765800000123));
            QVERIFY(store.setReviewed());
            QVERIFY(store.saveUserJson(text));
            written = dumpStore(store);
        }
        QProcess child;
        // QSettings shares its values within a process, so a second store here could read them
        // from memory. A separate process has just the file to go by.
        child.start(QCoreApplication::applicationFilePath(), {u"--dump-store"_s, file});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QJsonObject read = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
        QCOMPARE(read, written);
        // Equal dumps alone would also pass if both sides were wrong in the same way, for instance
        // with "<failed>" in both. These three lines compare with the values that were put in. The
        // user also shows that the seeds in the file decipher it in the other process.
        QCOMPARE(read.value(u"key_rest_urls"_s).toArray().size(), urls.size());
        QCOMPARE(read.value(u"key_start_time"_s), QJsonValue(qint64(1765800000123)));
        QCOMPARE(read.value(u"user"_s), QJsonValue(text));
    }

    void fileIsPrivateToTheUser() {
        const QString file = freshFile();
        const QString folder = QFileInfo(file).absolutePath();
        // An existing, world-readable file is restricted when the store opens; the existing
        // folder around it is not the store's to change (it may be shared, like /tmp).
        QVERIFY(QDir().mkpath(folder));
        // Qt gives each class of users one hex digit: owner, current user, group, other. 0x7755 is
        // therefore rwxr-xr-x, and 0x6644 below is rw-r--r--.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
        writeFile(file, "[General]\nkey_reviewed=true\n");
        QVERIFY(QFile::setPermissions(file, QFileDevice::Permissions(0x6644)));

        LocalStore store(file, materialA);
        QVERIFY(store.load());
        // The permissions are checked after a write, so the result also covers the file as saving
        // leaves it and not just as opening does.
        QVERIFY(store.setRoute(u"all"_s));
        QCOMPARE(modeBits(file), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(QFileInfo(folder).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
        // Restricting the file must not cost its content: the value written by hand before the
        // store opened is still there.
        QCOMPARE(store.isReviewed().value(), std::optional<bool>(true));

        // A folder the store makes is the user's alone.
        const QString newFile = freshFile();
        // Here neither the folder nor the file exists yet. The folder needs the execute bit for
        // its owner, without which the file inside could not be reached.
        LocalStore fresh(newFile, materialA);
        QVERIFY(fresh.load());
        QVERIFY(fresh.setPrivacyAgreed());
        QCOMPARE(modeBits(newFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(modeBits(QFileInfo(newFile).absolutePath()),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void failedWriteAnswersFalseButKeepsTheValueInMemory() {
        // The store's folder would have to be inside a regular file: nothing can be written,
        // whoever runs the test.
        const QString blocker = m_dir.filePath(u"blocker"_s);
        writeFile(blocker, "not a folder");
        LocalStore store(blocker + u"/talvex/preferences.conf"_s);
        // Loading succeeds even though the seeds cannot reach the disk. The program can run on
        // such a system; each write then reports that it was not saved.
        QVERIFY(store.load());
        QVERIFY(!store.setRoute(u"all"_s));
        // A false answer means "not saved", not "not changed": for the rest of this run, readers
        // see the new route.
        QCOMPARE(store.readRoute().value(), std::optional<QString>(u"all"_s));
        QVERIFY(!store.saveBaseUrls({u"https://a"_s}));
        QCOMPARE(store.readBaseUrls().value(), std::optional<QStringList>(QStringList{u"https://a"_s}));
    }

    // A preferences file with a line QSettings cannot read: the readable values stay, and
    // every later write answers by its own outcome, true once saved, false when the file
    // cannot be written, true again when it can (with the value that failed before).
    void eachWriteAnswersByItsOwnOutcome() {
        const QString file = freshFile();
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file, "[General]\nkey_route=all\nthis line has no equals sign\nkey_keep_connection=true\n");
        LocalStore store(file, materialA);
        // The unreadable line does not make loading fail, and the keys on both sides of it are
        // read, as the next two checks show.
        QVERIFY(store.load());
        QCOMPARE(store.readRoute().value(), std::optional<QString>(u"all"_s));
        QVERIFY(store.isKeepConnection());
        UserRecord user;
        user.token = u"token-1"_s;
        user.email = u"ana@talvex.test"_s;
        // The earlier trouble with the bad line must not stick to the store: this save reaches the
        // file, so it has to answer true.
        QVERIFY(store.saveUser(user));
        QVERIFY(store.setKeepConnection(false));
        {
            // This store has no material of its own, so it can read the user only with the seeds
            // that the first one stored.
            LocalStore reader(file);
            QVERIFY(reader.load());
            QCOMPARE(reader.readUser().value_or(UserRecord()).token, std::optional<QString>(u"token-1"_s));
            QVERIFY(!reader.isKeepConnection());
            QCOMPARE(reader.readRoute().value(), std::optional<QString>(u"all"_s));
        }

        // The file's place is taken by a folder: nothing can be written there. (QSettings
        // reads a file that changed on disk again, so afterwards the new file holds what was
        // written since.)
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));
        QVERIFY(!store.setRoute(u"bypass_china"_s));
        QCOMPARE(store.readRoute().value(), std::optional<QString>(u"bypass_china"_s));
        QVERIFY(QDir().rmdir(file));
        // The write concerns another key, yet it also brings the route that failed before into the
        // new file. Its true answer therefore covers both values, which the last reader checks.
        QVERIFY(store.setReviewed());
        LocalStore reader(file);
        QVERIFY(reader.load());
        QCOMPARE(reader.readRoute().value(), std::optional<QString>(u"bypass_china"_s));
        QCOMPARE(reader.isReviewed().value(), std::optional<bool>(true));
    }

    void sensitiveValuesNeverReachTheLog() {
        // The message handler is a plain function pointer, so its lambda cannot capture anything.
        // A static list can be reached without a capture, and it is cleared because it would keep
        // its content if the test ran again.
        static QStringList messages;
        messages.clear();
        QLoggingCategory::setFilterRules(u"talvex.storage.debug=true"_s);
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) { messages.append(message); });
        {
            // The results are not verified inside this block: a failing QVERIFY would return at
            // once and leave the handler installed for the tests that follow. The block ends
            // before the handler is restored, so messages from the store's destruction are
            // collected too.
            LocalStore store(freshFile(), materialA);
            store.load();
            store.saveUserJson(u"{\"token\":\"secret-token\"}"_s);
            store.setRoute(u"all"_s);
        }
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(u"talvex.storage.debug=false"_s);

        const QString joined = messages.join(u'\n');
        // An empty log would contain no secrets either. The two key names prove that the debug
        // messages were really switched on and collected.
        QVERIFY2(joined.contains(u"key_route"_s), qPrintable(joined)); // writes are logged...
        QVERIFY2(joined.contains(u"key_login_info"_s), qPrintable(joined));
        for (const QString &secret : {materialA.ivSeed, materialA.keySeed, materialA.uuid,
                                      localEncipher(materialA.uuid, seedsOf(materialA)), u"secret-token"_s})
            QVERIFY2(!joined.contains(secret), qPrintable(secret)); // ...their secrets are not
    }

    // On Linux a store without a file of its own lives in the user's configuration folder.
    void storeOfTheUserConfigurationFolder() {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // Must be set before the default path is asked for, so that the test works in the
        // temporary folder and does not touch the configuration of whoever runs it.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        QCOMPARE(LocalStore::defaultLinuxFile(), config.filePath(u"talvex/preferences.conf"_s));

        // An empty path selects the default file. The checks below confirm the location and that
        // the store is seeded there like any other.
        LocalStore store(QString(), materialA);
        QVERIFY(store.load());
        QCOMPARE(store.location(), LocalStore::defaultLinuxFile());
        QCOMPARE(store.readInstallationId(), std::optional<QString>(materialA.uuid));
    }
};

int main(int argc, char **argv) {
    // This comes before the application object is created, because dumpStoreMain makes its own and
    // a Qt program may have just one at a time. Any other arguments go on to QTest, which reads
    // them as its own options.
    if (argc == 3 && qstrcmp(argv[1], "--dump-store") == 0)
        return dumpStoreMain(argc, argv);
    QCoreApplication app(argc, argv);
    LocalStoreTest test;
    // qExec returns the number of failed tests, or another non-zero value on an error, so the exit
    // code is 0 only when all of them passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_local_store.moc"
