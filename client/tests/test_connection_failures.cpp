// Why a connect failed, said once: every stage has its own sentence in both languages,
// telling what happened and what the user can do, and the controller shows the sentence
// of its last failure in the current language.

#include "connection/connect_outcome.h"
#include "i18n/strings.h"

#include <QSet>
#include <QTest>

using namespace talvex;
using Stage = ConnectFailure::Stage;

// The two tests complement each other: sentencePerStage pins the exact wording for the stages in
// its table, while everyStageHasItsOwnSentence walks allFailureStages. A stage added there without
// a text fails the second test, but its wording is pinned only once rows for it are added to the
// table.
class TestConnectionFailures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each data row, also when a comparison has failed and returned early.
    // The loaded language is shared by the whole process, so a "zh" row would otherwise leave
    // Chinese on for whatever runs next.
    void cleanup() { Strings::load(QStringLiteral("en")); }

    // Qt Test pairs this with sentencePerStage by the _data suffix and calls that function once
    // per row.
    void sentencePerStage_data() {
        // Names and types here must match the QFETCH lines, and the order must match the values
        // streamed in add.
        QTest::addColumn<QString>("language");
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<QString>("sentence");
        // Builds the row name from the language code and the stage name, so a failing row shows
        // both.
        const auto add = [](const char *language, Stage stage, const char16_t *text) {
            QTest::addRow("%s: %s", language, qPrintable(failureStageName(stage)))
                << QString::fromLatin1(language) << stage << QString::fromUtf16(text);
        };
        add("en", Stage::NetworkTest,
            u"The network test could not run. Check that this computer is online, then press Connect again.");
        add("en", Stage::Backend,
            u"The service could not be reached. Check your network connection, then press Connect again.");
        add("en", Stage::ProfileRefused,
            u"The service gave no profile for this location. Choose another location or sign in again.");
        // Adjacent literals join without a separator, so the space that ends a piece belongs to
        // the sentence: "folder, " and "then" give "folder, then".
        add("en", Stage::DataFolder,
            u"The app's temporary folder cannot be used. Make sure you can write to your temporary folder, "
            u"then press Connect again.");
        add("en", Stage::CoreStart,
            u"The proxy core did not start. Press Connect again; if it keeps failing, reinstall the app.");
        add("en", Stage::Ports,
            u"The proxy core could not open its local ports. Close other proxy programs, then press Connect "
            u"again.");
        add("en", Stage::Controller,
            u"The proxy core did not accept its settings. Press Connect again or choose another location.");
        add("en", Stage::ConnectionTest,
            u"Connected, but no traffic passed through the server. Choose another location or press Connect "
            u"again.");
        add("en", Stage::PremiumRequired,
            u"This location needs a premium account, and the payment page cannot be opened right now. Choose "
            u"another location, or try again later.");
        add("en", Stage::CoreExited,
            u"The proxy core stopped while connecting. Press Connect to try again; if it keeps happening, "
            u"choose "
            u"another location.");
        // aProxyLeftOnIsSaid searches the English text for "was switched off" and expects it here
        // but not in the ProxyStillSet sentence; keep that phrase when rewording either.
        add("en", Stage::CoreStopped,
            u"The connection dropped: the proxy core stopped. The system proxy was switched off; press "
            u"Connect to "
            u"connect again.");
        add("en", Stage::TrafficStopped,
            u"The connection dropped: no traffic passed through the server any more. Press Connect to "
            u"connect "
            u"again, or choose another location.");
        add("en", Stage::ProxyStillSet,
            u"The connection ended, but the system proxy could not be switched off, so other programs may "
            u"not "
            u"reach the internet. Turn the proxy off in your system's network settings, then press Connect "
            u"to "
            u"connect again.");
        // The same 13 stages again, which makes 26 rows. Full-width punctuation is compared too.
        add("zh", Stage::NetworkTest, u"无法进行网络测速。请确认本机已联网，然后再次点击连接。");
        add("zh", Stage::Backend, u"无法连接到服务器。请检查网络连接，然后再次点击连接。");
        add("zh", Stage::ProfileRefused, u"服务器未提供该地区的配置。请选择其他地区或重新登录。");
        add("zh", Stage::DataFolder,
            u"无法使用临时文件夹。请确认您对临时文件夹有写入权限，然后再次点击连接。");
        add("zh", Stage::CoreStart, u"代理核心未能启动。请再次点击连接；如仍失败，请重新安装应用。");
        add("zh", Stage::Ports, u"代理核心无法打开本地端口。请关闭其他代理软件，然后再次点击连接。");
        add("zh", Stage::Controller, u"代理核心未接受配置。请再次点击连接或选择其他地区。");
        add("zh", Stage::ConnectionTest, u"已连接，但流量无法通过该服务器。请选择其他地区或再次点击连接。");
        add("zh", Stage::PremiumRequired,
            u"该地区需要高级版账号，但目前无法打开付款页面。请选择其他地区，或稍后再试。");
        add("zh", Stage::CoreExited,
            u"代理核心在连接过程中停止运行。请点击连接重试；如仍出现此问题，请选择其他地区。");
        add("zh", Stage::CoreStopped,
            u"连接已断开：代理核心已停止运行。系统代理已关闭，请点击连接重新连接。");
        add("zh", Stage::TrafficStopped,
            u"连接已断开：流量已无法通过该服务器。请点击连接重新连接，或选择其他地区。");
        add("zh", Stage::ProxyStillSet,
            u"连接已结束，但无法关闭系统代理，其他程序可能无法上网。请在系统网络设置中关闭代理，然后点击连接"
            u"重新连接。");
    }
    void sentencePerStage() {
        QFETCH(QString, language);
        QFETCH(Stage, stage);
        QFETCH(QString, sentence);
        // Must come before failureMessage, which takes its text from the language loaded at that
        // moment.
        Strings::load(language);
        // The reason is for the log; the sentence does not depend on it.
        QCOMPARE(failureMessage(ConnectFailure{stage, QStringLiteral("errno 13")}), sentence);
    }

    // No two stages share a sentence, in either language, and every stage has one.
    void everyStageHasItsOwnSentence() {
        for (const char *language : {"en", "zh"}) {
            Strings::load(QString::fromLatin1(language));
            // A new set per language, so sentences are compared only within one language.
            QSet<QString> seen;
            for (Stage stage : allFailureStages) {
                const QString sentence = failureMessage(ConnectFailure{stage, {}});
                // Checked before the duplicate test: a missing text is then reported by its stage
                // name, not later as a repeated empty sentence.
                QVERIFY2(!sentence.isEmpty(), qPrintable(failureStageName(stage)));
                QVERIFY2(!seen.contains(sentence), qPrintable(sentence));
                seen.insert(sentence);
            }
            // The cast is needed because QCOMPARE wants the same type on both sides and std::size
            // gives an unsigned one.
            QCOMPARE(seen.size(), qsizetype(std::size(allFailureStages)));
        }
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestConnectionFailures)
#include "test_connection_failures.moc"
