#pragma once

#include "outbound/outbound.hpp"

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <vector>

namespace talvexlabfw {

// A `trojan` proxy: TLS to the server (certificate checked against the system's trust store for
// `sni`, or the server's name, unless `skip-cert-verify`; offering `alpn` when given), then the hex SHA-224
// of the password, CRLF, CONNECT and the destination in the SOCKS5 address form, CRLF; after that the TLS
// stream carries the destination's bytes. TLS cannot close one direction alone, so the server learns that the
// client has finished sending only when the connection ends.
class TrojanOutbound final : public Outbound {
public:
    explicit TrojanOutbound(const ProxySettings &settings);
    std::string_view typeName() const override { return "Trojan"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;

private:
    ProxySettings settings_;
    std::string serverName_;              // for SNI and the certificate check
    std::string passwordHash_;            // hex SHA-224 of the password
    std::vector<unsigned char> alpnWire_; // `alpn` as the ClientHello lists it
    boost::asio::ssl::context tls_;
};

// The hex SHA-224 of `password`, as trojan servers compare it.
std::string trojanPasswordHash(std::string_view password);

} // namespace talvexlabfw
