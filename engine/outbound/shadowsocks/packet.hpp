#pragma once

#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/cipher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvexlabfw::route {
class Resolver;
}

namespace talvexlabfw::shadowsocks {

// Shadowsocks over UDP, as shadowsocks-libev's UDP relay speaks it: every datagram stands alone as
// [salt][sealed(address header + payload)][tag], with a fresh random salt, the subkey derived
// from it and the nonce zero. Toward the server the address header names the destination; in its
// replies it names the host that sent the datagram.

// Bytes a packet adds to its payload besides the address header: the salt and the tag.
inline std::size_t packetOverhead(CipherKind kind) {
    return cipherInfo(kind).saltSize + kTagSize;
}

// Seals `payload` for host:port (an IP literal or a name, as appendAddress takes it) into `out`,
// which is cleared first and keeps its capacity for the next call (`payload` must not lie in it).
// Fails with ProtocolError::unsupported_address for a host no header can carry, message_too_large
// when the packet would not fit one UDP datagram (kMaxDatagram), or cipherUnavailable(); `out` is
// empty then.
boost::system::error_code encodePacket(CipherKind kind, std::span<const std::uint8_t> masterKey,
                                       std::string_view host, std::uint16_t port,
                                       std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out);

struct DecodedPacket {
    // ProtocolError::malformed (shorter than salt and tag, or no valid address header),
    // decryption_failed (the tag does not verify), or cipherUnavailable(). The rest is set only
    // without an error.
    boost::system::error_code error;
    std::string host; // dotted IPv4, IPv6 text, or a name as the server sent it
    std::uint16_t port = 0;
    std::span<const std::uint8_t> payload; // inside the opened packet
};

// Opens one packet in place: the plain text overwrites the sealed bytes behind the salt, and the
// payload points into `packet`. Reads nothing outside `packet`; the bytes there are not to be
// trusted after a failure.
DecodedPacket decodePacket(CipherKind kind, std::span<const std::uint8_t> masterKey,
                           std::span<std::uint8_t> packet);

// Datagrams through a Shadowsocks server: one UDP socket connected to the server, every datagram
// sealed on its own. Replies that fail to open (another key, damage, a bad header) are dropped.
class ShadowsocksPacketConn final : public PacketConn {
public:
    ShadowsocksPacketConn(boost::asio::ip::udp::socket socket, CipherKind kind,
                          std::span<const std::uint8_t> masterKey);

    boost::asio::awaitable<boost::system::error_code> sendTo(const Destination &destination,
                                                             std::span<const std::uint8_t> payload) override;
    boost::asio::awaitable<IoResult> receiveFrom(std::span<std::uint8_t> buffer, Destination &from) override;
    void close() override;

private:
    boost::asio::ip::udp::socket socket_;
    CipherKind kind_;
    std::vector<std::uint8_t> masterKey_;
    std::vector<std::uint8_t> sealed_; // the packet being sent; its capacity is kept
    bool dropLogged_ = false;          // one debug line per conn for replies that fail to open
};

// Resolves `server` once (an IP literal is its own answer) and opens a UDP socket connected to its
// first address, IPv4 or IPv6 as that address is. Honours cancellation while resolving.
boost::asio::awaitable<PacketDialResult> dialPacketConn(std::string server, std::uint16_t port,
                                                        CipherKind kind,
                                                        std::span<const std::uint8_t> masterKey,
                                                        const route::Resolver &resolver);

} // namespace talvexlabfw::shadowsocks
