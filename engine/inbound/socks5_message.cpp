/*
 * Turns SOCKS5 bytes into structs and builds the server's answers. The stream parsers keep no
 * state between calls: each starts again at the first byte, returns `incomplete` until the whole
 * message is there, and then sets `length` to the bytes it used, so anything after them is left to
 * the caller. Requests and UDP datagram headers share parseAddressAt, because both have three
 * bytes before the address type. Encoding goes the other way through the address writer of the
 * shadowsocks code.
 */
#include "inbound/socks5_message.hpp"

#include "common/address_text.hpp"
#include "outbound/shadowsocks/address.hpp"

#include <boost/asio/ip/address.hpp>

namespace talvexlabfw::inbound::socks5 {

Parse<std::vector<std::uint8_t>> parseGreeting(std::span<const std::uint8_t> data) {
    Parse<std::vector<std::uint8_t>> result;
    // Judged on the first byte alone, so a client speaking another protocol fails at once instead
    // of being waited on.
    if (data.size() >= 1 && data[0] != 5) {
        result.status = ParseStatus::error;
        result.error = "not SOCKS version 5";
        return result;
    }
    if (data.size() < 2)
        return result;
    // For 05 02 00 02 the count is 2, so length is 4 and value becomes {0, 2}.
    std::size_t length = 2 + data[1];
    if (data[1] == 0) {
        result.status = ParseStatus::error;
        result.error = "no authentication methods offered";
        return result;
    }
    if (data.size() < length)
        return result;
    result.value.assign(data.begin() + 2, data.begin() + static_cast<std::ptrdiff_t>(length));
    result.status = ParseStatus::complete;
    result.length = length;
    return result;
}

Parse<Credentials> parseCredentials(std::span<const std::uint8_t> data) {
    Parse<Credentials> result;
    if (data.size() >= 1 && data[0] != 1) {
        result.status = ParseStatus::error;
        result.error = "unsupported user/password version";
        return result;
    }
    if (data.size() < 2)
        return result;
    std::size_t userLength = data[1];
    // The password's length sits right after the name, so it must have arrived before it can be
    // read.
    if (data.size() < 2 + userLength + 1)
        return result;
    std::size_t passwordLength = data[2 + userLength];
    // With a 3-byte name and a 2-byte password, the second length is at index 5, the password
    // starts at 6 and the message is 8 bytes. Either length may be 0, which gives an empty string.
    std::size_t length = 3 + userLength + passwordLength;
    if (data.size() < length)
        return result;
    result.value.user.assign(reinterpret_cast<const char *>(data.data() + 2), userLength);
    result.value.password.assign(reinterpret_cast<const char *>(data.data() + 3 + userLength),
                                 passwordLength);
    result.status = ParseStatus::complete;
    result.length = length;
    return result;
}

namespace {

// ATYP DST.ADDR DST.PORT from data[offset]: the address part of requests and of UDP datagram
// headers. Fills host/isIp/port and sets `length` to the end of the port; incomplete or error
// through `result`.
template <class T> void parseAddressAt(std::span<const std::uint8_t> data, std::size_t at, Parse<T> &result) {
    auto fail = [&](std::string message) {
        result.status = ParseStatus::error;
        result.error = std::move(message);
    };
    // Two bytes, not one: the domain case below reads its length from data[at + 1].
    if (data.size() < at + 2)
        return;
    std::size_t addressLength = 0;
    std::size_t offset = at + 1;
    switch (data[at]) {
    case 1:
        addressLength = 4;
        break;
    case 4:
        addressLength = 16;
        break;
    case 3:
        addressLength = data[at + 1];
        // Skips the length byte, which the fixed-size IP forms don't have.
        offset = at + 2;
        if (addressLength == 0)
            return fail("empty domain name");
        break;
    default:
        result.refusal = addressTypeNotSupported;
        return fail("unsupported address type");
    }
    // The last 2 are the port. An 11-byte name in a request gives offset 5 and length 18.
    std::size_t length = offset + addressLength + 2;
    if (data.size() < length)
        return;
    T &value = result.value;
    if (data[at] == 1) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), 4, bytes.begin());
        value.host = addressText(boost::asio::ip::address_v4(bytes));
        value.isIp = true;
    } else if (data[at] == 4) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), 16, bytes.begin());
        value.host = boost::asio::ip::address_v6(bytes).to_string();
        value.isIp = true;
    } else {
        value.host.assign(reinterpret_cast<const char *>(data.data() + offset), addressLength);
        // Refuses control characters, space and DEL; bytes from 0x80 up pass. Without the cast, a
        // signed char would make those negative and refuse them too.
        for (char c : value.host)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
                return fail("malformed domain name");
    }
    // High byte first: 0x01 0xBB is 443.
    value.port =
        static_cast<std::uint16_t>((data[offset + addressLength] << 8) | data[offset + addressLength + 1]);
    result.status = ParseStatus::complete;
    result.length = length;
}

} // namespace

Parse<Request> parseRequest(std::span<const std::uint8_t> data) {
    Parse<Request> result;
    auto fail = [&](std::string message) {
        result.status = ParseStatus::error;
        result.error = std::move(message);
        return result;
    };
    if (data.size() >= 1 && data[0] != 5)
        return fail("not SOCKS version 5");
    // Stored before the address is parsed, so an address error still carries the command. Its
    // value isn't judged here.
    if (data.size() >= 2)
        result.value.command = data[1];
    if (data.size() >= 3 && data[2] != 0)
        return fail("reserved byte not zero");
    parseAddressAt(data, 3, result);
    return result;
}

Parse<UdpHeader> parseUdpHeader(std::span<const std::uint8_t> datagram) {
    Parse<UdpHeader> result;
    if (datagram.size() >= 2 && (datagram[0] != 0 || datagram[1] != 0)) {
        result.status = ParseStatus::error;
        result.error = "reserved bytes not zero";
        return result;
    }
    if (datagram.size() >= 3)
        result.value.fragment = datagram[2];
    // On success `length` is also where the payload starts: 3 + 1 + 4 + 2 = 10 for IPv4. A
    // datagram of exactly that size is complete, with an empty payload.
    parseAddressAt(datagram, 3, result);
    if (result.status == ParseStatus::incomplete) {
        result.status = ParseStatus::error; // a datagram is all there is
        result.error = "datagram shorter than its header";
    }
    return result;
}

bool appendUdpHeader(std::string_view host, std::uint16_t port, std::vector<std::uint8_t> &out) {
    // Built apart from `out`, so a name that can't be encoded leaves `out` untouched. The third
    // zero marks a whole datagram.
    std::vector<std::uint8_t> header = {0, 0, 0};
    if (shadowsocks::appendAddress(host, port, header))
        return false;
    out.insert(out.end(), header.begin(), header.end());
    return true;
}

std::vector<std::uint8_t> encodeReply(Reply reply) {
    return {5, reply, 0, 1, 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> encodeReply(Reply reply, const boost::asio::ip::address &bound,
                                      std::uint16_t port) {
    std::vector<std::uint8_t> out = {5, reply, 0};
    shadowsocks::appendAddress(addressText(bound), port, out);
    return out;
}

} // namespace talvexlabfw::inbound::socks5
