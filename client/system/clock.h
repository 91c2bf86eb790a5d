#pragma once

#include <QDate>
#include <QtGlobal>

#include <functional>

namespace talvex {

// The wall clock: milliseconds since the Unix epoch. The composition root makes one and gives
// it to everything that reads the time, so a test can move the time of the whole client.
using Clock = std::function<qint64()>;

// The system's wall clock.
Clock systemClock();

// The local calendar date at the clock's current time.
QDate localDate(const Clock &clock);

} // namespace talvex
