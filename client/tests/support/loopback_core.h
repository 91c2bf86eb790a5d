#pragma once

// The real core of this build on loopback, and a connection controller that reaches
// Connected with it, for the parts that follow a live connection (the traffic stream, the
// tray). The core binds ports the system picks, so it never meets the fixed ports of the
// client's own core or another test's. The controller's own platform commands are the
// macOS ones on recording stand-ins: ending "every core of this user" for real would end
// cores this test did not start.

#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "core/core_process.h"

#include "support/recording_method_channel.h"
#include "support/recording_process_runner.h"
#include "support/scripted_prompts.h"

#include <QByteArray>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

namespace talvex::test {

// talvexlabfw with an HTTP proxy port and a controller that requires SECRET; every request
// goes out directly.
class LoopbackCore {
public:
    explicit LoopbackCore(QString secret);
    ~LoopbackCore();
    LoopbackCore(const LoopbackCore &) = delete;
    LoopbackCore &operator=(const LoopbackCore &) = delete;

    // Starts the core and waits until it names its ports; false (and the log in the test's
    // output) when it did not within five seconds. The controller listens on CONTROLLER_PORT,
    // or on one the system picks. EXTRA_CONFIG (top-level YAML, e.g. proxy groups) is added
    // to the configuration.
    bool start(int controllerPort = 0, const QString &extraConfig = {});
    // Ends the core (it is ended at destruction too).
    void stop();
    bool running() const { return m_process.state() == QProcess::Running; }

    int httpPort() const { return m_httpPort; }
    int controllerPort() const { return m_controllerPort; }
    const QString &secret() const { return m_secret; }
    // A controller client for this core with SECRET (by default the core's own).
    std::shared_ptr<ControllerClient> client(std::optional<QString> secret = std::nullopt) const;

private:
    QString m_secret;
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_log;
    int m_httpPort = -1;
    int m_controllerPort = -1;
};

// An HTTP origin on loopback that answers every request with SIZE bytes.
class BulkOrigin : public QTcpServer {
public:
    explicit BulkOrigin(qint64 size);
    QString url() const;

private:
    QByteArray m_body;
};

// Runs curl through the core's HTTP proxy to the origin at RATE bytes a second (so that the
// transfer spans several seconds); finished() when it ends.
std::unique_ptr<QProcess> startTransfer(const LoopbackCore &core, const BulkOrigin &origin, int rate);

// A connection controller on macOS stand-ins whose connect attempt hands over a client of
// the given core (the attempt itself starts nothing).
struct StandInConnection {
    StandInConnection();

    // Presses connect and reaches Connected with a controller client for CORE (and SECRET,
    // by default the core's own). False when it did not.
    bool connectTo(const LoopbackCore &core, std::optional<QString> secret = std::nullopt);
    // Presses again: the stand-ins report a running core, which is ended, and the system proxy
    // is switched off. False when the controller did not reach Idle.
    bool disconnect();
    // The next isCoreRunning answers RUNNING.
    void expectCoreRunning(bool running);
    // The stand-in commands of a full stop (core ended, proxy off).
    void expectStop();
    bool allMet() const;

    RecordingMethodChannel channel;
    RecordingProcessRunner runner;
    ScriptedPrompts prompts;
    PathService paths;
    CoreProcess core;
    HomeState state;
    ConnectionController controller;
    std::shared_ptr<ControllerClient> handedOver;
    int httpPort = -1;
};

} // namespace talvex::test
