#pragma once

// Parsing of the bodies that change the engine: PATCH /configs and PUT /proxies/NAME. Any body
// that is not exactly right yields nothing (the controller answers 400 "Body invalid").

#include "controller/engine_control.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace talvexlabfw::controller {

// A JSON object with any subset of port, socks-port, mixed-port (integers 0..65535), allow-lan,
// ipv6 (booleans), bind-address (text), mode (rule/global/direct) and log-level
// (debug/info/warning/error/silent); mode and log level in any case. Other members are ignored,
// null counts as absent.
std::optional<ConfigsPatch> parseConfigsPatch(std::string_view body);

// {"name": "member"}: the member to select.
std::optional<std::string> parseSelection(std::string_view body);

} // namespace talvexlabfw::controller
