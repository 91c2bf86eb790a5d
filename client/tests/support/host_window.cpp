/*
 * Shows a QML item built from source text alone in a window and provides the fonts and screenshots
 * around it. The calls that can fail report through a string, where empty means success. show()
 * first drops the previous item and window, then compiles the text, takes ownership of the item
 * and builds the window. A failure at a late step leaves what was made so far in the members until
 * the next reset().
 */
#include "support/host_window.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

using namespace Qt::StringLiterals;

namespace talvex::test {

QString useApplicationFonts() {
    const QDir fonts(QStringLiteral(TALVEX_ASSET_DIR "/fonts"));
    for (const QString &file : fonts.entryList({u"WorkSans_*.ttf"_s})) {
        if (QFontDatabase::addApplicationFont(fonts.filePath(file)) < 0)
            return fonts.filePath(file);
    }
    QFont font(u"Work Sans"_s);
    font.setFamilies({u"Work Sans"_s, u"Noto Sans CJK SC"_s});
    QGuiApplication::setFont(font);
    return {};
}

QString saveScreenshot(QQuickWindow *window, const QString &folder, const QString &fileName) {
    const QString file = QDir(folder).filePath(fileName);
    const QImage image = window->grabWindow();
    // save() is not tried on a null image, so a failed grab and a failed write both give the path.
    return !image.isNull() && image.save(file) ? QString() : file;
}

QString HostWindow::show(QQmlEngine &engine, const QByteArray &qml, const QUrl &url) {
    reset();
    QQmlComponent component(&engine);
    component.setData(qml, url);
    if (!QTest::qWaitFor([&] { return !component.isLoading(); }, 5000))
        return u"%1 still loads after 5 s"_s.arg(url.toString());
    if (!component.isReady())
        return component.errorString();
    std::unique_ptr<QObject> created(component.create());
    auto *item = qobject_cast<QQuickItem *>(created.get());
    if (!item)
        return u"%1 makes no item: %2"_s.arg(url.toString(), component.errorString());
    // Ownership moves only after the cast succeeded; until then the created object is deleted on
    // return.
    created.release();
    m_item.reset(item);

    m_window = std::make_unique<QQuickWindow>();
    m_window->resize(420, 840);
    // This sets the visual parent only. m_item still owns the item.
    m_item->setParentItem(m_window->contentItem());
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        return u"the window was not exposed within 5 s"_s;
    m_window->requestActivate();
    if (!QTest::qWaitForWindowActive(m_window.get()))
        return u"the window did not become active within 5 s"_s;
    return {};
}

void HostWindow::reset() {
    m_item.reset();
    m_window.reset();
}

} // namespace talvex::test
