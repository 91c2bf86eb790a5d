/*
 * Checks the JSON bodies of changing requests and converts them to typed values before the engine
 * sees them. A body is first parsed into an object without exceptions; then each known member
 * passes through a converter that returns nothing for a wrong type or range. One bad member
 * rejects the whole body, so a caller gets either a complete result or none.
 */
#include "controller/request_body.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace talvexlabfw::controller {

namespace {

using nlohmann::json;

std::optional<json> parseObject(std::string_view body) {
    // With exceptions off, a syntax error or an empty body comes back as a discarded value, which
    // the next line turns into nothing.
    json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::string lowercase(std::string text) {
    // tolower is undefined for negative values other than EOF, so the lambda takes each char as
    // unsigned.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads member `key` into `out` with `convert`; false when present with a bad value.
template <class T, class Convert>
bool readMember(const json &object, const char *key, std::optional<T> &out, Convert convert) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return true;
    // A failed conversion leaves `out` empty, the same state as an absent member; only the
    // returned false tells the two apart.
    out = convert(*found);
    return out.has_value();
}

std::optional<int> asPort(const json &value) {
    if (!value.is_number_integer())
        return std::nullopt;
    // The range is checked at full width before narrowing: 4294967376 (2^32 + 80) is refused here,
    // whereas casting first could turn it into port 80. Fractions such as 80.0 count as floating
    // point and were refused above.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number <= 65535 ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
    }
    auto number = value.get<std::int64_t>();
    return number >= 0 && number <= 65535 ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
}

std::optional<bool> asBool(const json &value) {
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

std::optional<std::string> asText(const json &value) {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The returned converter keeps a reference to `allowed`, so the array must outlive it; the
// constants below have static storage. It yields the lower-cased text, so "GLOBAL" is stored as
// "global".
template <std::size_t N> auto oneOf(const std::array<std::string_view, N> &allowed) {
    return [&allowed](const json &value) -> std::optional<std::string> {
        if (!value.is_string())
            return std::nullopt;
        auto text = lowercase(value.get<std::string>());
        if (std::find(allowed.begin(), allowed.end(), text) == allowed.end())
            return std::nullopt;
        return text;
    };
}

constexpr std::array<std::string_view, 3> modes{"rule", "global", "direct"};
constexpr std::array<std::string_view, 5> logLevels{"debug", "info", "warning", "error", "silent"};

} // namespace

std::optional<ConfigsPatch> parseConfigsPatch(std::string_view body) {
    auto object = parseObject(body);
    if (!object)
        return std::nullopt;
    ConfigsPatch patch;
    // The chain stops at the first bad member. An empty object passes and gives a patch with
    // nothing set.
    bool ok = readMember(*object, "port", patch.port, asPort) &&
              readMember(*object, "socks-port", patch.socksPort, asPort) &&
              readMember(*object, "mixed-port", patch.mixedPort, asPort) &&
              readMember(*object, "allow-lan", patch.allowLan, asBool) &&
              readMember(*object, "bind-address", patch.bindAddress, asText) &&
              readMember(*object, "mode", patch.mode, oneOf(modes)) &&
              readMember(*object, "log-level", patch.logLevel, oneOf(logLevels)) &&
              readMember(*object, "ipv6", patch.ipv6, asBool);
    if (!ok)
        return std::nullopt;
    return patch;
}

std::optional<std::string> parseSelection(std::string_view body) {
    auto object = parseObject(body);
    if (!object)
        return std::nullopt;
    // Unlike in a configuration patch, a null or missing member is an error here. An empty name
    // passes and is left to the engine to judge.
    auto name = object->find("name");
    if (name == object->end() || !name->is_string())
        return std::nullopt;
    return name->get<std::string>();
}

} // namespace talvexlabfw::controller
