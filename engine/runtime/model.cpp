/*
 * Turns a parsed configuration into a linked graph of shared objects in one pass whose order
 * matters. Built-ins and proxies go into the name table first, groups are then resolved against it
 * recursively, and GLOBAL is assembled from the results. Rules come after that because their
 * targets may be any of these names. The resolver is handed to the outbounds that get one and to
 * the router at the end. A bad entry ends the pass with an exception, so a caller never receives a
 * half-built model.
 */
#include "runtime/model.hpp"

#include "config/document.hpp"
#include "outbound/direct.hpp"
#include "outbound/trojan.hpp"
#include "outbound/upstream_proxy.hpp"
#include "route/rule_set.hpp"

#include <functional>
#include <set>

namespace talvexlabfw::runtime {

using config::ConfigError;

// Answers null for an unknown name; the callers here turn that into a ConfigError naming the
// entry. The map's transparent comparator lets a string_view be looked up without building a
// string.
std::shared_ptr<Outbound> Model::find(std::string_view name) const {
    auto found = byName.find(name);
    return found == byName.end() ? nullptr : found->second;
}

namespace {

// Settings a type cannot do without are checked before its outbound is made, so the error names
// the missing key. `line` only serves the error text.
std::shared_ptr<Outbound> makeProxy(const ProxySettings &settings, int line) {
    std::string where = "proxies \"" + settings.name + "\" (line " + std::to_string(line) + ")";
    if (settings.type == "socks5")
        return std::make_shared<Socks5Outbound>(settings);
    if (settings.type == "http")
        return std::make_shared<HttpOutbound>(settings);
    if (settings.type == "ss") {
        if (settings.cipher.empty())
            throw ConfigError(where + ": missing key \"cipher\"");
        if (settings.password.empty())
            throw ConfigError(where + ": missing key \"password\"");
        std::string error;
        std::shared_ptr<Outbound> outbound = makeShadowsocksOutbound(settings, error);
        // The factory reports failure by returning null, possibly without a reason, hence the
        // fallback text.
        if (!outbound)
            throw ConfigError(where + ": " + (error.empty() ? "unusable ss settings" : error));
        return outbound;
    }
    if (settings.type == "trojan") {
        if (settings.password.empty())
            throw ConfigError(where + ": missing key \"password\"");
        return std::make_shared<TrojanOutbound>(settings);
    }
    throw ConfigError(where + ": unsupported proxy type \"" + settings.type + "\"");
}

std::shared_ptr<Model> build(config::Config config, std::shared_ptr<const route::GeoIp> geoip,
                             const std::filesystem::path &home) {
    auto model = std::make_shared<Model>();
    model->direct = std::make_shared<DirectOutbound>();
    model->reject = std::make_shared<RejectOutbound>();
    model->byName["DIRECT"] = model->direct;
    model->byName["REJECT"] = model->reject;
    for (std::size_t i = 0; i < config.proxies.size(); ++i) {
        int line = i < config.proxyLines.size() ? config.proxyLines[i] : 0;
        auto proxy = makeProxy(config.proxies[i], line);
        model->proxies.push_back(proxy);
        model->byName[proxy->name()] = proxy;
    }

    // Groups may name groups defined later: build them depth-first, refusing cycles.
    std::map<std::string, const config::GroupSettings *> groupSettings;
    // These pointers refer to elements of `config.groups`, so `config` must stay unmoved until
    // every group is built.
    for (const auto &group : config.groups)
        groupSettings[group.name] = &group;
    std::map<std::string, std::shared_ptr<group::ProxyGroup>> built;
    std::vector<std::string> path;
    // A std::function because a lambda cannot call itself by name. Inside this function it hides
    // the outer `build`.
    std::function<std::shared_ptr<Outbound>(const config::GroupSettings &)> build;
    build = [&](const config::GroupSettings &settings) -> std::shared_ptr<Outbound> {
        // A group used by several parents is built once and shared, so a selection made in it is
        // seen through each of them.
        if (auto done = built.find(settings.name); done != built.end())
            return done->second;
        std::string where =
            "proxy-groups \"" + settings.name + "\" (line " + std::to_string(settings.line) + ")";
        // `path` holds the groups still being built. If a lists b and b lists a, the path is [a,
        // b] when a comes up again, and the text reads "a -> b -> a".
        if (std::find(path.begin(), path.end(), settings.name) != path.end()) {
            std::string cycle;
            for (auto it = std::find(path.begin(), path.end(), settings.name); it != path.end(); ++it)
                cycle += *it + " -> ";
            throw ConfigError(where + ": groups form a cycle: " + cycle + settings.name);
        }
        path.push_back(settings.name);
        std::vector<std::shared_ptr<Outbound>> members;
        for (const auto &name : settings.proxies) {
            // Group names are looked up before other outbounds, so a group wins over a proxy of
            // the same name. GLOBAL is not registered yet, so it is an unknown member unless a
            // configured group has that name.
            if (auto nested = groupSettings.find(name); nested != groupSettings.end()) {
                members.push_back(build(*nested->second));
            } else if (auto outbound = model->find(name); outbound && !outbound->isGroup()) {
                members.push_back(outbound);
            } else {
                throw ConfigError(where + ": unknown member \"" + name + "\"");
            }
        }
        // Leaves only ancestors on the path; otherwise finished siblings would show up in the text
        // of a later cycle error.
        path.pop_back();
        std::shared_ptr<group::ProxyGroup> group;
        switch (settings.type) {
        case config::GroupType::select:
            group = std::make_shared<group::SelectGroup>(settings.name, std::move(members));
            break;
        case config::GroupType::urlTest:
            group = std::make_shared<group::UrlTestGroup>(settings, std::move(members));
            break;
        case config::GroupType::fallback:
            group = std::make_shared<group::FallbackGroup>(settings, std::move(members));
            break;
        }
        built[settings.name] = group;
        return group;
    };
    for (const auto &settings : config.groups) {
        // The cast holds because `build` returns nothing but ProxyGroup objects. Registering here
        // rather than in the recursion keeps configuration order even when a nested group was
        // built earlier.
        auto group = std::static_pointer_cast<group::ProxyGroup>(build(settings));
        model->groups.push_back(group);
        model->byName[group->name()] = group;
        if (auto checked = std::dynamic_pointer_cast<group::CheckedGroup>(group))
            model->checked.push_back(checked);
    }

    // GLOBAL: DIRECT, REJECT, every proxy, then every group, in configuration order.
    std::vector<std::shared_ptr<Outbound>> globalMembers = {model->direct, model->reject};
    globalMembers.insert(globalMembers.end(), model->proxies.begin(), model->proxies.end());
    globalMembers.insert(globalMembers.end(), model->groups.begin(), model->groups.end());
    model->global = std::make_shared<group::SelectGroup>("GLOBAL", std::move(globalMembers));
    // Entered before the rules are compiled, so a rule may target GLOBAL.
    model->byName["GLOBAL"] = model->global;

    // Loaded ahead of the rules, since compiling a rule takes the providers.
    model->ruleProviders = route::loadRuleProviders(config.ruleProviders, home, model->warnings);
    std::vector<route::Rule> rules;
    for (std::size_t i = 0; i < config.rules.size(); ++i) {
        const auto &settings = config.rules[i];
        auto target = model->find(settings.target);
        std::string where = "rules[" + std::to_string(i) + "] (line " + std::to_string(settings.line) + ")";
        if (!target)
            throw ConfigError(where + ": unknown target \"" + settings.target + "\"");
        // Errors from compiling a rule lack its position, so it is put in front here.
        try {
            rules.push_back(route::compileRule(settings, target, model->ruleProviders));
        } catch (const ConfigError &e) {
            throw ConfigError(where + ": " + e.what());
        }
    }
    std::shared_ptr<const dns::Client> dns;
    // `dns` stays null when DNS is disabled or lists no nameservers. Its own ipv6 setting, if
    // present, overrides the general one.
    if (config.dns.enable && !config.dns.nameservers.empty()) {
        dns = std::make_shared<dns::Client>(config.dns.nameservers, config.dns.ipv6.value_or(config.ipv6));
    }
    model->resolver = std::make_shared<route::Resolver>(config.hosts, config.ipv6, std::move(dns));
    model->direct->setResolver(model->resolver);
    for (const auto &proxy : model->proxies) {
        proxy->setResolver(model->resolver);
    }
    model->router = std::make_shared<route::Router>(std::move(rules), std::move(geoip), model->resolver);
    // Moved last: the steps above still read hosts, rules and groups from it.
    model->config = std::move(config);
    return model;
}

} // namespace

// Only ConfigError is rewritten; other exceptions pass through unchanged.
std::shared_ptr<Model> buildModel(config::Config config, std::shared_ptr<const route::GeoIp> geoip,
                                  const std::filesystem::path &home) {
    try {
        return build(std::move(config), std::move(geoip), home);
    } catch (const ConfigError &e) {
        throw ConfigError(config::printable(e.what())); // names from the file stay on one line
    }
}

} // namespace talvexlabfw::runtime
