/*
 * On Linux, a device folder without a render node makes Qt Quick draw in software; elsewhere Qt's
 * default stays.
 */
#include "app/scene_graph.h"

#include <QDir>
#include <QLoggingCategory>
#include <QQuickWindow>

namespace talvex {

Q_LOGGING_CATEGORY(lcSceneGraph, "talvex.app.scenegraph")

bool hasGpuRenderNode(const QString &driFolder) {
    // Device nodes are listed only with QDir::System; a missing folder gives an empty list, hence
    // false.
    return !QDir(driFolder)
                .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot)
                .isEmpty();
}

void chooseSceneGraph() {
#ifdef Q_OS_LINUX
    // Set but empty counts as set too.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    if (!hasGpuRenderNode(QStringLiteral("/dev/dri"))) {
        qCInfo(lcSceneGraph) << "no GPU render node: the window draws through the software scene graph";
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
#endif
}

} // namespace talvex
