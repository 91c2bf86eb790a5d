// talvex: the desktop client's window.
//
// Reads no arguments. The preferences are the platform's own store; a first start seeds the
// installation's keys and id into it. Texts follow the operating system's language (English
// or Chinese).
//
// One environment variable of its own, for the client benchmark: with
// TALVEX_REPORT_FIRST_FRAME set, the moment the window drew its first frame is printed to
// standard error as "talvex: first frame at S", S in seconds of CLOCK_MONOTONIC, the clock
// a parent reads just before it starts the client.

#include "app/root_app.h"
#include "app/scene_graph.h"
#include "storage/key_material.h"

#include <QApplication>

#include <chrono>
#include <cstdio>

int main(int argc, char *argv[]) {
    // The tray icon needs the widgets application.
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("talvex"));
    QApplication::setApplicationName(QStringLiteral("talvex"));
    QApplication::setDesktopFileName(QStringLiteral("talvex"));
    talvex::chooseSceneGraph();

    talvex::RootAppOptions options;
    options.client.keyMaterial = talvex::KeyMaterial::generate();
    talvex::RootApp root(std::move(options));
    if (qEnvironmentVariableIsSet("TALVEX_REPORT_FIRST_FRAME")) {
        QObject::connect(&root, &talvex::RootApp::firstFrameShown, &root, [] {
            const std::chrono::duration<double> now = std::chrono::steady_clock::now().time_since_epoch();
            std::fprintf(stderr, "talvex: first frame at %.6f\n", now.count());
            std::fflush(stderr);
        });
    }
    if (!root.start())
        return 1;
    return QApplication::exec();
}
