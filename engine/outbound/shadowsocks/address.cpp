/*
 * Encodes and decodes the target header that precedes the payload. The encoder tries the host as
 * an IP literal and falls back to a name. The decoder works out the full header length before it
 * reads host or port, so a caller with a growing buffer can parse again from the start while the
 * status is incomplete.
 */
#include "outbound/shadowsocks/address.hpp"

#include "common/address_text.hpp"
#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>

namespace talvexlabfw::shadowsocks {
namespace {

constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIPv6 = 4;

void appendPort(std::uint16_t port, std::vector<std::uint8_t> &out) {
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

} // namespace

// Existing bytes in `out` are kept, and a rejected name adds nothing because its length is checked
// before the first push.
boost::system::error_code appendAddress(std::string_view host, std::uint16_t port,
                                        std::vector<std::uint8_t> &out) {
    std::string_view literal = host;
    // The size test comes first because front() and back() need a non-empty view, and a lone "["
    // must not count as a pair.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(literal, ec);
    if (!ec && ip.is_v4()) {
        out.push_back(kIPv4);
        const auto bytes = ip.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (!ec && ip.is_v6()) {
        out.push_back(kIPv6);
        const auto bytes = ip.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        // The length travels in one byte, so 255 is the longest name it can express.
        if (host.empty() || host.size() > 255) {
            return ProtocolError::unsupported_address;
        }
        out.push_back(kDomain);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    appendPort(port, out);
    return {};
}

// The status starts as incomplete, so the early returns that leave it alone ask for more bytes,
// while invalid means that more bytes cannot help.
ParsedAddress parseAddress(std::span<const std::uint8_t> data) {
    ParsedAddress parsed;
    if (data.empty()) {
        return parsed;
    }
    std::size_t hostSize = 0;
    std::size_t offset = 1;
    switch (data[0]) {
    case kIPv4:
        hostSize = 4;
        break;
    case kIPv6:
        hostSize = 16;
        break;
    case kDomain:
        // The type has arrived but the length byte has not.
        if (data.size() < 2) {
            return parsed;
        }
        hostSize = data[1];
        offset = 2;
        if (hostSize == 0) {
            parsed.status = ParsedAddress::Status::invalid;
            return parsed;
        }
        break;
    default:
        parsed.status = ParsedAddress::Status::invalid;
        return parsed;
    }
    // Type, optional length byte, host and two port bytes. IPv4 gives 1 + 4 + 2 = 7; the name
    // example.com gives 2 + 11 + 2 = 15. Every read below stays within this size.
    const std::size_t size = offset + hostSize + 2;
    if (data.size() < size) {
        return parsed;
    }
    const auto host = data.subspan(offset, hostSize);
    if (data[0] == kIPv4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(host.begin(), host.end(), bytes.begin());
        parsed.host = addressText(boost::asio::ip::address_v4(bytes));
    } else if (data[0] == kIPv6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(host.begin(), host.end(), bytes.begin());
        parsed.host = boost::asio::ip::address_v6(bytes).to_string();
    } else {
        // The name is copied byte for byte, with no check of its characters.
        parsed.host.assign(host.begin(), host.end());
    }
    parsed.port = static_cast<std::uint16_t>((data[size - 2] << 8) | data[size - 1]);
    // Tells the caller where the payload starts, as data may run on past the header.
    parsed.size = size;
    parsed.status = ParsedAddress::Status::complete;
    return parsed;
}

} // namespace talvexlabfw::shadowsocks
