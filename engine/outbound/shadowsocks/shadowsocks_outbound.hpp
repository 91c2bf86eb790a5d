#pragma once

#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/cipher.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace talvexlabfw::shadowsocks {

// An `ss` proxy of the configuration: every dial opens a TCP connection to the server and
// returns a ShadowsocksStream toward the destination (through the plugin's transport when the entry
// names one); with `udp: true`, dialPackets opens a
// ShadowsocksPacketConn to the server's UDP relay. The master key is derived once.
class ShadowsocksOutbound final : public Outbound {
public:
    ShadowsocksOutbound(std::string name, bool udp, std::string server, std::uint16_t port, CipherKind cipher,
                        std::string_view password, PluginSettings plugin = {});

    std::string_view typeName() const override { return "Shadowsocks"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
    boost::asio::awaitable<PacketDialResult> dialPackets() override;

private:
    std::string server_;
    std::uint16_t port_;
    CipherKind cipher_;
    std::vector<std::uint8_t> masterKey_;
    PluginSettings plugin_; // the transport to the server (TCP only; datagrams go to it plainly)
};

} // namespace talvexlabfw::shadowsocks
