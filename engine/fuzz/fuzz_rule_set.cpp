// A rule set's text as a provider serves it: any text is read into a set (entries that do not
// parse are skipped) or refused with a ConfigError, in every behavior and format, never with a
// crash or another exception; lookups on what was read never fail.
#include "config/config.hpp"
#include "route/rule_set.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace talvexlabfw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (auto behavior :
         {config::RuleBehavior::classical, config::RuleBehavior::domain, config::RuleBehavior::ipcidr})
        for (auto format : {config::RuleFormat::yaml, config::RuleFormat::text}) {
            try {
                std::string skipped;
                auto content = route::parseRuleSet(text, behavior, format, skipped);
                content->domains.contains("a.b.example.com");
                content->destinations.contains(boost::asio::ip::make_address("10.1.2.3"));
                content->destinations.contains(boost::asio::ip::make_address("2001:db8::1"));
            } catch (const config::ConfigError &) {
            }
        }
    return 0;
}
