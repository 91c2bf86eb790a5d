#pragma once

#include <QLoggingCategory>

namespace talvex {

// Diagnostics of core management (the data folder, the core process, its
// configuration, the controller client and the probe). Secrets never go here.
Q_DECLARE_LOGGING_CATEGORY(lcCore)

} // namespace talvex
