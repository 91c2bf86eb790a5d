#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvexlabfw::shadowsocks {

// The target address at the start of a Shadowsocks stream, in the SOCKS5 form:
// ATYP 1 + 4 bytes IPv4, ATYP 3 + length + host name, or ATYP 4 + 16 bytes IPv6; then the
// port in network order.
inline constexpr std::size_t kMaxAddressSize = 1 + 1 + 255 + 2;

// Appends the header for host (an IP literal, with or without IPv6 brackets, or a name of
// 1 to 255 bytes) and port. Fails with ProtocolError::unsupported_address for an empty or too long name.
boost::system::error_code appendAddress(std::string_view host, std::uint16_t port,
                                        std::vector<std::uint8_t> &out);

struct ParsedAddress {
    enum class Status { complete, incomplete, invalid };
    Status status = Status::incomplete;
    std::string host; // dotted IPv4, IPv6 text without brackets, or the name as sent
    std::uint16_t port = 0;
    std::size_t size = 0; // header bytes when complete
};

// Reads a header from the start of data without looking past it.
ParsedAddress parseAddress(std::span<const std::uint8_t> data);

} // namespace talvexlabfw::shadowsocks
