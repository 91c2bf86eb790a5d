#pragma once

#include "outbound/outbound.hpp"

namespace talvexlabfw {

// Connects straight to the destination (its resolved address when the router has one).
class DirectOutbound final : public Outbound {
public:
    DirectOutbound() : Outbound("DIRECT", true) {}
    std::string_view typeName() const override { return "Direct"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
};

// Refuses every connection (ProtocolError::rejected); the inbound answers its client accordingly.
class RejectOutbound final : public Outbound {
public:
    RejectOutbound() : Outbound("REJECT", true) {}
    std::string_view typeName() const override { return "Reject"; }
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;
};

} // namespace talvexlabfw
