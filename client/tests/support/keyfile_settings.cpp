/*
 * Overrides two variables in a copy of the system environment, so this process's own environment
 * stays as it is.
 */
#include "support/keyfile_settings.h"

namespace talvex::test {

QProcessEnvironment keyfileSettingsEnvironment(const QString &configHome) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    return environment;
}

} // namespace talvex::test
