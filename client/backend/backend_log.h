#pragma once

#include <QLoggingCategory>

// Diagnostics of the backend client ("talvex.backend"). Never logs secrets or reply content.
Q_DECLARE_LOGGING_CATEGORY(lcBackend)
