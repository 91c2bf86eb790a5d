#include "core/core_config.h"

#include "core/core_log.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace talvex {

// ---------------------------------------------------------------------------
// The configuration map

void ConfigMap::set(const QString &key, ConfigValue value) {
    for (Entry &entry : m_entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(key, std::move(value));
}

const ConfigValue *ConfigMap::find(const QString &key) const {
    for (const Entry &entry : m_entries) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

QString newControllerSecret() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString secret;
    for (int i = 0; i < 32; ++i) {
        secret += QLatin1Char(letters[QRandomGenerator::system()->bounded(52)]);
    }
    return secret;
}

// ---------------------------------------------------------------------------
// Scalars of the parsed documents

namespace {

// A scalar of a parsed document as the YAML core schema reads it: a plain scalar
// may be a null, a boolean, an integer or a float; quoted and block scalars are texts.
struct Scalar {
    enum class Kind { Null, Boolean, Integer, Float, Text } kind = Kind::Text;
    QString text; // the plain text form of this scalar
    // Written bare in its document (a text that reads back as the same when written bare).
    bool plain = true;
};

QString floatText(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    if (value == std::floor(value) && std::fabs(value) < 1e21) {
        return QString::number(value, 'f', 0) + QStringLiteral(".0");
    }
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// What a plain (unquoted) scalar with the text RAW reads as under the YAML core schema.
Scalar readPlain(const QString &raw) {
    static const QRegularExpression nullPattern(QStringLiteral("^(~|null|Null|NULL|)$"));
    static const QRegularExpression truePattern(QStringLiteral("^(true|True|TRUE)$"));
    static const QRegularExpression falsePattern(QStringLiteral("^(false|False|FALSE)$"));
    static const QRegularExpression decimalPattern(QStringLiteral("^[-+]?[0-9]+$"));
    static const QRegularExpression octalPattern(QStringLiteral("^0o[0-7]+$"));
    static const QRegularExpression hexPattern(QStringLiteral("^0x[0-9a-fA-F]+$"));
    static const QRegularExpression floatPattern(
        QStringLiteral("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$"));
    static const QRegularExpression infinityPattern(QStringLiteral("^[-+]?\\.(inf|Inf|INF)$"));
    static const QRegularExpression nanPattern(QStringLiteral("^\\.(nan|NaN|NAN)$"));

    if (nullPattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Null, QStringLiteral("null")};
    }
    if (truePattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Boolean, QStringLiteral("true")};
    }
    if (falsePattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Boolean, QStringLiteral("false")};
    }
    bool ok = false;
    qlonglong integer = 0;
    if (decimalPattern.match(raw).hasMatch()) {
        integer = raw.toLongLong(&ok, 10);
    } else if (octalPattern.match(raw).hasMatch()) {
        integer = raw.mid(2).toLongLong(&ok, 8);
    } else if (hexPattern.match(raw).hasMatch()) {
        integer = raw.mid(2).toLongLong(&ok, 16);
    }
    if (ok) {
        return {Scalar::Kind::Integer, QString::number(integer)};
    }
    if (floatPattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Float, floatText(raw.toDouble())};
    }
    if (infinityPattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Float, floatText(raw.startsWith(QLatin1Char('-')) ? -INFINITY : INFINITY)};
    }
    if (nanPattern.match(raw).hasMatch()) {
        return {Scalar::Kind::Float, floatText(NAN)};
    }
    return {Scalar::Kind::Text, raw}; // including integers too large for 64 bits
}

Scalar readScalar(const YAML::Node &node) {
    const QString raw = QString::fromStdString(node.Scalar());
    if (node.Tag() != "?") {
        return {Scalar::Kind::Text, raw, false}; // quoted, block or explicitly tagged
    }
    return readPlain(raw);
}

// A text that a reader would take for a null, a boolean or a number when it stands bare
// ("0123", "true", "1e3", an integer too large for 64 bits).
bool plainLooksLikeOther(const QString &text) {
    static const QRegularExpression integerPattern(QStringLiteral("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$"));
    return readPlain(text).kind != Scalar::Kind::Text || integerPattern.match(text).hasMatch();
}

// Whether a text of a parsed document is written in double quotes to stay a text: one
// that was quoted in its document and would otherwise read as another type.
bool quotedTextLooksLikeOther(const Scalar &scalar) {
    return scalar.kind == Scalar::Kind::Text && !scalar.plain && plainLooksLikeOther(scalar.text);
}

bool isTextNode(const YAML::Node &node) {
    return node.IsScalar() && readScalar(node).kind == Scalar::Kind::Text;
}

// ---------------------------------------------------------------------------
// Rendering

QString indentation(int level) {
    return QString(2 * level, QLatin1Char(' '));
}

// A double-quoted scalar. Only a backslash and a double quote need escaping: texts
// with line breaks are written as literal blocks instead.
QString doubleQuoted(const QString &text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Texts that the file writes in double quotes.
bool needsQuotes(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral("[:{}\\[\\],&*#?|\\-<>=!%@\\\\]|[0-9]\\.[0-9]"));
    return pattern.match(text).hasMatch();
}

// A text written bare reads back as the same text, except when it is empty, has
// white space at either end, or starts with a quote character. Such texts are quoted.
bool plainBreaksText(const QString &text) {
    if (text.isEmpty()) {
        return true;
    }
    const QChar first = text.front();
    const QChar last = text.back();
    return first.isSpace() || last.isSpace() || first == QLatin1Char('"') || first == QLatin1Char('\'') ||
           first == QLatin1Char('`');
}

// Inside a flow mapping or sequence texts are written bare, unless that would change
// what the core reads: flow indicators, comment and key markers, a leading indicator.
bool breaksFlow(const QString &text) {
    if (plainBreaksText(text) || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        return true;
    }
    static const QRegularExpression flowBreaking(
        QStringLiteral("[,\\[\\]{}]|: | #|:$|^[#&*!|>%@]|^[-?:]( |$)"));
    return flowBreaking.match(text).hasMatch();
}

// The flow form of a node of a parsed document: mappings in braces, sequences in brackets.
QString flowForm(const YAML::Node &node) {
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        QStringList entries;
        for (const auto &entry : node) {
            entries << flowForm(entry.first) + QStringLiteral(": ") + flowForm(entry.second);
        }
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case YAML::NodeType::Sequence: {
        QStringList items;
        for (const auto &item : node) {
            items << flowForm(item);
        }
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case YAML::NodeType::Scalar: {
        const Scalar scalar = readScalar(node);
        if (scalar.kind == Scalar::Kind::Text &&
            (breaksFlow(scalar.text) || quotedTextLooksLikeOther(scalar))) {
            return doubleQuoted(scalar.text);
        }
        return scalar.text;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        break;
    }
    return QStringLiteral("null");
}

QString renderMapping(const ConfigMap &map, int level);
QString renderValue(const ConfigValue &value, int level);

QString renderText(const QString &text, int level) {
    if (text.contains(QLatin1Char('\n'))) {
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString &line : lines) {
            line.prepend(indentation(level + 1));
        }
        return QStringLiteral(" |\n") + lines.join(QLatin1Char('\n'));
    }
    if (needsQuotes(text) || plainBreaksText(text)) {
        return QLatin1Char(' ') + doubleQuoted(text);
    }
    return QLatin1Char(' ') + text;
}

QString renderSequence(const ConfigList &items, int level) {
    QStringList lines;
    for (const ConfigValue &item : items) {
        lines << indentation(level + 1) + QLatin1Char('-') + renderValue(item, level + 3);
    }
    return QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

QString renderNode(const YAML::Node &node, int level) {
    switch (node.Type()) {
    case YAML::NodeType::Sequence: {
        ConfigList items;
        for (const auto &item : node) {
            items.emplace_back(YAML::Node(item));
        }
        return renderSequence(items, level);
    }
    case YAML::NodeType::Map:
        return QLatin1Char(' ') + flowForm(node);
    case YAML::NodeType::Scalar: {
        const Scalar scalar = readScalar(node);
        if (scalar.kind == Scalar::Kind::Null) {
            return {};
        }
        if (quotedTextLooksLikeOther(scalar)) {
            return QLatin1Char(' ') + doubleQuoted(scalar.text);
        }
        if (scalar.kind == Scalar::Kind::Text) {
            return renderText(scalar.text, level);
        }
        return QLatin1Char(' ') + scalar.text;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        break;
    }
    return {};
}

QString renderValue(const ConfigValue &value, int level) {
    if (const ConfigMap *map = value.map()) {
        return QLatin1Char('\n') + renderMapping(*map, level + 1);
    }
    if (const ConfigList *list = value.list()) {
        return renderSequence(*list, level);
    }
    if (const QString *text = value.text()) {
        return renderText(*text, level);
    }
    if (const YAML::Node *node = value.node()) {
        return renderNode(*node, level);
    }
    return {};
}

QString renderMapping(const ConfigMap &map, int level) {
    QStringList lines;
    for (const auto &[key, value] : map.entries()) {
        lines << indentation(level) + key + QLatin1Char(':') + renderValue(value, level);
    }
    return lines.join(QLatin1Char('\n'));
}

ConfigValue profileValue(const std::optional<YAML::Node> &profile, const char *key) {
    if (!profile || !profile->IsMap() || !(*profile)[key]) {
        return {};
    }
    return ConfigValue(YAML::Node((*profile)[key]));
}

} // namespace

// ---------------------------------------------------------------------------
// Building, writing and removing

CoreConfig buildCoreConfig(const YAML::Node &base, const std::optional<YAML::Node> &profile) {
    if (!base.IsMap()) {
        throw CoreError(QStringLiteral("The base configuration is not a mapping."));
    }
    CoreConfig config;
    for (const auto &entry : base) {
        const QString key =
            entry.first.IsScalar() ? QString::fromStdString(entry.first.Scalar()) : flowForm(entry.first);
        config.map.set(key, ConfigValue(YAML::Node(entry.second)));
    }

    if (profile && profile->IsMap()) {
        const YAML::Node proxies = (*profile)["proxies"];
        if (proxies && proxies.IsSequence() && proxies.size() > 0 && proxies[0].IsMap()) {
            const YAML::Node name = proxies[0]["name"];
            if (name && !name.IsNull()) {
                if (!isTextNode(name)) {
                    throw CoreError(QStringLiteral("The first proxy's name is not a text."));
                }
                config.firstProxyName = QString::fromStdString(name.Scalar());
            }
        }
    }

    config.map.set(QStringLiteral("proxies"), profileValue(profile, "proxies"));
    config.map.set(QStringLiteral("proxy-groups"), profileValue(profile, "proxy-groups"));
    config.map.set(QStringLiteral("external-controller"), QString::fromLatin1(core::controllerAddress));
    config.secret = newControllerSecret();
    config.map.set(QStringLiteral("secret"), config.secret);
    config.map.set(QStringLiteral("port"), QString::fromLatin1(core::httpPort));
    config.map.set(QStringLiteral("socks-port"), QString::fromLatin1(core::socksPort));

    ConfigList rules;
    if (const ConfigValue *baseRules = config.map.find(QStringLiteral("rules"))) {
        if (const YAML::Node *node = baseRules->node(); node && node->IsSequence()) {
            for (const auto &rule : *node) {
                rules.emplace_back(YAML::Node(rule));
            }
        }
    }
    if (profile && profile->IsMap()) {
        const YAML::Node profileRules = (*profile)["rules"];
        if (profileRules && !profileRules.IsNull()) {
            if (!profileRules.IsSequence()) {
                throw CoreError(QStringLiteral("The profile's rules are not a list."));
            }
            for (const auto &rule : profileRules) {
                rules.emplace_back(YAML::Node(rule));
            }
        }
    }
    config.map.set(QStringLiteral("rules"), std::move(rules));
    return config;
}

QString toYamlText(const ConfigMap &map) {
    return renderMapping(map, 0);
}

QCoro::Task<bool> writeCoreConfig(PathService paths, QString text) {
    const QString path = dataFolderFile(paths, QString::fromLatin1(core::configFileName));
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        if (!QFile::remove(path)) {
            qCWarning(lcCore).noquote() << "writeCoreConfig:" << path << "cannot be replaced";
            co_return false;
        }
    }
    QFile file(path);
    // New and private: the file holds the controller secret.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) {
        qCWarning(lcCore).noquote() << "writeCoreConfig:" << path << file.errorString();
        co_return false;
    }
    const QByteArray bytes = text.toUtf8();
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    if (!written) {
        qCWarning(lcCore).noquote() << "writeCoreConfig:" << path << file.errorString();
    }
    co_return written;
}

QCoro::Task<bool> deleteCoreConfig(PathService paths) {
    const QString path = dataFolderFile(paths, QString::fromLatin1(core::configFileName));
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        co_return true;
    }
    if (!QFile::remove(path)) {
        qCWarning(lcCore).noquote() << "deleteCoreConfig:" << path << "cannot be removed";
        co_return false;
    }
    co_return true;
}

} // namespace talvex
