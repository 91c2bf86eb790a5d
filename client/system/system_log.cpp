/*
 * Defines the one logging category behind the system code's diagnostics.
 */
#include "system/system_log.h"

namespace talvex {

Q_LOGGING_CATEGORY(lcSystem, "talvex.system")

} // namespace talvex
