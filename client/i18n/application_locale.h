#pragma once

// The locale the user interface resolved, shared by the whole process. The backend
// requests carry its language code in their "X-LANGUAGE" header.

#include <QLocale>
#include <QString>

#include <optional>

namespace talvex {

// None until the user interface has resolved a locale.
std::optional<QLocale> applicationLocale();
void setApplicationLocale(const QLocale &locale);
// The language code of applicationLocale as QLocale reports it (deprecated codes already
// replaced, "iw" as "he"); "en" while no locale has been resolved.
QString applicationLanguageCode();

} // namespace talvex
