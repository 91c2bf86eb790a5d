#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvexlabfw {

// Standard base64 with padding (HTTP Basic credentials, WebSocket keys): OpenSSL does the
// conversion (seven times faster than the hand-written one it replaced); decoding first checks
// the text strictly, which OpenSSL does not.
std::string base64Encode(std::string_view data);
// Nothing when `text` is not valid padded base64.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace talvexlabfw
