#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

// The text of an IP address, as asio's to_string() writes it. IPv4 is written here digit by
// digit: inet_ntop goes through sprintf, and a connection formats its addresses several times
// (request, route, tracker), which cost more than the rest of its bookkeeping together.
namespace talvexlabfw {

inline std::string addressText(const boost::asio::ip::address_v4 &address) {
    const auto bytes = address.to_bytes();
    char text[15];
    char *out = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            *out++ = '.';
        }
        unsigned value = bytes[i];
        if (value >= 100) {
            *out++ = static_cast<char>('0' + value / 100);
            value %= 100;
            *out++ = static_cast<char>('0' + value / 10);
            value %= 10;
        } else if (value >= 10) {
            *out++ = static_cast<char>('0' + value / 10);
            value %= 10;
        }
        *out++ = static_cast<char>('0' + value);
    }
    return std::string(text, out);
}

inline std::string addressText(const boost::asio::ip::address &address) {
    return address.is_v4() ? addressText(address.to_v4()) : address.to_string();
}

} // namespace talvexlabfw
