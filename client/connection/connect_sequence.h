#pragma once

// The desktop connect attempt: from a press with no core running to a running,
// configured and tested local proxy. ConnectionController runs it in its Connecting state
// and turns the outcome into its state; the attempt itself sets no flag.
//
//   speed test -> base configuration -> profile (single text or list of records)
//   -> refusals (sign in, premium) -> deploy core files -> write clashConfig.yaml
//   -> start the core and the system proxy -> settle (until the controller answers and
//   the automatic group has its first delay, at most 1.5 s) -> routing mode
//   -> connections monitor -> connection test -> remove the file
//
// An attempt never ends with a core running while the outcome says not connected: a
// failure after this attempt started a core ends that core and switches the system
// proxy off again. A failure is reported with the stage it happened at. A core that
// exits before the attempt has ended (its first test fails and no core runs) fails the
// attempt, never counts as connected.
//
// Each run keeps its own state (its serial, whether it started a core, its ports, its
// controller client and monitor), so attempts that overlap do not share any. An attempt
// overtaken by the controller (a disconnect or the client's end moved the serial on)
// stops at its next step: it starts no core, writes or removes no configuration file,
// and leaves the core and system proxy of whatever came after it alone.
//
// Refusals (sign in first, premium) end the attempt at once; their dialog is the
// outcome's followUp, which the controller shows once the button is free again. A
// sign-in made from that dialog presses the button again.

#include "backend/backend_client.h"
#include "backend/records.h"
#include "connection/connect_outcome.h"
#include "connection/connection_controller.h"
#include "connection/pay_links.h"
#include "core/connections_monitor.h"
#include "core/data_folder.h"

#include <QCoroTask>

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace talvex {

class ConfigMap;
struct CoreConfig;
class ControllerClient;
class LocalStore;

using SpeedTestRecords = std::optional<QList<SpeedTestRecord>>;

// What a connect attempt uses beyond the controller's state, core and prompts.
struct ConnectEnvironment {
    LocalStore *store = nullptr;
    // Settings of a fresh BackendClient for each request sequence.
    std::function<BackendSettings()> backendSettings;
    AssetStore assets;
    // The pre-connect speed test: the records to send with the profile request, or none.
    // MEASURING reports when it starts and stops measuring.
    std::function<QCoro::Task<SpeedTestRecords>(std::function<void(bool)> measuring)> prepareSpeedTests;
    // The longest wait between a successful start and the routing mode for the core to
    // be ready (its controller answers, its automatic group has a delay result, its HTTP
    // port accepts). Zero: no wait and no check.
    std::chrono::milliseconds settleDelay{1500};
    // Test tries after a start.
    int testTries = 2;
};

// The profile text's mapping; nothing for a text that holds no document (empty, only
// comments). Throws CoreError for a text that is not a YAML mapping.
std::optional<YAML::Node> parseYamlMapping(const QString &text, const QString &what);

class ConnectSequence {
public:
    ConnectSequence(ConnectionController &controller, ConnectEnvironment environment);
    ~ConnectSequence();
    ConnectSequence(const ConnectSequence &) = delete;
    ConnectSequence &operator=(const ConnectSequence &) = delete;

    // One attempt, started by the connect button. Never throws: a failure is the
    // outcome's, with its stage.
    QCoro::Task<ConnectOutcome> run(ConnectionController::Progress &progress);
    // The attempt as the controller takes it.
    ConnectionController::Attempt attempt();

    // The monitor and the controller client of the last attempt that connected, if any.
    ConnectionsMonitor *monitor() const { return m_monitor.get(); }
    ControllerClient *controllerClient() const { return m_controllerClient.get(); }
    // Time spent in each stage of the last attempt, for the connect benchmark.
    struct StageTimes {
        std::chrono::milliseconds speedTest{0};
        std::chrono::milliseconds backend{0};
        std::chrono::milliseconds deploy{0};
        std::chrono::milliseconds start{0};
        std::chrono::milliseconds settle{0};
        std::chrono::milliseconds routing{0};
        std::chrono::milliseconds test{0};
    };
    const StageTimes &lastStageTimes() const { return m_times; }

private:
    // One attempt's own state.
    struct Run;
    enum class Refusal { SignIn, Premium };

    QCoro::Task<ConnectOutcome> runSteps(Run &run, ConnectionController::Progress &progress);
    // Single form: the base configuration and the location's profile (nothing when the
    // profile text was empty). Throws ConnectFailed.
    QCoro::Task<ConnectOutcome> connectWithProfile(Run &run, YAML::Node base,
                                                   std::optional<YAML::Node> profile);
    // List form: tries the records in order until one passes the connection test; its
    // core keeps running and its configuration file stays. A record that cannot be used
    // (not JSON, no profile, a profile the configuration cannot be built from) or whose
    // core does not pass is skipped. Throws ConnectFailed with the last record's failure
    // when none passed.
    QCoro::Task<ConnectOutcome> connectWithProfileList(Run &run, YAML::Node base, QList<ConnectInfo> records);
    // The refusal REFUSAL stands for, if it ends the attempt.
    static std::optional<Refusal> refusalOf(const QString &refusal);
    // The outcome of an attempt that a refusal ended: the dialog as its followUp, or,
    // for a premium refusal without a payment page, a failure that says so.
    ConnectOutcome refused(Refusal refusal) const;
    // Throws when the controller has moved on from RUN's attempt.
    void ensureCurrent(const Run &run) const;
    bool isCurrent(const Run &run) const;
    // Starts the core with the configuration's ports and brings it up: settle, routing
    // mode, connections monitor. Throws ConnectFailed.
    QCoro::Task<> startAndConfigure(Run &run, const ConfigMap &map, QString secret);
    // Copies the core files into the data folder; a failure ends the attempt with its stage.
    QCoro::Task<> deployFiles(Run &run);
    // Writes CONFIG's file and starts the core with it; UNWRITTEN is the reason given when the
    // file cannot be written. A failed start leaves no file behind.
    QCoro::Task<> writeAndStart(Run &run, const CoreConfig &config, QString unwritten);
    // Records the started core's ports and controller client in OUTCOME.
    static void markConnected(const Run &run, ConnectOutcome &outcome);
    // Waits until the started core is ready, at most settleDelay. Throws ConnectFailed.
    QCoro::Task<> settle(ControllerClient &controller, int httpPort);
    // The connection test after a start; waits for a test of someone else to end first. A
    // failed test with no core left running throws CoreExited.
    QCoro::Task<ConnectionTestResult> testConnection(Run &run);
    // Ends a core this attempt started after a failure; never throws. False when the
    // system proxy could not be switched off.
    QCoro::Task<bool> undoStart(Run &run);

    ConnectionController &m_controller;
    ConnectEnvironment m_env;
    // Of the last attempt that connected while it was current.
    std::shared_ptr<ControllerClient> m_controllerClient;
    std::shared_ptr<ConnectionsMonitor> m_monitor;
    StageTimes m_times;
};

} // namespace talvex
