/*
 * Turns a YAML service file into the data the backend serves, refusing content the client could
 * not read. Loading parses the file, checks its section names, reads the Shadowsocks settings and
 * then does a trial resolve with sample addresses; the caller later resolves again with the real
 * ones. Each resolve builds fresh data from the same kept YAML tree, filling placeholders through
 * one resolver that yields either JSON or YAML text. The Shadowsocks settings are the shared
 * state: a port override has to come before the resolve that should show it. Failures are thrown
 * as DataFileError, with a line number where one is known.
 */
#include "service_data.h"

#include "backend/records.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

#include <functional>
#include <string>

namespace talvex::devbackend {

DataFileError::DataFileError(int line, const QString &message)
    : std::runtime_error(
          (line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(message) : message).toStdString()),
      m_line(line), m_message(message) {}

// Searches across locations and returns the first match; resolve() refuses duplicate ids, so there
// is no second one in data it built. The pointer leads into this object's own lists and ends with
// them, so don't keep it past a change to locations. An unknown id gives nullptr.
const ServerEntry *ServiceData::findServer(int id) const {
    for (const Location &location : locations)
        for (const ServerEntry &server : location.servers)
            if (server.id == id)
                return &server;
    return nullptr;
}

// Takes the first server in file order and passes over locations whose list is empty: if the first
// location has none and the second has 7 and 8, the answer is 7. The result is nullptr when no
// location has a server, which resolve() permits, since it refuses only an empty "locations" list.
const ServerEntry *ServiceData::defaultServer() const {
    for (const Location &location : locations)
        if (!location.servers.isEmpty())
            return &location.servers.first();
    return nullptr;
}

namespace {

int lineOf(const YAML::Node &node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? 0 : mark.line + 1;
}

QString text(const std::string &value) {
    return QString::fromStdString(value);
}

// Walks the document with the placeholder values at hand. Every check throws DataFileError
// with the line of the node at fault.
class Resolver {
public:
    // Copies the values at construction, so a later change to the settings does not reach an
    // existing resolver. Without settings the SS_ names are not entered, and m_hasShadowsocks lets
    // substitute() say that the section is lacking instead of calling the name unknown.
    Resolver(const Addresses &addresses, const std::optional<ShadowsocksSettings> &shadowsocks)
        : m_hasShadowsocks(shadowsocks.has_value()) {
        m_values.insert(QStringLiteral("HTTP_BASE"), addresses.httpBase);
        m_values.insert(QStringLiteral("HTTPS_BASE"), addresses.httpsBase);
        if (shadowsocks) {
            m_values.insert(QStringLiteral("SS_SERVER"), shadowsocks->server);
            m_values.insert(QStringLiteral("SS_PORT"), QString::number(shadowsocks->port));
            m_values.insert(QStringLiteral("SS_PASSWORD"), shadowsocks->password);
            m_values.insert(QStringLiteral("SS_CIPHER"), shadowsocks->cipher);
        }
    }

    // The scalar's text with every ${NAME} replaced.
    QString substitute(const YAML::Node &scalar) const {
        // Text that does not fit the pattern, such as ${SS-PORT} or an unclosed ${, stays as
        // written. An empty ${} does fit and is then refused as an unknown placeholder.
        static const QRegularExpression placeholder(QStringLiteral(R"(\$\{([A-Za-z0-9_]*)\})"));
        const QString raw = text(scalar.Scalar());
        QString result;
        // The end of the last match, from which the untouched text is copied. For "p=${SS_PORT};"
        // and port 443 the match covers 2 to 12, so "p=" and "443" are appended, last becomes 12
        // and the final mid() adds ";". Inserted values are not scanned again, so a password
        // containing ${...} is kept literally.
        qsizetype last = 0;
        for (auto it = placeholder.globalMatch(raw); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const QString name = match.captured(1);
            const auto value = m_values.constFind(name);
            if (value == m_values.constEnd()) {
                if (name.startsWith(QLatin1String("SS_")) && !m_hasShadowsocks)
                    throw DataFileError(lineOf(scalar), QStringLiteral("${%1} is used but there is no "
                                                                       "\"shadowsocks\" section")
                                                            .arg(name));
                throw DataFileError(lineOf(scalar),
                                    QStringLiteral("unknown placeholder ${%1} (known: HTTP_BASE, HTTPS_BASE, "
                                                   "SS_SERVER, SS_PORT, SS_PASSWORD, SS_CIPHER)")
                                        .arg(name));
            }
            result += raw.mid(last, match.capturedStart() - last) + *value;
            last = match.capturedEnd();
        }
        return result + raw.mid(last);
    }

    // A scalar as JSON, typed the way YAML reads it: quoted scalars are texts, plain ones
    // may be null, booleans or numbers.
    QJsonValue scalarJson(const YAML::Node &scalar) const {
        // Placeholders are filled in before the type is decided, so an unquoted ${SS_PORT} becomes
        // a number while a quoted one stays a text.
        const QString value = substitute(scalar);
        // The parser tags scalars that are not plain with "!". Returning here keeps a quoted "123"
        // or "true" a text.
        if (scalar.Tag() == "!")
            return value;
        static const QRegularExpression integer(QStringLiteral("^[-+]?[0-9]+$"));
        static const QRegularExpression real(
            QStringLiteral(R"(^[-+]?([0-9]+\.[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$)"));
        // The spellings are exact: TRUE or yes match none of these tests and come out as texts.
        if (value == QLatin1String("null") || value == QLatin1String("~") || value == QLatin1String("Null"))
            return QJsonValue(QJsonValue::Null);
        if (value == QLatin1String("true") || value == QLatin1String("True"))
            return true;
        if (value == QLatin1String("false") || value == QLatin1String("False"))
            return false;
        if (integer.match(value).hasMatch()) {
            // Digits that do not fit into 64 bits leave ok false. They fail the next pattern too,
            // as it needs a decimal point, so the value ends up as its text and loses no digits.
            bool ok = false;
            const qint64 number = value.toLongLong(&ok);
            if (ok)
                return number;
        }
        // The decimal point is required: 1.5e3 becomes the number 1500, but 1e3 stays a text.
        if (real.match(value).hasMatch())
            return value.toDouble();
        return value;
    }

    // Recurses through the tree and types each scalar with scalarJson(). Map keys are taken as
    // written, without placeholder replacement.
    QJsonValue json(const YAML::Node &node) const {
        switch (node.Type()) {
        case YAML::NodeType::Scalar:
            return scalarJson(node);
        case YAML::NodeType::Sequence: {
            QJsonArray array;
            for (const YAML::Node &item : node)
                array.append(json(item));
            return array;
        }
        case YAML::NodeType::Map: {
            QJsonObject object;
            for (const auto &entry : node)
                object.insert(text(entry.first.Scalar()), json(entry.second));
            return object;
        }
        // A key with no value, such as "name:", arrives here as a null node and becomes JSON null.
        default:
            return QJsonValue(QJsonValue::Null);
        }
    }

    QJsonObject object(const YAML::Node &node, const QString &what) const {
        requireMap(node, what);
        return json(node).toObject();
    }

    // The mapping as YAML text, placeholders filled in, quoted texts kept quoted and the
    // flow or block style of the file kept.
    QString yamlText(const YAML::Node &node) const {
        // The tree is written out anew by emit() instead of cutting text from the file, so YAML
        // comments do not survive and the indentation is the emitter's. The emitter records errors
        // in its own state, hence the good() check once emit() has finished.
        YAML::Emitter out;
        emit(out, node);
        if (!out.good())
            throw DataFileError(lineOf(node), text(out.GetLastError()));
        return QString::fromUtf8(out.c_str());
    }

    // An empty mapping passes; a key without a value is a null node and does not.
    static void requireMap(const YAML::Node &node, const QString &what) {
        if (!node.IsMap())
            throw DataFileError(lineOf(node), QStringLiteral("%1 must be a mapping").arg(what));
    }
    static void requireSequence(const YAML::Node &node, const QString &what) {
        if (!node.IsSequence())
            throw DataFileError(lineOf(node), QStringLiteral("%1 must be a list").arg(what));
    }

    // Checks the node's kind, not its YAML type, so an unquoted 123456 is accepted and returned as
    // the text "123456".
    QString requireText(const YAML::Node &node, const QString &what) const {
        if (!node.IsScalar())
            throw DataFileError(lineOf(node), QStringLiteral("%1 must be a text").arg(what));
        return substitute(node);
    }

    int requireInteger(const YAML::Node &node, const QString &what) const {
        // A quoted "7" is a JSON text and is refused, as is a list or mapping, which becomes a
        // null value here. For 7.0 both conversions give 7 and it passes; for 7.5 toInteger()
        // falls back to 0, the two differ and it throws.
        const QJsonValue value = node.IsScalar() ? scalarJson(node) : QJsonValue();
        if (!value.isDouble() || value.toDouble() != double(value.toInteger()))
            throw DataFileError(lineOf(node), QStringLiteral("%1 must be an integer").arg(what));
        return int(value.toInteger());
    }

private:
    // Writes a node and its children recursively. Keys pass through here as well, so unlike in
    // json() their placeholders are replaced.
    void emit(YAML::Emitter &out, const YAML::Node &node) const {
        switch (node.Type()) {
        case YAML::NodeType::Map:
            // The flow style has to be set before BeginMap, because it applies to the group that
            // is opened next.
            if (node.Style() == YAML::EmitterStyle::Flow)
                out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto &entry : node) {
                out << YAML::Key;
                emit(out, entry.first);
                out << YAML::Value;
                emit(out, entry.second);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            if (node.Style() == YAML::EmitterStyle::Flow)
                out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const YAML::Node &item : node)
                emit(out, item);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar:
            // Quoting is restored for scalars that were quoted in the file, so that a quoted "123"
            // is still a text to whoever parses the profile.
            if (node.Tag() == "!")
                out << YAML::DoubleQuoted;
            out << substitute(node).toStdString();
            break;
        default:
            out << YAML::Null;
            break;
        }
    }

    QHash<QString, QString> m_values;
    bool m_hasShadowsocks;
};

// The permitted section names; load() refuses others, so a misspelt optional section is reported
// instead of being silently ignored.
const QSet<QString> &topLevelSections() {
    static const QSet<QString> sections{QStringLiteral("shadowsocks"), QStringLiteral("config"),
                                        QStringLiteral("baseConfig"),  QStringLiteral("locations"),
                                        QStringLiteral("news"),        QStringLiteral("networkTest"),
                                        QStringLiteral("accounts")};
    return sections;
}

// Only a missing key throws here, with the line of the enclosing mapping. A key that is present
// without a value is returned as a null node and is left to the caller's type check.
YAML::Node requiredMember(const YAML::Node &map, const char *key, const QString &where) {
    const YAML::Node member = map[key];
    if (!member)
        throw DataFileError(lineOf(map), QStringLiteral("%1 has no \"%2\"").arg(where, QLatin1String(key)));
    return member;
}

// Compares exactly, so "Free" is refused. The caller comes here only if the key is present.
Access accessFrom(const Resolver &resolver, const YAML::Node &node) {
    const QString value = resolver.requireText(node, QStringLiteral("\"access\""));
    if (value == QLatin1String("free"))
        return Access::Free;
    if (value == QLatin1String("login"))
        return Access::SignedIn;
    if (value == QLatin1String("premium"))
        return Access::Premium;
    throw DataFileError(lineOf(node),
                        QStringLiteral("\"access\" must be free, login or premium, not \"%1\"").arg(value));
}

// The members of a server entry that are the backend's own; all others are ServerRecord members.
const QSet<QString> &serverControlKeys() {
    static const QSet<QString> keys{QStringLiteral("id"), QStringLiteral("access"), QStringLiteral("clash"),
                                    QStringLiteral("connectInfo"), QStringLiteral("mobile")};
    return keys;
}

// Splits one server mapping into the backend's own settings, the YAML profiles and the JSON
// record. Uniqueness of the id and readability by the client are checked afterwards in resolve().
ServerEntry serverFrom(const Resolver &resolver, const YAML::Node &node, const QString &where) {
    Resolver::requireMap(node, where);
    ServerEntry server;
    // The id is read first so that later messages can say "server 7"; until then only the location
    // can be named.
    server.id = resolver.requireInteger(requiredMember(node, "id", where), where + QStringLiteral(" \"id\""));
    const QString named = QStringLiteral("server %1").arg(server.id);
    if (const YAML::Node access = node["access"])
        server.access = accessFrom(resolver, access);

    const YAML::Node clash = requiredMember(node, "clash", named);
    Resolver::requireMap(clash, named + QStringLiteral(" \"clash\""));
    server.clashProfile = resolver.yamlText(clash);

    // Leaving out "connectInfo" makes the main profile the only entry. An empty list is different:
    // it is accepted and yields no profiles.
    if (const YAML::Node list = node["connectInfo"]) {
        Resolver::requireSequence(list, named + QStringLiteral(" \"connectInfo\""));
        for (const YAML::Node &item : list) {
            const QString itemName = named + QStringLiteral(" \"connectInfo\" entry");
            Resolver::requireMap(item, itemName);
            const YAML::Node itemClash = requiredMember(item, "clash", itemName);
            Resolver::requireMap(itemClash, itemName + QStringLiteral(" \"clash\""));
            server.connectInfoProfiles.append(resolver.yamlText(itemClash));
        }
    } else {
        server.connectInfoProfiles.append(server.clashProfile);
    }

    if (const YAML::Node mobile = node["mobile"])
        server.mobileProfile = resolver.object(mobile, named + QStringLiteral(" \"mobile\""));

    // Unknown members are not refused here but copied into the record, so a new record member
    // needs no change in this function. A new backend setting must be added to
    // serverControlKeys(), or it would end up in the record.
    for (const auto &entry : node) {
        const QString key = text(entry.first.Scalar());
        if (!serverControlKeys().contains(key))
            server.record.insert(key, resolver.json(entry.second));
    }
    // The profile carries the id the client sends back with its profile requests.
    if (const YAML::Node profile = node["profile"])
        Resolver::requireMap(profile, named + QStringLiteral(" \"profile\""));
    // A missing profile reads as an empty object, so the record gets one in either case. The
    // server's id replaces one written in the file: server 7 with profile {id: 3} ends up with id
    // 7. The object is a copy, which is why it has to be inserted again.
    QJsonObject profile = server.record.value(QLatin1String("profile")).toObject();
    profile.insert(QStringLiteral("id"), server.id);
    server.record.insert(QStringLiteral("profile"), profile);
    return server;
}

ShadowsocksSettings shadowsocksFrom(const YAML::Node &node) {
    // These settings are the source of the SS_ values, so they are read by a resolver that lacks
    // them; a ${SS_...} inside this section therefore throws.
    const Resolver plain(Addresses{}, std::nullopt);
    const QString where = QStringLiteral("\"shadowsocks\"");
    Resolver::requireMap(node, where);
    ShadowsocksSettings settings;
    settings.server =
        plain.requireText(requiredMember(node, "server", where), QStringLiteral("shadowsocks server"));
    settings.port =
        plain.requireInteger(requiredMember(node, "port", where), QStringLiteral("shadowsocks port"));
    if (settings.port < 1 || settings.port > 65535)
        throw DataFileError(lineOf(node["port"]), QStringLiteral("shadowsocks port must lie in 1..65535"));
    settings.password =
        plain.requireText(requiredMember(node, "password", where), QStringLiteral("shadowsocks password"));
    settings.cipher =
        plain.requireText(requiredMember(node, "cipher", where), QStringLiteral("shadowsocks cipher"));
    return settings;
}

QByteArray compactJson(const QJsonValue &value) {
    // QJsonDocument takes only an array or object at the top, so the value is wrapped in an array
    // and the brackets are cut off again: [{"a":1}] has 9 bytes, and the 7 from position 1 are
    // {"a":1}.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// The members of OBJECT that the client's READS rejects on their own (a wrong type), so the
// message can name them; READS answers whether an object with just those members parses.
template <typename Reads> QStringList rejectedMembers(const QJsonObject &object, Reads reads) {
    // The result can be empty although the whole object was refused, namely when each member is
    // readable alone; checkClientReads() then gives its general message.
    QStringList rejected;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!reads(QJsonObject{{it.key(), it.value()}}))
            rejected.append(it.key());
    return rejected;
}

// The content must read as the client reads it; a member of the wrong type would make the
// client drop the whole reply and move on to its next base URL.
void checkClientReads(const QJsonObject &object, const YAML::Node &node, const QString &what,
                      const std::function<bool(const QJsonObject &)> &reads) {
    if (reads(object))
        return;
    const QStringList rejected = rejectedMembers(object, reads);
    // Starts from the line of the whole node and narrows it to the key of the first rejected
    // member. QJsonObject iterates in key order, so that is the first by name, not necessarily the
    // first in the file.
    int line = lineOf(node);
    if (node.IsMap() && !rejected.isEmpty())
        for (const auto &entry : node)
            if (text(entry.first.Scalar()) == rejected.first())
                line = lineOf(entry.first);
    throw DataFileError(line, rejected.isEmpty() ? QStringLiteral("%1 is not what the client reads").arg(what)
                                                 : QStringLiteral("%1: member \"%2\" has the wrong type")
                                                       .arg(what, rejected.join(QStringLiteral("\", \""))));
}

bool clientReadsConfig(const QJsonObject &config) {
    return ServerConfig::fromJsonText(compactJson(config)).has_value();
}

bool clientReadsServerRecord(const QJsonObject &record) {
    // rejectedMembers() passes objects with a single member. The empty profile is added so that
    // such a trial judges that member and not the absence of a profile.
    QJsonObject withProfile = record;
    if (!withProfile.contains(QLatin1String("profile")))
        withProfile.insert(QStringLiteral("profile"), QJsonObject());
    return ServerMap::fromJsonText(compactJson(QJsonObject{{QStringLiteral("key"), QJsonArray{withProfile}}}))
        .has_value();
}

// The client's parser takes a list, so the entry is tested as a list of one, which ties a failure
// to this entry.
bool clientReadsNetworkTest(const QJsonObject &entry) {
    return NetworkTestEntry::listFromJsonText(compactJson(QJsonArray{entry})).has_value();
}

} // namespace

// Checks run from the outside in: readable file, valid YAML, a mapping at the top, known and
// required sections, then the contents. An empty file parses to a null node and fails the mapping
// check.
ServiceDataFile ServiceDataFile::load(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DataFileError(0, QStringLiteral("cannot read the file: %1").arg(file.errorString()));
    const QByteArray content = file.readAll();

    ServiceDataFile data;
    try {
        data.m_root = YAML::Load(content.toStdString());
    } catch (const YAML::Exception &error) {
        // Converts the parser's exception, so that a syntax error reaches the caller in the same
        // form as a content error, with the line counted from 1.
        throw DataFileError(error.mark.is_null() ? 0 : error.mark.line + 1,
                            QStringLiteral("YAML syntax error: %1").arg(text(error.msg)));
    }
    if (!data.m_root.IsMap())
        throw DataFileError(lineOf(data.m_root),
                            QStringLiteral("the file must be a YAML mapping of sections"));
    for (const auto &entry : data.m_root) {
        const QString key = text(entry.first.Scalar());
        if (!topLevelSections().contains(key))
            throw DataFileError(lineOf(entry.first), QStringLiteral("unknown section \"%1\"").arg(key));
    }
    for (const char *section : {"config", "baseConfig", "locations"})
        if (!data.m_root[section])
            throw DataFileError(0, QStringLiteral("missing section \"%1\"").arg(QLatin1String(section)));
    if (const YAML::Node shadowsocks = data.m_root["shadowsocks"])
        data.m_shadowsocks = shadowsocksFrom(shadowsocks);

    // Every other check runs here with sample addresses, so that a bad file stops the start.
    data.resolve(Addresses{QStringLiteral("http://127.0.0.1:1"), QStringLiteral("https://127.0.0.1:2")});
    // The trial result is dropped; what is kept is the YAML tree and the Shadowsocks settings,
    // from which resolve() builds again.
    return data;
}

// Affects later resolve() calls, both the settings they return and ${SS_PORT}; data resolved
// earlier keeps the old port. Without a "shadowsocks" section this does nothing and creates no
// settings.
void ServiceDataFile::overrideShadowsocksPort(int port) {
    if (m_shadowsocks)
        m_shadowsocks->port = port;
}

// Leaves the file object unchanged, so it can be called again with other addresses. An error
// throws before anything is returned, so the caller does not see half-built data.
ServiceData ServiceDataFile::resolve(const Addresses &addresses) const {
    const Resolver resolver(addresses, m_shadowsocks);
    ServiceData data;
    data.shadowsocks = m_shadowsocks;
    data.config = resolver.object(m_root["config"], QStringLiteral("\"config\""));
    checkClientReads(data.config, m_root["config"], QStringLiteral("\"config\""), clientReadsConfig);

    const YAML::Node base = m_root["baseConfig"];
    Resolver::requireMap(base, QStringLiteral("\"baseConfig\""));
    data.baseConfig = resolver.yamlText(base);

    const YAML::Node locations = m_root["locations"];
    Resolver::requireSequence(locations, QStringLiteral("\"locations\""));
    if (locations.size() == 0)
        throw DataFileError(lineOf(locations), QStringLiteral("\"locations\" is empty"));
    // Declared outside the loop because ids must be unique across locations: findServer() looks up
    // by id alone.
    QSet<int> ids;
    for (const YAML::Node &node : locations) {
        Resolver::requireMap(node, QStringLiteral("a location"));
        Location location;
        location.key = resolver.requireText(requiredMember(node, "key", QStringLiteral("a location")),
                                            QStringLiteral("location \"key\""));
        const QString where = QStringLiteral("location \"%1\"").arg(location.key);
        const YAML::Node servers = requiredMember(node, "servers", where);
        Resolver::requireSequence(servers, where + QStringLiteral(" \"servers\""));
        for (const YAML::Node &serverNode : servers) {
            ServerEntry server = serverFrom(resolver, serverNode, QStringLiteral("a server of ") + where);
            checkClientReads(server.record, serverNode, QStringLiteral("server %1").arg(server.id),
                             clientReadsServerRecord);
            if (ids.contains(server.id))
                throw DataFileError(lineOf(serverNode["id"]),
                                    QStringLiteral("server id %1 is used twice").arg(server.id));
            ids.insert(server.id);
            // The move comes last because the checks and the id set above still need the server.
            location.servers.append(std::move(server));
        }
        // Compared before the append, as the new location would otherwise match itself. as_const
        // keeps the loop from detaching the shared list.
        for (const Location &earlier : std::as_const(data.locations))
            if (earlier.key == location.key)
                throw DataFileError(lineOf(node),
                                    QStringLiteral("location \"%1\" is listed twice").arg(location.key));
        data.locations.append(std::move(location));
    }

    if (const YAML::Node news = m_root["news"])
        data.news = resolver.requireText(news, QStringLiteral("\"news\""));

    // Without this section the list stays empty. Each entry is checked by itself, so the error
    // points at its own line.
    if (const YAML::Node tests = m_root["networkTest"]) {
        Resolver::requireSequence(tests, QStringLiteral("\"networkTest\""));
        for (const YAML::Node &entry : tests) {
            const QJsonObject object = resolver.object(entry, QStringLiteral("a \"networkTest\" entry"));
            checkClientReads(object, entry, QStringLiteral("a \"networkTest\" entry"),
                             clientReadsNetworkTest);
            data.networkTests.append(object);
        }
    }

    if (const YAML::Node accounts = m_root["accounts"]) {
        Resolver::requireSequence(accounts, QStringLiteral("\"accounts\""));
        for (const YAML::Node &node : accounts) {
            const QString where = QStringLiteral("an account");
            Resolver::requireMap(node, where);
            SeedAccount account;
            account.email =
                resolver.requireText(requiredMember(node, "email", where), QStringLiteral("\"email\""));
            account.password =
                resolver.requireText(requiredMember(node, "password", where), QStringLiteral("\"password\""));
            // Kept as text and not interpreted here, so a malformed value passes this loader.
            // Without the key the field keeps its default.
            if (const YAML::Node premium = node["premium"])
                account.premium = resolver.requireText(premium, QStringLiteral("\"premium\""));
            data.accounts.append(account);
        }
    }
    return data;
}

} // namespace talvex::devbackend
