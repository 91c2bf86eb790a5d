/*
 * Turns a server map into list rows, and taps on those rows back into server records. load() takes
 * the map from the store or, when none is stored, from the fetch function; the outcome goes
 * through show() or fail(), which change m_map and m_rows together inside one model reset. Row i
 * of m_rows therefore always describes location i of m_map, and the methods taking a row number
 * rely on that. The selection is kept apart from the map and survives a reset; the current mark is
 * worked out from both whenever it is asked for.
 */
#include "ui/locations_model.h"

#include "storage/local_store.h"
#include "ui/qml_singletons.h"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcLocations, "talvex.locations", QtInfoMsg)

namespace talvex {

LocationsModel::LocationsModel(LocalStore &store, Fetch fetch, QObject *parent)
    : QAbstractListModel(parent), m_store(store), m_fetch(std::move(fetch)) {}

LocationsModel *LocationsModel::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<LocationsModel>(qmlEngine);
}

int LocationsModel::rowCount(const QModelIndex &parent) const {
    // The list is flat: a valid parent is one of its rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant LocationsModel::data(const QModelIndex &index, int role) const {
    // Rejects invalid indexes, those of another model and rows past the end, so the at() calls
    // below stay in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
    case LocationKeyRole:
        return row.name;
    case SubtitleRole:
        return row.subtitle;
    case IconUrlRole:
        return row.iconUrl;
    case HasArrowRole:
        return row.hasArrow;
    case ServerCountRole:
        return static_cast<int>(row.serverCount);
    case CurrentRole:
        return isCurrent(m_map.locations.at(index.row()).second);
    default:
        return {};
    }
}

QHash<int, QByteArray> LocationsModel::roleNames() const {
    return {
        {NameRole, QByteArrayLiteral("name")},
        {SubtitleRole, QByteArrayLiteral("subtitle")},
        {IconUrlRole, QByteArrayLiteral("iconUrl")},
        {HasArrowRole, QByteArrayLiteral("hasArrow")},
        {LocationKeyRole, QByteArrayLiteral("locationKey")},
        {ServerCountRole, QByteArrayLiteral("serverCount")},
        {CurrentRole, QByteArrayLiteral("current")},
    };
}

// Looks only at each location's first server, and stops at the first gap. PROBLEM is written only
// when nothing is returned. A server with a serverMsg but neither iconLight nor jump2List is
// reported as lacking iconLight, because the tests run in that order. A value that is present but
// empty counts as present.
std::optional<QList<LocationsModel::Row>> LocationsModel::rowsOf(const ServerMap &map, QString *problem) {
    QList<Row> rows;
    rows.reserve(map.locations.size());
    for (const auto &[key, servers] : map.locations) {
        Row row;
        row.name = key;
        row.serverCount = servers.size();
        if (!servers.isEmpty()) {
            const ServerRecord &first = servers.first();
            const char *missing = !first.serverMsg   ? "serverMsg"
                                  : !first.iconLight ? "iconLight"
                                  : !first.jump2List ? "jump2List"
                                                     : nullptr;
            if (missing) {
                *problem =
                    QStringLiteral("the first server of \"%1\" has no %2").arg(key, QLatin1String(missing));
                return std::nullopt;
            }
            row.subtitle = *first.serverMsg;
            row.iconUrl = *first.iconLight;
            row.hasArrow = *first.jump2List;
        }
        rows.append(row);
    }
    return rows;
}

void LocationsModel::setStatus(Status status, const QString &errorText) {
    // Both properties notify through one signal, so a change of either must get past this test,
    // such as a second failure with another text.
    if (status == m_status && errorText == m_errorText)
        return;
    m_status = status;
    m_errorText = errorText;
    Q_EMIT statusChanged();
}

void LocationsModel::show(const ServerMap &map) {
    QString problem;
    // The rows are built before the model is touched, so a bad map reaches fail() without a reset
    // left half done.
    std::optional<QList<Row>> rows = rowsOf(map, &problem);
    if (!rows) {
        fail(problem);
        return;
    }
    // Equal maps alone are not enough: after fail() m_map is empty, and an empty map would match
    // it while the status still has to become Ready.
    if (m_status == Status::Ready && map == m_map) {
        return; // the same list: the view keeps its rows and scroll position
    }
    const int before = rowCount();
    beginResetModel();
    m_map = map;
    m_rows = std::move(*rows);
    endResetModel();
    setStatus(Status::Ready);
    // Sent after the reset, when count() already gives the new number. Replacing 5 locations by 5
    // others resets the rows but sends no countChanged.
    if (rowCount() != before)
        Q_EMIT countChanged();
}

void LocationsModel::fail(const QString &description) {
    qCWarning(lcLocations) << "location list:" << description;
    const int before = rowCount();
    // With nothing shown there is nothing to reset; the status still changes below.
    if (before > 0 || !m_map.locations.isEmpty()) {
        beginResetModel();
        m_map = {};
        m_rows.clear();
        endResetModel();
    }
    setStatus(Status::Failed, QStringLiteral("Error: ") + description);
    if (before != 0)
        Q_EMIT countChanged();
}

void LocationsModel::setServerMap(const ServerMap &map) {
    show(map);
}

QCoro::Task<> LocationsModel::load() {
    if (m_loading)
        co_return; // the running load shows the list
    // A read has three outcomes: failed, a value, or neither. Only the last goes on to the fetch,
    // so a damaged stored list is reported and not silently replaced.
    const ReadResult<ServerMap> stored = m_store.readServerMap();
    if (stored.failed()) {
        fail(*stored.error() == StoreError::NotLoaded
                 ? QStringLiteral("the preferences could not be opened")
                 : QStringLiteral("the stored server list is damaged; Reset in the title bar clears it"));
        co_return;
    }
    if (stored.hasValue()) {
        show(*stored);
        co_return;
    }
    if (!m_fetch) {
        fail(QStringLiteral("no server list is stored yet"));
        co_return;
    }
    // The paths above have no co_await, so the fetch is the only gap in which a second load() can
    // come in; the flag covers it.
    m_loading = true;
    setStatus(Status::Loading);
    // The fetch and this frame may outlive the model: keep our own copy of the function
    // and look at the model again only if it still exists.
    const Fetch fetch = m_fetch;
    QPointer<LocationsModel> self(this);
    const std::optional<ServerMap> fetched = co_await fetch();
    if (!self)
        co_return;
    // Cleared before the outcome is looked at, so a load() after a failed fetch can try again.
    m_loading = false;
    if (!fetched) {
        fail(QStringLiteral("the server list could not be fetched; check your network and try again"));
        co_return;
    }
    // A failed save costs only the stored copy; the fetched list is shown all the same.
    if (!m_store.saveServerMap(*fetched))
        qCWarning(lcLocations) << "the fetched server list could not be stored";
    show(*fetched);
}

void LocationsModel::reload() {
    // Nobody awaits this task. The callback is empty because load() reports through the status and
    // the rows.
    QCoro::connect(load(), this, [] {});
}

QList<ServerRecord> LocationsModel::serversAt(int row) const {
    if (row < 0 || row >= m_map.locations.size())
        return {};
    return m_map.locations.at(row).second;
}

void LocationsModel::choose(int row) {
    if (row < 0 || row >= rowCount())
        return;
    // A location without servers emits too, with an empty list. serversAt() returns a copy, so a
    // receiver may replace the map.
    Q_EMIT serversChosen(serversAt(row));
}

// The pointer leads into m_map and is good only until the map is next replaced, so callers use it
// at once and don't keep it.
const QList<ServerRecord> *LocationsModel::serversOf(const QString &locationKey) const {
    for (const auto &[key, servers] : m_map.locations) {
        if (key == locationKey)
            return &servers;
    }
    return nullptr;
}

QString LocationsModel::serverPageKey(int row) const {
    // The range is tested first because at() requires a valid row.
    if (row < 0 || row >= rowCount() || !m_rows.at(row).hasArrow)
        return {};
    return m_rows.at(row).name;
}

QVariantList LocationsModel::serverRows(const QString &locationKey) const {
    QVariantList rows;
    const QList<ServerRecord> *servers = serversOf(locationKey);
    if (!servers)
        return rows;
    for (const ServerRecord &server : *servers) {
        // The serverName fallback needs the profile name to be absent; a present but empty name is
        // shown empty. For "current" the id must be set, since two absent ids compare equal and
        // would mark servers that have nothing in common.
        rows.append(QVariantMap{
            {QStringLiteral("title"), server.profile.name.value_or(server.serverName.value_or(QString()))},
            {QStringLiteral("subtitle"), server.serverMsg.value_or(QString())},
            {QStringLiteral("iconUrl"), server.iconLight.value_or(QString())},
            {QStringLiteral("current"), m_selection.size() == 1 && server.profile.id &&
                                            m_selection.first().profile.id == server.profile.id},
        });
    }
    return rows;
}

ServerRecord LocationsModel::pickedServer(std::optional<qint64> id, const QString &name) {
    ServerRecord record;
    record.country = name;
    record.serverName = name;
    record.serverMsg = name;
    record.profile.id = id;
    record.profile.name = name;
    record.isVisible = false;
    record.isComment = false;
    record.isRetry = false;
    record.mode = QString();
    record.jump2List = false;
    record.jump2Detail = false;
    record.detailId = QString();
    // Holds an empty text instead of no value, so rowsOf() would not count it as missing.
    record.iconLight = QString();
    record.iconDark = QString();
    return record;
}

void LocationsModel::chooseServer(const QString &locationKey, int index) {
    const QList<ServerRecord> *servers = serversOf(locationKey);
    if (!servers || index < 0 || index >= servers->size())
        return;
    const ServerProfile &profile = servers->at(index).profile;
    // The record is complete before the signal goes out, so a receiver that replaces the map
    // cannot pull the profile away from under it.
    Q_EMIT serversChosen({pickedServer(profile.id, profile.name.value_or(QString()))});
}

void LocationsModel::setSelection(const std::optional<QList<ServerRecord>> &selection) {
    // No selection and an empty one become the same thing here, so switching between them signals
    // nothing.
    const QList<ServerRecord> chosen = selection.value_or(QList<ServerRecord>());
    if (chosen == m_selection)
        return;
    m_selection = chosen;
    // The mark may leave one row and appear on another, so the whole range is announced, but for
    // CurrentRole alone. Without rows there is no first or last index to name.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), {CurrentRole});
}

bool LocationsModel::isCurrent(const QList<ServerRecord> &servers) const {
    // A location without servers cannot be told from another one without servers.
    if (m_selection.isEmpty() || servers.isEmpty())
        return false;
    // Covers a location chosen as a whole, even when its servers carry no profile ids.
    if (servers == m_selection)
        return true;
    const std::optional<qint64> id = m_selection.first().profile.id;
    // Without the test of id, a selection lacking one would match every server lacking one. A
    // selection starting with profile 7 marks each location that holds profile 7.
    return id && std::any_of(servers.cbegin(), servers.cend(),
                             [&](const ServerRecord &server) { return server.profile.id == id; });
}

} // namespace talvex
