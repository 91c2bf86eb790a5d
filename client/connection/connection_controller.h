#pragma once

// The connection controller: the one owner of the connection state. The connect button
// (toggleConnection), the disconnect, the connection test shown on the home screen, the
// offer to reconnect after a failed test, the watcher and the focus check all run here,
// and transition() is the only place that changes the state. Connect sequences (desktop
// and mobile) report how they ended; they never set a flag. Everything runs on the
// user-interface thread except the probes of the connection test, which run in
// background workers.
//
// States:
//
//   Idle           no core of ours runs (or none is known to run).
//   SpeedTesting   a connect attempt measures the network before asking for a profile.
//   Connecting     a connect attempt is under way: backend requests, core start, settle,
//                  routing mode and the first connection test.
//   Connected      a core is up whose ports are known (started by this client, or found
//                  running and asked for its ports); its ports and proxy name are set and
//                  the first test result is known before this state is announced.
//   Disconnecting  the core is being ended and the system proxy switched off.
//
// Transitions (one stateChanged per transition; P = platform):
//
//   Idle          --press, no core----------------------------------> Connecting
//   Connecting    --measuring starts / ends------------------------> SpeedTesting / Connecting
//   Connecting    --attempt connected (test passed, or single form)--> Connected
//   Connecting    --attempt failed (lastFailure set) or refused------> Idle (a refusal's dialog
//                                                                    shows after that)
//   Connecting    --the attempt's core died (lastFailure set)-------> Idle
//                                                                    (-> Connecting once with
//                                                                    keep-connection)
//   Connected     --press (core up)--------------------------------> Disconnecting -> Idle
//   Connected     --press, core found gone-------------------------> Disconnecting -> Idle, lastFailure
//                                                                    (-> Connecting with keep-connection)
//   Connected     --watcher/focus test failed----------------------> Disconnecting -> Idle, lastFailure
//                                                                    (-> Connecting with keep-connection)
//   Connected     --core gone (child exit, watcher, focus, the------> Disconnecting -> Idle, lastFailure
//                   reconnect offer finding none)                    (-> Connecting with keep-connection)
//   Idle          --focus/resync finds a core whose controller------> Connected
//                   tells its ports
//   Idle          --focus/resync finds a core of unknown ports------> Idle (that core is ended)
//   Idle/Connected--mobile tunnel reported up / down---------------> Connected / Idle
//   Disconnecting --stop failed, core still runs-------------------> Connected
//   Disconnecting --stop failed, core gone (proxy left on)---------> Idle, lastFailure
//   Idle, Connected: Android/iOS press ----------------------------> Connecting/Disconnecting
//                                                                    -> what the native side reports
//   any           --leave (Exit, reset, terminate)-----------------> Idle; no press acts any more
//
// One operation at a time: a press (deciding, connecting, disconnecting), and what a check
// starts (dropping a gone or failed connection and its keep-connection reconnect, adopting
// a found core). isBusy is true while one is in flight, whatever the state shows. A press
// that arrives meanwhile is queued and runs once the operation has ended, unless the state
// is then already what the press asked for (a press while connecting asks for Idle, one
// while disconnecting for Connected, one while deciding for the opposite of the state);
// a second press withdraws the queued one. Periodic checks (watcher, focus, native
// resync) do nothing while an operation runs or the state is not Idle or Connected; the
// core's exit noticed meanwhile is looked at when the operation ends. Core start, core
// stop and system proxy changes go through one queue, so they never overlap. httpPort and
// socksPort stay -1 until the first successful start and keep their last values after a
// disconnect.

#include "connection/app_shell.h"
#include "connection/async_tasks.h"
#include "connection/connect_outcome.h"
#include "connection/connection_prompts.h"
#include "connection/home_state.h"
#include "core/connectivity_probe.h"
#include "core/controller_client.h"
#include "core/core_process.h"
#include "system/platform.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

class QJSEngine;
class QQmlEngine;

namespace talvex {

class LocalStore;

// The fixed line of a failed connection test, the same in every language.
inline constexpr char internetUnavailableText[] = "Internet Unavailable";

// What a native tunnel toggle (Android, iOS) ended with.
enum class TunnelReport { Unchanged, Up, Down };

class ConnectionController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY stateChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(bool pressQueued READ pressQueued NOTIFY busyChanged)
    Q_PROPERTY(bool isTesting READ isTesting NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY viewTextsChanged)
    Q_PROPERTY(QColor dotColor READ dotColor NOTIFY stateChanged)
    Q_PROPERTY(QColor dotFillColor READ dotFillColor NOTIFY stateChanged)
    Q_PROPERTY(QString testDetailText READ testDetailText NOTIFY testDetailTextChanged)
    Q_PROPERTY(QString connectedProxyName READ connectedProxyName NOTIFY connectionInfoChanged)
    Q_PROPERTY(int httpPort READ httpPort NOTIFY connectionInfoChanged)
    Q_PROPERTY(int socksPort READ socksPort NOTIFY connectionInfoChanged)
    Q_PROPERTY(QString locationLabel READ locationLabel NOTIFY locationLabelChanged)
    Q_PROPERTY(bool hasSelectedServers READ hasSelectedServers NOTIFY locationLabelChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY currentUserChanged)
    Q_PROPERTY(QString currentUserEmail READ currentUserEmail NOTIFY currentUserChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY lastFailureChanged)
    Q_PROPERTY(QString lastFailureText READ lastFailureText NOTIFY lastFailureChanged)

public:
    enum class State { Idle, SpeedTesting, Connecting, Connected, Disconnecting };
    Q_ENUM(State)

    // The controller the application gave this QML engine (provideToQml in ui/qml_singletons.h);
    // QML never makes one of its own.
    static ConnectionController *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // Progress the desktop connect attempt reports while it runs.
    class Progress {
    public:
        virtual ~Progress() = default;
        // The speed test started (true) or ended (false) measuring.
        virtual void measuring(bool active) = 0;
    };
    // A desktop connect attempt from a state with no core running.
    using Attempt = std::function<QCoro::Task<ConnectOutcome>(Progress &)>;
    // The connect button on Android and iOS, where the VPN is the native side's.
    using MobileToggle = std::function<QCoro::Task<TunnelReport>()>;

    ConnectionController(HomeState &state, CoreProcess &core, ConnectionPrompts &prompts, PathService paths,
                         QObject *parent = nullptr);
    ~ConnectionController() override;

    Platform platform() const { return m_core.platform(); }
    HomeState &homeState() { return m_home; }
    CoreProcess &core() { return m_core; }
    ConnectionPrompts &prompts() { return m_prompts; }
    const PathService &paths() const { return m_paths; }

    // ---- the state and what the screen shows --------------------------------------------
    State state() const { return m_state; }
    bool isConnected() const { return m_state == State::Connected; }
    // The connect button shows its spinner: an operation is in flight (see above), or the
    // state is one of the passing ones.
    bool isBusy() const {
        return m_operation || m_state == State::SpeedTesting || m_state == State::Connecting ||
               m_state == State::Disconnecting;
    }
    // A press made during the operation in flight waits to run after it.
    bool pressQueued() const { return m_pressQueued; }
    bool isTesting() const { return m_state == State::SpeedTesting; }
    // The status word: "Connected" while connected, else "Disconnect".
    QString statusText() const;
    // The status dot: green while connected, red otherwise.
    QColor dotColor() const;
    QColor dotFillColor() const;
    // The detail line: "Network Analytics" while measuring; the connection test's line
    // ("Waiting for response", the handshake time, "Internet Unavailable") while
    // connecting or connected; empty otherwise.
    QString testDetailText() const;
    // The last connection test's result; none while one runs or after its line was cleared.
    std::optional<ConnectionTestResult> lastTestResult() const { return m_testResult; }
    bool testRunning() const { return m_testRunning; }
    QString connectedProxyName() const { return m_proxyName; }
    int httpPort() const { return m_httpPort; }
    int socksPort() const { return m_socksPort; }
    // The location label: the connected proxy's name while connected, else the first
    // selected record's profile name, else "Location".
    QString locationLabel() const;
    bool hasSelectedServers() const;
    std::optional<QList<ServerRecord>> selectedServers() const { return m_home.selectedServers(); }
    std::optional<UserRecord> currentUser() const { return m_home.currentUser(); }
    bool signedIn() const { return m_home.currentUser().has_value(); }
    QString currentUserEmail() const;
    // Why the last attempt failed or the last connection ended; cleared by the next press.
    std::optional<ConnectFailure> lastFailure() const { return m_lastFailure; }
    bool hasFailure() const { return m_lastFailure.has_value(); }
    QString lastFailureText() const;

    // ---- wiring ---------------------------------------------------------------------------
    // Where keep-connection ("key_keep_connection") is read; without a store it is off.
    void setStore(LocalStore *store) { m_store = store; }
    void setMobileToggle(MobileToggle toggle) { m_mobileToggle = std::move(toggle); }
    void setConnectSequence(Attempt attempt) { m_attempt = std::move(attempt); }
    // The probe's address, trusted CA file, platform and attempt timeout; the attempts
    // and ports are filled in per test. Defaults to the build's probe.
    void setProbeTemplate(const ProbeRequest &probe) { m_probe = probe; }
    // How long a successful test line stays before it is cleared (5 seconds).
    void setTestLineLifetime(std::chrono::milliseconds lifetime) { m_testLineLifetime = lifetime; }
    // Milliseconds since the epoch; tests move the clock of the focus check.
    void setClock(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }

    // ---- presses and sequences ------------------------------------------------------------
    // The connect button. With a core running it disconnects; without one it starts a
    // connect attempt. During an operation the press is queued (see above) and this
    // completes at once; otherwise it completes when the press, and the presses queued
    // meanwhile, are done.
    QCoro::Task<> toggleConnection();
    // Ends the core and switches the system proxy off, overtaking a connect attempt in
    // flight. When the system proxy could not be switched off, the state follows whether
    // a core still runs, and without one lastFailure says the proxy is still set.
    QCoro::Task<> disconnect();

    // Probes the connection through the local HTTP proxy with two background workers and
    // takes the first answer. Shows "Waiting for response" while it runs, then the
    // result's line. A test started while one runs answers AlreadyRunning at once.
    QCoro::Task<ConnectionTestResult> runConnectionTest(int httpPort, int tries = 1);
    // Completes when no connection test runs.
    QCoro::Task<> whenTestIdle();

    // The core operations of a connect attempt, in the one queue. ATTEMPT is the serial
    // the attempt read from currentAttempt(); a start for an attempt that was overtaken
    // (by a disconnect) is refused.
    quint64 currentAttempt() const { return m_attemptSerial; }
    QCoro::Task<bool> startCore(quint64 attempt, QString httpPort, QString socksPort);
    QCoro::Task<> stopCore();

    // When a core runs, asks whether to disconnect so the user can reconnect to a faster
    // server; Ok presses the connect button. A connection shown as up whose core is gone
    // is dropped as such (proxy off, Idle, lastFailure, keep-connection).
    QCoro::Task<> offerReconnect();

    // One period of the connection watcher: while connected, checks that the core runs and
    // tests the connection (3 tries); a gone core or a failed test drops the connection
    // and reconnects when keep-connection is on.
    QCoro::Task<> watcherTick();
    // The check when the main window gains the focus, given whether a core runs: a gone
    // core drops the connection; a core found while Idle is adopted when its controller
    // tells its ports (else it is ended); the system proxy is pointed at the core again
    // when something changed it; at most once a minute the connection is tested (2
    // tries), acting on a failure like the watcher.
    QCoro::Task<> focusCheck(bool coreRunning);
    // What is known from elsewhere about the core (the resync on resume): a gone core
    // drops the connection, a found one is adopted as by the focus check.
    QCoro::Task<> observeCore(bool running);
    // What the native side reports about its tunnel (mobile service, status pushes).
    void observeTunnel(bool up);
    // Before the client ends (Exit, reset): overtakes any attempt, then, in the core
    // queue, ends a running core with the system proxy, or switches the proxy off when
    // none runs. No press or reconnect acts afterwards. Whatever is not done within
    // quitDeadline (a hung helper program, say) is cut short: the helpers and the core
    // are killed at once (CoreProcess::endNow) and this completes.
    QCoro::Task<> leave();
    // The tray's Exit: closes the window, leave(), closes the navigator and ends the
    // process with 0.
    QCoro::Task<> quitApplication(AppShell &shell);
    // "appTerminate" from the native host: Windows switches only the system proxy off
    // (the host owns the core); macOS and Linux leave() as on Exit.
    QCoro::Task<> appTerminate();
    // How long leave() waits for the orderly end; tests shorten it.
    void setQuitDeadline(std::chrono::milliseconds deadline) { m_quitDeadline = deadline; }

    // The client of the running core's controller, with the secret of its start; null
    // while not connected. Everything that talks to the running core uses this one.
    ControllerClient *coreController() const { return m_coreController.get(); }
    // Brings the running core's routing mode in line with the stored route (the side
    // menu's route switch when it closes). Nothing happens while not connected.
    QCoro::Task<> applyRoutingMode(bool force = false);

    // Tasks this controller started without awaiting them (the reconnect offer, the
    // watcher's ticks, reactions to the core's exit).
    TaskScope &tasks() { return *m_tasks; }
    // The connect button as the view presses it: toggleConnection() started in the
    // controller's own task scope, so the press outlives no controller.
    Q_INVOKABLE void press();
    // The language of the texts changed: the status word, the test line and the location
    // label notify, so views redraw them. lastFailureChanged is left alone: it announces a
    // new failure, and the failure's sentence was already shown when it happened.
    void retranslate();

    static constexpr qint64 focusTestSpacingMs = 60000;
    // Exit ends the client within 5 seconds: this for the orderly part, the rest for
    // killing what hangs and tearing the window down.
    static constexpr std::chrono::milliseconds defaultQuitDeadline{3000};
    // How long a found core's controller gets to tell its ports.
    static constexpr std::chrono::milliseconds adoptionTimeout{2000};
    static constexpr int watcherTries = 3;
    static constexpr int focusTries = 2;

Q_SIGNALS:
    // Exactly once per transition.
    void stateChanged();
    // isBusy or pressQueued changed.
    void busyChanged();
    void viewTextsChanged();
    void testDetailTextChanged();
    void connectionInfoChanged();
    void locationLabelChanged();
    void currentUserChanged();
    void lastFailureChanged();
    // A connection test ended (any kind but AlreadyRunning).
    void connectionTestFinished();

private:
    class AttemptProgress;
    class OperationScope;

    // The only writer of the state.
    void transition(State to);
    void setFailure(std::optional<ConnectFailure> failure);
    void setTestLine(bool running, std::optional<ConnectionTestResult> result);
    // Shows RESULT's line; a passed test's line is cleared after its lifetime.
    void showTestResult(const ConnectionTestResult &result);
    // Runs FN and emits the notify signals of the view values it changed.
    template <typename Fn> void changing(Fn &&fn);
    // Emits busyChanged when isBusy or pressQueued differ from what was last announced.
    void updateBusy();
    void setPressQueued(bool queued);

    // Runs FIRST as the operation in flight, then the press queued meanwhile, if it is
    // still wanted; the core's exit noticed meanwhile is looked at after each.
    QCoro::Task<> runOperation(std::function<QCoro::Task<>()> first);
    // One press: disconnect, drop a gone core, or connect.
    QCoro::Task<> onePress();
    // AUTOMATIC: started by keep-connection, not by a press.
    QCoro::Task<> runConnectAttempt(bool automatic);
    QCoro::Task<> runMobileToggle();
    void finishConnected(const ConnectOutcome &outcome);
    // The core is gone while connected: proxy off, Idle, lastFailure, reconnect with
    // keep-connection.
    QCoro::Task<> coreGone();
    // After a failed periodic test: ends the core, then reconnects when keep-connection is on.
    QCoro::Task<> dropAndMaybeReconnect();
    // The core was noticed gone: dropped at once, or, during an operation, once it ends.
    QCoro::Task<> noticeCoreGone();
    QCoro::Task<> settleCoreExit();
    // A core runs while Idle: adopted with the ports its controller tells, or ended.
    QCoro::Task<> adoptFoundCore();
    // The controller of the running core and its ports, asked with the secret of the
    // last core this client started or of the configuration file in the data folder.
    QCoro::Task<std::optional<std::pair<std::shared_ptr<ControllerClient>, CorePorts>>> identifyFoundCore();
    // leave()'s orderly part.
    QCoro::Task<> endForLeaving();
    // Ends a running core with the system proxy or switches the proxy off, in the queue.
    QCoro::Task<> stopOrProxyOff();
    // The failure to report when ending a connection could not switch the system proxy off.
    static ConnectFailure proxyStillSet(const QString &reason);
    bool keepConnection() const;
    bool checksMayRun() const;
    qint64 now() const;

    HomeState &m_home;
    CoreProcess &m_core;
    ConnectionPrompts &m_prompts;
    PathService m_paths;
    ProbeRequest m_probe;
    std::chrono::milliseconds m_testLineLifetime{5000};
    Attempt m_attempt;
    MobileToggle m_mobileToggle;
    LocalStore *m_store = nullptr;
    std::function<qint64()> m_nowMs;

    State m_state = State::Idle;
    QString m_proxyName;
    int m_httpPort = -1;
    int m_socksPort = -1;
    bool m_testRunning = false;
    std::optional<ConnectionTestResult> m_testResult;
    quint64 m_testSerial = 0;
    std::optional<ConnectFailure> m_lastFailure;
    std::shared_ptr<ControllerClient> m_coreController;
    // Grows with every attempt and every disconnect; an attempt whose serial is no longer
    // current was overtaken and its outcome is dropped.
    quint64 m_attemptSerial = 0;
    // Grows each time Connected is entered; a check that began on an older connection
    // does not act on the current one.
    quint64 m_connection = 0;
    // An operation (see above) is in flight.
    bool m_operation = false;
    // Where the operation in flight leads: Connected or Idle.
    bool m_headingConnected = false;
    // A press waits for the operation; it wants the connection up (true) or down.
    bool m_pressQueued = false;
    bool m_queuedWantsConnection = false;
    // What busyChanged last announced.
    bool m_busyShown = false;
    bool m_queuedShown = false;
    // The core's exit was noticed during an operation.
    bool m_exitNoticed = false;
    // leave() ran: no press, reconnect or adoption acts any more.
    bool m_leaving = false;
    std::chrono::milliseconds m_quitDeadline = defaultQuitDeadline;
    // Started once the operation in flight has ended (dialogs about its outcome).
    std::vector<std::function<QCoro::Task<>()>> m_afterOperation;
    // The controller client of the last core this client started, kept after it ended:
    // it may still answer for a core found running later.
    std::shared_ptr<ControllerClient> m_startedCore;
    SerialQueue *m_queue;
    TaskScope *m_tasks;
};

} // namespace talvex
