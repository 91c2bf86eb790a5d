#pragma once

// What a view test sets up around the screen it drives: the application's fonts, a QML item
// made from source text and shown alone in its own phone-sized window, and screenshots.

#include <QByteArray>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>

#include <memory>

class QQmlEngine;

namespace talvex::test {

// Makes the application's fonts those of every view: Work Sans from the build's assets, with
// Noto Sans CJK SC from the system for Chinese. The font file that did not load, empty when
// all did.
QString useApplicationFonts();

// Writes what WINDOW shows into FOLDER as FILE_NAME (a PNG). The path of the file when it could
// not be written, empty when it was.
QString saveScreenshot(QQuickWindow *window, const QString &folder, const QString &fileName);

class HostWindow {
public:
    HostWindow() = default;
    HostWindow(const HostWindow &) = delete;
    HostWindow &operator=(const HostWindow &) = delete;
    ~HostWindow() { reset(); }

    // Creates the item QML describes in ENGINE (URL names it in errors), puts it into a new
    // 420 x 840 window and shows that window, waiting (5 s each) until the item has loaded and
    // the window is exposed and active. The reason when something failed, empty otherwise.
    QString show(QQmlEngine &engine, const QByteArray &qml,
                 const QUrl &url = QUrl(QStringLiteral("test:/Host.qml")));

    QQuickWindow *window() const { return m_window.get(); }
    QQuickItem *item() const { return m_item.get(); }

    // Deletes the item, then the window.
    void reset();

private:
    std::unique_ptr<QQuickWindow> m_window;
    std::unique_ptr<QQuickItem> m_item;
};

} // namespace talvex::test
