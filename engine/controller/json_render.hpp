#pragma once

// The controller's JSON shapes, built from the engine's plain records.

#include "controller/engine_control.hpp"
#include "stats/tracker.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace talvexlabfw::controller {

// "2026-12-15T11:29:35.123Z"
std::string rfc3339(std::chrono::system_clock::time_point time);

nlohmann::json toJson(const ConfigsView &configs);
nlohmann::json toJson(const ProxyView &proxy);
// {"proxies": {name: proxy}}, names sorted.
nlohmann::json proxiesToJson(const std::vector<ProxyView> &proxies);
// {"rules": [{"type", "payload", "proxy"}]}
nlohmann::json rulesToJson(const std::vector<RuleView> &rules);
nlohmann::json toJson(const RuleProviderView &provider);
// {"providers": {name: provider}}, names sorted.
nlohmann::json ruleProvidersToJson(const std::vector<RuleProviderView> &providers);
// {"downloadTotal", "uploadTotal", "connections": [...]}
nlohmann::json toJson(const stats::TrackerSnapshot &snapshot);
nlohmann::json messageJson(std::string_view message);

// Compact text plus a newline; bytes that are not UTF-8 (a host name from a SOCKS request can be
// anything) become U+FFFD instead of failing the reply.
std::string toLine(const nlohmann::json &value);

} // namespace talvexlabfw::controller
