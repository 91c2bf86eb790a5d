#pragma once

// Which of Qt Quick's scene graphs draws the window.
//
// Without a GPU render node (/dev/dri/renderD*), OpenGL on Linux is Mesa's software
// rasteriser (llvmpipe), which compiles shaders at start and keeps a JIT's worth of memory.
// Qt Quick's own software scene graph draws our window (no shader effects, no 3D) the same,
// with about a third of the private memory. A QT_QUICK_BACKEND or QSG_RHI_BACKEND set by the
// user always wins.

#include <QString>

namespace talvex {

// Whether DRI_FOLDER holds a GPU render node ("renderD*").
bool hasGpuRenderNode(const QString &driFolder);

// Picks the software scene graph where the choice above says so. Call before the first
// window is created.
void chooseSceneGraph();

} // namespace talvex
