/*
 * Follows the core's configuration from two YAML documents to the file on disk. buildCoreConfig
 * merges a base and an optional profile into a map that keeps its key order, toYamlText renders
 * that map, and writeCoreConfig and deleteCoreConfig handle the file in the data folder. The
 * rendering tests compare exact text, so a change in order, quoting or line feeds fails them. Each
 * build draws a new random secret, so those comparisons take it out first. One group reads the
 * rendered text back and compares the values instead.
 */
#include "core/core_config.h"
#include "support/capped_wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvex;
using talvex::test::waitWithin;

namespace {

YAML::Node parse(const char *text) {
    return YAML::Load(text);
}

// The configuration map without the secret, for comparisons with fixed texts.
ConfigMap withoutSecret(const ConfigMap &map) {
    // The entries are set one after another into an empty map, and a new key goes to the end, so
    // the copy has the same order as the original. The text comparisons need that order.
    ConfigMap copy;
    for (const auto &[key, value] : map.entries()) {
        if (key != QStringLiteral("secret")) {
            copy.set(key, value);
        }
    }
    return copy;
}

// An unreadable file gives a text that no test expects, so it cannot be mistaken for an empty one.
QString readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                          : QStringLiteral("<unreadable>");
}

const char exampleBase[] = "mode: rule\n"
                           "dns:\n"
                           "  enable: true\n"
                           "  nameserver:\n"
                           "    - 192.0.2.53\n"
                           "rules:\n"
                           "  - DOMAIN-SUFFIX,local,DIRECT\n";
const char exampleProfile[] = "proxies:\n"
                              "  - {name: A, type: ss, server: 192.0.2.1, port: 443}\n"
                              "proxy-groups:\n"
                              "  - name: auto\n"
                              "    type: select\n"
                              "    proxies: [A]\n"
                              "rules:\n"
                              "  - MATCH,auto\n";
// The keys of the base come first in their own order, then the added ones. The base's rules stand
// before the profile's because the core takes the first rule that matches, and MATCH fits
// everything: a rule placed after it would never apply. A nested mapping becomes one flow line,
// where the address stays bare. There is no line feed at the end.
const char exampleText[] = "mode: rule\n"
                           "dns: {enable: true, nameserver: [192.0.2.53]}\n"
                           "rules:\n"
                           "  - \"DOMAIN-SUFFIX,local,DIRECT\"\n"
                           "  - \"MATCH,auto\"\n"
                           "proxies:\n"
                           "  - {name: A, type: ss, server: 192.0.2.1, port: 443}\n"
                           "proxy-groups:\n"
                           "  - {name: auto, type: select, proxies: [A]}\n"
                           "external-controller: \"127.0.0.1:19495\"\n"
                           "port: 11086\n"
                           "socks-port: 11080";

} // namespace

class TestCoreConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exampleRendersByteForByte() {
        const CoreConfig config = buildCoreConfig(parse(exampleBase), parse(exampleProfile));
        // The secret is different on each run, so the fixed text cannot contain it and it is taken
        // out of the map first.
        QCOMPARE(toYamlText(withoutSecret(config.map)), QString::fromUtf8(exampleText));
        QCOMPARE(config.firstProxyName, std::optional<QString>(QStringLiteral("A")));

        // The file itself carries the secret right after the controller address.
        QString expected = QString::fromUtf8(exampleText);
        // The pattern includes the closing quote and the line feed, so the new line goes in
        // exactly between the controller address and the port.
        expected.replace(QStringLiteral("19495\"\n"),
                         QStringLiteral("19495\"\nsecret: %1\n").arg(config.secret));
        QCOMPARE(toYamlText(config.map), expected);
    }

    void everyBuildHasAFreshSecret() {
        const CoreConfig first = buildCoreConfig(parse(exampleBase), std::nullopt);
        const CoreConfig second = buildCoreConfig(parse(exampleBase), std::nullopt);
        // 32 ASCII letters. isLetter also accepts letters of other scripts, so the limit of 128 is
        // needed beside it. A text of letters alone also renders without quotes, as the first test
        // expects.
        QCOMPARE(first.secret.size(), 32);
        QVERIFY(first.secret != second.secret);
        for (const QChar c : first.secret) {
            QVERIFY(c.isLetter() && c.unicode() < 128);
        }
    }

    // Whole files for small documents: key order, empty lists, the trailing line feed.
    void buildAndRender_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("profile"); // empty: no profile
        QTest::addColumn<QString>("expected");
        // The three keys the client adds when the base has none of them. The last line feed is
        // there because more text may follow.
        const QString fixedTail = QStringLiteral("external-controller: \"127.0.0.1:19495\"\n"
                                                 "port: 11086\n"
                                                 "socks-port: 11080\n");
        // Entries are joined by a line feed, and an empty rules list renders as "rules:" plus a
        // line feed of its own. As the last entry this gives the final line feed. Proxies and
        // proxy-groups without a profile are just the key and its colon.
        QTest::newRow("no profile, no rules: colon lines and one final line feed")
            << "mode: rule" << QString()
            << QStringLiteral("mode: rule\nproxies:\nproxy-groups:\n") + fixedTail +
                   QStringLiteral("rules:\n");
        // The client's values replace 7890, 7891 and the controller address where they stand, and
        // keys the base lacks go to the end. The empty rules list is now in the middle, so its own
        // line feed and the joining one make an empty line.
        QTest::newRow("base keeps its positions for the client's keys")
            << "port: 7890\nmode: global\nexternal-controller: 0.0.0.0:9090\nsocks-port: 7891\nrules: []"
            << QString()
            << QStringLiteral("port: 11086\nmode: global\nexternal-controller: \"127.0.0.1:19495\"\n"
                              "socks-port: 11080\nrules:\n\nproxies:\nproxy-groups:");
        // Here socks-port is the last entry, so the line feed at the end of fixedTail is cut off.
        QTest::newRow("empty rules in the middle leave an empty line")
            << "rules: []\nlog-level: info" << QString()
            << QStringLiteral("rules:\n\nlog-level: info\nproxies:\nproxy-groups:\n") + fixedTail.chopped(1);
        QTest::newRow("profile rules only") << "mode: rule"
                                            << "rules:\n  - MATCH,DIRECT"
                                            << QStringLiteral("mode: rule\nproxies:\nproxy-groups:\n") +
                                                   fixedTail + QStringLiteral("rules:\n  - \"MATCH,DIRECT\"");
    }
    void buildAndRender() {
        QFETCH(QString, base);
        QFETCH(QString, profile);
        QFETCH(QString, expected);
        // An empty column means that there is no profile at all. Loading the empty text would give
        // a null document instead, which is another case.
        const std::optional<YAML::Node> profileNode =
            profile.isEmpty() ? std::nullopt : std::optional<YAML::Node>(YAML::Load(profile.toStdString()));
        const CoreConfig config = buildCoreConfig(YAML::Load(base.toStdString()), profileNode);
        QCOMPARE(toYamlText(withoutSecret(config.map)), expected);
    }

    // One value under the key "k" of the base, rendered alone.
    void renderValue_data() {
        QTest::addColumn<QString>("yaml");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain word") << "k: rule"
                                    << "k: rule";
        QTest::newRow("address alone is quoted") << "k: 192.0.2.1"
                                                 << "k: \"192.0.2.1\"";
        // A dot between two digits brings the quotes, here the one in 1.2. The next row has a dot
        // between letters and stays bare.
        QTest::newRow("digit dot digit") << "k: v1.2"
                                         << "k: \"v1.2\"";
        QTest::newRow("dot without digits around") << "k: a.b"
                                                   << "k: a.b";
        QTest::newRow("dash") << "k: warn-only"
                              << "k: \"warn-only\"";
        QTest::newRow("each special character") << "k: a=b"
                                                << "k: \"a=b\"";
        QTest::newRow("url") << "k: 'http://x/y?z'"
                             << "k: \"http://x/y?z\"";
        QTest::newRow("integer") << "k: 443"
                                 << "k: 443";
        // Integers are rendered from their value and not from their spelling: 0x1F is 1 * 16 + 15
        // = 31.
        QTest::newRow("hex integer in decimal") << "k: 0x1F"
                                                << "k: 31";
        QTest::newRow("boolean") << "k: True"
                                 << "k: true";
        QTest::newRow("float") << "k: 1.5"
                               << "k: 1.5";
        // Quoted texts that would read as another type when bare keep their quotes; plain
        // scalars of those types stay bare.
        QTest::newRow("quoted number stays a text") << "k: \"443\""
                                                    << "k: \"443\"";
        QTest::newRow("quoted leading zero") << "k: '0123'"
                                             << "k: \"0123\"";
        QTest::newRow("quoted boolean") << "k: \"true\""
                                        << "k: \"true\"";
        QTest::newRow("quoted null word") << "k: 'null'"
                                          << "k: \"null\"";
        QTest::newRow("quoted tilde") << "k: '~'"
                                      << "k: \"~\"";
        QTest::newRow("quoted exponent") << "k: '1e3'"
                                         << "k: \"1e3\"";
        QTest::newRow("quoted infinity") << "k: '.inf'"
                                         << "k: \".inf\"";
        QTest::newRow("quoted hex") << "k: '0x1F'"
                                    << "k: \"0x1F\"";
        // The number has 21 digits, and the largest unsigned 64-bit integer has 20. Its quotes
        // show that a text counts as a number even when it would not fit an integer type.
        QTest::newRow("quoted integer beyond 64 bits") << "k: '123456789012345678901'"
                                                       << "k: \"123456789012345678901\"";
        // In a flow mapping a null is written out as the word, while a null directly under a key
        // leaves nothing after the colon, as in the "null" row below.
        QTest::newRow("quoted texts inside a flow mapping")
            << "k: {password: '0123', udp: 'true', port: 443, plugin: \"false\", n: ~}"
            << "k: {password: \"0123\", udp: \"true\", port: 443, plugin: \"false\", n: null}";
        // Capital letters count too: YAML's core schema reads FALSE as a boolean, so the text
        // keeps its quotes while the plain 12 stays a number.
        QTest::newRow("quoted texts in a sequence") << "k: ['0123', 12, 'FALSE']"
                                                    << "k:\n  - \"0123\"\n  - 12\n  - \"FALSE\"";
        // YAML 1.2 knows only true and false as booleans, so "yes" is treated as an ordinary word
        // and loses its quotes.
        QTest::newRow("quoted word that is no other type") << "k: 'yes'"
                                                           << "k: yes";
        QTest::newRow("null") << "k: ~"
                              << "k:";
        QTest::newRow("empty") << "k:"
                               << "k:";
        // The text is split at its line feeds and each part is indented by two spaces.
        QTest::newRow("multi-line text is a literal block") << "k: |-\n  one\n  two"
                                                            << "k: |\n  one\n  two";
        // The value "one" with its line feed splits into "one" and an empty part, and the empty
        // part is indented as well. That is where the two spaces on the last line come from.
        QTest::newRow("literal block keeps its final line feed") << "k: |\n  one\n"
                                                                 << "k: |\n  one\n  ";
        QTest::newRow("nested mapping is one flow line") << "k:\n  a: 1\n  b: [x, {c: null}]\n  d: false"
                                                         << "k: {a: 1, b: [x, {c: null}], d: false}";
        // A null item is a bare dash. An inner list starts on the line after its dash with its
        // items eight spaces in, which keeps them deeper than the outer dash.
        QTest::newRow("sequence of mixed items")
            << "k:\n  - x\n  - 1.2.3\n  - {a: b}\n  -\n  - [p, q]"
            << "k:\n  - x\n  - \"1.2.3\"\n  - {a: b}\n  -\n  -\n        - p\n        - q";
        // The lines stand eight spaces in, like those of an inner list, so they belong to the item
        // and not to the outer sequence.
        QTest::newRow("literal block inside a sequence") << "k:\n  - |-\n    a\n    b"
                                                         << "k:\n  - |\n        a\n        b";
        // The line feed after the colon belongs to the empty list itself. It is what makes the
        // empty line in the buildAndRender rows.
        QTest::newRow("empty sequence") << "k: []"
                                        << "k:\n";
        // Texts that would not read back unchanged are quoted, escaping what must be.
        QTest::newRow("quote inside quoted text") << "k: 'a:\"b\\c'"
                                                  << "k: \"a:\\\"b\\\\c\"";
        // Without the quotes nothing would follow the colon, and that reads back as null and not
        // as an empty text.
        QTest::newRow("empty text") << "k: ''"
                                    << "k: \"\"";
        QTest::newRow("leading quote") << "k: \"'x\""
                                       << "k: \"'x\"";
        // Inside braces a bare comma would end the value after "a" and start a new key.
        QTest::newRow("flow text with a comma") << "k: {p: 'a,b'}"
                                                << "k: {p: \"a,b\"}";
        // The mapping below is a flow text and these items are not: a block item is quoted for any
        // colon, also in "c:d", where no space follows.
        QTest::newRow("flow text with a colon and space") << "k: ['a: b', 'c:d']"
                                                          << "k:\n  - \"a: b\"\n  - \"c:d\"";
        // In a flow mapping a colon with no space after it does not end a key, so this address
        // stays bare. The same kind of text directly under a key is quoted, as in the "url" row.
        QTest::newRow("flow text with colon kept bare") << "k: {u: 'http://h:1/p'}"
                                                        << "k: {u: http://h:1/p}";
    }
    void renderValue() {
        QFETCH(QString, yaml);
        QFETCH(QString, expected);
        const YAML::Node node = YAML::Load(yaml.toStdString());
        ConfigMap map;
        map.set(QStringLiteral("k"), ConfigValue(YAML::Node(node["k"])));
        QCOMPARE(toYamlText(map), expected);
    }

    // Values the client itself puts into the map.
    void renderClientValues() {
        // A map made by the client renders as an indented block, with its list one level deeper,
        // while a mapping that came from a YAML document becomes one flow line. A default
        // ConfigValue is a null: a bare dash in the list and a bare colon after "n".
        auto inner = std::make_shared<ConfigMap>();
        inner->set(QStringLiteral("a"), QStringLiteral("x"));
        inner->set(QStringLiteral("b"), ConfigList{QStringLiteral("y,z"), ConfigValue()});
        ConfigMap map;
        map.set(QStringLiteral("m"), std::shared_ptr<const ConfigMap>(inner));
        map.set(QStringLiteral("t"), QStringLiteral("first\nsecond"));
        map.set(QStringLiteral("n"), ConfigValue());
        map.set(QStringLiteral("m"), std::shared_ptr<const ConfigMap>(inner)); // keeps its place
        QCOMPARE(toYamlText(map),
                 QStringLiteral("m:\n  a: x\n  b:\n    - \"y,z\"\n    -\nt: |\n  first\n  second\nn:"));
    }

    // Whatever the documents hold, the core reads back the same values from the file.
    void flowTextsReadBackUnchanged_data() {
        QTest::addColumn<QString>("text");
        // The texts hold characters that mean something in YAML: separators, brackets, and markers
        // for anchors, aliases, tags, comments and block texts. Others have spaces at an end,
        // which a bare text would lose.
        for (const char *text : {"a,b",   "x: y",   "{",    "}",   "[a]", "-",  "- a",
                                 "-1a",   "a#b",    "a #b", "&x",  "*y",  "!t", "'q",
                                 "\"q",   "`q",     "?",    "? a", ":",   "a:", "http://h:1/p",
                                 " lead", "trail ", "%x",   "@x",  "|x",  ">x", "日本 01"}) {
            QTest::newRow(text) << QString::fromUtf8(text);
        }
    }
    void flowTextsReadBackUnchanged() {
        QFETCH(QString, text);
        YAML::Node proxy;
        // The same text goes in twice as a mapping value and once in an inner list, so each place
        // where a flow line can hold a text is tried.
        proxy["name"] = text.toStdString();
        proxy["password"] = text.toStdString();
        YAML::Node list;
        list.push_back(text.toStdString());
        proxy["list"] = list;
        YAML::Node profile;
        profile["proxies"].push_back(proxy);
        // Parse the emitted document again so that every node carries a reader's tag.
        YAML::Emitter emitter;
        // yaml-cpp tags a plain scalar "?" and a quoted one "!" when it reads them, and nodes
        // built in code lack this mark. It tells the text "0123" from a number.
        emitter << profile;
        const CoreConfig config = buildCoreConfig(YAML::Load("mode: rule"), YAML::Load(emitter.c_str()));
        const YAML::Node back = YAML::Load(toYamlText(config.map).toStdString());
        QCOMPARE(QString::fromStdString(back["proxies"][0]["name"].as<std::string>()), text);
        QCOMPARE(QString::fromStdString(back["proxies"][0]["password"].as<std::string>()), text);
        QCOMPARE(QString::fromStdString(back["proxies"][0]["list"][0].as<std::string>()), text);
        // A wrongly quoted name could also damage what comes after it, so keys outside the proxies
        // are read back too.
        QCOMPARE(back["port"].as<int>(), 11086);
        QCOMPARE(QString::fromStdString(back["secret"].as<std::string>()), config.secret);
    }

    void buildRejects_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("profile");
        QTest::newRow("base not a mapping") << "- a"
                                            << "proxies: []";
        QTest::newRow("profile rules not a list") << "mode: rule"
                                                  << "rules: MATCH,DIRECT";
        // A bare 5 is a number and is refused, while firstProxyNameIsOptional accepts the quoted
        // '5' as a text.
        QTest::newRow("first proxy name not a text") << "mode: rule"
                                                     << "proxies:\n  - {name: 5}";
        QTest::newRow("first proxy name a mapping") << "mode: rule"
                                                    << "proxies:\n  - {name: {a: b}}";
    }
    void buildRejects() {
        QFETCH(QString, base);
        QFETCH(QString, profile);
        // The row texts are all valid YAML, so loading them does not throw and the CoreError has
        // to come from buildCoreConfig. An exception of another type fails the row.
        QVERIFY_THROWS_EXCEPTION(
            CoreError, buildCoreConfig(YAML::Load(base.toStdString()), YAML::Load(profile.toStdString())));
    }

    void firstProxyNameIsOptional() {
        // An empty list and a first proxy without a name are no errors: the build succeeds and the
        // name is just absent. An exception is kept for a name of the wrong type.
        QCOMPARE(buildCoreConfig(parse("a: b"), parse("proxies: []")).firstProxyName, std::nullopt);
        QCOMPARE(buildCoreConfig(parse("a: b"), parse("proxies:\n  - {type: ss}")).firstProxyName,
                 std::nullopt);
        QCOMPARE(buildCoreConfig(parse("a: b"), parse("proxies:\n  - {name: '5'}")).firstProxyName,
                 std::optional<QString>(QStringLiteral("5")));
    }

    void writeReplacesAndDeleteRemoves() {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const PathService paths{temp.path(), QStringLiteral("/")};
        const QString file = temp.path() + QStringLiteral("/talvex/clashConfig.yaml");

        // Without the data folder nothing is written.
        QCOMPARE(waitWithin(writeCoreConfig(paths, QStringLiteral("a: 1"))), std::optional<bool>(false));
        // Writing does not create the folder: it returns false and leaves that to the deploy. From
        // here on the folder exists and writing succeeds.
        QVERIFY(QDir(temp.path()).mkdir(QStringLiteral("talvex")));

        // The first text has 26 bytes and the second 9, since each of its two Japanese characters
        // takes three bytes in UTF-8. Without truncation, 17 bytes of the first text would remain
        // and the exact comparison would fail.
        QCOMPARE(waitWithin(writeCoreConfig(paths, QStringLiteral("first: a much longer text\n"))),
                 std::optional<bool>(true));
        QCOMPARE(waitWithin(writeCoreConfig(paths, QStringLiteral("k: 日本"))), std::optional<bool>(true));
        QCOMPARE(readFile(file), QStringLiteral("k: 日本"));
        // The configuration carries the controller's secret, so neither the group nor others may
        // read the file.
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        QCOMPARE(waitWithin(deleteCoreConfig(paths)), std::optional<bool>(true));
        QVERIFY(!QFile::exists(file));
        // Deleting a file that is already gone counts as success too, so a caller need not check
        // for it first.
        QCOMPARE(waitWithin(deleteCoreConfig(paths)), std::optional<bool>(true));
    }
};

// The tests wait for coroutines, which the event loop of the QCoreApplication made here can serve
// without a display.
QTEST_GUILESS_MAIN(TestCoreConfig)
#include "test_core_config.moc"
