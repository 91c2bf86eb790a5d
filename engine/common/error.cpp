/*
 * Gives the numbers of ProtocolError their texts and their identity as a Boost error category.
 * make_error_code pairs a number with the object protocolCategory() returns, and message() is what
 * an error_code calls when its text is wanted.
 */
#include "common/error.hpp"

#include <string>

namespace talvexlabfw {
namespace {

class ProtocolCategory final : public boost::system::error_category {
public:
    const char *name() const noexcept override { return "talvexlabfw.protocol"; }
    std::string message(int value) const override {
        switch (static_cast<ProtocolError>(value)) {
        case ProtocolError::malformed:
            return "malformed message";
        case ProtocolError::unsupported_version:
            return "unsupported protocol version";
        case ProtocolError::unsupported_command:
            return "unsupported command";
        case ProtocolError::unsupported_address:
            return "unsupported address type";
        case ProtocolError::no_acceptable_method:
            return "no acceptable authentication method";
        case ProtocolError::authentication_failed:
            return "authentication failed";
        case ProtocolError::authentication_required:
            return "authentication required";
        case ProtocolError::message_too_large:
            return "message too large";
        case ProtocolError::upstream_refused:
            return "upstream proxy refused the request";
        case ProtocolError::rejected:
            return "rejected by rule";
        case ProtocolError::decryption_failed:
            return "decryption failed";
        case ProtocolError::timeout:
            return "timed out";
        }
        // Reached only by a number with no enumerator, since each case returns: 99 gives "protocol
        // error 99". A new enumerator needs its own case above, or it reads like this too.
        return "protocol error " + std::to_string(value);
    }
};

} // namespace

const boost::system::error_category &protocolCategory() {
    // Boost compares categories without an id by address, so every error_code must refer to this
    // single object.
    static const ProtocolCategory category;
    return category;
}

} // namespace talvexlabfw
