#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

// Errors of the protocols the engine speaks (HTTP proxy, SOCKS5, Shadowsocks, upstream proxies).
// They travel as boost::system::error_code values next to asio's own errors.
namespace talvexlabfw {

enum class ProtocolError {
    malformed = 1,           // the peer sent bytes that do not form a valid message
    unsupported_version,     // e.g. a SOCKS version other than 5
    unsupported_command,     // e.g. SOCKS5 BIND or UDP ASSOCIATE
    unsupported_address,     // an address type we do not know
    no_acceptable_method,    // SOCKS5: none of the offered authentication methods is usable
    authentication_failed,   // wrong user name or password
    authentication_required, // the proxy asks for credentials we do not have
    message_too_large,       // a request head or chunk above its limit
    upstream_refused,        // an upstream proxy refused the request
    rejected,                // the REJECT outbound, or a rule that ends in REJECT
    decryption_failed,       // an AEAD tag did not verify
    timeout,                 // a stage deadline passed
};

const boost::system::error_category &protocolCategory();

inline boost::system::error_code make_error_code(ProtocolError e) {
    return {static_cast<int>(e), protocolCategory()};
}

} // namespace talvexlabfw

template <> struct boost::system::is_error_code_enum<talvexlabfw::ProtocolError> : std::true_type {};
