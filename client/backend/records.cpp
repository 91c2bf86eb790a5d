/*
 * Converts the backend records between objects and text, as JSON for storage and transfer and as a
 * readable line for logs. Most methods only join the JSON parser or printer to the generic readers
 * and writers, which walk a record's fields() list; ServerMap has no such list and walks its keys
 * itself. Reading is all or nothing: one bad member or element rejects the whole text.
 */
#include "backend/records.h"

#include "backend/json_fields.h"

#include <type_traits>

namespace talvex {

using json::Json;

namespace {

// Value text of the configuration's log form.
QString describe(const std::optional<QString> &value) {
    // An absent value and the text "null" look the same in the log.
    return value ? *value : QStringLiteral("null");
}
QString describe(const QString &value) {
    return value;
}
QString describe(qint64 value) {
    return QString::number(value);
}
QString describe(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
QString describe(const QStringList &value) {
    // Elements are not quoted, so a comma inside one cannot be told from a separator.
    return QLatin1Char('[') + value.join(QLatin1String(", ")) + QLatin1Char(']');
}
QString describe(const std::optional<QStringList> &value) {
    return value ? describe(*value) : QStringLiteral("null");
}
// Gives for example {a: [x, y], b: []}; an empty map is {}, an absent one null.
QString describe(const std::optional<TextListMap> &value) {
    if (!value)
        return QStringLiteral("null");
    QStringList parts;
    for (const auto &[key, list] : *value)
        parts.append(key + QLatin1String(": ") + describe(list));
    return QLatin1Char('{') + parts.join(QLatin1String(", ")) + QLatin1Char('}');
}

// A syntax error and a member of the wrong type both come back as none, so callers cannot tell
// them apart.
template <json::Record T> std::optional<T> recordFromText(QByteArrayView text) {
    const auto value = json::parse(text);
    if (!value)
        return std::nullopt;
    return json::readRecord<T>(*value);
}

// "[]" is a valid, empty list and not none.
template <json::Record T> std::optional<QList<T>> listFromText(QByteArrayView text) {
    const auto value = json::parse(text);
    if (!value)
        return std::nullopt;
    return json::readRecordList<T>(*value);
}

} // namespace

// "{}" succeeds and gives the defaults, such as minVersion 74.
std::optional<ServerConfig> ServerConfig::fromJsonText(QByteArrayView json) {
    return recordFromText<ServerConfig>(json);
}

QString ServerConfig::toJsonText() const {
    return json::toText(json::writeRecord(*this));
}

QString ServerConfig::toString() const {
    // The url is written by hand because it has no separator before it; the visitor then skips it.
    QString text = QStringLiteral("ServerConfig{url: ") + describe(url);
    bool inRange = false;
    bool done = false;
    // fields() cannot be stopped early, so two flags bound the printed range. The lambda is still
    // compiled for members outside it, so a new member's type needs a describe() overload wherever
    // it stands in the list.
    fields(*this, [&](const char *name, const auto &member) {
        const QLatin1String memberName(name);
        if (memberName == QLatin1String("urls"))
            inRange = true;
        if (!inRange || done)
            return;
        text += QLatin1String(", ") + memberName + QLatin1String(": ") + describe(member);
        // Set after the append, so this member is still printed and launchTime is the first left
        // out.
        if (memberName == QLatin1String("reviewNotificationTime"))
            done = true;
    });
    return text + QLatin1Char('}');
}

// A location with an empty array is kept, while one whose value is null fails the whole map.
std::optional<ServerMap> ServerMap::fromJsonText(QByteArrayView json) {
    const auto value = json::parse(json);
    if (!value || !value->is_object())
        return std::nullopt;
    ServerMap map;
    for (const auto &[key, servers] : value->items()) {
        auto records = json::readRecordList<ServerRecord>(servers);
        if (!records)
            return std::nullopt;
        map.locations.append({QString::fromStdString(key), std::move(*records)});
    }
    return map;
}

QString ServerMap::toJsonText() const {
    Json object = Json::object();
    // If a key occurs twice in locations, the later servers replace the earlier ones in the JSON.
    for (const auto &[key, servers] : locations)
        object[key.toStdString()] = json::writeRecordList(servers);
    return json::toText(object);
}

QString ConnectInfo::toJsonText() const {
    return json::toText(json::writeRecord(*this));
}

std::optional<UserRecord> UserRecord::fromJsonText(QByteArrayView json) {
    return recordFromText<UserRecord>(json);
}

QString UserRecord::toJsonText() const {
    return json::toText(json::writeRecord(*this));
}

std::optional<QList<NetworkTestEntry>> NetworkTestEntry::listFromJsonText(QByteArrayView json) {
    return listFromText<NetworkTestEntry>(json);
}

// An empty list is written as "[]", which reads back as an empty list.
QString NetworkTestEntry::listToJsonText(const QList<NetworkTestEntry> &entries) {
    return json::toText(json::writeRecordList(entries));
}

std::optional<QList<SpeedTestRecord>> SpeedTestRecord::listFromJsonText(QByteArrayView json) {
    return listFromText<SpeedTestRecord>(json);
}

QString SpeedTestRecord::listToJsonText(const QList<SpeedTestRecord> &records) {
    return json::toText(json::writeRecordList(records));
}

} // namespace talvex
