// Reading rule lines: the plain forms ("TYPE,payload,target[,no-resolve]", "MATCH,target") and the
// logic rules AND, OR and NOT, whose payload is a parenthesised list of inner rules written without
// a target: "AND,((DOMAIN-SUFFIX,example.com),(NETWORK,UDP)),REJECT". Logic rules nest:
// "AND,((OR,((DOMAIN,a),(DOMAIN,b))),(DST-PORT,80)),DIRECT".

#include "config/config.hpp"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace talvexlabfw::config {
namespace {

// Blank text comes back as an empty string, which is what the callers test to find a missing
// field.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte may have.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string uppercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Cuts at each comma and trims each piece, keeping empty ones, so that positions and counts stay
// meaningful to parseAny: "DOMAIN,a," gives "DOMAIN", "a" and "". Empty text still gives one empty
// field, so fields[0] exists for any input.
std::vector<std::string> splitFields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        fields.push_back(trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return fields;
}

bool validCidr(const std::string &payload, bool v6Only) {
    boost::system::error_code ec;
    if (!v6Only) {
        boost::asio::ip::make_network_v4(payload, ec);
        if (!ec)
            return true;
    }
    boost::asio::ip::make_network_v6(payload, ec);
    return !ec;
}

// Accepts one port or two joined by a dash, such as "80" or "8000-9000". The split is at the first
// dash, so "1-2-3" fails on its second part "2-3", and "80-" fails on an empty one. Blanks around
// the dash are refused too, since from_chars does not skip them.
bool validPort(const std::string &text) {
    auto single = [](std::string_view part) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars succeeds on "80a" after reading 80, so the end pointer has to be compared as
        // well; a number too large for unsigned is caught by ec.
        return ec == std::errc() && end == part.data() + part.size() && !part.empty() && value <= 65535;
    };
    auto dash = text.find('-');
    if (dash == std::string::npos)
        return single(text);
    return single(std::string_view(text).substr(0, dash)) && single(std::string_view(text).substr(dash + 1));
}

// Expects the name in upper case already. An empty result sends parseAny on to the plain forms.
std::optional<RuleType> logicType(std::string_view type) {
    if (type == "AND")
        return RuleType::logicAnd;
    if (type == "OR")
        return RuleType::logicOr;
    if (type == "NOT")
        return RuleType::logicNot;
    return std::nullopt;
}

// Where the parenthesis opened at `open` closes; npos when it never does.
std::size_t closingParenthesis(std::string_view text, std::size_t open) {
    // Counts nesting from `open` on: in "((A,x),(B,y)),T" with open 0 the depth runs 1, 2, 1, 2,
    // 1, 0 and the result is 12. Text after that position is not looked at, so the caller has to
    // check it for stray parentheses.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(')
            ++depth;
        else if (text[i] == ')' && --depth == 0)
            return i;
    }
    return std::string_view::npos;
}

// "unbalanced parentheses in TEXT (3 opened, 2 closed)".
ConfigError unbalanced(std::string_view text) {
    const auto opened = std::count(text.begin(), text.end(), '(');
    const auto closed = std::count(text.begin(), text.end(), ')');
    return ConfigError("unbalanced parentheses in " + trim(text) + " (" + std::to_string(opened) +
                       " opened, " + std::to_string(closed) + " closed)");
}

// Declared ahead because the parsing is recursive: parseOperands calls parseInner, which goes
// through parseAny and parseLogic back to parseOperands.
RuleSettings parseInner(std::string_view text, std::string_view outer, int depth);

// The inner rules of a logic rule's payload "((A,x),(B,y))", each parsed without a target.
std::vector<RuleSettings> parseOperands(std::string_view payload, std::string_view type, int depth) {
    // The caller found the payload's outer parentheses matched; between them stands a
    // comma-separated list of parenthesised rules.
    std::string_view list = payload.substr(1, payload.size() - 2);
    std::vector<RuleSettings> operands;
    std::size_t at = 0;
    // Each pass starts where a rule must stand and ends either at the end of the list or just past
    // a comma.
    while (true) {
        while (at < list.size() && std::isspace(static_cast<unsigned char>(list[at])))
            ++at;
        // The end is reached here in two cases: on the first pass for an empty list "()", and
        // later when a comma had nothing after it, as in "((A,x),)".
        if (at == list.size()) {
            if (operands.empty())
                throw ConfigError(std::string(type) + " has no rules inside " + std::string(payload));
            throw ConfigError("a rule is missing after the last comma of " + std::string(payload));
        }
        if (list[at] != '(')
            throw ConfigError("each rule inside " + std::string(type) +
                              " goes in parentheses, as in (DOMAIN,example.com); found \"" +
                              trim(list.substr(at, list.find(',', at) - at)) + "\"");
        const std::size_t close = closingParenthesis(list, at);
        if (close == std::string_view::npos)
            throw unbalanced(payload);
        // The inner text goes on without its parentheses. The depth is passed unchanged because
        // parseLogic already added one for this level.
        operands.push_back(parseInner(list.substr(at + 1, close - at - 1), type, depth));
        at = close + 1;
        while (at < list.size() && std::isspace(static_cast<unsigned char>(list[at])))
            ++at;
        if (at == list.size())
            break;
        if (list[at] != ',')
            throw ConfigError("expected a comma between the rules of " + std::string(type) + " in " +
                              std::string(payload));
        ++at;
    }
    // AND and OR accept a single inner rule; NOT is the one type with a fixed count.
    if (type == "NOT" && operands.size() != 1)
        throw ConfigError("NOT takes exactly one rule, found " + std::to_string(operands.size()));
    return operands;
}

// A logic rule from the text after its type: "((A,x),(B,y))" and, where `withTarget`, ",target".
RuleSettings parseLogic(RuleType type, std::string_view typeName, std::string_view rest, bool withTarget,
                        int depth) {
    // The outermost logic rule has depth 0 and each level below adds one. Checking before the
    // operands are parsed keeps the recursion, and so the stack use, bounded whatever the input.
    if (depth > maxRuleNesting)
        throw ConfigError("logic rules nest deeper than " + std::to_string(maxRuleNesting) + " levels");
    const std::string usage =
        std::string(typeName) + ",((TYPE,payload),(TYPE,payload))" + (withTarget ? ",target" : "");
    const std::size_t open = rest.find_first_not_of(" \t");
    if (open == std::string_view::npos || rest[open] != '(')
        throw ConfigError("expected " + usage);
    const std::size_t close = closingParenthesis(rest, open);
    if (close == std::string_view::npos)
        throw unbalanced(rest);
    RuleSettings rule;
    rule.type = type;
    rule.typeName = typeName;
    // The stored payload keeps its outer parentheses, and parseOperands relies on that when it
    // drops the first and last character.
    rule.payload = std::string(rest.substr(open, close - open + 1));
    const std::string after = trim(rest.substr(close + 1));
    // A parenthesis left after the matching one means the list closed too early. In
    // "((A,x)),(B,y)),T" the match ends after "((A,x))", and the rest is reported as 3 opened, 4
    // closed. Testing this before the target keeps such text from being reported as a bad target.
    if (after.find_first_of("()") != std::string::npos)
        throw unbalanced(rest);
    if (withTarget) {
        if (after.size() < 2 || after.front() != ',')
            throw ConfigError("expected " + usage);
        rule.target = trim(std::string_view(after).substr(1));
        // Everything after the first comma is taken as the target, so "REJECT,no-resolve" is
        // caught by its comma and a lone "no-resolve" by the comparison.
        if (lowercase(rule.target) == "no-resolve" || rule.target.find(',') != std::string::npos)
            throw ConfigError("only the target follows the rules of " + std::string(typeName) +
                              " (no-resolve goes inside, on the IP rule: (IP-CIDR,10.0.0.0/8,no-resolve))");
        if (rule.target.empty())
            throw ConfigError("expected " + usage);
    } else if (!after.empty()) {
        throw ConfigError("a rule inside another takes no target, found \"" + trim(after.substr(1)) +
                          "\" after " + rule.payload);
    }
    // Operands are parsed last, so a mistake in this rule's own shape or target is reported before
    // mistakes inside it.
    rule.operands = parseOperands(rule.payload, typeName, depth + 1);
    return rule;
}

// Checks and normalises the payload of a plain rule. Throws ConfigError.
void checkPayload(RuleSettings &rule, const std::string &written) {
    // Messages about values whose case was changed quote `written`, the spelling the user typed,
    // because rule.payload has been overwritten by then.
    switch (rule.type) {
    case RuleType::domain:
    case RuleType::domainSuffix:
    case RuleType::domainKeyword:
        // The three domain forms are stored in lower case, so "Example.COM" becomes "example.com".
        rule.payload = lowercase(rule.payload);
        break;
    case RuleType::ipCidr:
    case RuleType::srcIpCidr:
        if (!validCidr(rule.payload, false))
            throw ConfigError("invalid address range \"" + rule.payload + "\"");
        break;
    case RuleType::ipCidr6:
        if (!validCidr(rule.payload, true))
            throw ConfigError("invalid IPv6 range \"" + rule.payload + "\"");
        break;
    case RuleType::geoip: {
        // Upper case comes first because both tests below work on it: "de" becomes "DE" and passes
        // as two letters, while "private" becomes "PRIVATE" and is left to isLocalNetworkCode. Two
        // letters are enough here; they are not looked up in a list of countries.
        rule.payload = uppercase(rule.payload);
        const bool country = rule.payload.size() == 2 &&
                             std::isupper(static_cast<unsigned char>(rule.payload[0])) &&
                             std::isupper(static_cast<unsigned char>(rule.payload[1]));
        if (!country && !isLocalNetworkCode(rule.payload))
            throw ConfigError("unknown country code \"" + written + "\" (a two-letter code, LAN or private)");
        break;
    }
    case RuleType::dstPort:
    case RuleType::srcPort:
        if (!validPort(rule.payload))
            throw ConfigError("invalid port \"" + rule.payload + "\"");
        break;
    case RuleType::network:
        rule.payload = lowercase(rule.payload);
        if (rule.payload != "tcp" && rule.payload != "udp")
            throw ConfigError("unknown network \"" + written + "\" (tcp or udp)");
        break;
    // A RULE-SET payload is a name and is kept exactly as written, case included.
    default:
        break;
    }
}

// Keys are in upper case because parseAny converts the type before the lookup. MATCH, FINAL and
// the logic types are absent since parseAny handles them earlier; a new plain type also needs a
// case in checkPayload if its payload has a format.
const std::map<std::string, RuleType, std::less<>> plainTypes = {
    {"DOMAIN", RuleType::domain},
    {"DOMAIN-SUFFIX", RuleType::domainSuffix},
    {"DOMAIN-KEYWORD", RuleType::domainKeyword},
    {"IP-CIDR", RuleType::ipCidr},
    {"IP-CIDR6", RuleType::ipCidr6},
    {"GEOIP", RuleType::geoip},
    {"SRC-IP-CIDR", RuleType::srcIpCidr},
    {"DST-PORT", RuleType::dstPort},
    {"SRC-PORT", RuleType::srcPort},
    {"NETWORK", RuleType::network},
    {"RULE-SET", RuleType::ruleSet},
};

// A rule with or without its target. `outer` names what it stands in (AND, OR, NOT or a rule set)
// when it has no target.
RuleSettings parseAny(std::string_view text, bool withTarget, std::string_view outer, int depth) {
    const std::size_t comma = text.find(',');
    const std::string type = uppercase(trim(text.substr(0, comma)));
    // Logic rules must branch off before splitFields, which knows nothing of parentheses:
    // "AND,((DOMAIN,a),(DOMAIN,b)),X" would fall into six pieces.
    if (auto logic = logicType(type))
        return parseLogic(*logic, type,
                          comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1),
                          withTarget, depth);
    std::vector<std::string> fields = splitFields(text);
    RuleSettings rule;
    // FINAL is a second spelling of MATCH and is stored as MATCH. With no condition it makes sense
    // only with a target, so it is refused inside logic rules and rule sets.
    if (type == "MATCH" || type == "FINAL") {
        if (!withTarget)
            throw ConfigError(type + " cannot stand inside " + std::string(outer));
        if (fields.size() != 2 || fields[1].empty())
            throw ConfigError("expected MATCH,target");
        rule.type = RuleType::match;
        rule.typeName = "MATCH";
        rule.target = fields[1];
        return rule;
    }
    auto found = plainTypes.find(type);
    if (found == plainTypes.end())
        throw ConfigError("unknown rule type \"" + fields[0] + "\"" +
                          (withTarget ? std::string() : " inside " + std::string(outer)));
    rule.type = found->second;
    rule.typeName = type;
    // Shifts the expected counts: 3 or 4 fields with a target, 2 or 3 without. The size tests come
    // first in the condition below, so fields[1] and fields[2] are read only when they exist.
    const std::size_t targetFields = withTarget ? 1 : 0;
    if (fields.size() < 2 + targetFields || fields.size() > 3 + targetFields || fields[1].empty() ||
        (withTarget && fields[2].empty())) {
        if (withTarget)
            throw ConfigError("expected " + type + ",payload,target[,no-resolve]");
        throw ConfigError("expected " + type + ",payload[,no-resolve] inside " + std::string(outer));
    }
    rule.payload = fields[1];
    if (withTarget)
        rule.target = fields[2];
    if (fields.size() == 3 + targetFields) {
        const std::string &option = fields.back();
        // Without a target the third field can only be no-resolve, so anything else, like DIRECT
        // in "(DOMAIN,a,DIRECT)", is reported as a misplaced target. A trailing comma also ends up
        // here, as an empty option.
        if (lowercase(option) != "no-resolve") {
            if (!withTarget)
                throw ConfigError("a rule inside " + std::string(outer) + " takes no target, found \"" +
                                  option + "\" in (" + trim(text) + ")");
            throw ConfigError("unknown option \"" + option + "\"");
        }
        rule.noResolve = true;
    }
    checkPayload(rule, fields[1]);
    return rule;
}

// Blank text is caught first, since parseAny would otherwise complain about an unknown type with
// an empty name.
RuleSettings parseInner(std::string_view text, std::string_view outer, int depth) {
    if (trim(text).empty())
        throw ConfigError("an empty rule () inside " + std::string(outer));
    return parseAny(text, false, outer, depth);
}

} // namespace

// Parses a complete rule with its target. Errors from any depth of nesting rise to this one
// handler, so the full line is put in front of the message just once.
RuleSettings parseRule(std::string_view text) {
    try {
        return parseAny(text, true, {}, 0);
    } catch (const ConfigError &e) {
        throw ConfigError("\"" + std::string(text) + "\": " + e.what());
    }
}

// Same as parseRule for lines that carry no target. "a rule set" takes the place of the enclosing
// type in messages, as in "MATCH cannot stand inside a rule set".
RuleSettings parseTargetlessRule(std::string_view text) {
    try {
        return parseAny(text, false, "a rule set", 0);
    } catch (const ConfigError &e) {
        throw ConfigError("\"" + std::string(text) + "\": " + e.what());
    }
}

} // namespace talvexlabfw::config
