#pragma once

// The state of the home screen, which is also the state of the connection controller:
// the connect toggle, the connection test, the watcher and the focus check all read and
// write it. It is created once and lives as long as the process. Every field is a
// notified property, so the screen can draw it; a setter notifies only on a change.
// All fields are written on the user-interface thread only.
//
// Connection states (desktop) and what moves between them:
//
//   Idle          isConnected false, isBusy false, no core running.
//   Connecting    isBusy true: a connect attempt is under way (speed test with
//                 isTesting true, backend requests, deploy, start, settle, test).
//   Connected     isConnected true: a core started by this client is up.
//
//   Idle        --press------------------------------------------> Connecting
//   Connecting  --press (no core yet)----------------------------> Connecting (ignored)
//   Connecting  --press, core already up: Windows ---------------> Idle (disconnects)
//   Connecting  --press, core already up: macOS, Linux ----------> Connecting (ignored)
//   Connecting  --refused, failed before the core started--------> Idle
//   Connecting  --core started-----------------------------------> Connected
//   Connected   --press (Windows; macOS/Linux only when not busy) > Idle: core ended, proxy off
//   Connected   --watcher/focus test negative, keep-connection off> Idle
//   Connected   --watcher/focus test negative, keep-connection on-> Idle, then Connecting
//   Connected   --test negative right after a connect------------> Connected, reconnect offered
//   Connected   --reconnect prompt answered Ok-------------------> Idle
//   Connected   --focus: core no longer running------------------> Idle (isConnected false only)
//   any         --tray Exit----------------------------------------> process ended, core ended, proxy off
//
// A failed step never leaves isBusy set, nor a running core while isConnected says
// false. httpPort and socksPort stay -1 until the first successful start and keep
// their last values after a disconnect.

#include "backend/records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace talvex {

class HomeState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isBusy READ isBusy WRITE setIsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool isTesting READ isTesting WRITE setIsTesting NOTIFY isTestingChanged)
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
    Q_PROPERTY(
        QString testDetailText READ testDetailText WRITE setTestDetailText NOTIFY testDetailTextChanged)
    Q_PROPERTY(QString connectedProxyName READ connectedProxyName WRITE setConnectedProxyName NOTIFY
                   connectedProxyNameChanged)
    Q_PROPERTY(std::optional<QList<talvex::ServerRecord>> selectedServers READ selectedServers WRITE
                   setSelectedServers NOTIFY selectedServersChanged)
    Q_PROPERTY(std::optional<talvex::UserRecord> currentUser READ currentUser WRITE setCurrentUser NOTIFY
                   currentUserChanged)
    Q_PROPERTY(int httpPort READ httpPort WRITE setHttpPort NOTIFY httpPortChanged)
    Q_PROPERTY(int socksPort READ socksPort WRITE setSocksPort NOTIFY socksPortChanged)
    Q_PROPERTY(qint64 lastResumeCheckAt READ lastResumeCheckAt WRITE setLastResumeCheckAt NOTIFY
                   lastResumeCheckAtChanged)
    Q_PROPERTY(qint64 lastFocusCheckAt READ lastFocusCheckAt WRITE setLastFocusCheckAt NOTIFY
                   lastFocusCheckAtChanged)
    Q_PROPERTY(bool privacyDialogOpen READ privacyDialogOpen WRITE setPrivacyDialogOpen NOTIFY
                   privacyDialogOpenChanged)

public:
    // lastFocusCheckAt starts at the moment of creation.
    explicit HomeState(QObject *parent = nullptr);

    // A core was started by this client and is considered up.
    bool isConnected() const { return m_isConnected; }
    void setIsConnected(bool value);
    // A connect attempt is under way; presses are ignored while it is set.
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value);
    // The speed test that precedes a connect is running.
    bool isTesting() const { return m_isTesting; }
    void setIsTesting(bool value);
    // The status word.
    QString statusText() const { return m_statusText; }
    void setStatusText(const QString &value);
    // The result line of the connection test.
    QString testDetailText() const { return m_testDetailText; }
    void setTestDetailText(const QString &value);
    // The name of the first proxy of the profile in use.
    QString connectedProxyName() const { return m_connectedProxyName; }
    void setConnectedProxyName(const QString &value);
    // The user's choice in the location list; none until a location was picked.
    std::optional<QList<ServerRecord>> selectedServers() const { return m_selectedServers; }
    void setSelectedServers(const std::optional<QList<ServerRecord>> &value);
    // The profile id of the first selected record, -1 when there is none.
    qint64 selectedLocationId() const;
    // The signed-in user as last refreshed.
    std::optional<UserRecord> currentUser() const { return m_currentUser; }
    void setCurrentUser(const std::optional<UserRecord> &value);
    // Ports of the core this screen started; -1 before the first start.
    int httpPort() const { return m_httpPort; }
    void setHttpPort(int value);
    int socksPort() const { return m_socksPort; }
    void setSocksPort(int value);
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
    void isConnectedChanged();
    void isBusyChanged();
    void isTestingChanged();
    void statusTextChanged();
    void testDetailTextChanged();
    void connectedProxyNameChanged();
    void selectedServersChanged();
    void currentUserChanged();
    void httpPortChanged();
    void socksPortChanged();
    void lastResumeCheckAtChanged();
    void lastFocusCheckAtChanged();
    void privacyDialogOpenChanged();

private:
    bool m_isConnected = false;
    bool m_isBusy = false;
    bool m_isTesting = false;
    QString m_statusText;
    QString m_testDetailText;
    QString m_connectedProxyName;
    std::optional<QList<ServerRecord>> m_selectedServers;
    std::optional<UserRecord> m_currentUser;
    int m_httpPort = -1;
    int m_socksPort = -1;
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
