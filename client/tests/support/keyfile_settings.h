#pragma once

// gsettings confined to a scratch folder, for tests that let the client set the system proxy
// for real on Linux.

#include <QProcessEnvironment>
#include <QString>

namespace talvex::test {

// This process's environment with gsettings writing into a key file under CONFIG_HOME
// (GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME) instead of the desktop's settings.
QProcessEnvironment keyfileSettingsEnvironment(const QString &configHome);

} // namespace talvex::test
