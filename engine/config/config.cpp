/*
 * Turns YAML text into a Config, or throws ConfigError, as a rule with the key path and the line
 * at fault. load reads a file and hands its text to parse, which runs read over the loaded
 * document. read walks the sections in a fixed order and checks the top-level options last,
 * because they look at the finished proxy list. Warnings collect in the Config being built, while
 * a refusal abandons the whole of it. Errors and warnings from the readers pass through printable
 * before parse returns, so the readers may quote the file's own text.
 */
#include "config/config.hpp"

#include "config/document.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace talvexlabfw::config {
namespace {

// The unsigned char parameter keeps bytes above 0x7f from reaching std::tolower as negative
// values, for which its behaviour is undefined.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Text made of whitespace alone gives an empty string. Otherwise both searches find something, and
// since end is the index of the last kept character, the length needs the + 1.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// "proxies[2].port (line 9)": where a value stands, for error messages.
std::string where(const std::string &path, const YAML::Node &node) {
    // yaml-cpp counts lines from zero and gives -1 to a node without a position; the line is then
    // left out of the message.
    auto mark = node.Mark();
    if (mark.line >= 0)
        return path + " (line " + std::to_string(mark.line + 1) + ")";
    return path;
}

// Being noreturn, it can end a branch of a function that returns a value, as in readBool, and code
// after a failed check may rely on the check having held.
[[noreturn]] void fail(const std::string &path, const YAML::Node &node, const std::string &what) {
    throw ConfigError(where(path, node) + ": " + what);
}

// A plain scalar is untagged ("?"); a quoted one is tagged "!" by the reader.
bool isPlain(const YAML::Node &node) {
    return node.IsScalar() && node.Tag() != "!";
}

// Null reads as an empty text, so a caller that needs a value must test for emptiness itself;
// lists and mappings are refused. The node has to exist, because yaml-cpp throws when a missing
// one is asked for its type.
std::string readText(const YAML::Node &node, const std::string &path) {
    if (node.IsNull())
        return {};
    if (!node.IsScalar())
        fail(path, node, "must be a text");
    return node.Scalar();
}

// Numbers: a plain integer, or a quoted text holding one (`port: "443"`).
long long readInteger(const YAML::Node &node, const std::string &path, long long min, long long max) {
    if (!node.IsScalar())
        fail(path, node, "must be a number");
    // Trimmed first because from_chars skips no whitespace. The test of `end` then refuses
    // leftovers: a quoted " 80 " gives 80, while "80a", "0x50" and "+80" fail.
    std::string text = trim(node.Scalar());
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for long long also ends here, since from_chars reports it through ec; it
    // gets the "must be a number" message, not the one about the range.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        fail(path, node, "must be a number, got \"" + node.Scalar() + "\"");
    if (value < min || value > max)
        fail(path, node, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return value;
}

int readPort(const YAML::Node &node, const std::string &path) {
    // Accepts 0, unlike the port of a proxy entry, whose range starts at 1.
    return static_cast<int>(readInteger(node, path, 0, 65535));
}

// Booleans follow YAML typing: only plain true/false (any case). `yes`, `on` or a quoted "true" are texts.
bool readBool(const YAML::Node &node, const std::string &path) {
    if (isPlain(node)) {
        std::string value = lowercase(node.Scalar());
        if (value == "true")
            return true;
        if (value == "false")
            return false;
    }
    // Reached by quoted texts, null, lists, mappings and any other word. fail throws, so no return
    // is needed after it.
    fail(path, node, "must be true or false");
}

// Calls fn(item, path) in file order with the index built into the path: the third entry of
// "rules" arrives as "rules[2]". A missing or null list makes no calls, so a caller that needs
// entries has to check for them itself.
template <class Fn> void forEachItem(const YAML::Node &node, const std::string &path, Fn fn) {
    if (!node || node.IsNull()) {
        return; // absent
    }
    if (!node.IsSequence()) {
        fail(path, node, "must be a list");
    }
    for (std::size_t i = 0; i < node.size(); ++i)
        fn(node[i], path + "[" + std::to_string(i) + "]");
}

// A key's name as written (texts only; anything else is shown as "?").
std::string keyName(const YAML::Node &key) {
    return key.IsScalar() ? key.Scalar() : std::string("?");
}

// The `!node` test has to come first, as a missing node cannot be asked for its type. A quoted
// "false" is a text and not false here, so the callers refuse it like any other value.
bool isFalseOrAbsent(const YAML::Node &node) {
    return !node || node.IsNull() || (isPlain(node) && lowercase(node.Scalar()) == "false");
}

// An option that asks for nothing: absent, empty, `false` or 0 (`routing-mark: 0`).
bool isUnset(const YAML::Node &node) {
    if (isFalseOrAbsent(node))
        return true;
    // Compared as text: a bare `0` asks for nothing, but `00`, `0x0` or a quoted "0" counts as a
    // value. An empty quoted text is unset as well.
    return node.IsScalar() && (node.Scalar().empty() || (isPlain(node) && node.Scalar() == "0"));
}

// Values written into a protocol's head: a request line or header, a TLS server name, a SOCKS5
// field. A line break there would end the line early and start one of the file's making, so such
// a value is refused when the file is read, never altered or dropped on the way out.
void checkWireText(const std::string &value, const std::string &path, const YAML::Node &node,
                   const std::string &goesInto) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. Without the unsigned conversion they
    // would compare as negative, and so below 0x20, where char is signed.
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (control)
        fail(path, node,
             "must not contain line breaks or other control characters (it goes into " + goesInto + ")");
}

// A host name or address on the wire: one word of at most 255 bytes (the most a TLS server name,
// a SOCKS5 field or the obfs handshake carries).
void checkWireHost(const std::string &value, const std::string &path, const YAML::Node &node,
                   const std::string &goesInto) {
    // An empty value passes all the tests here, so a host that must be present, such as a proxy's
    // server, is checked for emptiness by its reader.
    checkWireText(value, path, node, goesInto);
    if (value.find(' ') != std::string::npos)
        fail(path, node, "must not contain spaces (it goes into " + goesInto + ")");
    if (value.size() > 255)
        fail(path, node, "must be at most 255 bytes long (it goes into " + goesInto + ")");
}

// A request path: a space would end the request target early.
void checkWirePath(const std::string &value, const std::string &path, const YAML::Node &node,
                   const std::string &goesInto) {
    // Also used for whole URLs, those of a health check and of a rule provider, which go into a
    // request under the same limits. It tests neither for a leading slash nor for a scheme.
    checkWireText(value, path, node, goesInto);
    if (value.find(' ') != std::string::npos)
        fail(path, node, "must not contain spaces (write them as %20; it goes into " + goesInto + ")");
}

// An HTTP header name: a token (letters, digits and !#$%&'*+-.^_`|~).
void checkHeaderName(const std::string &name, const std::string &path, const YAML::Node &node,
                     const std::string &goesInto) {
    static constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    // The emptiness test is needed because all_of is true for an empty name.
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || tokenSymbols.find(c) != std::string_view::npos;
    });
    if (!token)
        fail(path, node,
             "is not a header name: letters, digits and !#$%&'*+-.^_`|~ only (it goes into " + goesInto +
                 ")");
}

// Extra request headers (`headers: {Name: value}`), checked as they go into the request.
std::map<std::string, std::string> readHeaders(const YAML::Node &headers, const std::string &path,
                                               const std::string &goesInto) {
    std::map<std::string, std::string> out;
    if (!headers || headers.IsNull())
        return out;
    if (!headers.IsMap())
        fail(path, headers, "must be a mapping");
    for (const auto &entry : headers) {
        const std::string name = keyName(entry.first);
        const std::string namePath = path + "." + name;
        // A key that is not a scalar has the name "?" here. That is no token character, so such a
        // key is refused by this check too.
        checkHeaderName(name, namePath, entry.first, goesInto);
        std::string value = readText(entry.second, namePath);
        checkWireText(value, namePath, entry.second, goesInto);
        // Keys compare by exact spelling: `Host` and `host` stay two entries, while a repeated
        // spelling would replace the earlier value.
        out[name] = std::move(value);
    }
    return out;
}

// `plugin-opts` of an ss entry. Every option of a plugin shapes its bytes on the wire, so an
// option we do not know fails the configuration instead of being ignored.
PluginSettings readPlugin(const YAML::Node &node, const std::string &named) {
    PluginSettings plugin;
    const YAML::Node pluginNode = node["plugin"];
    const std::string name = pluginNode ? lowercase(readText(pluginNode, named + ".plugin")) : std::string();
    // No plugin, a null one and an empty text all end here with default settings; plugin-opts are
    // then not read.
    if (name.empty())
        return plugin;
    const YAML::Node opts = node["plugin-opts"];
    const std::string optsPath = named + ".plugin-opts";
    if (opts && !opts.IsNull() && !opts.IsMap())
        fail(optsPath, opts, "must be a mapping");
    // Each plugin branch passes its full list of options before it reads any of them. A misspelt
    // key, `hots` for example, then fails instead of quietly leaving the default host in force. An
    // option read below must therefore be added to the list of its plugin as well.
    auto refuseUnknown = [&](std::initializer_list<std::string_view> known) {
        if (!opts || opts.IsNull())
            return;
        for (const auto &entry : opts) {
            const std::string key = keyName(entry.first);
            if (std::find(known.begin(), known.end(), key) == known.end())
                fail(optsPath + "." + key, entry.first,
                     "unsupported " + name + " option \"" + key +
                         "\" (it changes what is sent to the server)");
        }
    };
    // The fallback covers a missing or null key but not an empty text: `path: ""` returns an empty
    // string, and the caller has to deal with it.
    auto text = [&](const char *key, std::string fallback) {
        // The empty YAML::Node stands in when there is no plugin-opts mapping, because indexing a
        // node that does not exist throws.
        const YAML::Node value = opts ? opts[key] : YAML::Node();
        if (!value || value.IsNull())
            return fallback;
        return readText(value, optsPath + "." + key);
    };
    auto flag = [&](const char *key, bool fallback) {
        const YAML::Node value = opts ? opts[key] : YAML::Node();
        if (!value || value.IsNull())
            return fallback;
        return readBool(value, optsPath + "." + key);
    };
    if (name == "obfs") {
        refuseUnknown({"mode", "host"});
        // The empty fallback makes a missing mode a case of its own below: obfs has no default
        // mode, whereas v2ray-plugin falls back to websocket.
        const std::string mode = lowercase(text("mode", ""));
        if (mode == "http")
            plugin.kind = PluginSettings::Kind::obfsHttp;
        else if (mode == "tls")
            plugin.kind = PluginSettings::Kind::obfsTls;
        else if (mode.empty())
            fail(optsPath, opts ? opts : node, "missing key \"mode\" (http or tls) for plugin obfs");
        else
            fail(optsPath + ".mode", opts["mode"], "unsupported obfs mode \"" + mode + "\" (http or tls)");
        plugin.host = text("host", "bing.com");
        // Only a host given by the file is checked. The fallback needs no check, and without the
        // key there would be no node to report against.
        if (opts && opts["host"])
            checkWireHost(plugin.host, optsPath + ".host", opts["host"], "the obfs handshake");
    } else if (name == "v2ray-plugin") {
        refuseUnknown({"mode", "host", "path", "tls", "skip-cert-verify", "mux", "headers"});
        const std::string mode = lowercase(text("mode", "websocket"));
        if (mode != "websocket")
            fail(optsPath + ".mode", opts["mode"],
                 "unsupported v2ray-plugin mode \"" + mode + "\" (websocket)");
        plugin.kind = PluginSettings::Kind::websocket;
        plugin.host = text("host", "bing.com");
        if (opts && opts["host"])
            checkWireHost(plugin.host, optsPath + ".host", opts["host"], "the WebSocket request");
        plugin.path = text("path", "/");
        if (opts && opts["path"])
            checkWirePath(plugin.path, optsPath + ".path", opts["path"], "the WebSocket request");
        // Runs after the check, which looks at the path as written. `ws` becomes "/ws" and an
        // empty path becomes "/", so the request target always starts with a slash.
        if (plugin.path.empty() || plugin.path.front() != '/')
            plugin.path.insert(plugin.path.begin(), '/');
        plugin.tls = flag("tls", false);
        plugin.skipCertVerify = flag("skip-cert-verify", false);
        // On unless the file turns it off, while the two TLS flags above are off unless the file
        // turns them on.
        plugin.mux = flag("mux", true);
        plugin.headers = readHeaders(opts ? opts["headers"] : YAML::Node(), optsPath + ".headers",
                                     "the WebSocket request");
    } else {
        fail(named + ".plugin", node["plugin"],
             "unsupported plugin \"" + name + "\" (obfs and v2ray-plugin are supported)");
    }
    return plugin;
}

// Options that choose the route of outgoing connections (an interface, a firewall mark for policy
// routing). Not honoured: refused wherever they stand, so that no connection leaves another way
// than the file says.
const std::set<std::string, std::less<>> routeKeys = {"interface-name", "routing-mark"};

// Meant for members of routeKeys only. Any key but interface-name gets the wording of the firewall
// mark, so a third key added there needs its own text here.
std::string routeKeyReason(std::string_view key) {
    return key == "interface-name" ? "it chooses the network interface of outgoing connections"
                                   : "it marks outgoing connections for policy routing";
}

// A client fingerprint names the TLS ClientHello to imitate: it changes the handshake of a proxy
// that makes one and nothing on any other. "none" asks for no imitation.
bool asksForFingerprint(const YAML::Node &node, const std::string &path) {
    // Case and surrounding spaces do not matter, so `None` asks for nothing, as does an empty or
    // null value. Any other text counts as asking, whether or not it names a known client; a list
    // or mapping fails in readText.
    const std::string value = lowercase(trim(readText(node, path)));
    return !value.empty() && value != "none";
}

// True when the connection to the server starts with a TLS handshake of ours.
bool negotiatesTls(const ProxySettings &proxy) {
    // Reads the type and the plugin settings, so it gives a right answer only for a proxy that is
    // fully read. The obfs plugin in tls mode does not count: only trojan and a websocket plugin
    // with tls do.
    return proxy.type == "trojan" ||
           (proxy.plugin.kind == PluginSettings::Kind::websocket && proxy.plugin.tls);
}

// Keys of a proxy entry beyond the ones its type reads. Those that would change what goes to the
// server (another transport, TLS where the type has none, multiplexing, ...) or where it goes fail
// the configuration: ignoring them would send the server bytes it does not expect, or send them
// another way. The rest change nothing on the wire and are reported as ignored.
void checkOtherKeys(const YAML::Node &node, const std::string &named, const ProxySettings &proxy,
                    std::vector<std::string> &warnings) {
    const std::string &type = proxy.type;
    // Lists what each type reads for itself. A key newly read in readProxy must be added here too,
    // or a file that uses it gets a warning or, if the key is also in wireKeys, an error.
    static const std::map<std::string, std::set<std::string>, std::less<>> known = {
        {"ss", {"cipher", "password", "plugin", "plugin-opts"}},
        {"socks5", {"username", "password"}},
        {"http", {"username", "password", "headers"}},
        {"trojan", {"password", "sni", "skip-cert-verify", "alpn"}},
    };
    // Keys that carry a transport or a handshake of their own: present at all, they change the wire.
    static const std::set<std::string, std::less<>> wireKeys = {
        "ws-opts",      "ws-path",     "ws-headers",   "h2-opts",    "http-opts",   "grpc-opts",
        "reality-opts", "obfs",        "obfs-opts",    "obfs-param", "protocol",    "protocol-param",
        "flow",         "fingerprint", "dialer-proxy", "shadow-tls", "restls-opts", "plugin",
        "plugin-opts",  "uuid",        "alterId",      "psk",        "certificate", "private-key"};
    // Keys whose `false` (or absence) leaves the wire alone but whose `true` does not.
    static const std::set<std::string, std::less<>> wireSwitches = {"tls", "udp-over-tcp"};
    static const std::set<std::string, std::less<>> common = {"name", "type", "server", "port", "udp"};
    // at() throws for a type without a row. readProxy refuses unknown types before it gets here,
    // so a new type needs a row in the table along with its branch there.
    const auto &own = known.at(type);
    for (const auto &entry : node) {
        const std::string key = keyName(entry.first);
        // Has to come before the other tests, because the sets overlap: `plugin` belongs to ss but
        // is a refused wire key on a socks5 entry.
        if (common.count(key) || own.count(key))
            continue;
        const std::string keyPath = named + "." + key;
        if (key == "network") {
            // An empty or null value and `tcp` mean the plain connection and pass without a
            // warning. `network: ws` fails even if no ws-opts follow it.
            const std::string network = lowercase(readText(entry.second, keyPath));
            if (!network.empty() && network != "tcp")
                fail(keyPath, entry.second, "unsupported network \"" + network + "\" for type " + type);
            continue;
        }
        if (key == "smux") {
            // `smux: {enabled: false}` passes without a warning, as does a mapping that has no
            // `enabled`; `enabled: true` fails.
            if (entry.second.IsMap() && !isFalseOrAbsent(entry.second["enabled"]))
                fail(keyPath, entry.second, "multiplexing (smux) is not supported");
            continue;
        }
        if (key == "client-fingerprint") {
            if (!asksForFingerprint(entry.second, keyPath))
                continue;
            // The same option is an error or a warning depending on the proxy: trojan fails, and
            // so does ss with v2ray-plugin and `tls: true`, while socks5 only gets the warning
            // below.
            if (negotiatesTls(proxy))
                fail(keyPath, entry.first,
                     "option \"client-fingerprint\" is not supported for type " + type +
                         " (it changes the TLS handshake)");
            warnings.push_back(where(keyPath, entry.first) +
                               ": ignored (this proxy makes no TLS handshake for it to change)");
            continue;
        }
        if (routeKeys.count(key)) {
            // `routing-mark: 0` asks for nothing and passes without a warning; `routing-mark: 255`
            // fails.
            if (!isUnset(entry.second))
                fail(keyPath, entry.first,
                     "option \"" + key + "\" is not supported (" + routeKeyReason(key) + ")");
            continue;
        }
        if (wireSwitches.count(key)) {
            // `tls: false` on a socks5 entry passes. `tls: true` fails, since the server would
            // wait for a handshake that this type does not make.
            if (!isFalseOrAbsent(entry.second))
                fail(keyPath, entry.second, "\"" + key + "\" is not supported for type " + type);
            continue;
        }
        // Presence alone is enough, so even an empty `ws-opts:` fails.
        if (wireKeys.count(key))
            fail(keyPath, entry.first, "option \"" + key + "\" is not supported for type " + type);
        // Catches the keys that are in none of the sets. One that does change the bytes sent or
        // their route has to be added above, or it only earns this warning.
        warnings.push_back(where(keyPath, entry.first) + ": ignored (not used by type " + type + ")");
    }
}

// Reads the name first so that later messages can carry it, then the keys all types share, then
// those of the type, and the leftover keys at the end. Each branch fills only the fields of its
// type; the other fields of ProxySettings keep their defaults.
ProxySettings readProxy(const YAML::Node &node, const std::string &path, std::vector<std::string> &warnings) {
    if (!node.IsMap())
        fail(path, node, "must be a mapping");
    ProxySettings proxy;
    std::string label = path; // becomes `proxies[i] "name"` once the name is known
    // The capture by reference matters: label changes once the name is known, so a missing port is
    // reported against `proxies[0] "home"`, where a copy would still hold the bare path.
    auto required = [&](const char *key) {
        YAML::Node value = node[key];
        if (!value || value.IsNull()) {
            fail(label, node, std::string("missing key \"") + key + "\"");
        }
        return value;
    };
    proxy.name = readText(required("name"), path + ".name");
    // required stops a missing or null name; `name: ""` gets past it and is stopped here.
    if (proxy.name.empty())
        fail(path + ".name", node["name"], "must not be empty");
    std::string named = path + " \"" + proxy.name + "\"";
    label = named;
    proxy.type = lowercase(readText(required("type"), named + ".type"));
    proxy.server = readText(required("server"), named + ".server");
    if (proxy.server.empty())
        fail(named + ".server", node["server"], "must not be empty");
    checkWireHost(proxy.server, named + ".server", node["server"], "name lookups and the TLS server name");
    // The range 1 to 65535 is also what makes the cast to 16 bits lossless.
    proxy.port = static_cast<std::uint16_t>(readInteger(required("port"), named + ".port", 1, 65535));
    if (YAML::Node udp = node["udp"]; udp && !udp.IsNull())
        proxy.udp = readBool(udp, named + ".udp");

    if (proxy.type == "ss") {
        // Checked when the outbound is made, so a profile without them still reads.
        if (YAML::Node cipher = node["cipher"]) {
            // The names go-shadowsocks2 gives the same ciphers.
            static const std::map<std::string, std::string, std::less<>> aliases = {
                {"aead_aes_128_gcm", "aes-128-gcm"},
                {"aead_aes_256_gcm", "aes-256-gcm"},
                {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
            };
            // Lowercased before the alias lookup, so `AEAD_AES_128_GCM` ends up as "aes-128-gcm".
            // A name without an alias is kept as it is, known or not.
            proxy.cipher = lowercase(readText(cipher, named + ".cipher"));
            if (auto alias = aliases.find(proxy.cipher); alias != aliases.end())
                proxy.cipher = alias->second;
        }
        if (YAML::Node password = node["password"])
            proxy.password = readText(password, named + ".password");
        proxy.plugin = readPlugin(node, named);
    } else if (proxy.type == "socks5" || proxy.type == "http") {
        const bool socks = proxy.type == "socks5";
        const std::string handshake = socks ? "the SOCKS5 handshake" : "the CONNECT request";
        if (YAML::Node user = node["username"]) {
            proxy.username = readText(user, named + ".username");
            checkWireText(proxy.username, named + ".username", user, handshake);
            // Basic authentication ends the user name at the first colon.
            if (!socks && proxy.username.find(':') != std::string::npos)
                fail(named + ".username", user,
                     "must not contain \":\" (it ends the user name in " + handshake + ")");
            // Username/password authentication in SOCKS5 sends each length in a single byte, hence
            // 255 for the user name here and for the password below. Basic authentication has no
            // such field, so http entries skip both tests.
            if (socks && proxy.username.size() > 255)
                fail(named + ".username", user,
                     "must be at most 255 bytes long (" + handshake + " carries no more)");
        }
        if (YAML::Node password = node["password"]) {
            proxy.password = readText(password, named + ".password");
            checkWireText(proxy.password, named + ".password", password, handshake);
            if (socks && proxy.password.size() > 255)
                fail(named + ".password", password,
                     "must be at most 255 bytes long (" + handshake + " carries no more)");
        }
        if (!socks)
            proxy.headers = readHeaders(node["headers"], named + ".headers", handshake);
    } else if (proxy.type == "trojan") {
        if (YAML::Node password = node["password"])
            proxy.password = readText(password, named + ".password");
        if (YAML::Node sni = node["sni"]; sni && !sni.IsNull()) {
            proxy.sni = readText(sni, named + ".sni");
            checkWireHost(proxy.sni, named + ".sni", sni, "the TLS server name");
        }
        if (YAML::Node skip = node["skip-cert-verify"]; skip && !skip.IsNull())
            proxy.skipCertVerify = readBool(skip, named + ".skip-cert-verify");
        // ALPN sends each protocol name behind a one-byte length and allows no empty name, which
        // gives the range of 1 to 255. A single text such as `alpn: h2` is refused, because
        // forEachItem wants a list.
        forEachItem(node["alpn"], named + ".alpn", [&](const YAML::Node &item, const std::string &itemPath) {
            std::string protocol = readText(item, itemPath);
            if (protocol.empty() || protocol.size() > 255)
                fail(itemPath, item, "must be a protocol name of 1 to 255 characters");
            proxy.alpn.push_back(std::move(protocol));
        });
    } else {
        fail(named + ".type", node["type"], "unsupported proxy type \"" + proxy.type + "\"");
    }
    // Needs proxy.type and proxy.plugin filled in, since they decide whether a client-fingerprint
    // is an error or merely ignored.
    checkOtherKeys(node, named, proxy, warnings);
    // UDP through a proxy of a type that carries none is refused at run time; so the entry says.
    if (proxy.udp && (proxy.type == "trojan" || proxy.type == "http")) {
        warnings.push_back(where(named + ".udp", node["udp"]) + ": ignored (" + proxy.type +
                           " proxies carry no UDP here; UDP sent through this one is refused)");
        // Cleared after the warning, so that the settings handed on claim no UDP for these two
        // types even when the file asked for it.
        proxy.udp = false;
    }
    return proxy;
}

// Members a group takes from elsewhere than its `proxies` list: proxy providers (`use`), every
// proxy of the file (`include-all`, ...) and name or type filters over them. Not read yet: a group
// that asks for them is refused by the key, so that no member it names is silently left out. This
// is the one place that learns them.
void refuseMembersFromElsewhere(const YAML::Node &node, const std::string &named) {
    static const std::pair<const char *, const char *> keys[] = {
        {"use", "members from proxy providers"},
        {"include-all", "every proxy and provider as members"},
        {"include-all-proxies", "every proxy as members"},
        {"include-all-providers", "every provider as members"},
        {"filter", "members chosen by name"},
        {"exclude-filter", "members left out by name"},
        {"exclude-type", "members left out by type"},
    };
    for (const auto &[key, what] : keys) {
        const YAML::Node value = node[key];
        // isUnset goes first because a missing node cannot be asked for its type. `include-all:
        // false` and `use: []` name no members and pass; `use: [a]` fails.
        if (isUnset(value) || (value.IsSequence() && value.size() == 0))
            continue;
        fail(named + "." + key, value,
             std::string("option \"") + key + "\" (" + what +
                 ") is not supported; list the members under proxies");
    }
}

// Takes the name and type first, then refuses options that would change the members or the route,
// and only then collects the members. Their names are kept as written and not looked up here, so a
// group may list one that stands later in the file.
GroupSettings readGroup(const YAML::Node &node, const std::string &path) {
    if (!node.IsMap())
        fail(path, node, "must be a mapping");
    GroupSettings group;
    // Mark counts from zero, so the stored line is the one an editor shows; a node without a
    // position gives 0.
    group.line = node.Mark().line + 1;
    YAML::Node name = node["name"];
    if (!name || name.IsNull())
        fail(path, node, "missing key \"name\"");
    group.name = readText(name, path + ".name");
    if (group.name.empty())
        fail(path + ".name", name, "must not be empty");
    std::string named = path + " \"" + group.name + "\"";
    YAML::Node type = node["type"];
    if (!type || type.IsNull())
        fail(named, node, "missing key \"type\"");
    std::string typeText = lowercase(readText(type, named + ".type"));
    if (typeText == "select")
        group.type = GroupType::select;
    else if (typeText == "url-test")
        group.type = GroupType::urlTest;
    else if (typeText == "fallback")
        group.type = GroupType::fallback;
    else
        fail(named + ".type", type, "unsupported group type \"" + typeText + "\"");

    refuseMembersFromElsewhere(node, named);
    for (const auto &key : routeKeys)
        if (const YAML::Node value = node[key]; !isUnset(value))
            fail(named + "." + key, value,
                 "option \"" + key + "\" is not supported (" + routeKeyReason(key) + ")");
    // A missing key and an empty list need separate tests, because forEachItem treats both as
    // nothing to do: without `proxies` the key is reported as missing, and `proxies: []` is caught
    // by the emptiness test after the loop.
    YAML::Node members = node["proxies"];
    if (!members || members.IsNull())
        fail(named, node, "missing key \"proxies\"");
    forEachItem(members, named + ".proxies", [&](const YAML::Node &item, const std::string &itemPath) {
        std::string member = readText(item, itemPath);
        if (member.empty())
            fail(itemPath, item, "must not be empty");
        group.proxies.push_back(member);
    });
    if (group.proxies.empty())
        fail(named + ".proxies", members, "needs at least one member");

    // Read and checked for spaces and control characters whatever the group type. That it is
    // present and has a usable scheme is demanded only at the end, for url-test and fallback.
    if (YAML::Node url = node["url"]) {
        group.url = readText(url, named + ".url");
        checkWirePath(group.url, named + ".url", url, "the health check's request");
    }
    // The limit is a week, 86400 * 7 = 604800 seconds, which fits an int; 0 is allowed.
    if (YAML::Node interval = node["interval"]; interval && !interval.IsNull())
        group.intervalSeconds = static_cast<int>(readInteger(interval, named + ".interval", 0, 86400 * 7));
    if (YAML::Node tolerance = node["tolerance"]; tolerance && !tolerance.IsNull())
        group.toleranceMs = static_cast<int>(readInteger(tolerance, named + ".tolerance", 0, 60000));
    if (YAML::Node lazy = node["lazy"]; lazy && !lazy.IsNull())
        group.lazy = readBool(lazy, named + ".lazy");
    if (group.type != GroupType::select) {
        if (group.url.empty())
            fail(named, node, "missing key \"url\" (needed by " + typeText + ")");
        if (group.url.rfind("http://", 0) != 0 && group.url.rfind("https://", 0) != 0)
            fail(named + ".url", node["url"], "must be an http:// or https:// URL");
    }
    return group;
}

// A provider's own file: a relative path below the home folder. `..` is refused here; an absolute
// path is checked against the home folder when the engine is built.
void checkProviderPath(const std::string &text, const std::string &path, const YAML::Node &node) {
    checkWireText(text, path, node, "a file name");
    // Compares whole path components: `rules/../x` is refused, while a file called `a..b` passes.
    for (const auto &part : std::filesystem::path(text))
        if (part == "..")
            fail(path, node, "must stay inside the home folder (no \"..\")");
}

// FNV-1a: names an http provider's copy when the file gives no path.
std::string urlDigest(std::string_view url) {
    // Changing this start value or the multiplier changes each derived path, so a copy stored
    // under its former name would no longer be found.
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : url) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right with the lowest four bits first, so the digits read in the usual order
    // and keep their leading zeros: a hash of 0x1f gives "000000000000001f".
    for (int i = 15; i >= 0; --i, hash >>= 4)
        out[static_cast<std::size_t>(i)] = digits[hash & 15];
    return out;
}

// The order carries meaning: the type decides whether a URL is needed, and the URL is read before
// the path because a missing path is derived from it. Type and behavior must be spelled out;
// format and interval may be left out.
RuleProviderSettings readRuleProvider(const std::string &name, const YAML::Node &node,
                                      const std::string &path) {
    const std::string named = path + " \"" + name + "\"";
    if (!node.IsMap())
        fail(named, node, "must be a mapping");
    RuleProviderSettings provider;
    provider.name = name;
    provider.line = node.Mark().line + 1;
    const YAML::Node type = node["type"];
    if (!type || type.IsNull())
        fail(named, node, "missing key \"type\" (file or http)");
    const std::string typeText = lowercase(readText(type, named + ".type"));
    if (typeText == "http")
        provider.http = true;
    else if (typeText != "file")
        fail(named + ".type", type, "unsupported provider type \"" + typeText + "\" (file or http)");
    const YAML::Node behavior = node["behavior"];
    if (!behavior || behavior.IsNull())
        fail(named, node, "missing key \"behavior\" (classical, domain or ipcidr)");
    const std::string behaviorText = lowercase(readText(behavior, named + ".behavior"));
    if (behaviorText == "classical")
        provider.behavior = RuleBehavior::classical;
    else if (behaviorText == "domain")
        provider.behavior = RuleBehavior::domain;
    else if (behaviorText == "ipcidr")
        provider.behavior = RuleBehavior::ipcidr;
    else
        fail(named + ".behavior", behavior,
             "unsupported behavior \"" + behaviorText + "\" (classical, domain or ipcidr)");
    if (const YAML::Node format = node["format"]; format && !format.IsNull()) {
        const std::string formatText = lowercase(readText(format, named + ".format"));
        // `yaml` is accepted without an assignment, so it relies on being the default format of
        // RuleProviderSettings.
        if (formatText == "text")
            provider.format = RuleFormat::text;
        else if (formatText != "yaml")
            fail(named + ".format", format, "unsupported format \"" + formatText + "\" (yaml or text)");
    }
    // Read for a file provider too, where it is checked for spaces and control characters but
    // neither demanded nor tested for its scheme.
    if (const YAML::Node url = node["url"]; url && !url.IsNull()) {
        provider.url = readText(url, named + ".url");
        checkWirePath(provider.url, named + ".url", url, "the request that fetches it");
    }
    if (provider.http) {
        if (provider.url.empty())
            fail(named, node, "missing key \"url\" (needed by type http)");
        if (provider.url.rfind("http://", 0) != 0 && provider.url.rfind("https://", 0) != 0)
            fail(named + ".url", node["url"], "must be an http:// or https:// URL");
        // The comparison is exact, so `direct` in small letters fails just as the name of a proxy
        // or group does. On a file provider the key is not looked at.
        if (const YAML::Node via = node["proxy"];
            via && !via.IsNull() && readText(via, named + ".proxy") != "DIRECT")
            fail(named + ".proxy", via, "is not supported: rule sets are fetched DIRECT");
    }
    if (const YAML::Node file = node["path"]; file && !file.IsNull()) {
        provider.path = readText(file, named + ".path");
        checkProviderPath(provider.path, named + ".path", file);
    }
    // Covers a missing path, a null one and an empty text alike.
    if (provider.path.empty()) {
        if (!provider.http)
            fail(named, node, "missing key \"path\" (needed by type file)");
        // Depends on the URL alone: renaming a provider keeps its path, and two http providers
        // with the same URL and no path of their own share one.
        provider.path = "rules/" + urlDigest(provider.url);
    }
    // The limit is a year, 86400 * 365 = 31536000 seconds, which still fits an int.
    if (const YAML::Node interval = node["interval"]; interval && !interval.IsNull())
        provider.intervalSeconds =
            static_cast<int>(readInteger(interval, named + ".interval", 0, 86400 * 365));
    return provider;
}

} // namespace

// Ignores case but not surrounding spaces. An unknown word gives nullopt and leaves the reporting
// to the caller; read turns it into an error on `mode`.
std::optional<Mode> parseMode(std::string_view text) {
    std::string lower = lowercase(text);
    if (lower == "rule")
        return Mode::rule;
    if (lower == "global")
        return Mode::global;
    if (lower == "direct")
        return Mode::direct;
    return std::nullopt;
}

std::string_view modeName(Mode mode) {
    // Gives back the words parseMode accepts. There is no default label, so a compiler can warn
    // about a Mode added without a name; the return after the switch serves values outside the
    // enumerators.
    switch (mode) {
    case Mode::rule:
        return "rule";
    case Mode::global:
        return "global";
    case Mode::direct:
        return "direct";
    }
    return "rule";
}

// The comparison is case-sensitive, so the code has to arrive in capitals.
bool isLocalNetworkCode(std::string_view code) {
    return code == "LAN" || code == "PRIVATE";
}

namespace {

// The key node of a top-level entry, for where it stands.
YAML::Node keyOf(const YAML::Node &root, std::string_view name) {
    // Walks the entries because indexing by name yields only the value, and the value of a section
    // often starts a line below its key. Without a match the caller gets an empty node that has no
    // position.
    for (const auto &entry : root)
        if (entry.first.IsScalar() && entry.first.Scalar() == name)
            return entry.first;
    return YAML::Node();
}

// A list section by its name, or by the name older configurations give it (`Proxy`, `Proxy Group`,
// `Rule`), which is read alike; both in one file is refused, as it is unclear which one is meant.
// Returns the section and the name it stands under, for messages.
std::pair<YAML::Node, std::string> section(const YAML::Node &root, const std::string &name,
                                           const std::string &older) {
    const YAML::Node current = root[name];
    const YAML::Node old = root[older];
    // Presence counts here, not content: an empty `rules:` beside a filled `Rule:` is refused as
    // well.
    if (current && old) {
        const YAML::Node oldKey = keyOf(root, older);
        fail(older, oldKey,
             "\"" + older + "\" is the older name of \"" + name + "\", which is present too (line " +
                 std::to_string(keyOf(root, name).Mark().line + 1) + "): keep one of them");
    }
    if (old)
        return {old, older};
    // Also the result when neither name is present; forEachItem then gets a missing node and makes
    // no calls.
    return {current, name};
}

// Top-level options that change what goes on the wire or where it goes: refused when this core
// cannot honour them, a warning when they change nothing here.
void checkTopLevelOptions(const YAML::Node &root, Config &config) {
    if (const YAML::Node n = root["global-client-fingerprint"];
        n && !n.IsNull() && asksForFingerprint(n, "global-client-fingerprint")) {
        // One proxy that makes a TLS handshake is enough to refuse the option, and the first in
        // file order is named as the example. With none, the option could change nothing and only
        // a warning is left.
        auto tls = std::find_if(config.proxies.begin(), config.proxies.end(), negotiatesTls);
        if (tls != config.proxies.end())
            fail("global-client-fingerprint", n,
                 "is not supported (it changes the TLS handshake of proxies such as \"" + tls->name + "\")");
        config.warnings.push_back(where("global-client-fingerprint", n) +
                                  ": ignored (no proxy here makes a TLS handshake for it to change)");
    }
    for (const auto &key : routeKeys)
        if (const YAML::Node n = root[key]; !isUnset(n))
            fail(key, n, "is not supported (" + routeKeyReason(key) + ")");
    // A section that is switched off passes with its other keys unread. `enable: true` fails, and
    // so does a value that readBool does not take, such as `yes`.
    if (const YAML::Node tun = root["tun"]; tun && tun.IsMap()) {
        const YAML::Node enable = tun["enable"];
        if (enable && !enable.IsNull() && readBool(enable, "tun.enable"))
            fail("tun.enable", enable,
                 "a TUN device is not supported: only the proxy ports carry traffic (set enable: false)");
    }
}

Config read(const YAML::Node &root) {
    Config config;
    // An empty document is a valid configuration made of defaults.
    if (root.IsNull())
        return config;
    if (!root.IsMap())
        throw ConfigError("the configuration must be a mapping of keys");

    // Working with nodes can throw yaml-cpp's own exceptions. The handler at the end turns them
    // into ConfigError, so callers have one type to catch for a bad file.
    try {
        // The pattern for the keys below: the test of `n` finds out whether the key exists and
        // IsNull whether it has a value, in that order, as a missing node cannot be asked for its
        // type. `port:` with nothing after it keeps the default.
        if (auto n = root["port"]; n && !n.IsNull())
            config.port = readPort(n, "port");
        if (auto n = root["socks-port"]; n && !n.IsNull())
            config.socksPort = readPort(n, "socks-port");
        if (auto n = root["mixed-port"]; n && !n.IsNull())
            config.mixedPort = readPort(n, "mixed-port");
        if (auto n = root["allow-lan"]; n && !n.IsNull())
            config.allowLan = readBool(n, "allow-lan");
        if (auto n = root["bind-address"]; n && !n.IsNull()) {
            config.bindAddress = readText(n, "bind-address");
            boost::system::error_code ec;
            // The comma expression calls make_address for its error code alone: the address is
            // dropped and ec decides. The test for `*` comes first because that text would not
            // parse as an address.
            if (config.bindAddress != "*" && (boost::asio::ip::make_address(config.bindAddress, ec), ec))
                fail("bind-address", n, "must be * or an IP address");
        }
        if (auto n = root["authentication"]; n && !n.IsNull()) {
            forEachItem(n, "authentication", [&](const YAML::Node &item, const std::string &path) {
                std::string entry = readText(item, path);
                auto colon = entry.find(':');
                // Splits at the first colon, so `user:a:b` has the password "a:b" and `user:` has
                // an empty one. An empty user name is refused.
                if (colon == std::string::npos || colon == 0)
                    fail(path, item, "must be \"user:password\"");
                config.authentication.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
            });
        }
        if (auto n = root["mode"]; n && !n.IsNull()) {
            auto mode = parseMode(readText(n, "mode"));
            if (!mode)
                fail("mode", n, "must be rule, global or direct");
            config.mode = *mode;
        }
        if (auto n = root["log-level"]; n && !n.IsNull()) {
            auto level = log::parseLevel(readText(n, "log-level"));
            if (!level)
                fail("log-level", n, "must be debug, info, warning, error or silent");
            config.logLevel = *level;
        }
        if (auto n = root["ipv6"]; n && !n.IsNull())
            config.ipv6 = readBool(n, "ipv6");
        if (auto n = root["external-controller"]; n && !n.IsNull())
            config.externalController = readText(n, "external-controller");
        if (auto n = root["secret"]; n && !n.IsNull())
            config.secret = readText(n, "secret");
        if (auto n = root["dns"]; n && !n.IsNull()) {
            if (!n.IsMap())
                fail("dns", n, "must be a mapping");
            if (auto enable = n["enable"]; enable && !enable.IsNull())
                config.dns.enable = readBool(enable, "dns.enable");
            if (auto ipv6 = n["ipv6"]; ipv6 && !ipv6.IsNull())
                config.dns.ipv6 = readBool(ipv6, "dns.ipv6");
            forEachItem(
                n["nameserver"], "dns.nameserver", [&](const YAML::Node &item, const std::string &path) {
                    std::string text = trim(readText(item, path));
                    dns::Nameserver server;
                    // The parsed server is used only when the result is usable. A form that is
                    // recognised but unsupported costs a warning and the entry, not the whole
                    // file. The invalid case needs no break because fail throws.
                    switch (dns::parseNameserver(text, server)) {
                    case dns::NameserverForm::usable:
                        config.dns.nameservers.push_back(server);
                        break;
                    case dns::NameserverForm::unsupported:
                        config.warnings.push_back(where(path, item) + ": " + text +
                                                  " is not supported (udp:// and tcp:// are); skipped");
                        break;
                    case dns::NameserverForm::invalid:
                        fail(path, item,
                             "must be an IP address with an optional port, optionally after udp:// "
                             "or tcp://, got \"" +
                                 text + "\"");
                    }
                });
            // Tested after the list is read, so entries skipped as unsupported count as missing: a
            // list made only of those gets a warning for each entry and this one too.
            if (config.dns.enable && config.dns.nameservers.empty())
                config.warnings.push_back(
                    where("dns", n) + ": no usable nameserver; names are resolved by the system resolver");
        }
        if (auto n = root["hosts"]; n && !n.IsNull()) {
            if (!n.IsMap())
                fail("hosts", n, "must be a mapping");
            for (const auto &entry : n) {
                // Lowercased for use as the map key, so `Router.Lan` and `router.lan` are one
                // entry and the later one wins. A lookup has to use the name in small letters as
                // well.
                std::string host = lowercase(entry.first.Scalar());
                std::string path = "hosts." + host;
                std::string address = readText(entry.second, path);
                boost::system::error_code ec;
                // The parsed address is dropped and the map keeps the text, which is known to
                // parse from here on.
                boost::asio::ip::make_address(address, ec);
                if (ec)
                    fail(path, entry.second, "must be an IP address");
                config.hosts[host] = address;
            }
        }

        // Proxies and groups share this one set, which starts with the reserved names: a group
        // cannot take the name of a proxy, and neither can be called DIRECT. The comparison is
        // exact, so `direct` is allowed.
        std::set<std::string> names = {"DIRECT", "REJECT", "GLOBAL"};
        const auto [proxies, proxiesKey] = section(root, "proxies", "Proxy");
        const auto [groups, groupsKey] = section(root, "proxy-groups", "Proxy Group");
        const auto [rules, rulesKey] = section(root, "rules", "Rule");
        forEachItem(proxies, proxiesKey, [&](const YAML::Node &item, const std::string &path) {
            ProxySettings proxy = readProxy(item, path, config.warnings);
            if (!names.insert(proxy.name).second)
                fail(path + ".name", item["name"], "duplicate or reserved name \"" + proxy.name + "\"");
            // proxyLines runs parallel to proxies, with index i in both meaning the same entry, so
            // the two pushes must stay together.
            config.proxies.push_back(std::move(proxy));
            config.proxyLines.push_back(item.Mark().line + 1);
        });
        forEachItem(groups, groupsKey, [&](const YAML::Node &item, const std::string &path) {
            GroupSettings group = readGroup(item, path);
            if (!names.insert(group.name).second)
                fail(path + ".name", item["name"], "duplicate or reserved name \"" + group.name + "\"");
            config.groups.push_back(std::move(group));
        });
        if (const YAML::Node providers = root["rule-providers"]; providers && !providers.IsNull()) {
            if (!providers.IsMap())
                fail("rule-providers", providers, "must be a mapping of names to providers");
            // A mapping, unlike the other sections with named entries, so the name comes from the
            // key and messages read `rule-providers "ads"`.
            for (const auto &entry : providers) {
                const std::string name = keyName(entry.first);
                if (name.empty())
                    fail("rule-providers", entry.first, "a provider's name must not be empty");
                config.ruleProviders.push_back(readRuleProvider(name, entry.second, "rule-providers"));
            }
        }
        forEachItem(rules, rulesKey, [&](const YAML::Node &item, const std::string &path) {
            std::string text = readText(item, path);
            try {
                RuleSettings rule = parseRule(text);
                rule.line = item.Mark().line + 1;
                config.rules.push_back(std::move(rule));
            } catch (const ConfigError &e) {
                fail(path, item, e.what());
            }
        });
        checkTopLevelOptions(root, config);
    } catch (const YAML::Exception &e) {
        std::ostringstream message;
        message << "line " << e.mark.line + 1 << ": " << e.msg;
        throw ConfigError(message.str());
    }
    // Done once at the end, so code that adds a warning need not clean the text it quotes. Errors
    // get the same treatment in parse.
    for (auto &warning : config.warnings)
        warning = printable(warning);
    return config;
}

} // namespace

Config parse(std::string_view yamlText) {
    // Covers loadDocument as well as read. A new ConfigError is thrown instead of the caught one
    // because its text has to change.
    try {
        return read(loadDocument(yamlText));
    } catch (const ConfigError &e) {
        throw ConfigError(printable(e.what()));
    }
}

// Only the messages made here name the file; an error from parse goes on as it is, with the key
// and line alone.
Config load(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ConfigError(path.string() + ": cannot be read");
    std::ostringstream text;
    // An empty file inserts nothing and sets failbit on `text`, which is not tested: the string is
    // then empty and goes to parse like any other.
    text << file.rdbuf();
    if (file.bad())
        throw ConfigError(path.string() + ": cannot be read");
    return parse(text.str());
}

} // namespace talvexlabfw::config
