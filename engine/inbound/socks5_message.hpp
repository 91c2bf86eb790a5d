#pragma once

#include "inbound/http_message.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// SOCKS5 (RFC 1928) and its user/password sub-negotiation (RFC 1929), server side. Each parser
// takes the bytes received so far and never reads past them.
namespace talvexlabfw::inbound::socks5 {

constexpr std::uint8_t methodNoAuth = 0x00;
constexpr std::uint8_t methodUserPassword = 0x02;
constexpr std::uint8_t methodNone = 0xff;

enum Reply : std::uint8_t {
    succeeded = 0x00,
    generalFailure = 0x01,
    notAllowed = 0x02,
    networkUnreachable = 0x03,
    hostUnreachable = 0x04,
    connectionRefused = 0x05,
    ttlExpired = 0x06,
    commandNotSupported = 0x07,
    addressTypeNotSupported = 0x08,
};

template <class T> struct Parse {
    ParseStatus status = ParseStatus::incomplete;
    std::size_t length = 0;
    T value{};
    std::string error;              // for the log
    Reply refusal = generalFailure; // on an error: the reply that tells the client why
};

// VER NMETHODS METHODS...
Parse<std::vector<std::uint8_t>> parseGreeting(std::span<const std::uint8_t> data);

struct Credentials {
    std::string user;
    std::string password;
};
// VER(1) ULEN UNAME PLEN PASSWD
Parse<Credentials> parseCredentials(std::span<const std::uint8_t> data);

struct Request {
    std::uint8_t command = 0; // 1 = CONNECT
    std::string host;         // domain or IP literal
    bool isIp = false;
    std::uint16_t port = 0;
};
// VER CMD RSV ATYP DST.ADDR DST.PORT. An unknown address type is an error with
// value.command set (the caller answers addressTypeNotSupported).
Parse<Request> parseRequest(std::span<const std::uint8_t> data);

// The reply the server sends: VER REP RSV ATYP BND.ADDR BND.PORT (IPv4 0.0.0.0:0 unless given).
std::vector<std::uint8_t> encodeReply(Reply reply);
std::vector<std::uint8_t> encodeReply(Reply reply, const boost::asio::ip::address &bound, std::uint16_t port);

// The header of a datagram of a UDP association: RSV(2) FRAG ATYP DST.ADDR DST.PORT, then the
// payload. A datagram shorter than its header is an error (it cannot grow).
struct UdpHeader {
    std::uint8_t fragment = 0; // 0: a whole datagram; others are fragments, which we drop
    std::string host;
    bool isIp = false;
    std::uint16_t port = 0;
};
Parse<UdpHeader> parseUdpHeader(std::span<const std::uint8_t> datagram);
// Appends the header for a datagram from `host` (an IP literal or a name of 1-255 bytes) and port;
// false (nothing usable appended) for an empty or longer name.
bool appendUdpHeader(std::string_view host, std::uint16_t port, std::vector<std::uint8_t> &out);

} // namespace talvexlabfw::inbound::socks5
