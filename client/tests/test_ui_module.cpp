// The "Talvex" QML module as a view sees it: Strings has one property per text id that
// follows the language, a language change redraws bound texts, and the singletons a view
// imports are the application's own objects, which the engine never deletes.

#include "app/scene_graph.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "ui/account_state.h"
#include "ui/locations_model.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/view_strings.h"

#include <QDir>
#include <QFile>
#include <QMetaProperty>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace talvex;
using namespace Qt::StringLiterals;

// The tests build the C++ objects on the stack, hand them to an engine where a view is needed, and
// compare what QML reads with what C++ set. Language choices outlast a single test, so each test
// that compares texts chooses its language first.
class UiModuleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // This runs once before the other tests, so the types are registered before an engine meets
    // the Talvex import.
    void initTestCase() { registerQmlModule(); }

    // The window takes the software scene graph only where no GPU render node exists.
    void gpuRenderNode_data() {
        QTest::addColumn<QStringList>("entries"); // null: the folder does not exist
        QTest::addColumn<bool>("found");
        QTest::newRow("no DRI folder") << QStringList() << false;
        // The list holds one empty name, so it is not empty and the folder gets created, while the
        // loop that makes files skips the name. An empty list means no folder at all.
        QTest::newRow("empty DRI folder") << QStringList{u""_s} << false;
        QTest::newRow("display card only") << QStringList{u"card0"_s} << false;
        QTest::newRow("render node") << QStringList{u"card0"_s, u"renderD128"_s} << true;
    }
    void gpuRenderNode() {
        QFETCH(QStringList, entries);
        QFETCH(bool, found);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString dri = root.filePath(u"dri"_s);
        if (!entries.isEmpty())
            QVERIFY(QDir().mkpath(dri));
        for (const QString &entry : entries) {
            if (entry.isEmpty())
                continue;
            QFile node(dri + u'/' + entry);
            // Ordinary files take the place of device nodes, which a test could not create without
            // special rights. The result therefore rests on the entries' names: card0 alone is not
            // enough, renderD128 is.
            QVERIFY(node.open(QIODevice::WriteOnly));
        }
        QCOMPARE(hasGpuRenderNode(dri), found);
    }

    void everyTextIdIsAProperty_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("en") << u"en_US"_s;
        QTest::newRow("zh") << u"zh_CN"_s;
    }
    void everyTextIdIsAProperty() {
        QFETCH(QString, locale);
        ViewStrings strings(nullptr);
        strings.choose({locale});
        const QMetaObject *meta = strings.metaObject();
        int texts = 0;
        for (MessageId id : allMessageIds()) {
            const QByteArray name = messageIdName(id).toLatin1();
            const int index = meta->indexOfProperty(name.constData());
            // A text with a value to fill in needs an argument, which a property cannot take, so
            // it must be missing from the properties.
            if (isFormatter(id)) {
                QVERIFY2(index < 0, name.constData()); // formatters are methods
                continue;
            }
            QVERIFY2(index >= 0, name.constData());
            const QMetaProperty property = meta->property(index);
            // QML reads a bound property again when its notify signal is sent. Each text shares
            // languageChanged, so one signal refreshes them together; a text without it would keep
            // the old language on screen.
            QVERIFY(property.hasNotifySignal());
            QCOMPARE(property.notifySignal(), QMetaMethod::fromSignal(&ViewStrings::languageChanged));
            // The expected text comes from a separately built Strings, so the two must agree on
            // the language that was just chosen.
            QCOMPARE(property.read(&strings).toString(), Strings().text(id));
            ++texts;
        }
        // The 2 stands for the formatters skipped above; adding another formatter means changing
        // this number. The total also catches a loop that checked too few texts.
        QCOMPARE(texts, allMessageIds().size() - 2);
    }

    void languageSwitchNotifiesAndChangesTexts() {
        ViewStrings strings(nullptr);
        strings.choose({u"en_US"_s});
        // The spy comes after the first choose(), so setting the starting language is not counted.
        QSignalSpy changed(&strings, &ViewStrings::languageChanged);
        QCOMPARE(strings.property("connect").toString(), u"Connect"_s);
        // The list is in order of preference: fr_FR is not supported and is passed over, and zh_TW
        // is taken and returned.
        QCOMPARE(strings.choose({u"fr_FR"_s, u"zh_TW"_s}), u"zh_TW"_s);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(strings.language(), u"zh_TW"_s);
        // The application's code is the bare language, "zh", while language() keeps the region,
        // "zh_TW".
        QCOMPARE(applicationLanguageCode(), u"zh"_s);
        QCOMPARE(strings.property("connect").toString(), u"连接"_s);
        QCOMPARE(strings.property("disconnect").toString(), u"未连接"_s);
        QCOMPARE(strings.reviewMsg(10), u"VPN 已稳定运行 10 分钟.\n要立刻去评论吗?"_s);
        // The same language again changes nothing.
        strings.choose({u"zh_TW"_s});
        QCOMPARE(changed.count(), 1);
        // No supported language: English.
        strings.choose({u"de_DE"_s});
        // The fallback is a real change from zh_TW to English, so it notifies and brings the count
        // to 2.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(strings.httpsHandshakeTs(3), u"HTTPS handshake took 3 ms"_s);
        QCOMPARE(applicationLanguageCode(), u"en"_s);
    }

    void viewsImportTheModule() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LocalStore store(dir.filePath(u"prefs.conf"_s));
        QVERIFY(store.load());
        QVERIFY(store.saveServerMapText(u"{\"A\":[],\"B\":[]}"_s));
        ViewStrings strings(nullptr);
        strings.choose({u"en"_s});
        AccountState account(nullptr);
        PromptPresenter presenter(nullptr);
        LocationsModel locations(store);
        locations.reload();
        // The rows may arrive after reload() has returned, so the check repeats while the event
        // loop runs.
        QTRY_COMPARE(locations.count(), 2);

        // The engine is held by pointer so that the test can destroy it before the objects it was
        // given.
        auto engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QString::fromLatin1(qmlImportPath));
        // The instances are provided before the view is created, since a singleton without one
        // fails, as the last test shows.
        provideToQml(*engine, strings);
        provideToQml(*engine, account);
        provideToQml(*engine, presenter);
        provideToQml(*engine, locations);
        QQmlComponent component(engine.get());
        component.setData(R"(
            import QtQml
            import Talvex
            QtObject {
                property string label: Strings.connect
                property string handshake: Strings.httpsHandshakeTs(42)
                property bool signedIn: AccountState.signedIn
                property string promptTitle: PromptPresenter.current.title
                property bool promptShowing: PromptPresenter.showing
                property int locationRows: LocationsModel.count
                property bool listReady: LocationsModel.status === LocationsModel.Ready
                function pressFirstButton() { PromptPresenter.answer(0) }
            })",
                          QUrl(u"test:/view.qml"_s));
        // The imports may finish loading on the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(!component.isLoading(), 5000);
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> view(component.create());
        QVERIFY2(view, qPrintable(component.errorString()));
        QCOMPARE(view->property("label").toString(), u"Connect"_s);
        QCOMPARE(view->property("handshake").toString(), u"HTTPS handshake took 42 ms"_s);
        QCOMPARE(view->property("signedIn").toBool(), false);
        QCOMPARE(view->property("locationRows").toInt(), 2);
        QCOMPARE(view->property("listReady").toBool(), true);

        // A language change redraws the bound text.
        strings.choose({u"zh_CN"_s});
        // The binding is updated during the languageChanged signal itself, so no wait is needed
        // before reading the label.
        QCOMPARE(view->property("label").toString(), u"连接"_s);
        strings.choose({u"en"_s});

        // State set in C++ reaches the bindings.
        UserRecord user;
        user.email = u"a@b.c"_s;
        account.setUser(user);
        QCOMPARE(view->property("signedIn").toBool(), true);
        PromptRequest request;
        request.kind = PromptKind::News;
        request.title = u"Message"_s;
        auto asked = presenter.ask(request);
        // The prompt is showing as soon as ask() returns. Pressing the button calls answer(0) from
        // QML, which closes it, so showing is false straight afterwards.
        QCOMPARE(view->property("promptTitle").toString(), u"Message"_s);
        QVERIFY(QMetaObject::invokeMethod(view.get(), "pressFirstButton"));
        QCOMPARE(view->property("promptShowing").toBool(), false);

        // The engine never owned the singletons.
        QPointer<QObject> guard(&presenter);
        view.reset();
        engine.reset();
        QVERIFY(guard);
        QCOMPARE(account.email(), u"a@b.c"_s);
    }

    void singletonWithoutAnInstanceFailsTheView() {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml\nimport Talvex\nQtObject { property bool s: AccountState.signedIn }",
                          QUrl(u"test:/unprovided.qml"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!component.isLoading(), 5000);
        // ignoreMessage() also demands the message: the test fails if no matching critical line is
        // printed. It must be set up before create(), which triggers it.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"no talvex::AccountState was provided"_s));
        std::unique_ptr<QObject> view(component.create());
        // Either outcome is accepted: no view at all, or a view whose property kept its default of
        // false.
        QVERIFY(!view || !view->property("s").toBool());
    }
};

// The views here are plain QtObject items without a window, so an application without a GUI is
// enough.
QTEST_GUILESS_MAIN(UiModuleTest)

#include "test_ui_module.moc"
