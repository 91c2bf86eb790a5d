/*
 * Supplies the system time as a callable and derives the local date from any given clock.
 */
#include "system/clock.h"

#include <QDateTime>

namespace talvex {

Clock systemClock() {
    return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QDate localDate(const Clock &clock) {
    return QDateTime::fromMSecsSinceEpoch(clock()).date();
}

} // namespace talvex
