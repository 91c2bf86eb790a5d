#pragma once

// The keys of the preferences store, declared once: each key's name, value type, what a
// read yields when the key was never written, and whether its value may appear in logs.
// LocalStore's typed reads and writes take these declarations, so a key's type and
// default live in exactly one place.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace talvex {

enum class PreferenceType { Text, Boolean, Integer, TextList };

enum class Sensitivity {
    Plain,    // the value may be written to the log
    Sensitive // key material, installation id, signed-in user: never logged
};

// One key of the preferences store holding values of type T (QString, bool, qint64 or
// QStringList).
template <typename T> struct Preference {
    const char *key;
    std::optional<T> absent; // what a read yields when the key was never written
    Sensitivity sensitivity = Sensitivity::Plain;

    QString name() const { return QString::fromLatin1(key); }
};

template <typename T> constexpr PreferenceType preferenceTypeOf();
template <> constexpr PreferenceType preferenceTypeOf<QString>() {
    return PreferenceType::Text;
}
template <> constexpr PreferenceType preferenceTypeOf<bool>() {
    return PreferenceType::Boolean;
}
template <> constexpr PreferenceType preferenceTypeOf<qint64>() {
    return PreferenceType::Integer;
}
template <> constexpr PreferenceType preferenceTypeOf<QStringList>() {
    return PreferenceType::TextList;
}

// The route modes stored under "key_route".
inline constexpr const char *routeBypassChina = "bypass_china";
inline constexpr const char *routeAll = "all";

namespace preferences {

// The user accepted the privacy agreement (only ever set to true).
inline const Preference<bool> agreePrivacy{"key_agree_privacy", false};
// JSON object of the last server configuration.
inline const Preference<QString> serverConfig{"key_server_config", std::nullopt};
// The configuration's watcher period in milliseconds and its test retry count.
inline const Preference<qint64> watcherLoopTime{"key_watcher_loop_time", std::nullopt};
inline const Preference<qint64> testRetryTimes{"key_test_retry_times", std::nullopt};
// Base URLs of the backend, in the order they are tried.
inline const Preference<QStringList> restUrls{"key_rest_urls", std::nullopt};
// JSON object: location key -> array of server objects.
inline const Preference<QString> serverMap{"key_server_map", std::nullopt};
// JSON array of speed-test records; the empty text means none.
inline const Preference<QString> speedTest{"key_speed_test", std::nullopt};
// JSON array of the last network-test list.
inline const Preference<QString> networkTest{"key_network_test", std::nullopt};
// "bypass_china" or "all".
inline const Preference<QString> route{"key_route", QString::fromLatin1(routeBypassChina)};
// True when the route is "bypass_china", false when it is "all".
inline const Preference<bool> bypassLanChina{"bypass-lan-china", std::nullopt};
// Reconnect by itself instead of offering to disconnect.
inline const Preference<bool> keepConnection{"key_keep_connection", false};
// Milliseconds since the epoch at which the tunnel was last reported running.
inline const Preference<qint64> startTime{"key_start_time", std::nullopt};
// The store-review prompt was answered (only ever set to true).
inline const Preference<bool> reviewed{"key_reviewed", false};
// The installation's key material: IV seed, ",", key seed.
inline const Preference<QString> ivKey{"key_iv_k", std::nullopt, Sensitivity::Sensitive};
// The installation's UUID, enciphered with the local cipher.
inline const Preference<QString> uuid{"key_uuid", std::nullopt, Sensitivity::Sensitive};
// The signed-in user record as JSON, enciphered with the local cipher.
inline const Preference<QString> loginInfo{"key_login_info", std::nullopt, Sensitivity::Sensitive};

} // namespace preferences

// A key's name, type and sensitivity, without its value type.
struct PreferenceInfo {
    QString key;
    PreferenceType type;
    Sensitivity sensitivity;
};

// The sixteen keys above, in the order they are declared.
const QList<PreferenceInfo> &allPreferences();

// Sensitive when the key is one of the sensitive keys above. Keys this client does not
// know are treated as sensitive, so nothing unknown reaches the log.
Sensitivity sensitivityOf(const QString &key);

} // namespace talvex
