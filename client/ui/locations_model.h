#pragma once

// The location list's rows: one row per location key of the stored server map, in the
// map's order. A location without servers shows its key alone; otherwise its first server
// gives the subtitle (serverMsg), the picture (iconLight) and whether it offers a
// server-by-server choice (jump2List). A first server that lacks one of the three makes
// the whole load fail, and the list shows "Error: " with what was missing instead.
//
// load() reads the stored map ("key_server_map"); with nothing stored yet it fetches the
// list, stores it and shows it. The model resets only when the map it shows changed.
// choose(row) hands the row's servers back (serversChosen) for the connect toggle.
//
// A location whose first server has jump2List offers its servers one by one: its arrow
// leads to the server page (serverPageKey), whose rows come from serverRows(). Picking
// one there (chooseServer) hands back a single server record made from the picked
// profile's id and name alone; leaving the page chooses nothing.
//
// The current choice (setSelection, the home screen's selected servers) is marked: a
// location row is current when its servers are the selection, or hold the server whose
// profile the selection starts with (a server picked on its page); a server page row is
// current when the selection is that one server.

#include "backend/records.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QtQmlIntegration>

#include <QCoroTask>

#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class LocalStore;

class LocationsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY statusChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum class Status {
        Empty,   // nothing loaded yet
        Loading, // a fetch is under way
        Ready,   // the rows show the map
        Failed,  // errorText says why; no rows
    };
    Q_ENUM(Status)

    enum Role {
        NameRole = Qt::UserRole + 1,
        SubtitleRole,
        IconUrlRole,
        HasArrowRole,
        LocationKeyRole, // the map's key of the row (the same as the name)
        ServerCountRole,
        CurrentRole, // the row is the current choice
    };
    Q_ENUM(Role)

    // Answers the server list from the backend, or nothing when the request failed.
    using Fetch = std::function<QCoro::Task<std::optional<ServerMap>>()>;

    explicit LocationsModel(LocalStore &store, Fetch fetch = {}, QObject *parent = nullptr);

    // The instance given to the engine with provideToQml().
    static LocationsModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Status status() const { return m_status; }
    QString errorText() const { return m_errorText; }
    int count() const { return rowCount(); }
    const ServerMap &serverMap() const { return m_map; }

    // Reads the stored map, fetching (and storing) it when none is stored, and shows it.
    QCoro::Task<> load();
    // The same, not awaited: the list view calls it each time it opens.
    Q_INVOKABLE void reload();
    // Shows MAP (for example one that was just fetched and stored elsewhere).
    void setServerMap(const ServerMap &map);

    // The servers of ROW's location (empty for a location without servers or a bad row).
    QList<ServerRecord> serversAt(int row) const;
    // A tap on ROW: emits serversChosen with the row's servers. A bad row does nothing.
    Q_INVOKABLE void choose(int row);

    // The arrow of ROW: the location key whose server page it opens, or the empty text when
    // the row offers no server-by-server choice (or is no row).
    Q_INVOKABLE QString serverPageKey(int row) const;
    // The rows of the server page of LOCATION_KEY, one per server in order, each a map with
    // "title" (the profile's name), "subtitle" (serverMsg), "iconUrl" (iconLight) and
    // "current" (the selection is this server). A missing value shows empty; a server
    // without a profile name shows its serverName. Empty for an unknown key.
    Q_INVOKABLE QVariantList serverRows(const QString &locationKey) const;
    // A pick on the server page: emits serversChosen with one record made from the picked
    // server's profile id and name. An unknown key or index does nothing.
    Q_INVOKABLE void chooseServer(const QString &locationKey, int index);
    // The record a pick on the server page stands for: country, serverName and serverMsg
    // are NAME, the profile has ID and NAME, every flag is false and every other text empty.
    static ServerRecord pickedServer(std::optional<qint64> id, const QString &name);

    // The current choice, marked in the rows; none or empty marks nothing.
    void setSelection(const std::optional<QList<ServerRecord>> &selection);
    // Whether SERVERS (one location's) hold the current choice.
    bool isCurrent(const QList<ServerRecord> &servers) const;

Q_SIGNALS:
    void statusChanged();
    void countChanged();
    void serversChosen(const QList<talvex::ServerRecord> &servers);

private:
    struct Row {
        QString name;
        QString subtitle;
        QString iconUrl;
        bool hasArrow = false;
        qsizetype serverCount = 0;
    };
    // The rows of MAP, or the description of the first server that lacks a needed value.
    static std::optional<QList<Row>> rowsOf(const ServerMap &map, QString *problem);
    const QList<ServerRecord> *serversOf(const QString &locationKey) const;
    void show(const ServerMap &map);
    void fail(const QString &description);
    void setStatus(Status status, const QString &errorText = {});

    LocalStore &m_store;
    Fetch m_fetch;
    ServerMap m_map;
    QList<Row> m_rows;
    Status m_status = Status::Empty;
    QString m_errorText;
    bool m_loading = false;
    QList<ServerRecord> m_selection;
};

} // namespace talvex
