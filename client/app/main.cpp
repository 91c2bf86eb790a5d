// talvex: the desktop client's window.
//
// Reads no arguments. The preferences are the platform's own store; a first start seeds the
// installation's keys and id into it. Texts follow the operating system's language (English
// or Chinese).
//
// One client per user and graphical session: a start while one runs brings the running
// client's window forward and ends with status 0 before it touches the preferences, the core
// or the system proxy (SingleInstance).
//
// One environment variable of its own, for the client benchmark: with
// TALVEX_REPORT_FIRST_FRAME set, the moment the window drew its first frame is printed to
// standard error as "talvex: first frame at S", S in seconds of CLOCK_MONOTONIC, the clock
// a parent reads just before it starts the client; before it, the end of each stage of the
// start as "talvex: stage NAME at S".

#include "app/root_app.h"
#include "app/scene_graph.h"
#include "app/single_instance.h"
#include "storage/key_material.h"

#include <QApplication>

#include <chrono>
#include <cstdio>

namespace {

void printMoment(const char *what, const char *name) {
    const std::chrono::duration<double> now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "talvex: %s%s at %.6f\n", what, name, now.count());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char *argv[]) {
    const bool report = qEnvironmentVariableIsSet("TALVEX_REPORT_FIRST_FRAME");
    if (report)
        printMoment("stage ", "main");
    // The tray icon needs the widgets application.
    QApplication app(argc, argv);
    if (report)
        printMoment("stage ", "application");
    QApplication::setOrganizationName(QStringLiteral("talvex"));
    QApplication::setApplicationName(QStringLiteral("talvex"));
    QApplication::setDesktopFileName(QStringLiteral("talvex"));

    // Before anything touches the preferences, the core or the system proxy.
    talvex::SingleInstance instance(talvex::SingleInstance::defaultServerName());
    if (instance.claim() == talvex::SingleInstance::Claim::HandedOver)
        return 0;
    if (report)
        printMoment("stage ", "instance");
    talvex::chooseSceneGraph();

    talvex::RootAppOptions options;
    options.client.keyMaterial = talvex::KeyMaterial::generate();
    if (report)
        options.reportStage = [](const char *stage) { printMoment("stage ", stage); };
    talvex::RootApp root(std::move(options));
    if (report)
        QObject::connect(&root, &talvex::RootApp::firstFrameShown, &root,
                         [] { printMoment("first frame", ""); });
    instance.setActivationHandler([&root] { return root.bringWindowForward(); });
    if (!root.start())
        return 1;
    return QApplication::exec();
}
