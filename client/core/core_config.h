#pragma once

// The core's configuration file "clashConfig.yaml": the merge of the backend's base
// configuration and the location's proxy profile, the client's fixed ports and
// controller address, its YAML text form, and writing and removing the file.

#include "core/data_folder.h"

#include <QString>

#include <QCoroTask>

#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace talvex {

// Fixed local endpoints of the core.
namespace core {
inline constexpr char httpPort[] = "11086";
inline constexpr char socksPort[] = "11080";
inline constexpr char controllerAddress[] = "127.0.0.1:19495";
inline constexpr int controllerPort = 19495;
inline constexpr char configFileName[] = "clashConfig.yaml";
} // namespace core

class ConfigMap;
class ConfigValue;
using ConfigList = std::vector<ConfigValue>;

// One value of the configuration map: nothing, a text set by the client, a node of
// one of the parsed documents (kept as the reader made it), a list built by the
// client (the rules), or a mapping built by the client.
class ConfigValue {
public:
    ConfigValue() = default;
    ConfigValue(QString text) : m_value(std::move(text)) {}
    ConfigValue(const char *text) : m_value(QString::fromUtf8(text)) {}
    ConfigValue(YAML::Node node) : m_value(std::move(node)) {}
    ConfigValue(ConfigList items) : m_value(std::move(items)) {}
    ConfigValue(std::shared_ptr<const ConfigMap> map) : m_value(std::move(map)) {}

    bool isNothing() const { return std::holds_alternative<std::monostate>(m_value); }
    const QString *text() const { return std::get_if<QString>(&m_value); }
    const YAML::Node *node() const { return std::get_if<YAML::Node>(&m_value); }
    const ConfigList *list() const { return std::get_if<ConfigList>(&m_value); }
    const ConfigMap *map() const {
        const auto *map = std::get_if<std::shared_ptr<const ConfigMap>>(&m_value);
        return map ? map->get() : nullptr;
    }

private:
    std::variant<std::monostate, QString, YAML::Node, ConfigList, std::shared_ptr<const ConfigMap>> m_value;
};

// An ordered map from text keys to values: a key assigned again keeps its first
// position, a new key goes to the end.
class ConfigMap {
public:
    using Entry = std::pair<QString, ConfigValue>;

    void set(const QString &key, ConfigValue value);
    const ConfigValue *find(const QString &key) const;
    const std::vector<Entry> &entries() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
};

// What buildCoreConfig produces.
struct CoreConfig {
    ConfigMap map;
    // The "name" of the profile's first proxy, when the profile has one.
    std::optional<QString> firstProxyName;
    // The controller secret written into the file. It is fresh for every build; the
    // controller client and the connections monitor need it. Never log it.
    QString secret;
};

// A new random controller secret: 32 ASCII letters (about 182 bits).
QString newControllerSecret();

// Merges the parsed base configuration (a mapping) and the parsed profile (a mapping,
// or nothing) into the configuration map, with the fixed ports, the controller
// address and a new controller secret. Throws CoreError when the base is not a
// mapping, when the profile's "rules" is not a sequence, or when the first proxy's
// "name" is not a text.
CoreConfig buildCoreConfig(const YAML::Node &base, const std::optional<YAML::Node> &profile);

// The file text of a configuration map.
QString toYamlText(const ConfigMap &map);

// Writes TEXT to "clashConfig.yaml" in the data folder, readable by the owner only (it
// holds the controller secret). False when the file could not be written, for example
// because the data folder does not exist.
QCoro::Task<bool> writeCoreConfig(PathService paths, QString text);

// Removes "clashConfig.yaml"; true when no file is left (also when there was none).
QCoro::Task<bool> deleteCoreConfig(PathService paths);

} // namespace talvex
