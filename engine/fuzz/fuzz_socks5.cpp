// SOCKS5 greeting, credentials, request and UDP datagram header from untrusted clients: never a crash or a
// read past the input; a complete message's length never exceeds the input.
#include "inbound/socks5_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace talvexlabfw::inbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto greeting = socks5::parseGreeting(input);
    if (greeting.status == ParseStatus::complete && greeting.length > size)
        std::abort();
    auto credentials = socks5::parseCredentials(input);
    if (credentials.status == ParseStatus::complete && credentials.length > size)
        std::abort();
    auto request = socks5::parseRequest(input);
    if (request.status == ParseStatus::complete && request.length > size)
        std::abort();
    // A datagram header is complete or an error, never waiting for more.
    auto datagram = socks5::parseUdpHeader(input);
    if (datagram.status == ParseStatus::incomplete ||
        (datagram.status == ParseStatus::complete && datagram.length > size))
        std::abort();
    return 0;
}
