/*
 * Keeps one process-wide optional locale behind an accessor, which the setter fills and the
 * getters read without a lock, so concurrent calls need ordering from the caller.
 */
#include "i18n/application_locale.h"

namespace talvex {

namespace {

std::optional<QLocale> &storedLocale() {
    static std::optional<QLocale> locale;
    return locale;
}

} // namespace

std::optional<QLocale> applicationLocale() {
    return storedLocale();
}

void setApplicationLocale(const QLocale &locale) {
    storedLocale() = locale;
}

QString applicationLanguageCode() {
    const std::optional<QLocale> &locale = storedLocale();
    if (!locale)
        return QStringLiteral("en");
    return QLocale::languageToCode(locale->language());
}

} // namespace talvex
