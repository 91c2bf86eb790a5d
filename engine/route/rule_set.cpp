/*
 * Turns the text of rule lists into tables that can be searched quickly, and holds the current
 * table of each named list. Loading runs from loadRuleProviders() through providerFile() and
 * loadProviderFile() to parseRuleSet(), which splits the text into entries and sorts them into
 * host names, address ranges and compiled rules. The tables work in two phases: adding only
 * collects, finish() sorts, and lookups rely on that order. Finished content is not changed again;
 * new content replaces it as a whole through the provider's atomic pointer, so matching takes no
 * part in loading.
 */
#include "route/rule_set.hpp"

#include "config/document.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace talvexlabfw::route {
namespace {

namespace ip = boost::asio::ip;

std::string_view trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Letters, digits, '-', '_' and '*' in labels separated by single dots.
bool plausibleName(std::string_view name) {
    // Outer dots are refused here, so the loop only has to look for two dots in a row to rule out
    // every empty label.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    char previous = '\0';
    for (char c : name) {
        const bool dot = c == '.';
        if (dot && previous == '.')
            return false;
        // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127
        // can be.
        if (!dot && !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '*')
            return false;
        previous = c;
    }
    return true;
}

// `host` against a pattern whose `*` labels stand for any one label.
bool matchesPattern(std::string_view host, std::string_view pattern) {
    // Compares from the left, one label per round. Only a label that is exactly `*` is a wildcard.
    while (true) {
        const auto hostDot = host.find('.');
        const auto patternDot = pattern.find('.');
        const std::string_view label = host.substr(0, hostDot);
        const std::string_view wanted = pattern.substr(0, patternDot);
        if (wanted != "*" && wanted != label)
            return false;
        // One side is at its last label. The results are equal only when both are npos, so the
        // label counts must agree: a.b.com against a.* passes the first label, then has b.com left
        // against `*` and fails.
        if (hostDot == std::string_view::npos || patternDot == std::string_view::npos)
            return hostDot == patternDot;
        host.remove_prefix(hostDot + 1);
        pattern.remove_prefix(patternDot + 1);
    }
}

ip::address unmapped(const ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// Leaves the ranges sorted and disjoint, which inRanges() depends on. With 0-255 and 4-7 left
// unmerged, a search for 100 would look only at 4-7, the last one to start before it, and miss the
// match.
template <class Range> void mergeRanges(std::vector<Range> &ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> merged;
    for (const auto &range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second) {
            // The larger end is kept because a range may lie wholly inside the one before it:
            // 0-255 followed by 4-7 must still end at 255.
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    merged.shrink_to_fit();
    ranges = std::move(merged);
}

template <class Range, class Value> bool inRanges(const std::vector<Range> &ranges, const Value &value) {
    // The last range that starts at or before the value.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), value,
                                  [](const Value &v, const Range &range) { return v < range.first; });
    // When `after` is the first range, every range starts above the value (or there are none) and
    // std::prev would be invalid, so that test comes first.
    return after != ranges.begin() && value <= std::prev(after)->second;
}

// The entries of a rule set's text.
std::vector<std::string> entriesOf(std::string_view text, config::RuleFormat format) {
    std::vector<std::string> entries;
    if (format == config::RuleFormat::text) {
        std::size_t start = 0;
        // `<=` together with `end + 1` ends the loop after a last line without a newline as well
        // as after one with it; the empty piece behind a final newline is dropped like any blank
        // line.
        while (start <= text.size()) {
            const auto end = std::min(text.find('\n', start), text.size());
            const std::string_view line = trimmed(text.substr(start, end - start));
            // `#` counts only at the start of a line. Text after an entry on the same line stays
            // part of that entry.
            if (!line.empty() && line.front() != '#')
                entries.emplace_back(line);
            start = end + 1;
        }
        return entries;
    }
    YAML::Node root;
    try {
        root = config::loadDocument(text);
    } catch (const config::ConfigError &e) {
        throw config::ConfigError(std::string("not a YAML rule set: ") + e.what());
    }
    if (!root.IsMap() || !root["payload"])
        throw config::ConfigError("not a YAML rule set: it needs a list under \"payload\"");
    const YAML::Node payload = root["payload"];
    // A `payload:` key with nothing under it is a valid, empty set, unlike a missing key.
    if (payload.IsNull())
        return entries;
    if (!payload.IsSequence())
        throw config::ConfigError("\"payload\" (line " + std::to_string(payload.Mark().line + 1) +
                                  ") must be a list");
    // A list item that is not a scalar becomes an empty string instead of vanishing, so that
    // parseRuleSet() can count it among the skipped entries; the domain and address parsers both
    // refuse an empty text.
    for (const auto &item : payload)
        entries.push_back(item.IsScalar() ? std::string(trimmed(item.Scalar())) : std::string());
    return entries;
}

// One entry of a classical set into the content. Throws config::ConfigError.
void addClassical(RuleSetContent &content, const std::string &entry) {
    const config::RuleSettings settings = config::parseTargetlessRule(entry);
    using config::RuleType;
    switch (settings.type) {
    case RuleType::domain:
        content.domains.addExact(settings.payload);
        return;
    case RuleType::domainSuffix:
        content.domains.addSuffix(settings.payload);
        return;
    case RuleType::ipCidr:
    case RuleType::ipCidr6:
        content.destinations.add(settings.payload);
        // One entry without no-resolve is enough to make the whole set ask for the address, so the
        // flag is only ever raised.
        content.needsAddress = content.needsAddress || !settings.noResolve;
        return;
    case RuleType::srcIpCidr:
        content.sources.add(settings.payload);
        return;
    default:
        break;
    }
    // A rule set naming another could name itself; providers are independent of each other.
    std::vector<const config::RuleSettings *> pending = {&settings};
    // Walks the rule and its nested operands with an explicit stack, so a RULE-SET deep inside a
    // logic rule is found too. The pointers stay valid because `settings` is not changed
    // meanwhile.
    while (!pending.empty()) {
        const config::RuleSettings *next = pending.back();
        pending.pop_back();
        if (next->type == RuleType::ruleSet)
            throw config::ConfigError("\"" + entry + "\": RULE-SET cannot stand inside a rule set");
        for (const auto &operand : next->operands)
            pending.push_back(&operand);
    }
    // Compiled before the content is touched, so an entry that throws here leaves nothing behind.
    // The target is null because the rule that names the set carries it.
    Rule rule = compileRule(settings, nullptr);
    content.needsAddress = content.needsAddress || needsAddress(rule);
    content.other.push_back(std::move(rule));
}

} // namespace

bool DomainSet::add(std::string_view entry) {
    std::string name(trimmed(entry));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A lone dot is kept, so that the branch for a leading dot refuses it with an empty name.
    if (!name.empty() && name.back() == '.' && name.size() > 1)
        name.pop_back();
    if (name.starts_with("+.")) {
        if (!plausibleName(name.substr(2)))
            return false;
        addSuffix(name.substr(2));
    } else if (name.starts_with(".")) {
        if (!plausibleName(name.substr(1)))
            return false;
        below_.add(name.substr(1));
    } else if (!plausibleName(name)) {
        return false;
    } else if (name.starts_with("*.") && name.find('*', 1) == std::string::npos) {
        // This form has to be tested before the general `*` case: *.example.com is stored as
        // example.com and found by binary search, while a.*.example.com has to be compared label
        // by label.
        oneBelow_.add(name.substr(2));
    } else if (name.find('*') != std::string::npos) {
        patterns_.push_back(std::move(name));
    } else {
        exact_.add(name);
    }
    return true;
}

// Stores the name as given, without the trimming, lowercasing and check of add(). The same holds
// for addSuffix(), and lookups compare byte for byte.
void DomainSet::addExact(std::string_view domain) {
    exact_.add(domain);
}

void DomainSet::addSuffix(std::string_view domain) {
    // The name goes into both tables because below_ is asked only for the parents of a host, never
    // for the host itself.
    exact_.add(domain);
    below_.add(domain);
}

void DomainSet::finish() {
    exact_.finish();
    below_.finish();
    oneBelow_.finish();
    patterns_.shrink_to_fit();
}

bool DomainSet::contains(std::string_view host) const {
    if (exact_.contains(host))
        return true;
    // Each name above the host: a.b.c asks for b.c, then c.
    bool first = true;
    for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        const std::string_view parent = host.substr(dot + 1);
        // Only the nearest parent may match oneBelow_. With *.example.com, a.example.com asks for
        // example.com first and matches; a.b.example.com asks for b.example.com first and reaches
        // example.com too late.
        if (below_.contains(parent) || (first && oneBelow_.contains(parent)))
            return true;
        first = false;
    }
    // Patterns are tried one after another, so this step grows with their number; it comes last,
    // after the binary searches.
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const std::string &pattern) { return matchesPattern(host, pattern); });
}

// Packs the sorted texts without separators: ab, abc and b become "ababcb" with starts 0, 2 and 5.
// Adding more and finishing again would append a second sorted run and break the order the search
// needs.
void DomainSet::SortedTexts::finish() {
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    std::size_t total = 0;
    for (const auto &text : pending_)
        total += text.size();
    texts_.reserve(total);
    starts_.reserve(pending_.size());
    for (const auto &text : pending_) {
        // Offsets are 32 bits wide, which limits the joined texts of one table to 4 GiB.
        starts_.push_back(static_cast<std::uint32_t>(texts_.size()));
        texts_ += text;
    }
    pending_ = {};
}

bool DomainSet::SortedTexts::contains(std::string_view text) const {
    auto at = [this](std::size_t i) {
        const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : texts_.size();
        return std::string_view(texts_).substr(starts_[i], end - starts_[i]);
    };
    std::size_t low = 0, high = starts_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        // The same byte order that std::sort used on the strings; a different comparison would
        // send the search to the wrong half.
        const int order = at(middle).compare(text);
        if (order == 0)
            return true;
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return false;
}

bool CidrSet::add(std::string_view cidr) {
    const std::string text(trimmed(cidr));
    boost::system::error_code ec;
    if (text.find('/') == std::string::npos) {
        const auto address = ip::make_address(text, ec);
        if (ec)
            return false;
        add(address, address.is_v4() ? 32 : 128);
        return true;
    }
    if (const auto v4 = ip::make_network_v4(text, ec); !ec) {
        add(v4.network(), v4.prefix_length());
        return true;
    }
    const auto v6 = ip::make_network_v6(text, ec);
    if (ec)
        return false;
    if (v6.network().is_v4_mapped() && v6.prefix_length() >= 96)
        add(unmapped(v6.network()), v6.prefix_length() - 96);
    else
        add(v6.network(), v6.prefix_length());
    return true;
}

void CidrSet::add(const ip::address &network, unsigned prefix) {
    if (network.is_v4()) {
        const std::uint32_t base = network.to_v4().to_uint();
        const std::uint32_t hostBits = prefix >= 32 ? 0 : 0xffffffffu >> prefix;
        v4_.emplace_back(base & ~hostBits, base | hostBits);
        return;
    }
    Bytes16 first = network.to_v6().to_bytes(), last = first;
    // Clears each host bit in the first address and sets it in the last. The bytes are in network
    // order, so comparing the arrays gives the numeric order that sorting and searching need.
    for (unsigned bit = prefix; bit < 128; ++bit) {
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        first[bit / 8] = static_cast<unsigned char>(first[bit / 8] & ~mask);
        last[bit / 8] = static_cast<unsigned char>(last[bit / 8] | mask);
    }
    v6_.emplace_back(first, last);
}

void CidrSet::finish() {
    mergeRanges(v4_);
    mergeRanges(v6_);
}

bool CidrSet::contains(const ip::address &candidate) const {
    const ip::address address = unmapped(candidate);
    if (address.is_v4())
        return inRanges(v4_, address.to_v4().to_uint());
    return inRanges(v6_, address.to_v6().to_bytes());
}

std::shared_ptr<const RuleSetContent> parseRuleSet(std::string_view text, config::RuleBehavior behavior,
                                                   config::RuleFormat format, std::string &skipped) {
    auto content = std::make_shared<RuleSetContent>();
    std::size_t bad = 0;
    std::string firstBad;
    for (const auto &entry : entriesOf(text, format)) {
        bool added = false;
        std::string why;
        switch (behavior) {
        case config::RuleBehavior::domain:
            added = content->domains.add(entry);
            why = "not a host name";
            break;
        case config::RuleBehavior::ipcidr:
            added = content->destinations.add(entry);
            // An ipcidr entry has no place for no-resolve, so such a set asks for the
            // destination's address.
            content->needsAddress = true;
            why = "not an address range";
            break;
        case config::RuleBehavior::classical:
            try {
                addClassical(*content, entry);
                added = true;
            } catch (const config::ConfigError &e) {
                why = e.what(); // names the entry
            }
            break;
        }
        if (added) {
            // Counted before duplicates and overlapping ranges are merged, so the number can
            // exceed what the tables hold.
            ++content->count;
        } else if (bad++ == 0) {
            firstBad = behavior == config::RuleBehavior::classical ? why : "\"" + entry + "\": " + why;
        }
    }
    // Has to happen before the content is handed out: lookups search the sorted form, and
    // afterwards it is shared as const.
    content->domains.finish();
    content->destinations.finish();
    content->sources.finish();
    skipped.clear();
    if (bad > 0)
        skipped = std::to_string(bad) + (bad == 1 ? " entry" : " entries") + " skipped, the first " +
                  config::printable(firstBad);
    return content;
}

// Starts with an empty set rather than a null pointer, so content() can be used before anything is
// loaded.
RuleProvider::RuleProvider(config::RuleProviderSettings settings, std::filesystem::path file)
    : settings_(std::move(settings)), file_(std::move(file)),
      content_(std::make_shared<const RuleSetContent>()) {}

void RuleProvider::replace(std::shared_ptr<const RuleSetContent> content,
                           std::chrono::system_clock::time_point when) {
    // The release store pairs with the acquire load in content(), so a reader that sees the new
    // pointer sees the finished tables. Readers still holding the old content keep it alive. The
    // time is a separate store and may lag briefly behind the content.
    content_.store(std::move(content), std::memory_order_release);
    updatedAt_.store(when);
}

std::filesystem::path providerFile(const config::RuleProviderSettings &settings,
                                   const std::filesystem::path &home) {
    namespace fs = std::filesystem;
    const fs::path base = fs::absolute(home.empty() ? fs::current_path() : home).lexically_normal();
    const fs::path file = (base / settings.path).lexically_normal(); // an absolute path replaces base
    // Works on the path text alone, so the file need not exist yet. With home /data, rules/../../x
    // becomes /x and gives ../x, which is refused; "." means the path names the home folder
    // itself.
    const fs::path inside = file.lexically_relative(base);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
        throw config::ConfigError("rule-providers \"" + settings.name + "\" (line " +
                                  std::to_string(settings.line) + ").path: " + settings.path +
                                  " is outside the home folder " + base.string());
    return file;
}

bool loadProviderFile(RuleProvider &provider, std::string &error, std::string &skipped) {
    std::ifstream file(provider.file(), std::ios::binary);
    std::ostringstream text;
    if (file)
        text << file.rdbuf();
    // An empty file sets the fail bit on `text`, not on `file`, so it counts as read and its
    // format decides whether it is valid.
    if (!file || file.bad()) {
        error = provider.file().string() + " cannot be read";
        return false;
    }
    try {
        auto content =
            parseRuleSet(text.str(), provider.settings().behavior, provider.settings().format, skipped);
        std::error_code ec;
        // The file's own write time is used, so a copy loaded at startup shows its real age. When
        // that time cannot be read, the current time stands in.
        const auto written = std::filesystem::last_write_time(provider.file(), ec);
        provider.replace(std::move(content),
                         ec ? std::chrono::system_clock::now() : std::chrono::file_clock::to_sys(written));
        return true;
    } catch (const config::ConfigError &e) {
        error = provider.file().string() + ": " + e.what();
        return false;
    }
}

RuleProviders loadRuleProviders(const std::vector<config::RuleProviderSettings> &settings,
                                const std::filesystem::path &home, std::vector<std::string> &warnings) {
    RuleProviders providers;
    for (const auto &entry : settings) {
        const std::string named =
            "rule-providers \"" + entry.name + "\" (line " + std::to_string(entry.line) + ")";
        auto provider = std::make_shared<RuleProvider>(entry, providerFile(entry, home));
        std::string error, skipped;
        if (!loadProviderFile(*provider, error, skipped)) {
            // A file provider has no other source, so its failure stops the whole load.
            if (!entry.http)
                throw config::ConfigError(named + ": " + error);
            // An http provider without a usable copy starts empty and is fetched once the engine runs.
            std::error_code ec;
            // A copy that is simply absent gives no warning; only one that exists but failed to
            // load does.
            if (std::filesystem::exists(provider->file(), ec))
                warnings.push_back(named + ": the copy is unusable (" + error + "); it is fetched again");
        }
        if (!skipped.empty())
            warnings.push_back(named + ": " + skipped);
        // A repeated name replaces the earlier provider.
        providers[entry.name] = std::move(provider);
    }
    return providers;
}

} // namespace talvexlabfw::route
