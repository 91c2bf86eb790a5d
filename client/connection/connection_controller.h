#pragma once

// The connection controller: the one connect button (toggleConnection), the disconnect,
// the connection test shown on the home screen and the offer to reconnect after a
// failed test. It reads and writes the home screen's state (connection/home_state.h),
// which documents the connection states. Everything runs on the user-interface thread
// except the probes of the connection test, which run in background workers.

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

// The fixed line of a failed connection test, the same in every language.
inline constexpr char internetUnavailableText[] = "Internet Unavailable";

class ConnectionController : public QObject {
    Q_OBJECT
public:
    // A connect attempt from a state with no core running. It runs with isBusy set; the
    // controller clears isBusy when it ends, however it ends.
    using ConnectSequence = std::function<QCoro::Task<>()>;

    ConnectionController(HomeState &state, CoreProcess &core, ConnectionPrompts &prompts, PathService paths,
                         QObject *parent = nullptr);

    Platform platform() const { return m_core.platform(); }

    // The probe's address, trusted CA file, platform and attempt timeout; the attempts
    // and ports are filled in per test. Defaults to the build's probe.
    void setProbeTemplate(const ProbeRequest &probe) { m_probe = probe; }
    // How long a successful test line stays before it is cleared (5 seconds).
    void setTestLineLifetime(std::chrono::milliseconds lifetime) { m_testLineLifetime = lifetime; }
    void setConnectSequence(ConnectSequence sequence) { m_connectSequence = std::move(sequence); }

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

private:
    QCoro::Task<> runConnectAttempt();

    HomeState &m_state;
    CoreProcess &m_core;
    ConnectionPrompts &m_prompts;
    PathService m_paths;
    ProbeRequest m_probe;
    std::chrono::milliseconds m_testLineLifetime{5000};
    ConnectSequence m_connectSequence;
    // A press is between its start and its decision (connect, disconnect or ignore).
    bool m_pressDeciding = false;
};

} // namespace talvex
