#pragma once

#include "outbound/outbound.hpp"

#include <string>
#include <vector>

// Outbounds that reach the destination through another proxy server: SOCKS5 (RFC 1928/1929) and
// HTTP CONNECT. After the handshake the socket carries the destination's bytes unchanged.
namespace talvexlabfw {

class Socks5Outbound final : public Outbound {
public:
    explicit Socks5Outbound(const ProxySettings &settings);
    std::string_view typeName() const override { return "Socks5"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
    // With `udp: true`: a UDP ASSOCIATE on the server, its relay carrying the datagrams.
    boost::asio::awaitable<PacketDialResult> dialPackets() override;

private:
    ProxySettings settings_;
};

class HttpOutbound final : public Outbound {
public:
    explicit HttpOutbound(const ProxySettings &settings);
    std::string_view typeName() const override { return "Http"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;

private:
    ProxySettings settings_;
};

// The SOCKS5 CONNECT request for `destination` (domain, IPv4 or IPv6 address form).
std::vector<std::uint8_t> encodeSocks5Connect(const Destination &destination);
// The CONNECT request head for `destination`, with Basic credentials and extra headers when given.
std::string encodeHttpConnect(const Destination &destination, const ProxySettings &settings);
// Parses an HTTP response status line ("HTTP/1.1 200 ..."): the status code, or -1.
int parseHttpStatus(std::string_view head);

} // namespace talvexlabfw
