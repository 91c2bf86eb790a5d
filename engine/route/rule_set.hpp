#pragma once

#include "config/config.hpp"
#include "route/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Rule sets (`rule-providers`): many domains or address ranges matched as one rule. Lookups cost a
// few binary searches whatever the size of the set, and allocate nothing.
namespace talvexlabfw::route {

// Host names in the forms rule sets write them:
//   example.com      that name only
//   +.example.com    the name and every name below it
//   .example.com     every name below it, not the name itself
//   *.example.com    names one label below it (a.example.com, not a.b.example.com)
//   a.*.example.com  `*` stands for exactly one label wherever it stands
class DomainSet {
public:
    // False for an entry that is no host name (spaces, commas, slashes, empty labels).
    bool add(std::string_view entry);
    void addExact(std::string_view domain);  // DOMAIN
    void addSuffix(std::string_view domain); // DOMAIN-SUFFIX: the name and every name below it
    void finish();                           // call once after the last add, before lookups

    // `host`: lowercase, without a trailing dot.
    bool contains(std::string_view host) const;
    bool empty() const { return exact_.empty() && below_.empty() && oneBelow_.empty() && patterns_.empty(); }

private:
    // Texts sorted in one buffer, looked up by binary search.
    class SortedTexts {
    public:
        void add(std::string_view text) { pending_.emplace_back(text); }
        void finish();
        bool contains(std::string_view text) const;
        bool empty() const { return starts_.empty(); }

    private:
        std::vector<std::string> pending_;
        std::string texts_;
        std::vector<std::uint32_t> starts_; // each text runs to the next start (or the buffer's end)
    };

    SortedTexts exact_;
    SortedTexts below_;                 // names whose every descendant matches
    SortedTexts oneBelow_;              // names whose children match
    std::vector<std::string> patterns_; // `*` in another place than the first label: compared label by label
};

// Address ranges, merged and sorted; an IPv4-mapped IPv6 address is looked up as IPv4.
class CidrSet {
public:
    bool
    add(std::string_view cidr); // "10.0.0.0/8", "2001:db8::/32" or a single address; false when malformed
    void add(const boost::asio::ip::address &network, unsigned prefix);
    void finish();
    bool contains(const boost::asio::ip::address &address) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }

private:
    using Bytes16 = std::array<unsigned char, 16>;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_; // first and last address of each range
    std::vector<std::pair<Bytes16, Bytes16>> v6_;
};

// One loaded rule set. Immutable: a refresh builds a new one.
struct RuleSetContent {
    DomainSet domains;         // domain sets; DOMAIN and DOMAIN-SUFFIX of classical sets
    CidrSet destinations;      // ipcidr sets; IP-CIDR and IP-CIDR6 of classical sets
    CidrSet sources;           // SRC-IP-CIDR of classical sets
    std::vector<Rule> other;   // the other rules of a classical set (keywords, ports, GEOIP, logic)
    bool needsAddress = false; // holds a rule that asks for the destination's address (no no-resolve)
    std::size_t count = 0;     // entries loaded
};

// Reads a rule set's text (`format` yaml: a `payload:` list; text: one entry per line, `#` starts
// a comment). Entries that do not parse are skipped; `skipped` then gets one line naming how many
// and the first. Throws config::ConfigError for a text that is not a rule set at all.
std::shared_ptr<const RuleSetContent> parseRuleSet(std::string_view text, config::RuleBehavior behavior,
                                                   config::RuleFormat format, std::string &skipped);

// A named rule set as RULE-SET rules see it. Its content may be replaced while connections match
// against it (a refresh): readers take the current one, safe from any thread.
class RuleProvider {
public:
    RuleProvider(config::RuleProviderSettings settings, std::filesystem::path file);

    const config::RuleProviderSettings &settings() const { return settings_; }
    const std::string &name() const { return settings_.name; }
    const std::filesystem::path &file() const { return file_; } // the copy it is loaded from
    std::shared_ptr<const RuleSetContent> content() const { return content_.load(std::memory_order_acquire); }
    std::chrono::system_clock::time_point updatedAt() const { return updatedAt_.load(); }
    void replace(std::shared_ptr<const RuleSetContent> content, std::chrono::system_clock::time_point when);

private:
    config::RuleProviderSettings settings_;
    std::filesystem::path file_;
    std::atomic<std::shared_ptr<const RuleSetContent>> content_;
    std::atomic<std::chrono::system_clock::time_point> updatedAt_{};
};

// Where a provider's copy lives: its path below `home`. Throws config::ConfigError naming the
// provider for a path that leaves the home folder.
std::filesystem::path providerFile(const config::RuleProviderSettings &settings,
                                   const std::filesystem::path &home);

// Builds every provider of the configuration and loads what is on disk: a file provider's file
// must be readable; an http provider starts from its last good copy when there is one, else
// empty. Throws config::ConfigError naming the provider. Lines about skipped entries go to
// `warnings`.
RuleProviders loadRuleProviders(const std::vector<config::RuleProviderSettings> &settings,
                                const std::filesystem::path &home, std::vector<std::string> &warnings);

// Reads a provider's file into it; false (and why in `error`) when it cannot be read or parsed,
// the content it had is then kept. `skipped` as for parseRuleSet().
bool loadProviderFile(RuleProvider &provider, std::string &error, std::string &skipped);

} // namespace talvexlabfw::route
