#pragma once

// The connection controller: the one connect button (toggleConnection), the disconnect,
// the connection test shown on the home screen and the offer to reconnect after a
// failed test. It reads and writes the home screen's state (connection/home_state.h),
// which documents the connection states. Everything runs on the user-interface thread
// except the probes of the connection test, which run in background workers.

#include "connection/app_shell.h"
#include "connection/connection_prompts.h"
#include "connection/home_state.h"
#include "core/connectivity_probe.h"
#include "core/core_process.h"
#include "system/platform.h"

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace talvex {

class LocalStore;

// The fixed line of a failed connection test, the same in every language.
inline constexpr char internetUnavailableText[] = "Internet Unavailable";

class ConnectionController : public QObject {
    Q_OBJECT
public:
    // A connect attempt from a state with no core running. It runs with isBusy set; the
    // controller clears isBusy when it ends, however it ends.
    using Routine = std::function<QCoro::Task<>()>;

    ConnectionController(HomeState &state, CoreProcess &core, ConnectionPrompts &prompts, PathService paths,
                         QObject *parent = nullptr);

    Platform platform() const { return m_core.platform(); }
    HomeState &state() { return m_state; }
    CoreProcess &core() { return m_core; }
    ConnectionPrompts &prompts() { return m_prompts; }
    const PathService &paths() const { return m_paths; }

    // Where keep-connection ("key_keep_connection") is read; without a store it is off.
    void setStore(LocalStore *store) { m_store = store; }
    // The connect button on Android and iOS, where the VPN is the native side's.
    void setMobileToggle(Routine toggle) { m_mobileToggle = std::move(toggle); }

    // The probe's address, trusted CA file, platform and attempt timeout; the attempts
    // and ports are filled in per test. Defaults to the build's probe.
    void setProbeTemplate(const ProbeRequest &probe) { m_probe = probe; }
    // How long a successful test line stays before it is cleared (5 seconds).
    void setTestLineLifetime(std::chrono::milliseconds lifetime) { m_testLineLifetime = lifetime; }
    void setConnectSequence(Routine sequence) { m_connectSequence = std::move(sequence); }

    // The connect button. With a core running it disconnects (on macOS and Linux only
    // when no attempt is busy); without one it starts a connect attempt unless one is
    // already busy. A press that arrives while an earlier press is still asking whether
    // a core runs is ignored, so two quick presses start one attempt.
    QCoro::Task<> toggleConnection();

    // Ends the core, switches the system proxy off and clears isConnected. When the
    // system proxy could not be switched off, isConnected follows whether a core still
    // runs. Nothing else is reset.
    QCoro::Task<> disconnect();

    // Probes the connection through the local HTTP proxy with two background workers and
    // takes the first answer: milliseconds (0 or more) or negative on failure. Shows
    // "Waiting for response" while it runs, then the result line. A test started while
    // one runs answers 0 at once and changes nothing.
    QCoro::Task<int> runConnectionTest(int httpPort, int tries = 1);

    // When a core runs, asks whether to disconnect so the user can reconnect to a faster
    // server; Ok presses the connect button.
    QCoro::Task<> offerReconnect();
    // The same, not awaited by the caller.
    void offerReconnectDetached();

    // One period of the connection watcher: with a core running, tests the connection
    // (3 tries); when the test fails, ends the core and reconnects if keep-connection is
    // on. A failure is logged and ends this tick only.
    QCoro::Task<> watcherTick();
    // The check when the main window gains the focus, given whether a core runs: sets
    // isConnected, points the system proxy at the core again when something changed it,
    // and at most once a minute tests the connection (2 tries), acting on a failure like
    // the watcher.
    QCoro::Task<> focusCheck(bool coreRunning);
    // The tray's Exit: closes the window, ends a running core with the system proxy,
    // closes the navigator and ends the process with 0.
    QCoro::Task<> quitApplication(AppShell &shell);
    // "appTerminate" from the native host: Windows switches only the system proxy off
    // (the host owns the core); macOS and Linux end a running core and the proxy.
    QCoro::Task<> appTerminate();

    // Milliseconds since the epoch; tests move the clock of the focus check.
    void setClock(std::function<qint64()> nowMs) { m_nowMs = std::move(nowMs); }
    static constexpr qint64 focusTestSpacingMs = 60000;
    static constexpr int watcherTries = 3;
    static constexpr int focusTries = 2;

private:
    QCoro::Task<> runConnectAttempt();
    // After a failed periodic test: ends the core, then reconnects when keep-connection is on.
    QCoro::Task<> dropAndMaybeReconnect();
    bool keepConnection() const;

    HomeState &m_state;
    CoreProcess &m_core;
    ConnectionPrompts &m_prompts;
    PathService m_paths;
    ProbeRequest m_probe;
    std::chrono::milliseconds m_testLineLifetime{5000};
    Routine m_connectSequence;
    Routine m_mobileToggle;
    LocalStore *m_store = nullptr;
    std::function<qint64()> m_nowMs;
    // A press is between its start and its decision (connect, disconnect or ignore).
    bool m_pressDeciding = false;
};

} // namespace talvex
