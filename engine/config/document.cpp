#include "config/document.hpp"

#include "config/config.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvexlabfw::config {
namespace {

const std::string tooDeep =
    "lists and mappings are nested more than " + std::to_string(maxNesting) + " levels deep";

std::string position(const YAML::Mark &mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// The mark of a node's content: a node's mark stands on its anchor or tag when it has one.
YAML::Mark afterProperties(std::string_view text, YAML::Mark mark) {
    if (mark.pos < 0)
        return mark;
    auto p = static_cast<std::size_t>(mark.pos);
    auto advance = [&] {
        if (text[p] == '\n') {
            ++mark.line;
            mark.column = 0;
        } else {
            ++mark.column;
        }
        ++p;
        ++mark.pos;
    };
    while (p < text.size()) {
        const char c = text[p];
        if (c == '&' || c == '!') {
            while (p < text.size() && text[p] != ' ' && text[p] != '\t' && text[p] != '\n' && text[p] != '\r')
                advance();
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            advance();
        } else if (c == '#') {
            while (p < text.size() && text[p] != '\n')
                advance();
        } else {
            break;
        }
    }
    return mark;
}

// "proxies[0].name (line 3)", or "line 3" for the document itself.
std::string at(const std::string &path, const YAML::Node &node) {
    const std::string line = "line " + std::to_string(node.Mark().line + 1);
    return path.empty() ? line : path + " (" + line + ")";
}

// The lists and mappings open while the parser reads: the innermost flow one is the cause of a
// "flow not found" error, which the parser notices only where the next construct fails.
class OpenCollections final : public YAML::EventHandler {
public:
    struct Open {
        YAML::Mark mark;
        bool map = false;
        bool flow = false;
    };
    std::vector<Open> open;

    void OnDocumentStart(const YAML::Mark &) override { open.clear(); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &) override {}
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value style) override {
        open.push_back({mark, false, style == YAML::EmitterStyle::Flow});
    }
    void OnSequenceEnd() override { closed(); }
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                    YAML::EmitterStyle::value style) override {
        open.push_back({mark, true, style == YAML::EmitterStyle::Flow});
    }
    void OnMapEnd() override { closed(); }

private:
    void closed() {
        if (!open.empty())
            open.pop_back();
    }
};

// A syntax error, at the line of its cause where the parser notices it later.
std::string syntaxError(const std::string &text, const YAML::Exception &error) {
    const std::string found = position(error.mark) + ": " + error.msg;
    if (error.msg != YAML::ErrorMsg::END_OF_SEQ_FLOW && error.msg != YAML::ErrorMsg::END_OF_MAP_FLOW)
        return found;
    std::istringstream in(text);
    YAML::Parser parser(in);
    OpenCollections collections;
    try {
        while (parser.HandleNextDocument(collections)) {
        }
    } catch (const YAML::Exception &) {
    }
    for (auto it = collections.open.rbegin(); it != collections.open.rend(); ++it) {
        if (it->flow)
            return position(afterProperties(text, it->mark)) + ": the " +
                   (it->map ? "mapping \"{\"" : "list \"[\"") + " opened here is never closed (noticed at " +
                   found + ")";
    }
    return found;
}

// Where each document starts and whether it holds anything.
class DocumentOutline final : public YAML::EventHandler {
public:
    struct Document {
        YAML::Mark mark;
        bool content = false;
    };
    std::vector<Document> documents;

    void OnDocumentStart(const YAML::Mark &mark) override { documents.push_back({mark, false}); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override { content(); }
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &) override {
        content();
    }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        content();
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        content();
    }
    void OnMapEnd() override {}

private:
    void content() {
        if (!documents.empty())
            documents.back().content = true;
    }
};

bool isMergeKey(const YAML::Node &key) {
    return key.IsScalar() && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Visits every node once (aliases share their node), applying merge keys and refusing what the
// parser lets through.
class Walk {
public:
    explicit Walk(std::string_view text) : text_(text) {}

    void node(YAML::Node node, const std::string &path, int depth) {
        if (depth > maxNesting)
            throw ConfigError(position(node.Mark()) + ": " + tooDeep);
        const State state = stateOf(node);
        if (state == State::done)
            return;
        if (state == State::busy)
            throw ConfigError(at(path, node) + ": an alias here names a list or mapping that contains it");
        setState(node, State::busy);
        if (node.IsScalar()) {
            checkClosed(node, path);
        } else if (node.IsSequence()) {
            std::size_t index = 0;
            for (YAML::Node item : node)
                this->node(item, path + "[" + std::to_string(index++) + "]", depth + 1);
        } else if (node.IsMap()) {
            map(node, path, depth);
        }
        setState(node, State::done);
    }

private:
    enum class State { unseen, busy, done };

    static std::string child(const std::string &path, const YAML::Node &key) {
        const std::string name = key.IsScalar() ? key.Scalar() : std::string("?");
        return path.empty() ? name : path + "." + name;
    }

    void map(YAML::Node map, const std::string &path, int depth) {
        std::map<std::string, YAML::Mark, std::less<>> keys; // every text key, with where it stands
        std::vector<YAML::Node> mergeKeys;
        std::vector<std::pair<YAML::Node, std::string>> sources; // mappings to merge, in order
        for (const auto &entry : map) {
            const YAML::Node key = entry.first;
            // Every key of a configuration is a text; a list or mapping as a key could also be
            // merged again and again without ever counting as a duplicate.
            if (!key.IsScalar())
                throw ConfigError(at(child(path, key), key.IsNull() ? entry.second : key) +
                                  ": a key must be a text");
            auto [first, fresh] = keys.emplace(key.Scalar(), key.Mark());
            if (!fresh)
                throw ConfigError(at(child(path, key), key) + ": duplicate key \"" + key.Scalar() +
                                  "\" (first at line " + std::to_string(first->second.line + 1) + ")");
            if (!isMergeKey(key))
                continue;
            mergeKeys.push_back(key);
            const YAML::Node value = entry.second;
            const std::string mergePath = child(path, key);
            if (value.IsMap()) {
                sources.emplace_back(value, mergePath);
            } else if (value.IsSequence() && value.size() > 0) {
                std::size_t index = 0;
                for (const YAML::Node &item : value) {
                    const std::string itemPath = mergePath + "[" + std::to_string(index++) + "]";
                    if (!item.IsMap())
                        throw ConfigError(at(itemPath, item) + ": a merge key takes mappings only");
                    sources.emplace_back(item, itemPath);
                }
            } else {
                throw ConfigError(at(mergePath, value.IsNull() ? key : value) +
                                  ": a merge key takes a mapping or a list of mappings (such as *base)");
            }
        }
        if (!mergeKeys.empty()) {
            // The merged mappings first get their own merges; then the keys this mapping lacks are
            // added, earlier mappings winning over later ones.
            for (const auto &[source, sourcePath] : sources)
                node(source, sourcePath, depth + 1);
            for (const YAML::Node &key : mergeKeys)
                map.remove(key);
            for (const auto &[source, sourcePath] : sources) {
                for (const auto &entry : source) {
                    if (keys.emplace(entry.first.Scalar(), entry.first.Mark()).second)
                        map.force_insert(entry.first, entry.second);
                }
            }
        }
        for (const auto &entry : map) {
            const std::string entryPath = child(path, entry.first);
            node(entry.first, entryPath, depth + 1);
            node(entry.second, entryPath, depth + 1);
        }
    }

    // yaml-cpp reads a quoted text that is never closed up to the end of the input, taking every
    // line after it as its value: refused where the quote opens.
    void checkClosed(const YAML::Node &scalar, const std::string &path) const {
        const auto mark = afterProperties(text_, scalar.Mark());
        if (mark.pos < 0)
            return;
        const auto p = static_cast<std::size_t>(mark.pos);
        if (p >= text_.size() || (text_[p] != '"' && text_[p] != '\''))
            return;
        const char quote = text_[p];
        for (std::size_t i = p + 1; i < text_.size(); ++i) {
            if (quote == '"' && text_[i] == '\\') {
                ++i;
            } else if (text_[i] == quote) {
                if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
                    ++i; // '' is a quote inside a single-quoted text
                    continue;
                }
                return;
            }
        }
        throw ConfigError(at(path, scalar) + ": the text quoted with " + quote + " at " + position(mark) +
                          " is never closed");
    }

    State stateOf(const YAML::Node &node) const {
        auto found = seen_.find(node.Mark().pos);
        if (found != seen_.end())
            for (const auto &[known, state] : found->second)
                if (known.is(node))
                    return state;
        return State::unseen;
    }

    void setState(const YAML::Node &node, State state) {
        auto &candidates = seen_[node.Mark().pos];
        for (auto &[known, knownState] : candidates)
            if (known.is(node)) {
                knownState = state;
                return;
            }
        candidates.emplace_back(node, state);
    }

    std::string_view text_;
    // Nodes by the position they start at (few share one: a mapping and its first key), to know
    // an alias's node again: yaml-cpp offers identity only as Node::is.
    std::unordered_map<int, std::vector<std::pair<YAML::Node, State>>> seen_;
};

} // namespace

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

YAML::Node loadDocument(std::string_view input) {
    std::string_view text = input;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3); // the parser skips it too; marks count from after it
    const std::string owned(text);
    // First the documents' outline: the parser reads a stray "," at the start of a document as an
    // empty document without moving on (yaml-cpp's YAML::Load then answers an empty file, and
    // YAML::LoadAll never ends), and a second document would be left unread.
    DocumentOutline outline;
    YAML::Node root;
    try {
        std::istringstream in(owned);
        YAML::Parser parser(in);
        while (outline.documents.size() < 3 && parser.HandleNextDocument(outline)) {
            const auto &documents = outline.documents;
            if (documents.size() >= 2 &&
                documents.back().mark.pos == documents[documents.size() - 2].mark.pos) {
                const auto at = static_cast<std::size_t>(documents.back().mark.pos);
                throw ConfigError(position(documents.back().mark) + ": \"" +
                                  printable(at < owned.size() ? owned.substr(at, 1) : std::string()) +
                                  "\" cannot start a document");
            }
        }
        root = YAML::Load(owned);
    } catch (const YAML::DeepRecursion &e) {
        throw ConfigError(position(e.mark) + ": " + tooDeep);
    } catch (const YAML::Exception &e) {
        throw ConfigError(syntaxError(owned, e));
    }
    for (std::size_t i = 1; i < outline.documents.size(); ++i)
        if (outline.documents[i].content)
            throw ConfigError(position(outline.documents[i].mark) +
                              ": a second YAML document (after ---) is not read: keep one per file");
    // Marks count UTF-8 bytes; a text in another encoding has no quotes to check at them.
    const bool utf8 = text.size() < 2 || (text[0] != '\0' && text[1] != '\0' &&
                                          !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF"));
    try {
        Walk(utf8 ? std::string_view(owned) : std::string_view()).node(root, "", 0);
    } catch (const YAML::Exception &e) {
        throw ConfigError(position(e.mark) + ": " + e.msg);
    }
    return root;
}

} // namespace talvexlabfw::config
