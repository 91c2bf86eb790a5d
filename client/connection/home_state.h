#pragma once

// The home screen's own state beside the connection: the user's location choice, the
// signed-in user, the moments of the last periodic tests, the privacy dialog mark and the
// watcher's timer. The connection state itself (connected, busy, testing, the test line,
// the proxy name and the ports) belongs to ConnectionController, its only writer
// (connection/connection_controller.h documents the states and transitions). It is
// created once and lives as long as the process. Every field is a notified property; a
// setter notifies only on a change. All fields are written on the user-interface thread
// only.

#include "backend/records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace talvex {

class HomeState : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QList<talvex::ServerRecord>> selectedServers READ selectedServers WRITE
                   setSelectedServers NOTIFY selectedServersChanged)
    Q_PROPERTY(std::optional<talvex::UserRecord> currentUser READ currentUser WRITE setCurrentUser NOTIFY
                   currentUserChanged)
    Q_PROPERTY(qint64 lastResumeCheckAt READ lastResumeCheckAt WRITE setLastResumeCheckAt NOTIFY
                   lastResumeCheckAtChanged)
    Q_PROPERTY(qint64 lastFocusCheckAt READ lastFocusCheckAt WRITE setLastFocusCheckAt NOTIFY
                   lastFocusCheckAtChanged)
    Q_PROPERTY(bool privacyDialogOpen READ privacyDialogOpen WRITE setPrivacyDialogOpen NOTIFY
                   privacyDialogOpenChanged)

public:
    // lastFocusCheckAt starts at the moment of creation.
    explicit HomeState(QObject *parent = nullptr);

    // The user's choice in the location list; none until a location was picked.
    std::optional<QList<ServerRecord>> selectedServers() const { return m_selectedServers; }
    void setSelectedServers(const std::optional<QList<ServerRecord>> &value);
    // The profile id of the first selected record, -1 when there is none.
    qint64 selectedLocationId() const;
    // The signed-in user as last refreshed.
    std::optional<UserRecord> currentUser() const { return m_currentUser; }
    void setCurrentUser(const std::optional<UserRecord> &value);
    // Milliseconds since the epoch of the last test run by the native-state check.
    qint64 lastResumeCheckAt() const { return m_lastResumeCheckAt; }
    void setLastResumeCheckAt(qint64 value);
    // Milliseconds since the epoch of the last test run by the focus check.
    qint64 lastFocusCheckAt() const { return m_lastFocusCheckAt; }
    void setLastFocusCheckAt(qint64 value);
    // The privacy dialog is on screen; a second one is never opened over it.
    bool privacyDialogOpen() const { return m_privacyDialogOpen; }
    void setPrivacyDialogOpen(bool value);

    // Drives the connection watcher; started by the screen's start routine and never stopped.
    QTimer &watcherTimer() { return m_watcherTimer; }

Q_SIGNALS:
    void selectedServersChanged();
    void currentUserChanged();
    void lastResumeCheckAtChanged();
    void lastFocusCheckAtChanged();
    void privacyDialogOpenChanged();

private:
    std::optional<QList<ServerRecord>> m_selectedServers;
    std::optional<UserRecord> m_currentUser;
    qint64 m_lastResumeCheckAt = 0;
    qint64 m_lastFocusCheckAt = 0;
    bool m_privacyDialogOpen = false;
    QTimer m_watcherTimer;
};

// Process-wide ports of the last core this client started, for the terminal proxy
// command. None before the first start; they stay set after a disconnect, so a reader
// checks that a core runs before it uses them. The process-wide locale is
// applicationLocale() in i18n/application_locale.h.
std::optional<int> activeHttpPort();
std::optional<int> activeSocksPort();
void setActivePorts(int httpPort, int socksPort);

} // namespace talvex
