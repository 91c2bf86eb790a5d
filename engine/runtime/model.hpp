#pragma once

#include "config/config.hpp"
#include "group/group.hpp"
#include "outbound/outbound.hpp"
#include "route/geoip.hpp"
#include "route/router.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvexlabfw::runtime {

// The configuration made live: every outbound and group object, the built-in DIRECT, REJECT and
// GLOBAL, and the router. Built once at start; groups change their choice atomically inside.
struct Model {
    config::Config config;
    std::shared_ptr<Outbound> direct;
    std::shared_ptr<Outbound> reject;
    std::shared_ptr<group::SelectGroup> global;
    std::vector<std::shared_ptr<Outbound>> proxies;            // configuration order
    std::vector<std::shared_ptr<group::ProxyGroup>> groups;    // configuration order
    std::vector<std::shared_ptr<group::CheckedGroup>> checked; // url-test and fallback groups
    std::map<std::string, std::shared_ptr<Outbound>, std::less<>> byName;
    std::shared_ptr<const route::Resolver> resolver;
    std::shared_ptr<const route::Router> router;
    route::RuleProviders ruleProviders; // by name
    std::vector<std::string> warnings;  // said at -t and at start: what rule sets skipped

    std::shared_ptr<Outbound> find(std::string_view name) const;
};

// Builds the model: creates outbounds, resolves group members (unknown names and cycles are
// errors), loads the rule providers from their files below `home` (the working directory when
// empty), binds rule targets and sets. Throws config::ConfigError naming the entry at fault.
// Lines about what a rule set skipped go to Model::warnings.
std::shared_ptr<Model> buildModel(config::Config config, std::shared_ptr<const route::GeoIp> geoip,
                                  const std::filesystem::path &home = {});

} // namespace talvexlabfw::runtime
