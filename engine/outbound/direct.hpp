#pragma once

#include "outbound/outbound.hpp"

namespace talvexlabfw {

// Connects straight to the destination (its resolved address when the router has one).
class DirectOutbound final : public Outbound {
public:
    DirectOutbound() : Outbound("DIRECT", true) {}
    std::string_view typeName() const override { return "Direct"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
    // One UDP socket (dual-stack where the system has IPv6) that sends to any destination and
    // takes datagrams from any sender, the way a SOCKS5 UDP relay is expected to.
    boost::asio::awaitable<PacketDialResult> dialPackets() override;
};

// Refuses every connection (ProtocolError::rejected); the inbound answers its client accordingly.
class RejectOutbound final : public Outbound {
public:
    RejectOutbound() : Outbound("REJECT", true) {}
    std::string_view typeName() const override { return "Reject"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
    boost::asio::awaitable<PacketDialResult> dialPackets() override;
};

} // namespace talvexlabfw
