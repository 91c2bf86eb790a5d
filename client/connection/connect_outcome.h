#pragma once

// What a connect attempt and a connection test answer, as values. The controller turns
// them into its state; the texts on screen are drawn from them, never compared.

#include <QMetaType>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvex {

class ControllerClient;

// One connection test through the core's HTTP proxy.
struct ConnectionTestResult {
    enum class Kind {
        Ok,             // the probe answered; ms is the handshake time
        Failed,         // every try failed
        AlreadyRunning, // another test was running; nothing was measured or shown
    };
    Kind kind = Kind::Failed;
    int ms = 0;

    static ConnectionTestResult ok(int ms) { return {Kind::Ok, ms}; }
    static ConnectionTestResult failed() { return {Kind::Failed, 0}; }
    static ConnectionTestResult alreadyRunning() { return {Kind::AlreadyRunning, 0}; }
    bool passed() const { return kind == Kind::Ok; }
    bool operator==(const ConnectionTestResult &) const = default;
};

// Why a connect attempt (or a running connection) ended without a working proxy. The
// reason is for the log; the user reads the sentence of failureMessage().
struct ConnectFailure {
    enum class Stage {
        NetworkTest,     // the speed test before the connect
        Backend,         // no base URL answered, or the answer was unusable
        ProfileRefused,  // the service refused the location's profile
        PremiumRequired, // the location needs premium, and there is no payment page to offer
        DataFolder,      // the core's data folder could not be prepared
        CoreStart,       // the core files or configuration could not be written, or it did not start
        Ports,           // the core did not open its ports
        Controller,      // the core's controller refused or did not answer
        ConnectionTest,  // the core runs but no traffic passed through it
        CoreExited,      // the core of a connect attempt exited before the attempt ended
        CoreStopped,     // a running connection's core went away (the proxy was switched off)
        TrafficStopped,  // a running connection stopped passing traffic and was ended
        ProxyStillSet,   // a connection ended, but the system proxy could not be switched off
    };
    Stage stage = Stage::Backend;
    QString reason;
    bool operator==(const ConnectFailure &) const = default;
};

// Every stage, in declaration order.
inline constexpr ConnectFailure::Stage allFailureStages[] = {
    ConnectFailure::Stage::NetworkTest,    ConnectFailure::Stage::Backend,
    ConnectFailure::Stage::ProfileRefused, ConnectFailure::Stage::PremiumRequired,
    ConnectFailure::Stage::DataFolder,     ConnectFailure::Stage::CoreStart,
    ConnectFailure::Stage::Ports,          ConnectFailure::Stage::Controller,
    ConnectFailure::Stage::ConnectionTest, ConnectFailure::Stage::CoreExited,
    ConnectFailure::Stage::CoreStopped,    ConnectFailure::Stage::TrafficStopped,
    ConnectFailure::Stage::ProxyStillSet,
};

// The one sentence shown to the user for FAILURE in the current language: what happened
// and what to do.
QString failureMessage(const ConnectFailure &failure);
// The stage's name for the log, e.g. "core start".
QString failureStageName(ConnectFailure::Stage stage);

// Thrown inside a connect attempt by a step that failed; the attempt turns it into its
// outcome.
class ConnectFailed : public std::exception {
public:
    explicit ConnectFailed(ConnectFailure failure)
        : m_failure(std::move(failure)), m_what(m_failure.reason.toStdString()) {}
    const ConnectFailure &failure() const { return m_failure; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    ConnectFailure m_failure;
    std::string m_what;
};

// How a connect attempt ended.
struct ConnectOutcome {
    // A core started by the attempt runs and passed (or, in the single form, ran) its test.
    bool connected = false;
    QString proxyName;
    int httpPort = -1;
    int socksPort = -1;
    std::optional<ConnectionTestResult> test;
    // The client of the running core's controller, holding the secret of this start.
    std::shared_ptr<ControllerClient> coreController;
    // Set when the attempt failed; none when it connected or ended in a refusal that its
    // dialog explains.
    std::optional<ConnectFailure> failure;
    // What to show once the attempt has ended and the button is free again (a refusal's
    // dialog); the controller runs it after its state is Idle. May press the button again.
    std::function<QCoro::Task<>()> followUp;
};

} // namespace talvex

Q_DECLARE_METATYPE(talvex::ConnectionTestResult)
Q_DECLARE_METATYPE(talvex::ConnectFailure)
Q_DECLARE_METATYPE(talvex::ConnectFailure::Stage)
