// The string tables: the language chosen from the preferred locales, complete tables,
// texts used exactly as written, the two formatters, and the English fallbacks.

#include "i18n/application_locale.h"
#include "i18n/strings.h"

#include <QLocale>
#include <QSet>
#include <QTest>

using namespace talvex;
using namespace Qt::StringLiterals;

// Checks how Strings picks a locale, finds its table and falls back to English, and pins the
// wording of selected messages. The path under test is chooseLocale() on a preference list, load()
// on its answer, then lookups through a Strings object. load() changes one language shared by the
// whole process, so a slot that reads texts through Strings loads what it needs first. The
// exception is the first slot, which checks the state before loading and so depends on Qt Test
// running slots in declaration order.
class StringsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void beforeAnyLoad() {
        // Runs first: nothing has been loaded or resolved yet.
        QCOMPARE(Strings::currentLanguage(), u"en_US"_s);
        QCOMPARE(Strings().mainTitle(), u"Talvex"_s);
        QCOMPARE(applicationLanguageCode(), u"en"_s);
    }

    // A row gives the preference list, the normalised locale to expect and the text of connect()
    // after loading it. The last column is needed because zh_TW and zh_CN keep different names but
    // share one table.
    void languageChoice_data() {
        QTest::addColumn<QStringList>("preferred");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("connectText"); // shows which table the lookups use
        const QString english = u"Connect"_s;
        const QString chinese = u"连接"_s;
        QTest::newRow("en_US") << QStringList{u"en_US"_s} << u"en_US"_s << english;
        QTest::newRow("zh_CN") << QStringList{u"zh_CN"_s} << u"zh_CN"_s << chinese;
        QTest::newRow("zh_TW gets the Simplified table") << QStringList{u"zh_TW"_s} << u"zh_TW"_s << chinese;
        QTest::newRow("fr_FR then zh_HK: first supported wins")
            << QStringList{u"fr_FR"_s, u"zh_HK"_s} << u"zh_HK"_s << chinese;
        // With no supported language in the list the answer is plain "en", without a country,
        // unlike the "en_US" reported before a load.
        QTest::newRow("fr_FR then de_DE") << QStringList{u"fr_FR"_s, u"de_DE"_s} << u"en"_s << english;
        // List order decides: en_GB comes first and its language is supported, so zh_CN is not
        // reached, and the country is kept.
        QTest::newRow("en_GB then zh_CN") << QStringList{u"en_GB"_s, u"zh_CN"_s} << u"en_GB"_s << english;
        QTest::newRow("empty list") << QStringList() << u"en"_s << english;
        QTest::newRow("ja only") << QStringList{u"ja"_s} << u"en"_s << english;
        QTest::newRow("language without country") << QStringList{u"zh"_s} << u"zh"_s << chinese;
        // The script part is dropped and the separator becomes an underscore, so zh-Hant-TW turns
        // into zh_TW.
        QTest::newRow("BCP 47 with script") << QStringList{u"zh-Hant-TW"_s} << u"zh_TW"_s << chinese;
        QTest::newRow("script, no country") << QStringList{u"zh-Hans"_s} << u"zh"_s << chinese;
        QTest::newRow("POSIX form with encoding") << QStringList{u"zh_CN.UTF-8"_s} << u"zh_CN"_s << chinese;
        QTest::newRow("upper-case language") << QStringList{u"EN-us"_s} << u"en_US"_s << english;
        // Entries without a usable language are stepped over and do not end the search, so zh_SG
        // in fourth place still wins.
        QTest::newRow("C and garbage skipped")
            << QStringList{u"C"_s, u""_s, u"-"_s, u"zh_SG"_s} << u"zh_SG"_s << chinese;
        // The whole language part must match; comparing two letters would accept "eng".
        QTest::newRow("prefix is not a language") << QStringList{u"eng"_s, u"zho"_s} << u"en"_s << english;
    }
    void languageChoice() {
        QFETCH(QStringList, preferred);
        QFETCH(QString, locale);
        QFETCH(QString, connectText);
        QCOMPARE(Strings::chooseLocale(preferred), locale);
        const Strings strings = Strings::load(locale);
        QCOMPARE(Strings::currentLanguage(), locale);
        QCOMPARE(strings.connect(), connectText);
    }

    void isSupportedIgnoresCountry_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("supported");
        QTest::newRow("en") << u"en"_s << true;
        QTest::newRow("en_AU") << u"en_AU"_s << true;
        QTest::newRow("zh_HK") << u"zh_HK"_s << true;
        QTest::newRow("fr_CA") << u"fr_CA"_s << false;
        QTest::newRow("empty") << QString() << false;
    }
    void isSupportedIgnoresCountry() {
        QFETCH(QString, locale);
        QFETCH(bool, supported);
        QCOMPARE(Strings::isSupported(locale), supported);
    }

    void tablesHaveEveryIdOnce() {
        // The count is pinned, so adding or removing a message means changing this number along
        // with the id list and both tables.
        QCOMPARE(allMessageIds().size(), 97);
        QSet<QString> names;
        for (MessageId id : allMessageIds()) {
            const QString name = messageIdName(id);
            // Names must be unique because messageIdFromName() turns a name back into a single id.
            QVERIFY2(!names.contains(name), qPrintable(name));
            names.insert(name);
            QCOMPARE(messageIdFromName(name), std::optional<MessageId>(id));
            // The tables are read directly, since a lookup through Strings would hide a gap in the
            // Chinese one behind the English fallback.
            for (const StringTable *table : {&englishTable(), &chineseTable()}) {
                QVERIFY2(table->contains(id), qPrintable(name));
                QVERIFY2(!table->value(id).isEmpty(), qPrintable(name));
                // Formatters hold exactly one place for their number; fixed texts none.
                QCOMPARE(table->value(id).count(u"%1"_s), isFormatter(id) ? 1 : 0);
            }
        }
        // The loop has shown the ids to be distinct and present in both tables, so equal sizes
        // rule out extra entries.
        QCOMPARE(englishTable().size(), allMessageIds().size());
        QCOMPARE(chineseTable().size(), allMessageIds().size());
        QCOMPARE(messageIdFromName(u"noSuchId"_s), std::nullopt);
    }

    // Texts that are easy to "correct" by mistake: they are shown exactly as written.
    void textsAsWritten_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("en disconnect") << u"en"_s << u"disconnect"_s << u"Disconnect"_s;
        QTest::newRow("zh disconnect means not connected") << u"zh"_s << u"disconnect"_s << u"未连接"_s;
        QTest::newRow("zh location") << u"zh"_s << u"location"_s << u"选择地区"_s;
        QTest::newRow("zh copy download url")
            << u"zh"_s << u"copyDownloadUrl2Clipboard"_s << u"已复制下载链接到剪贴板"_s;
        QTest::newRow("en no space after comma")
            << u"en"_s << u"networkErrorResetVPN"_s << u"Network error,try reset vpn setting"_s;
        QTest::newRow("zh full-width comma")
            << u"zh"_s << u"networkErrorResetVPN"_s << u"网络错误，重置VPN以解决问题"_s;
        QTest::newRow("en logout lower case") << u"en"_s << u"logout"_s << u"logout"_s;
        QTest::newRow("en login upper case") << u"en"_s << u"login"_s << u"LOGIN"_s;
        QTest::newRow("en sign up") << u"en"_s << u"signUp"_s << u"SIGN UP"_s;
        QTest::newRow("zh logging") << u"zh"_s << u"logging"_s << u"正在登陆中"_s;
        QTest::newRow("en main title") << u"en"_s << u"mainTitle"_s << u"Talvex"_s;
        QTest::newRow("zh main title") << u"zh"_s << u"mainTitle"_s << u"泰维"_s;
        QTest::newRow("zh forgot password, ASCII question mark")
            << u"zh"_s << u"forgotPassword"_s << u"忘记密码?"_s;
        QTest::newRow("en email body")
            << u"en"_s << u"emailBody"_s
            << u"Describe problems\n\nExpected result\n\nPhone model and system version\n\nNetwork operators"_s;
        QTest::newRow("zh idfa description")
            << u"zh"_s << u"idfaDesc"_s
            << u"该应用程序需要在其他应用程序和网站之间跟踪您的权限。\n该标识符将用于向您投放个性化广告。"_s;
    }
    void textsAsWritten() {
        QFETCH(QString, language);
        QFETCH(QString, id);
        QFETCH(QString, text);
        // The returned object is not needed: load() has switched the shared language, which the
        // fresh Strings() below reads.
        Strings::load(language);
        // The optional is dereferenced directly, so the id in a row must be an existing message
        // name.
        QCOMPARE(Strings().text(*messageIdFromName(id)), text);
    }

    // The texts differ in their line ends. The 13 English breaks include the closing one, while
    // the Chinese text has 12 and stops without a break.
    void privacyContentLineEnds() {
        const QString english = englishTable().value(MessageId::privacyContent);
        QVERIFY(english.startsWith(
            u"To ensure the application running, the following information will be collected:\n"_s));
        QVERIFY(english.endsWith(u"network conditions\n"_s));        // ends with a line break
        QVERIFY(english.contains(u"error logs \n4. Device uuid"_s)); // item 3 ends with a blank
        QCOMPARE(english.count(u'\n'), 13);
        const QString chinese = chineseTable().value(MessageId::privacyContent);
        QVERIFY(chinese.startsWith(u"为保证应用程序稳定运行将会收集以下信息：\n1.地区和语言信息"_s));
        QVERIFY(chinese.endsWith(u"根据用户的地理位置和网络情况分配最佳的服务器"_s)); // no final line break
        QCOMPARE(chinese.count(u'\n'), 12);
    }

    void formatters_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("review"); // reviewMsg, else httpsHandshakeTs
        // Qt Test wants row values of exactly the column's type, hence qint64(30) below; a bare 30
        // would be an int.
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("en review 30")
            << u"en"_s << true << qint64(30)
            << u"VPN is running 30 minutes.\nWant to give us a 5 star rating right away?"_s;
        QTest::newRow("zh review 30")
            << u"zh"_s << true << qint64(30) << u"VPN 已稳定运行 30 分钟.\n要立刻去评论吗?"_s;
        QTest::newRow("en handshake 0") << u"en"_s << false << qint64(0) << u"HTTPS handshake took 0 ms"_s;
        QTest::newRow("zh handshake 125") << u"zh"_s << false << qint64(125) << u"HTTPS 握手延时 125 ms"_s;
        // German grouping would print 1.234.567, so this row shows whether the default locale
        // reaches the number.
        QTest::newRow("no digit grouping")
            << u"en"_s << false << qint64(1234567) << u"HTTPS handshake took 1234567 ms"_s;
        QTest::newRow("negative") << u"en"_s << false << qint64(-1) << u"HTTPS handshake took -1 ms"_s;
    }
    void formatters() {
        QFETCH(QString, language);
        QFETCH(bool, review);
        QFETCH(qint64, number);
        QFETCH(QString, text);
        // A default locale with digit grouping must not leak into the texts.
        const QLocale previous;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const Strings strings = Strings::load(language);
        const QString formatted = review ? strings.reviewMsg(number) : strings.httpsHandshakeTs(number);
        // Restored before comparing: a failed QCOMPARE returns at once and would leave the German
        // default in place for later tests.
        QLocale::setDefault(previous);
        QCOMPARE(formatted, text);
    }

    // load() keeps a name without a table as the current language, and the fallback happens at
    // lookup. chooseLocale() passes fr_FR over, so this covers a caller that loads it directly.
    void languageWithoutTableFallsBackToEnglish() {
        const Strings strings = Strings::load(u"fr_FR"_s);
        QCOMPARE(Strings::currentLanguage(), u"fr_FR"_s);
        QCOMPARE(Strings::findTable(u"fr_FR"_s), nullptr);
        for (MessageId id : allMessageIds())
            QCOMPARE(strings.text(id), englishTable().value(id));
        QCOMPARE(strings.reviewMsg(5),
                 u"VPN is running 5 minutes.\nWant to give us a 5 star rating right away?"_s);
    }

    void missingIdFallsBackToEnglish() {
        // The table is registered under the bare language, and xx_YY finds it without its country.
        // It holds a single id, so agree() is answered from it and the other two texts come from
        // English. Nothing here removes it again.
        Strings::registerTable(u"xx"_s, [] { return StringTable{{MessageId::agree, u"Ja"_s}}; });
        const Strings strings = Strings::load(u"xx_YY"_s);
        QCOMPARE(strings.agree(), u"Ja"_s);
        QCOMPARE(strings.cancel(), u"Cancel"_s);
        QCOMPARE(strings.httpsHandshakeTs(7), u"HTTPS handshake took 7 ms"_s);
    }

    // A Strings object carries no language of its own: the one obtained for en_US answers in
    // Chinese once zh_CN is loaded. Code that keeps one must not expect its texts to stay fixed.
    void lookupsFollowTheCurrentLanguage() {
        const Strings earlier = Strings::load(u"en_US"_s);
        QCOMPARE(earlier.exit(), u"Exit"_s);
        Strings::load(u"zh_CN"_s);
        QCOMPARE(earlier.exit(), u"退出"_s);
    }

    void tableResolution_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("table"); // "en", "zh" or "" for none
        QTest::newRow("zh_CN") << u"zh_CN"_s << u"zh"_s;
        QTest::newRow("zh_TW") << u"zh_TW"_s << u"zh"_s;
        QTest::newRow("zh") << u"zh"_s << u"zh"_s;
        QTest::newRow("en_US") << u"en_US"_s << u"en"_s;
        QTest::newRow("en") << u"en"_s << u"en"_s;
        QTest::newRow("zh-hant-tw") << u"zh-hant-tw"_s << u"zh"_s;
        QTest::newRow("de") << u"de"_s << QString();
    }
    void tableResolution() {
        QFETCH(QString, name);
        QFETCH(QString, table);
        // Tables are compared by address, so the different names must lead to the same StringTable
        // object and not to equal copies.
        const StringTable *found = Strings::findTable(name);
        if (table.isEmpty())
            QCOMPARE(found, nullptr);
        else
            QCOMPARE(found, table == u"en"_s ? Strings::findTable(u"en"_s) : Strings::findTable(u"zh"_s));
        // Without this check the address comparisons would also pass if both languages led to one
        // table.
        QVERIFY(Strings::findTable(u"en"_s) != Strings::findTable(u"zh"_s));
        QCOMPARE(Strings::findTable(u"zh"_s)->value(MessageId::ok), u"确定"_s);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include is required because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(StringsTest)

#include "test_strings.moc"
