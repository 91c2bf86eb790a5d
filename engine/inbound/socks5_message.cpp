#include "inbound/socks5_message.hpp"

#include "common/address_text.hpp"

#include <boost/asio/ip/address.hpp>

namespace talvexlabfw::inbound::socks5 {

Parse<std::vector<std::uint8_t>> parseGreeting(std::span<const std::uint8_t> data) {
    Parse<std::vector<std::uint8_t>> result;
    if (data.size() >= 1 && data[0] != 5) {
        result.status = ParseStatus::error;
        result.error = "not SOCKS version 5";
        return result;
    }
    if (data.size() < 2)
        return result;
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
    if (data.size() < 2 + userLength + 1)
        return result;
    std::size_t passwordLength = data[2 + userLength];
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

Parse<Request> parseRequest(std::span<const std::uint8_t> data) {
    Parse<Request> result;
    auto fail = [&](std::string message) {
        result.status = ParseStatus::error;
        result.error = std::move(message);
        return result;
    };
    if (data.size() >= 1 && data[0] != 5)
        return fail("not SOCKS version 5");
    if (data.size() >= 2)
        result.value.command = data[1];
    if (data.size() >= 3 && data[2] != 0)
        return fail("reserved byte not zero");
    if (data.size() < 5)
        return result;
    std::size_t addressLength = 0;
    std::size_t offset = 4;
    switch (data[3]) {
    case 1:
        addressLength = 4;
        break;
    case 4:
        addressLength = 16;
        break;
    case 3:
        addressLength = data[4];
        offset = 5;
        if (addressLength == 0)
            return fail("empty domain name");
        break;
    default:
        return fail("unsupported address type");
    }
    std::size_t length = offset + addressLength + 2;
    if (data.size() < length)
        return result;
    Request &request = result.value;
    if (data[3] == 1) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(data.begin() + 4, 4, bytes.begin());
        request.host = addressText(boost::asio::ip::address_v4(bytes));
        request.isIp = true;
    } else if (data[3] == 4) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy_n(data.begin() + 4, 16, bytes.begin());
        request.host = boost::asio::ip::address_v6(bytes).to_string();
        request.isIp = true;
    } else {
        request.host.assign(reinterpret_cast<const char *>(data.data() + 5), addressLength);
        for (char c : request.host)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
                return fail("malformed domain name");
    }
    request.port =
        static_cast<std::uint16_t>((data[offset + addressLength] << 8) | data[offset + addressLength + 1]);
    result.status = ParseStatus::complete;
    result.length = length;
    return result;
}

std::vector<std::uint8_t> encodeReply(Reply reply) {
    return {5, reply, 0, 1, 0, 0, 0, 0, 0, 0};
}

} // namespace talvexlabfw::inbound::socks5
