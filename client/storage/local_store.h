#pragma once

// LocalStore: the client's one object over the preferences store. Every value the client
// remembers between runs goes through its named reads and writes.
//
// The store is QSettings in the platform's native format (the registry on Windows, a
// property list on macOS); on Linux it is the INI file "talvex/preferences.conf" in the
// user's configuration folder, readable by the user alone. A store at an explicit INI path
// (tests, portable setups) gets the same protection.
//
// States:
//   not loaded -- from construction until load() has run: every read and write fails;
//                 the installation id, the user and keep-connection read as none/false.
//   loaded     -- for the rest of the object's life. QSettings keeps the values in memory:
//                 reads are served from there, and a write updates the memory first and
//                 then persists, so a later read sees the new value even when persisting
//                 failed.
//
// On load, a store created with key material seeds "key_iv_k" (when it is missing or
// unusable) and "key_uuid" (when the installation id does not read), both in one write.

#include "backend/records.h"
#include "storage/key_material.h"
#include "storage/preference_keys.h"
#include "storage/read_result.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QSettings;

namespace talvex {

class LocalStore {
public:
    // A store over the platform's own preferences (iniFile empty) or over the INI file at
    // iniFile. With key material, load() seeds what is missing.
    explicit LocalStore(QString iniFile = {}, std::optional<KeyMaterial> material = std::nullopt);
    ~LocalStore();
    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    // The INI file on Linux: <user configuration folder>/talvex/preferences.conf.
    static QString defaultLinuxFile();

    // Opens the store and seeds the key material. Answers true once loaded; calling it again
    // does nothing.
    bool load();
    bool isLoaded() const { return m_settings != nullptr; }
    // The file or registry path of the store; empty while not loaded.
    QString location() const;

    // "key_agree_privacy": false when absent.
    ReadResult<bool> isPrivacyAgreed() const;
    bool setPrivacyAgreed();

    // "key_server_config" as stored: the JSON text of the last server configuration.
    ReadResult<QString> readServerConfigText() const;
    bool saveServerConfigText(const QString &json);
    // The stored configuration; none when absent, empty, of the wrong type or not a valid
    // configuration. Fails only while the store is not loaded.
    ReadResult<ServerConfig> readServerConfig() const;
    // Stores the configuration's JSON text (all members, defaults filled in).
    bool saveServerConfig(const ServerConfig &config);
    // "key_watcher_loop_time" then "key_test_retry_times".
    bool saveWatcherSettings(qint64 watcherLoopTime, qint64 testRetryTimes);
    bool saveWatcherSettings(const ServerConfig &config);

    // "key_rest_urls": the base URLs in order, none when absent.
    ReadResult<QStringList> readBaseUrls() const;
    bool saveBaseUrls(const QStringList &urls);

    // "key_server_map", "key_speed_test", "key_network_test" as stored JSON text.
    ReadResult<QString> readServerMapText() const;
    bool saveServerMapText(const QString &json);
    ReadResult<QString> readSpeedTestsText() const;
    bool saveSpeedTestsText(const QString &json);
    bool saveNetworkTestsText(const QString &json);

    // The stored server list; none when absent or empty. A value that is not a server list
    // fails (Unparsable or WrongType), so the location list can tell it from "nothing yet".
    ReadResult<ServerMap> readServerMap() const;
    bool saveServerMap(const ServerMap &map);
    // The stored speed-test records; none when absent, empty, of the wrong type or not a
    // list of records. Fails only while the store is not loaded.
    ReadResult<QList<SpeedTestRecord>> readSpeedTests() const;
    // Given none, stores the empty text (no records).
    bool saveSpeedTests(const std::optional<QList<SpeedTestRecord>> &records);
    bool saveNetworkTests(const QList<NetworkTestEntry> &entries);

    // "key_route": "bypass_china" when absent.
    ReadResult<QString> readRoute() const;
    // Accepts "bypass_china" and "all" only (anything else stores nothing and answers false);
    // stores "bypass-lan-china" (true for "bypass_china") and then "key_route".
    bool setRoute(const QString &route);

    // "key_keep_connection": false when absent, unreadable or not loaded.
    bool isKeepConnection() const;
    bool setKeepConnection(bool keep);

    // "key_start_time": milliseconds since the epoch, none when absent.
    ReadResult<qint64> readStartTime() const;
    bool saveStartTime(qint64 millisecondsSinceEpoch);

    // "key_reviewed": false when absent.
    ReadResult<bool> isReviewed() const;
    bool setReviewed();

    // The installation id: "key_uuid" deciphered with the seeds of "key_iv_k". When either
    // key is absent, "key_uuid" as stored (possibly none). None when it does not decipher
    // or the store is not loaded.
    std::optional<QString> readInstallationId() const;

    // "key_login_info": the signed-in user's JSON text, deciphered. None when signed out,
    // when the value does not decipher or the store is not loaded.
    std::optional<QString> readUserJson() const;
    // Enciphers and stores the user's JSON text; false (nothing stored) while "key_iv_k"
    // is missing or unusable.
    bool saveUserJson(const QString &json);
    // The signed-in user; none when signed out, damaged or not loaded.
    std::optional<UserRecord> readUser() const;
    // Enciphers and stores the user's JSON form; false (nothing stored) while "key_iv_k" is
    // missing or unusable.
    bool saveUser(const UserRecord &user);
    // Removes "key_login_info" (signing out).
    bool removeUser();

    // Removes every key present, then clears the whole store. Every read then yields its
    // absent value; key material and UUID are seeded again only at the next start.
    // False only when the store is not loaded or the empty store could not be persisted.
    bool clearAll();

    // Typed access to one key. A read fails when the store is not loaded or the key holds a
    // value of another type; an absent key yields the declaration's absent value.
    template <typename T> ReadResult<T> read(const Preference<T> &preference) const {
        return convertStored<T>(preference, rawValue(preference.key));
    }
    // Stores the value and persists it; false when not loaded or not persisted.
    template <typename T> bool write(const Preference<T> &preference, const T &value) {
        return writeRaw(preference.key, QVariant::fromValue(value), preference.sensitivity);
    }
    bool remove(const char *key);

    // Calls LISTENER after every write or removal with the key it changed ("key_login_info",
    // "key_keep_connection", ...), and with the empty text after clearAll(), for as long as
    // CONTEXT lives. Views that show stored values (the tray menu, the side menu) follow the
    // store this way, whoever wrote it. A listener may read the store but must not write it.
    void onChange(QObject *context, std::function<void(const QString &key)> listener);

private:
    struct ChangeListener {
        QPointer<QObject> context;
        std::function<void(const QString &key)> call;
    };
    void notifyChange(const QString &key);

    struct RawValue {
        bool loaded = false;
        bool present = false;
        QVariant value;
    };

    RawValue rawValue(const char *key) const;
    bool writeRaw(const char *key, const QVariant &value, Sensitivity sensitivity);
    // Sets the value in QSettings' memory only; the next persist() writes it.
    void setInMemory(const char *key, const QVariant &value, Sensitivity sensitivity);
    bool persist(const char *what);
    std::unique_ptr<QSettings> openSettings() const;
    void startCleanStatus();
    void seed(const KeyMaterial &material);
    std::optional<LocalSeeds> storedSeeds() const;

    template <typename T>
    static ReadResult<T> convertStored(const Preference<T> &preference, const RawValue &raw);

    QString m_iniFile;
    // The INI file opened by load(); empty for the platform's native store.
    QString m_openedFile;
    std::optional<KeyMaterial> m_material;
    std::unique_ptr<QSettings> m_settings;
    std::vector<ChangeListener> m_listeners;
};

// How a stored value reads as each type. QSettings' INI format keeps no types: in a new
// process booleans and integers come back as text, a one-item list as a text and an empty
// list as an invalid value. These accept both the typed and the INI forms.
std::optional<QString> storedText(const QVariant &value);
std::optional<bool> storedBoolean(const QVariant &value);
std::optional<qint64> storedInteger(const QVariant &value);
std::optional<QStringList> storedTextList(const QVariant &value);

template <typename T>
ReadResult<T> LocalStore::convertStored(const Preference<T> &preference, const RawValue &raw) {
    if (!raw.loaded)
        return ReadResult<T>::failure(StoreError::NotLoaded);
    if (!raw.present)
        return ReadResult<T>(preference.absent);
    std::optional<T> converted;
    if constexpr (std::is_same_v<T, QString>)
        converted = storedText(raw.value);
    else if constexpr (std::is_same_v<T, bool>)
        converted = storedBoolean(raw.value);
    else if constexpr (std::is_same_v<T, qint64>)
        converted = storedInteger(raw.value);
    else
        converted = storedTextList(raw.value);
    if (!converted)
        return ReadResult<T>::failure(StoreError::WrongType);
    return ReadResult<T>(std::move(converted));
}

} // namespace talvex
