/*
 * Maps the build target to a Platform at compile time, and names or classifies such values at run
 * time.
 */
#include "system/platform.h"

namespace talvex {

Platform buildPlatform() {
#if defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_IOS)
    return Platform::IOS;
#elif defined(Q_OS_MACOS)
    return Platform::MacOS;
#elif defined(Q_OS_ANDROID)
    // Qt defines Q_OS_LINUX on Android too, so this test must stay ahead of the Linux one.
    return Platform::Android;
#elif defined(Q_OS_LINUX)
    return Platform::Linux;
#else
    return Platform::Other;
#endif
}

QString platformName(Platform platform) {
    switch (platform) {
    case Platform::Windows:
        return QStringLiteral("windows");
    case Platform::MacOS:
        return QStringLiteral("macOS");
    case Platform::Linux:
        return QStringLiteral("linux");
    case Platform::Android:
        return QStringLiteral("android");
    case Platform::IOS:
        return QStringLiteral("ios");
    case Platform::Other:
        break;
    }
    // Platform::Other ends up here, as would a value outside the enumeration.
    return QStringLiteral("other");
}

bool isDesktop(Platform platform) {
    return platform == Platform::Windows || platform == Platform::MacOS || platform == Platform::Linux;
}

} // namespace talvex
