/*
 * Keeps the client's preferences in a QSettings store, with typed reads and writes on top. load()
 * has to come first: it opens the store and seeds the key material with which the installation id
 * and the signed-in user are enciphered. A write sets the value in memory, syncs it to disk and
 * then tells the listeners, and its result says whether the sync succeeded. Structured values are
 * stored as JSON text, so their readers fetch the text and then parse it.
 */
#include "storage/local_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>

#include <limits>

// Debug messages (every write) are off unless enabled with QT_LOGGING_RULES.
Q_LOGGING_CATEGORY(lcStorage, "talvex.storage", QtInfoMsg)

namespace talvex {

namespace {

constexpr QFileDevice::Permissions ownerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// A folder needs the execute bit as well, or its owner could not open the files in it.
constexpr QFileDevice::Permissions ownerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Makes the folder of the INI file (mode 0700) and the file itself (mode 0600) before
// QSettings first writes it. QSettings replaces the file on every write but keeps the
// permissions of the file it replaces, so the values are never readable by others.
void preparePrivateFile(const QString &path) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // Only a folder made here is restricted; an existing one (the user's own, or a shared
    // folder such as /tmp) keeps its permissions, and the file itself is owner-only.
    const bool folderExisted = QFileInfo::exists(folder);
    if (!QDir().mkpath(folder))
        qCWarning(lcStorage) << "cannot create the preferences folder" << folder;
    else if (!folderExisted && !QFile::setPermissions(folder, ownerOnlyFolder))
        qCWarning(lcStorage) << "cannot restrict the preferences folder" << folder;
    if (!info.exists()) {
        QFile file(path);
        // NewOnly makes the open fail if the file has appeared since the check, so its contents
        // are not truncated. The mode is passed to open() so that it applies from creation and not
        // only afterwards.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnlyFile))
            qCWarning(lcStorage) << "cannot create the preferences file" << path << file.errorString();
    } else if (info.isFile() && !QFile::setPermissions(path, ownerOnlyFile)) {
        qCWarning(lcStorage) << "cannot restrict the preferences file" << path;
    }
}

QString loggable(const QVariant &value, Sensitivity sensitivity) {
    // Checked before the value is looked at, so a sensitive value is not even turned into text.
    if (sensitivity == Sensitivity::Sensitive)
        return QStringLiteral("<hidden>");
    // QVariant::toString() gives an empty text for a list of several items, so lists are joined
    // here: "a" and "b" show as "[a, b]".
    if (value.typeId() == QMetaType::QStringList)
        return QLatin1Char('[') + value.toStringList().join(QLatin1String(", ")) + QLatin1Char(']');
    return value.toString();
}

} // namespace

QDebug operator<<(QDebug debug, StoreError error) {
    // Restores the caller's stream settings on return; without it noquote() would also affect what
    // is printed after the error.
    QDebugStateSaver saver(debug);
    switch (error) {
    case StoreError::NotLoaded:
        return debug.noquote() << "not loaded";
    case StoreError::WrongType:
        return debug.noquote() << "wrong type";
    case StoreError::Unparsable:
        return debug.noquote() << "unparsable";
    }
    return debug;
}

std::optional<QString> storedText(const QVariant &value) {
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

// Accepts a real boolean or the texts "true" and "false", since an INI file reads booleans back as
// text. The match is exact: "True" and "1" give none.
std::optional<bool> storedBoolean(const QVariant &value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

// Numbers from an INI file arrive as text and must parse as a whole: "12" gives 12, "12x" gives
// none.
std::optional<qint64> storedInteger(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong unsignedValue = value.toULongLong();
        // The largest qint64 is 9223372036854775807; one more would turn negative in the cast
        // below, so it counts as unreadable.
        if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(unsignedValue);
    }
    case QMetaType::QString: {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok);
        if (ok)
            return parsed;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<QStringList> storedTextList(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QStringList:
        return value.toStringList();
    case QMetaType::QVariantList: {
        // A list of another element type is re-typed as a list of texts when every element
        // is a text.
        QStringList texts;
        for (const QVariant &element : value.toList()) {
            // One element of another type rejects the whole list, so a caller does not get a
            // shortened one.
            if (element.typeId() != QMetaType::QString)
                return std::nullopt;
            texts.append(element.toString());
        }
        return texts;
    }
    case QMetaType::QString:
        return QStringList{value.toString()}; // INI: a one-item list reads back as its text
    case QMetaType::UnknownType:
        return QStringList{}; // INI: an empty list reads back as an invalid value
    default:
        return std::nullopt;
    }
}

const QList<PreferenceInfo> &allPreferences() {
    static const QList<PreferenceInfo> infos = [] {
        QList<PreferenceInfo> list;
        // Takes the value type from the preference's own "absent" member, so the type listed here
        // follows the declaration.
        const auto add = [&list](const auto &preference) {
            using T = typename std::decay_t<decltype(preference.absent)>::value_type;
            list.append({preference.name(), preferenceTypeOf<T>(), preference.sensitivity});
        };
        using namespace preferences;
        // Kept by hand: a preference left out here is missing from the list, and sensitivityOf()
        // then treats its key as sensitive.
        add(agreePrivacy);
        add(serverConfig);
        add(watcherLoopTime);
        add(testRetryTimes);
        add(restUrls);
        add(serverMap);
        add(speedTest);
        add(networkTest);
        add(route);
        add(bypassLanChina);
        add(keepConnection);
        add(startTime);
        add(reviewed);
        add(ivKey);
        add(uuid);
        add(loginInfo);
        return list;
    }();
    return infos;
}

Sensitivity sensitivityOf(const QString &key) {
    for (const PreferenceInfo &info : allPreferences()) {
        if (info.key == key)
            return info.sensitivity;
    }
    // An unknown key counts as sensitive, so a forgotten entry hides a value instead of exposing
    // it.
    return Sensitivity::Sensitive;
}

// Touches no file. Until load() has run, m_settings is null and writeRaw(), remove() and
// clearAll() return false.
LocalStore::LocalStore(QString iniFile, std::optional<KeyMaterial> material)
    : m_iniFile(std::move(iniFile)), m_material(std::move(material)) {}

LocalStore::~LocalStore() = default;

QString LocalStore::defaultLinuxFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/talvex/preferences.conf");
}

// Opens the store that load() settled on, so m_openedFile must be set before. startCleanStatus()
// calls this again and has to reach the same file; an empty name means the platform's native
// store.
std::unique_ptr<QSettings> LocalStore::openSettings() const {
    if (!m_openedFile.isEmpty())
        return std::make_unique<QSettings>(m_openedFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Talvex"), QStringLiteral("talvex"));
}

bool LocalStore::load() {
    // A second call keeps the open store and its listeners, and does not seed again.
    if (m_settings)
        return true;
    m_openedFile = m_iniFile;
#if defined(Q_OS_LINUX)
    if (m_openedFile.isEmpty())
        m_openedFile = defaultLinuxFile();
#endif
    if (!m_openedFile.isEmpty())
        preparePrivateFile(m_openedFile);
    // Comes after preparePrivateFile(), so that the file QSettings later replaces already has the
    // owner-only mode.
    m_settings = openSettings();
    // Every section is parsed now, so an unreadable line shows here and not in the middle
    // of a later write.
    m_settings->allKeys();
    // A store that did not read cleanly is logged but still used, and load() answers true all the
    // same.
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcStorage) << "the preferences store did not read cleanly:" << m_settings->fileName()
                             << m_settings->status();
    if (m_material)
        seed(*m_material);
    return true;
}

QString LocalStore::location() const {
    return m_settings ? m_settings->fileName() : QString();
}

void LocalStore::seed(const KeyMaterial &material) {
    // Both values are set in memory first and reach the file in one write: each write
    // replaces the whole file through a lock file, and the first start waits for it.
    bool changed = false;
    // Seeds that do not split into two parts cannot encipher anything; they are replaced
    // like missing ones, or the user could never stay signed in.
    if (!storedSeeds()) {
        // Separates text that does not split from a missing entry, which is the normal first start
        // and is not logged.
        if (read(preferences::ivKey).hasValue())
            qCWarning(lcStorage) << "replacing unusable key material";
        setInMemory(preferences::ivKey.key, LocalSeeds{material.ivSeed, material.keySeed}.toStoredText(),
                    preferences::ivKey.sensitivity);
        changed = true;
    }
    // Checked after the seeds, because the id is enciphered with them. The read already sees seeds
    // set in memory above, so an id that does not decipher with them comes back as none and is
    // replaced by the new one.
    const std::optional<QString> installationId = readInstallationId();
    if (!installationId || installationId->isEmpty()) {
        const std::optional<LocalSeeds> seeds = storedSeeds();
        setInMemory(preferences::uuid.key, seeds ? localEncipher(material.uuid, *seeds) : material.uuid,
                    preferences::uuid.sensitivity);
        changed = true;
    }
    // Nothing is written when both values were usable. Listeners are not told of seeding, and a
    // failed write is only logged.
    if (changed)
        persist("the key material");
}

// None for a store that is not loaded, a missing or mistyped entry and a text that does not split;
// callers that need the reason must read the preference itself.
std::optional<LocalSeeds> LocalStore::storedSeeds() const {
    const ReadResult<QString> stored = read(preferences::ivKey);
    if (!stored.hasValue())
        return std::nullopt;
    return LocalSeeds::fromStoredText(*stored);
}

// Keeps "not loaded" apart from "not present", which an invalid QVariant alone could not express.
LocalStore::RawValue LocalStore::rawValue(const char *key) const {
    RawValue raw;
    if (!m_settings)
        return raw;
    raw.loaded = true;
    const QString name = QString::fromLatin1(key);
    raw.present = m_settings->contains(name);
    if (raw.present)
        raw.value = m_settings->value(name);
    return raw;
}

bool LocalStore::writeRaw(const char *key, const QVariant &value, Sensitivity sensitivity) {
    if (!m_settings) {
        qCWarning(lcStorage) << "write of" << key << "before the store is loaded";
        return false;
    }
    setInMemory(key, value, sensitivity);
    // Listeners are told even when the write to disk failed: the value in memory has changed by
    // then, and reads already return it.
    const bool persisted = persist(key);
    notifyChange(QString::fromLatin1(key));
    return persisted;
}

// Needs an open store, which the callers check. The value reaches the disk only with persist();
// calling this several times before one persist() saves file replacements, as seed() does.
void LocalStore::setInMemory(const char *key, const QVariant &value, Sensitivity sensitivity) {
    startCleanStatus();
    m_settings->setValue(QString::fromLatin1(key), value);
    qCDebug(lcStorage) << "stored" << key << loggable(value, sensitivity);
}

// Follows the order of writeRaw(). Removing a key that is not there still syncs and still tells
// the listeners.
bool LocalStore::remove(const char *key) {
    if (!m_settings)
        return false;
    startCleanStatus();
    m_settings->remove(QString::fromLatin1(key));
    qCDebug(lcStorage) << "removed" << key;
    const bool persisted = persist(key);
    notifyChange(QString::fromLatin1(key));
    return persisted;
}

// The listener lives as long as its context: once that is gone, the next change drops it uncalled.
// A null context therefore means the listener is never called.
void LocalStore::onChange(QObject *context, std::function<void(const QString &key)> listener) {
    m_listeners.push_back({context, std::move(listener)});
}

void LocalStore::notifyChange(const QString &key) {
    std::erase_if(m_listeners, [](const ChangeListener &listener) { return listener.context.isNull(); });
    // A copy: a listener may add another one while it runs.
    const std::vector<ChangeListener> listeners = m_listeners;
    for (const ChangeListener &listener : listeners) {
        // Tested again because an earlier listener in this loop may have destroyed the context of
        // a later one. Listeners added during the loop first hear of the next change.
        if (listener.context)
            listener.call(key);
    }
}

// QSettings keeps the first error it met (an unreadable line of the file, a write that
// failed) for the rest of its life, so every later write would look failed too. Before a
// write after such an error the store opens a fresh QSettings on the same file: while the
// old one is still open the two share their in-memory values (also those not persisted
// yet), and the new one starts without an error, so the write is judged by its own outcome.
void LocalStore::startCleanStatus() {
    m_settings->allKeys(); // parses what the file has gained since, before this write
    if (m_settings->status() == QSettings::NoError)
        return;
    // The old object must still be open here; the assignment below destroys it only once the new
    // one exists. Closing it first would give up the values they share.
    std::unique_ptr<QSettings> fresh = openSettings();
    m_settings = std::move(fresh);
}

bool LocalStore::persist(const char *what) {
    // sync() writes pending changes and takes in those made to the file by others, so the status
    // is only meaningful after it. The text passed in serves the log alone.
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return true;
    qCWarning(lcStorage) << "could not persist" << what << "to" << m_settings->fileName()
                         << m_settings->status();
    return false;
}

ReadResult<bool> LocalStore::isPrivacyAgreed() const {
    return read(preferences::agreePrivacy);
}

bool LocalStore::setPrivacyAgreed() {
    return write(preferences::agreePrivacy, true);
}

ReadResult<QString> LocalStore::readServerConfigText() const {
    return read(preferences::serverConfig);
}

bool LocalStore::saveServerConfigText(const QString &json) {
    return write(preferences::serverConfig, json);
}

ReadResult<ServerConfig> LocalStore::readServerConfig() const {
    const ReadResult<QString> text = readServerConfigText();
    // Only "not loaded" is passed on as an error. A value of the wrong type reads like a missing
    // or empty one, as no saved configuration.
    if (text.error() == StoreError::NotLoaded)
        return ReadResult<ServerConfig>::failure(StoreError::NotLoaded);
    if (!text.hasValue() || text->isEmpty())
        return std::nullopt;
    return ServerConfig::fromJsonText(text->toUtf8());
}

bool LocalStore::saveServerConfig(const ServerConfig &config) {
    return saveServerConfigText(config.toJsonText());
}

bool LocalStore::saveWatcherSettings(const ServerConfig &config) {
    return saveWatcherSettings(config.watcherLoopTime, config.testRetryTimes);
}

bool LocalStore::saveWatcherSettings(qint64 watcherLoopTime, qint64 testRetryTimes) {
    // Both writes run before their results are combined; putting the calls straight into the &&
    // would skip the second when the first fails.
    const bool loopStored = write(preferences::watcherLoopTime, watcherLoopTime);
    const bool retriesStored = write(preferences::testRetryTimes, testRetryTimes);
    return loopStored && retriesStored;
}

ReadResult<QStringList> LocalStore::readBaseUrls() const {
    return read(preferences::restUrls);
}

bool LocalStore::saveBaseUrls(const QStringList &urls) {
    return write(preferences::restUrls, urls);
}

ReadResult<QString> LocalStore::readServerMapText() const {
    return read(preferences::serverMap);
}

bool LocalStore::saveServerMapText(const QString &json) {
    return write(preferences::serverMap, json);
}

ReadResult<QString> LocalStore::readSpeedTestsText() const {
    return read(preferences::speedTest);
}

bool LocalStore::saveSpeedTestsText(const QString &json) {
    return write(preferences::speedTest, json);
}

bool LocalStore::saveNetworkTestsText(const QString &json) {
    return write(preferences::networkTest, json);
}

ReadResult<ServerMap> LocalStore::readServerMap() const {
    const ReadResult<QString> text = readServerMapText();
    // Unlike readServerConfig(), this passes on each kind of failure and reports text that does
    // not parse as Unparsable, so a damaged map differs from one not saved yet.
    if (text.failed())
        return ReadResult<ServerMap>::failure(*text.error());
    if (!text.hasValue() || text->isEmpty())
        return std::nullopt;
    std::optional<ServerMap> map = ServerMap::fromJsonText(text->toUtf8());
    if (!map)
        return ReadResult<ServerMap>::failure(StoreError::Unparsable);
    return map;
}

bool LocalStore::saveServerMap(const ServerMap &map) {
    return saveServerMapText(map.toJsonText());
}

ReadResult<QList<SpeedTestRecord>> LocalStore::readSpeedTests() const {
    const ReadResult<QString> text = readSpeedTestsText();
    if (text.error() == StoreError::NotLoaded)
        return ReadResult<QList<SpeedTestRecord>>::failure(StoreError::NotLoaded);
    if (!text.hasValue() || text->isEmpty())
        return std::nullopt;
    return SpeedTestRecord::listFromJsonText(text->toUtf8());
}

bool LocalStore::saveSpeedTests(const std::optional<QList<SpeedTestRecord>> &records) {
    // No records are saved as an empty text, which readSpeedTests() reads back as none; an empty
    // list goes through the JSON form instead.
    return saveSpeedTestsText(records ? SpeedTestRecord::listToJsonText(*records) : QString());
}

bool LocalStore::saveNetworkTests(const QList<NetworkTestEntry> &entries) {
    return saveNetworkTestsText(NetworkTestEntry::listToJsonText(entries));
}

ReadResult<QString> LocalStore::readRoute() const {
    return read(preferences::route);
}

bool LocalStore::setRoute(const QString &route) {
    const bool bypass = route == QLatin1String(routeBypassChina);
    // An unknown route is refused before anything is written, so the flag and the route keep their
    // old pair of values.
    if (!bypass && route != QLatin1String(routeAll))
        return false;
    // The flag is derived from the route, true for routeBypassChina and false for routeAll, and
    // must be changed only together with it.
    const bool flagStored = write(preferences::bypassLanChina, bypass);
    const bool routeStored = write(preferences::route, route);
    return flagStored && routeStored;
}

bool LocalStore::isKeepConnection() const {
    // A read that yields no value counts as off, whatever the reason.
    return read(preferences::keepConnection).valueOr(false);
}

bool LocalStore::setKeepConnection(bool keep) {
    return write(preferences::keepConnection, keep);
}

ReadResult<qint64> LocalStore::readStartTime() const {
    return read(preferences::startTime);
}

bool LocalStore::saveStartTime(qint64 millisecondsSinceEpoch) {
    return write(preferences::startTime, millisecondsSinceEpoch);
}

ReadResult<bool> LocalStore::isReviewed() const {
    return read(preferences::reviewed);
}

bool LocalStore::setReviewed() {
    return write(preferences::reviewed, true);
}

std::optional<QString> LocalStore::readInstallationId() const {
    const ReadResult<QString> keyMaterial = read(preferences::ivKey);
    const ReadResult<QString> storedUuid = read(preferences::uuid);
    if (keyMaterial.failed() || storedUuid.failed())
        return std::nullopt;
    // An id stored without key material is given back as it stands, since there is nothing to
    // decipher it with.
    if (!keyMaterial.hasValue() || !storedUuid.hasValue())
        return storedUuid.value();
    const std::optional<LocalSeeds> seeds = LocalSeeds::fromStoredText(*keyMaterial);
    if (!seeds)
        return std::nullopt;
    return localDecipher(*storedUuid, *seeds);
}

// None stands for no saved user, unusable seeds and a text that does not decipher, so callers
// cannot tell these cases apart.
std::optional<QString> LocalStore::readUserJson() const {
    const ReadResult<QString> stored = read(preferences::loginInfo);
    const std::optional<LocalSeeds> seeds = storedSeeds();
    if (!stored.hasValue() || !seeds)
        return std::nullopt;
    return localDecipher(*stored, *seeds);
}

bool LocalStore::saveUserJson(const QString &json) {
    const std::optional<LocalSeeds> seeds = storedSeeds();
    // Without seeds nothing is saved, so the user's data is not written in plain form.
    if (!seeds)
        return false;
    return write(preferences::loginInfo, localEncipher(json, *seeds));
}

std::optional<UserRecord> LocalStore::readUser() const {
    const std::optional<QString> json = readUserJson();
    if (!json)
        return std::nullopt;
    return UserRecord::fromJsonText(json->toUtf8());
}

bool LocalStore::saveUser(const UserRecord &user) {
    return saveUserJson(user.toJsonText());
}

// Removes the sign-in data alone. The seeds and the installation id stay, so the next saveUser()
// can encipher with the same seeds.
bool LocalStore::removeUser() {
    return remove(preferences::loginInfo.key);
}

// Removes the seeds and the installation id too. load() does not seed a store that is already
// open, so saveUserJson() returns false afterwards until new seeds are stored.
bool LocalStore::clearAll() {
    if (!m_settings)
        return false;
    startCleanStatus();
    const QStringList keys = m_settings->allKeys();
    for (const QString &key : keys)
        m_settings->remove(key);
    m_settings->clear();
    qCDebug(lcStorage) << "cleared" << keys.size() << "keys";
    const bool persisted = persist("the cleared store");
    // The empty key stands for all keys at once; a listener that compares key names has to handle
    // it separately.
    notifyChange(QString());
    return persisted;
}

} // namespace talvex
