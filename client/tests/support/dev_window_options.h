#pragma once

// The options of a RootApp whose real window works against the development backend, as the
// tests of whole screens make it.

#include "app/root_app.h"
#include "core/connectivity_probe.h"

#include <QString>

#include <functional>

namespace talvex::test {

// Linux, the files under FOLDER (the preferences in prefs/, gsettings confined to config/),
// the build's assets, English, the development CA trusted, and BASE_URL asked for the one
// built-in base URL whenever a request sequence starts. Nothing else is set: the process is
// ended and links are opened the application's own way unless the caller says otherwise.
RootAppOptions devWindowOptions(const QString &folder, std::function<QString()> baseUrl);

// The connection test's probe against the development backend whose HTTPS base is HTTPS_BASE.
ProbeRequest devProbe(const QString &httpsBase);

} // namespace talvex::test
