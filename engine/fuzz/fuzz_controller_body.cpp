// Feeds arbitrary bytes to the parsers of the controller's request bodies (PATCH /configs,
// PUT /proxies/NAME) and to the query and path decoding. None may crash or read past its input;
// what they accept must hold the promised ranges.

#include "controller/access.hpp"
#include "controller/request_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace talvexlabfw::controller;
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    if (auto patch = parseConfigsPatch(input)) {
        for (const auto &port : {patch->port, patch->socksPort, patch->mixedPort})
            if (port && (*port < 0 || *port > 65535))
                std::abort();
        if (patch->mode && *patch->mode != "rule" && *patch->mode != "global" && *patch->mode != "direct")
            std::abort();
    }
    if (auto name = parseSelection(input); name && !isValidUtf8(*name))
        std::abort();
    if (auto decoded = percentDecode(input, false); decoded && !isValidUtf8(*decoded))
        std::abort();
    if (auto target = splitTarget(input)) {
        for (const auto &[key, value] : target->query)
            if (!isValidUtf8(key) || !isValidUtf8(value))
                std::abort();
    }
    return 0;
}
