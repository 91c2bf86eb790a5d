#pragma once

#include <QLoggingCategory>

namespace talvex {

// Diagnostics of system integration: the system proxy, native channels and the
// desktop native host.
Q_DECLARE_LOGGING_CATEGORY(lcSystem)

} // namespace talvex
