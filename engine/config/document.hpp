#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

// Reading a configuration's YAML text into a node tree, with what yaml-cpp leaves to its caller.
namespace talvexlabfw::config {

// The deepest nesting of lists and mappings a configuration may have (real ones stay below 10).
inline constexpr int maxNesting = 100;

// Loads the text as a YAML 1.1 loader hands a document over, the way published configurations
// rely on it:
// - merge keys are applied in place: `<<: *base` or `<<: [*a, *b]` adds the keys of the named
//   mappings that the mapping does not set itself, earlier mappings of a list before later ones;
//   merged mappings have their own merge keys applied first;
// - a syntax error names the line of its cause: a flow list or mapping never closed is reported
//   where it opens, a quoted text never closed (which yaml-cpp reads up to the end) where it starts;
// - duplicate keys in a mapping, nesting deeper than maxNesting and a second document are refused.
// Throws ConfigError. Nodes keep their marks: merged values report the line they are written on.
YAML::Node loadDocument(std::string_view text);

// The text with control characters written as escapes (\n, \r, \t, \xNN), so that a message that
// quotes a configuration's values stays one line.
std::string printable(std::string_view text);

} // namespace talvexlabfw::config
