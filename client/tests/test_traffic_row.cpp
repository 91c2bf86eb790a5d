// TrafficRow.qml in a real Qt Quick scene (offscreen): it loads without a QML warning, stays
// hidden while idle, and while connected to the real core shows the monitor's figures with
// their accessible names and draws the last minute. With SCREENSHOT_DIR set it saves a
// picture per language.

#include "support/loopback_core.h"
#include "support/message_recorder.h"

#include "i18n/strings.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/traffic_monitor.h"
#include "ui/view_strings.h"

#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUuid>

#include <memory>
#include <optional>

using namespace talvex;
using talvex::test::BulkOrigin;
using talvex::test::LoopbackCore;
using talvex::test::StandInConnection;

namespace {

// The row in a window of the window's width, over the given monitor.
struct Scene {
    // The module, the import path and both provided objects have to be in place before setData,
    // because the component resolves "import Talvex" against this engine. If the component can't
    // be created, root stays null and the window is not shown, so a case checks root before it
    // uses the scene.
    explicit Scene(TrafficMonitor &monitor) : strings(nullptr) {
        registerQmlModule();
        engine.addImportPath(QString::fromLatin1(qmlImportPath));
        provideToQml(engine, strings);
        provideToQml(engine, monitor);
        window.resize(420, 140);
        window.setColor(QColor(0x10, 0x24, 0x3A));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Talvex\nTrafficRow { anchors.fill: parent }\n", QUrl());
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!root) {
            qWarning().noquote() << component.errorString();
            return;
        }
        // The visual parent puts the row into the window and gives "anchors.fill: parent"
        // something to fill. It does not take ownership, which stays with root.
        root->setParentItem(window.contentItem());
        window.show();
    }
    // Searches the whole tree by objectName and returns null when nothing matches.
    QQuickItem *child(const char *name) const { return root->findChild<QQuickItem *>(QLatin1String(name)); }
    // What a screen reader reads for ITEM.
    QString accessibleName(QQuickItem *item) {
        // Accessible is an attached QML property, so it is read by evaluating an expression in the
        // item's own context.
        QQmlExpression name(qmlContext(item), item, QStringLiteral("Accessible.name"));
        return name.evaluate().toString();
    }

    ViewStrings strings;
    QQmlEngine engine;
    QQuickWindow window;
    // Declared last so that it is destroyed first, while the window and the engine it lives in
    // still exist.
    std::unique_ptr<QQuickItem> root;
};

// Pixels of IMAGE close to COLOR.
int pixelsNear(const QImage &image, QColor color) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Each channel may be off by up to 39, which lets the blended edge pixels of a thin
            // line count as well.
            if (std::abs(pixel.red() - color.red()) < 40 && std::abs(pixel.green() - color.green()) < 40 &&
                std::abs(pixel.blue() - color.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

} // namespace

// The cases declare connection, monitor and scene in that order, so the scene goes first and its
// bindings do not outlive the monitor they read.
class TestTrafficRow : public QObject {
    Q_OBJECT

    // The warnings seen since the case began.
    std::optional<talvex::test::MessageRecorder> m_warnings;

private Q_SLOTS:
    void initTestCase() { m_warnings.emplace(talvex::test::isWarningOrWorse); }
    void cleanupTestCase() { m_warnings.reset(); }
    // Runs before each data row too, so a row answers only for its own warnings.
    void init() { m_warnings->take(); }

    void hiddenWhileIdle() {
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        Scene scene(monitor);
        QVERIFY(scene.root);
        // The constructor has already shown the window, so it is the row that hides itself.
        QVERIFY(!scene.root->isVisible());
        const QStringList warnings = m_warnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    }

    void figuresAndGraphWhileConnected_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("upName");
        QTest::newRow("en") << "en"
                            << "Upload speed";
        QTest::newRow("zh") << "zh_CN"
                            << "上传速度";
    }
    void figuresAndGraphWhileConnected() {
        QFETCH(QString, language);
        QFETCH(QString, upName);
        LoopbackCore core(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(core.start());
        StandInConnection connection;
        TrafficMonitor monitor(connection.controller);
        Scene scene(monitor);
        QVERIFY(scene.root);
        // Chosen after the scene is built, so texts already bound have to change to the new
        // language.
        scene.strings.choose({language});
        QVERIFY(connection.connectTo(core));
        QTRY_VERIFY_WITH_TIMEOUT(scene.root->isVisible(), 5000);

        BulkOrigin origin(2 * 1024 * 1024);
        auto curl = test::startTransfer(core, origin, 400 * 1024);
        QVERIFY(QTest::qWaitFor([&] { return curl->state() == QProcess::NotRunning; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return monitor.samples() >= 8; }, 15000));

        QQuickItem *up = scene.child("uploadFigure");
        QQuickItem *down = scene.child("downloadFigure");
        QVERIFY(up && down && scene.child("speedGraph"));
        // The event loop does not run between reading the label and asking the monitor, so no new
        // sample can set the two apart.
        QCOMPARE(up->property("text").toString(), QStringLiteral("\u2191 ") + monitor.upText());
        QCOMPARE(down->property("text").toString(), QStringLiteral("\u2193 ") + monitor.downText());
        QCOMPARE(scene.accessibleName(up), upName + QStringLiteral(" ") + monitor.upText());
        QCOMPARE(scene.accessibleName(scene.child("speedGraph")), Strings().text(MessageId::speedLastMinute));

        QTest::qWait(100); // the canvas paints on the next frame
        const QImage image = scene.window.grabWindow();
        QVERIFY(!image.isNull());
        // The background cannot be counted by mistake: its green is 0x24 (36) against 0xB8 (184)
        // here, a difference of 148 where less than 40 is needed.
        QVERIFY(pixelsNear(image, QColor(0x1F, 0xB8, 0x89)) > 40); // the download line
        if (const QString dir = qEnvironmentVariable("SCREENSHOT_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            image.save(QDir(dir).filePath(QStringLiteral("traffic_row_%1.png").arg(language)));
        }
        QVERIFY(connection.disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(!scene.root->isVisible(), 5000);
        // The language is shared by the whole process, so it is put back for whatever runs next.
        scene.strings.choose({QStringLiteral("en")});
        // Taken after the row has hidden again, so warnings raised while disconnecting count too.
        const QStringList warnings = m_warnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    }
};

QTEST_MAIN(TestTrafficRow)
#include "test_traffic_row.moc"
