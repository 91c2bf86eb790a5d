/*
 * Turns the engine's plain records into the JSON the controller sends, and a finished JSON value
 * into the line of text that goes out. The list functions build on the per-record conversions, and
 * times pass through one shared formatter. Nothing is kept between calls, so callers on different
 * threads do not disturb each other.
 */
#include "controller/json_render.hpp"

#include <cstdio>
#include <ctime>

namespace talvexlabfw::controller {

using nlohmann::json;

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Rounds down, not toward zero, so that the fraction below stays within 0..999 before 1970
    // too. For -1 ms this gives (-1 - 999) / 1000 = -1 second and a fraction of -1 + 1000 = 999,
    // printed as 1969-12-31T23:59:59.999Z.
    const auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const auto fraction = static_cast<int>(millis - static_cast<long long>(seconds) * 1000);
    std::tm utc{};
    // The _r form fills our own struct; plain gmtime may share one static buffer between threads.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}

json toJson(const ConfigsView &configs) {
    return json{{"port", configs.port},
                {"socks-port", configs.socksPort},
                {"mixed-port", configs.mixedPort},
                {"allow-lan", configs.allowLan},
                {"bind-address", configs.bindAddress},
                {"mode", configs.mode},
                {"log-level", configs.logLevel},
                {"ipv6", configs.ipv6}};
}

json toJson(const ProxyView &proxy) {
    // Starts as an explicit array so that a proxy without measurements shows [] and not null.
    json history = json::array();
    for (const auto &record : proxy.history)
        history.push_back(json{{"time", rfc3339(record.time)}, {"delay", record.delay}});
    json object{{"name", proxy.name},
                {"type", proxy.type},
                {"udp", proxy.udp},
                {"alive", proxy.alive},
                {"history", std::move(history)}};
    // A plain proxy gets neither key, so a client can tell a group by their presence.
    if (proxy.isGroup) {
        object["now"] = proxy.now;
        object["all"] = proxy.all;
    }
    return object;
}

json proxiesToJson(const std::vector<ProxyView> &proxies) {
    json byName = json::object(); // nlohmann's object keeps its keys sorted
    // Keyed by name: of two entries with the same name the later one replaces the earlier.
    for (const auto &proxy : proxies)
        byName[proxy.name] = toJson(proxy);
    return json{{"proxies", std::move(byName)}};
}

// A provider that was never loaded has the epoch as its update time and so shows
// 1970-01-01T00:00:00.000Z, not a missing member.
json toJson(const RuleProviderView &provider) {
    return json{{"name", provider.name},
                {"type", "Rule"},
                {"vehicleType", provider.vehicleType},
                {"behavior", provider.behavior},
                {"format", provider.format},
                {"ruleCount", provider.ruleCount},
                {"updatedAt", rfc3339(provider.updatedAt)}};
}

json ruleProvidersToJson(const std::vector<RuleProviderView> &providers) {
    json all = json::object(); // nlohmann's object keeps its keys sorted
    for (const auto &provider : providers)
        all[provider.name] = toJson(provider);
    return json{{"providers", std::move(all)}};
}

json rulesToJson(const std::vector<RuleView> &rules) {
    json list = json::array();
    for (const auto &rule : rules)
        list.push_back(json{{"type", rule.type}, {"payload", rule.payload}, {"proxy", rule.proxy}});
    return json{{"rules", std::move(list)}};
}

// Ports go out as strings ("443") while the byte counters stay numbers; clients see that
// difference, so keep it when adding members.
json toJson(const stats::TrackerSnapshot &snapshot) {
    json connections = json::array();
    for (const auto &connection : snapshot.connections) {
        const auto &meta = connection.metadata;
        json metadata{{"network", meta.network},
                      {"type", meta.type},
                      {"sourceIP", meta.sourceIP},
                      {"sourcePort", std::to_string(meta.sourcePort)},
                      {"destinationIP", meta.destinationIP},
                      {"destinationPort", std::to_string(meta.destinationPort)},
                      {"host", meta.host},
                      {"dnsMode", meta.dnsMode}};
        connections.push_back(json{{"id", connection.id},
                                   {"metadata", std::move(metadata)},
                                   {"upload", connection.upload},
                                   {"download", connection.download},
                                   {"start", rfc3339(connection.start)},
                                   {"chains", connection.route.chains},
                                   {"rule", connection.route.rule},
                                   {"rulePayload", connection.route.rulePayload}});
    }
    return json{{"downloadTotal", snapshot.downloadTotal},
                {"uploadTotal", snapshot.uploadTotal},
                {"connections", std::move(connections)}};
}

json messageJson(std::string_view message) {
    return json{{"message", message}};
}

std::string toLine(const json &value) {
    // Indent -1 gives the compact form, and line breaks inside strings are escaped, so the newline
    // added below is the only one. A stream reader can therefore split on newlines to get whole
    // values.
    auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    return text;
}

} // namespace talvexlabfw::controller
