#pragma once

#include <QString>

namespace talvex {

// The operating system the client runs on. Components take it as a constructor
// argument so that the Windows and macOS branches run in tests on any machine.
enum class Platform { Windows, MacOS, Linux, Android, IOS, Other };

// The platform this binary was built for.
Platform buildPlatform();

// "windows", "macOS", "linux", "android", "ios" or "other": the value of "X-PLATFORM".
QString platformName(Platform platform);

bool isDesktop(Platform platform);

} // namespace talvex
