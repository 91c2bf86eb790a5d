// Request and response heads and chunked bodies from untrusted peers: any bytes, never a crash or
// a read past the input; a complete head's length never exceeds the input.
#include "inbound/http_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace talvexlabfw::inbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    auto request = parseRequestHead(input);
    if (request.status == ParseStatus::complete) {
        if (request.length > size)
            std::abort();
        (void)requestFraming(request.message);
        (void)forwardRequestHead(request.message);
        (void)keepAlive(request.message.minorVersion, request.message.headers);
    }
    auto response = parseResponseHead(input);
    if (response.status == ParseStatus::complete) {
        if (response.length > size)
            std::abort();
        (void)responseFraming(response.message, "GET");
        (void)forwardResponseHead(response.message, true);
    }
    ChunkedScanner scanner;
    std::size_t half = size / 2;
    std::size_t used = scanner.feed(input.substr(0, half));
    if (!scanner.done() && !scanner.failed())
        used += scanner.feed(input.substr(half));
    if (used > size)
        std::abort();
    return 0;
}
