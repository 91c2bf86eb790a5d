// The YAML configuration: any text either parses into a model or fails with a ConfigError, never
// with a crash or another exception.
#include "config/config.hpp"
#include "runtime/model.hpp"

#include <cstdint>
#include <string_view>

using namespace talvexlabfw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool quiet = [] {
        log::setLevel(log::Level::silent);
        return true;
    }();
    (void)quiet;
    try {
        auto parsed = config::parse(std::string_view(reinterpret_cast<const char *>(data), size));
        // A home folder that does not exist: rule providers' files are never read from the fuzzer's
        // working directory (their texts have a target of their own).
        runtime::buildModel(std::move(parsed), nullptr, "/nonexistent/talvexlabfw-fuzz-home");
    } catch (const config::ConfigError &) {
    }
    return 0;
}
