/*
 * Turns a message id into text in the current language, falling back to English. One process-wide
 * registry holds a maker function per language and the tables built so far; another static holds
 * the current language name. Strings objects have no data of their own, so a load() also changes
 * what existing ones answer. Locale names are split into subtags, from which the language code and
 * the short locale name are derived.
 */
#include "i18n/strings.h"

#include <QRegularExpression>

namespace talvex {

namespace {

struct TableRegistry {
    QHash<QString, std::function<StringTable()>> makers;
    QHash<QString, StringTable> ready; // tables built so far, kept for the life of the process
};

TableRegistry &registry() {
    static TableRegistry instance = [] {
        TableRegistry r;
        r.makers.insert(QStringLiteral("en"), [] { return englishTable(); });
        r.makers.insert(QStringLiteral("zh"), [] { return chineseTable(); });
        return r;
    }();
    return instance;
}

QString &currentLanguageName() {
    static QString name = QStringLiteral("en_US");
    return name;
}

// The subtags of a locale name: "zh-Hant-TW", "zh_CN.UTF-8" and "de_DE@euro" all split into
// language, script and country parts; an encoding or modifier suffix is dropped.
QStringList subtags(const QString &locale) {
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    QString core = locale.trimmed();
    // The suffix goes before the split: the hyphen in "zh_CN.UTF-8" would otherwise leave the
    // parts "zh", "CN.UTF" and "8", and no country would be found.
    const qsizetype suffix = core.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (suffix >= 0)
        core.truncate(suffix);
    return core.split(separators, Qt::SkipEmptyParts);
}

bool isCountrySubtag(const QString &subtag) {
    static const QRegularExpression country(QStringLiteral("^([A-Za-z]{2}|[0-9]{3})$"));
    return country.match(subtag).hasMatch();
}

// Finds a table by exact name and runs its maker on the first request; null when neither exists.
// The pointer leads into the hash, where a later insert or removal may move the entries, so use it
// at once and do not keep it.
const StringTable *readyTable(const QString &name) {
    TableRegistry &r = registry();
    const auto ready = r.ready.constFind(name);
    if (ready != r.ready.constEnd())
        return &*ready;
    const auto maker = r.makers.constFind(name);
    if (maker == r.makers.constEnd())
        return nullptr;
    return &*r.ready.insert(name, (*maker)());
}

} // namespace

const QList<MessageId> &allMessageIds() {
    static const QList<MessageId> ids{
#define TALVEX_MESSAGE_LIST_ENTRY(id) MessageId::id,
        TALVEX_TEXT_MESSAGE_IDS(TALVEX_MESSAGE_LIST_ENTRY)
            TALVEX_FORMATTED_MESSAGE_IDS(TALVEX_MESSAGE_LIST_ENTRY)
#undef TALVEX_MESSAGE_LIST_ENTRY
    };
    return ids;
}

QString messageIdName(MessageId id) {
    switch (id) {
#define TALVEX_MESSAGE_NAME_CASE(name)                                                                       \
    case MessageId::name:                                                                                    \
        return QStringLiteral(#name);
        TALVEX_TEXT_MESSAGE_IDS(TALVEX_MESSAGE_NAME_CASE)
        TALVEX_FORMATTED_MESSAGE_IDS(TALVEX_MESSAGE_NAME_CASE)
#undef TALVEX_MESSAGE_NAME_CASE
    }
    return {};
}

std::optional<MessageId> messageIdFromName(const QString &name) {
    static const QHash<QString, MessageId> byName = [] {
        QHash<QString, MessageId> map;
        for (MessageId id : allMessageIds())
            map.insert(messageIdName(id), id);
        return map;
    }();
    const auto found = byName.constFind(name);
    if (found == byName.constEnd())
        return std::nullopt;
    return *found;
}

bool isFormatter(MessageId id) {
    // Kept by hand: an id added to the formatted list in the header must be added here as well.
    return id == MessageId::httpsHandshakeTs || id == MessageId::reviewMsg;
}

QStringList Strings::supportedLanguages() {
    return {QStringLiteral("en"), QStringLiteral("zh")};
}

QString Strings::languageCode(const QString &locale) {
    const QStringList parts = subtags(locale);
    return parts.isEmpty() ? QString() : parts.first().toLower();
}

bool Strings::isSupported(const QString &locale) {
    return supportedLanguages().contains(languageCode(locale));
}

QString Strings::localeName(const QString &locale) {
    const QStringList parts = subtags(locale);
    if (parts.isEmpty())
        return {};
    const QString language = parts.first().toLower();
    // Starts after the language, since "zh" itself would pass as a country. For "zh-Hant-TW",
    // "Hant" fails the test and "TW" gives "zh_TW".
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (isCountrySubtag(parts.at(i)))
            return language + QLatin1Char('_') + parts.at(i).toUpper();
    }
    return language;
}

QString Strings::chooseLocale(const QStringList &preferredLocales) {
    for (const QString &locale : preferredLocales) {
        if (isSupported(locale))
            return localeName(locale);
    }
    return supportedLanguages().first();
}

Strings Strings::load(const QString &locale) {
    const QString name = localeName(locale);
    findTable(name); // builds the table now, so lookups only read it
    currentLanguageName() = name;
    return Strings();
}

QString Strings::currentLanguage() {
    return currentLanguageName();
}

const StringTable *Strings::findTable(const QString &languageName) {
    if (const StringTable *table = readyTable(languageName))
        return table;
    if (const StringTable *table = readyTable(localeName(languageName)))
        return table;
    return readyTable(languageCode(languageName));
}

void Strings::registerTable(const QString &languageName, std::function<StringTable()> makeTable) {
    TableRegistry &r = registry();
    // Drops a table already built under this name, or lookups would go on using it and not run the
    // new maker. load() keeps names in localeName() form, so a table registered as "zh_TW" is
    // found after a load where one registered as "zh-TW" is not.
    r.ready.remove(languageName);
    r.makers.insert(languageName, std::move(makeTable));
}

QString Strings::text(MessageId id) const {
    if (const StringTable *table = findTable(currentLanguageName())) {
        const auto entry = table->constFind(id);
        if (entry != table->constEnd())
            return *entry;
    }
    // Taken straight from englishTable(), so a table registered as a replacement for "en" does not
    // serve as the fallback.
    return englishTable().value(id);
}

QString Strings::format(MessageId id, qint64 number) const {
    // arg() with a plain number writes decimal digits without grouping.
    return text(id).arg(number);
}

} // namespace talvex
