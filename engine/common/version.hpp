#pragma once

#include <string_view>

namespace talvexlabfw {

// The version reported by `-v` and the controller's /version.
std::string_view version();

} // namespace talvexlabfw
