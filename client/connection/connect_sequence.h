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
// proxy off again. A failure is reported with the stage it happened at.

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

    // Single form: the base configuration and the location's profile (nothing when the
    // profile text was empty). Throws ConnectFailed; a core it started is ended first.
    QCoro::Task<ConnectOutcome> connectWithProfile(YAML::Node base, std::optional<YAML::Node> profile);
    // List form: tries the records in order until one passes the connection test; its
    // core keeps running and its configuration file stays. Throws ConnectFailed (the last
    // record's failure, or the connection test when records ran but none passed).
    QCoro::Task<ConnectOutcome> connectWithProfileList(YAML::Node base, QList<ConnectInfo> records);

    // The monitor and the controller client of the last started core, if any.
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
    QCoro::Task<ConnectOutcome> runSteps(ConnectionController::Progress &progress);
    // The refusal dialogs; true when the refusal ends the attempt.
    QCoro::Task<bool> handleRefusal(QString refusal);
    QCoro::Task<> raiseSignInDialog();
    QCoro::Task<> raisePremiumDialog();
    // Starts the core with the configuration's ports and brings it up: settle, routing
    // mode, connections monitor. Throws ConnectFailed; a core it started is ended first.
    QCoro::Task<> startAndConfigure(const ConfigMap &map, QString secret);
    // Copies the core files into the data folder; a failure ends the attempt with its stage.
    QCoro::Task<> deployFiles();
    // Writes CONFIG's file and starts the core with it; UNWRITTEN is the reason given when the
    // file cannot be written. A failed start leaves no file behind.
    QCoro::Task<> writeAndStart(const CoreConfig &config, QString unwritten);
    // Records the started core's ports and controller client in OUTCOME.
    void markConnected(ConnectOutcome &outcome) const;
    // Waits until the started core is ready, at most settleDelay. Throws ConnectFailed.
    QCoro::Task<> settle(ControllerClient &controller, int httpPort);
    // The connection test after a start; waits for a test of someone else to end first.
    QCoro::Task<ConnectionTestResult> testConnection();
    // Ends a core this attempt started after a failure; never throws.
    QCoro::Task<> undoStart();

    ConnectionController &m_controller;
    ConnectEnvironment m_env;
    // The controller's serial of the running attempt.
    quint64 m_attempt = 0;
    // A core of this attempt runs (set as soon as the start succeeded).
    bool m_coreStarted = false;
    int m_httpPort = -1;
    int m_socksPort = -1;
    std::shared_ptr<ControllerClient> m_controllerClient;
    std::unique_ptr<ConnectionsMonitor> m_monitor;
    StageTimes m_times;
};

} // namespace talvex
