// talvex: the desktop client's window.
//
// Reads no arguments and no environment variables of its own. The preferences are the
// platform's own store; a first start seeds the installation's keys and id into it. Texts
// follow the operating system's language (English or Chinese).

#include "app/root_app.h"
#include "storage/key_material.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    // The tray icon needs the widgets application.
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("talvex"));
    QApplication::setApplicationName(QStringLiteral("talvex"));
    QApplication::setDesktopFileName(QStringLiteral("talvex"));

    talvex::RootAppOptions options;
    options.client.keyMaterial = talvex::KeyMaterial::generate();
    talvex::RootApp root(std::move(options));
    if (!root.start())
        return 1;
    return QApplication::exec();
}
