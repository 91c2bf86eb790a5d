#pragma once

// Generic JSON reading and writing of the backend records over their fields() lists.
// Uses nlohmann::ordered_json so that member order survives parsing and writing.

#include "backend/records.h"

#include <nlohmann/json.hpp>

#include <QByteArrayView>
#include <QString>

#include <concepts>
#include <optional>
#include <string>

namespace talvex::json {

using Json = nlohmann::ordered_json;

// A record type: one with a static fields(self, visit) list.
template <typename T>
concept Record = requires(T &t) {
    T::fields(t, [](const char *, auto &) {});
};

// Parses JSON text without exceptions; none on a syntax error or trailing junk.
inline std::optional<Json> parse(QByteArrayView text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

inline QString toText(const Json &value) {
    // Strings come from parsed (valid) UTF-8 or from QString, so dumping cannot throw.
    return QString::fromStdString(value.dump());
}

inline QString toQString(const Json &value) {
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// Reads one present, non-null member into out; false when its JSON type is wrong.
inline bool readValue(const Json &value, QString &out) {
    if (!value.is_string())
        return false;
    out = toQString(value);
    return true;
}

inline bool readValue(const Json &value, qint64 &out) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return false;
        out = static_cast<qint64>(number);
        return true;
    }
    if (!value.is_number_integer())
        return false;
    out = value.get<std::int64_t>();
    return true;
}

inline bool readValue(const Json &value, bool &out) {
    if (!value.is_boolean())
        return false;
    out = value.get<bool>();
    return true;
}

inline bool readValue(const Json &value, QStringList &out) {
    if (!value.is_array())
        return false;
    QStringList list;
    for (const Json &element : value) {
        if (!element.is_string())
            return false;
        list.append(toQString(element));
    }
    out = std::move(list);
    return true;
}

inline bool readValue(const Json &value, TextListMap &out) {
    if (!value.is_object())
        return false;
    TextListMap map;
    for (const auto &[key, element] : value.items()) {
        QStringList list;
        if (!readValue(element, list))
            return false;
        map.append({QString::fromStdString(key), std::move(list)});
    }
    out = std::move(map);
    return true;
}

template <Record T> bool readRecord(const Json &value, T &out);

template <Record T> bool readValue(const Json &value, T &out) {
    return readRecord(value, out);
}

template <typename T> bool readValue(const Json &value, std::optional<T> &out) {
    T inner{};
    if (!readValue(value, inner))
        return false;
    out = std::move(inner);
    return true;
}

// Builds a record from a JSON object: missing or null members keep their defaults, except
// members that are themselves records, which are required.
template <Record T> bool readRecord(const Json &value, T &out) {
    if (!value.is_object())
        return false;
    T record{};
    bool ok = true;
    T::fields(record, [&](const char *name, auto &member) {
        if (!ok)
            return;
        const auto it = value.find(name);
        const bool missing = it == value.end() || it->is_null();
        if (missing) {
            if constexpr (Record<std::remove_cvref_t<decltype(member)>>)
                ok = false;
            return;
        }
        ok = readValue(*it, member);
    });
    if (!ok)
        return false;
    out = std::move(record);
    return true;
}

template <Record T> std::optional<T> readRecord(const Json &value) {
    T record{};
    if (!readRecord(value, record))
        return std::nullopt;
    return record;
}

inline Json writeValue(const QString &value) {
    return value.toStdString();
}
inline Json writeValue(qint64 value) {
    return value;
}
inline Json writeValue(bool value) {
    return value;
}
inline Json writeValue(const QStringList &value) {
    Json array = Json::array();
    for (const QString &text : value)
        array.push_back(text.toStdString());
    return array;
}
inline Json writeValue(const TextListMap &value) {
    Json object = Json::object();
    for (const auto &[key, list] : value)
        object[key.toStdString()] = writeValue(list);
    return object;
}
template <Record T> Json writeRecord(const T &record);
template <Record T> Json writeValue(const T &record) {
    return writeRecord(record);
}
template <typename T> Json writeValue(const std::optional<T> &value) {
    return value ? writeValue(*value) : Json(nullptr);
}

// Every member in list order, absent ones as null.
template <Record T> Json writeRecord(const T &record) {
    Json object = Json::object();
    T::fields(record, [&](const char *name, const auto &member) { object[name] = writeValue(member); });
    return object;
}

template <Record T> std::optional<QList<T>> readRecordList(const Json &value) {
    if (!value.is_array())
        return std::nullopt;
    QList<T> list;
    list.reserve(static_cast<qsizetype>(value.size()));
    for (const Json &element : value) {
        auto record = readRecord<T>(element);
        if (!record)
            return std::nullopt;
        list.append(std::move(*record));
    }
    return list;
}

template <Record T> Json writeRecordList(const QList<T> &records) {
    Json array = Json::array();
    for (const T &record : records)
        array.push_back(writeRecord(record));
    return array;
}

} // namespace talvex::json
