#pragma once

// The desktop connect attempt: from a press with no core running to a running,
// configured and tested local proxy. ConnectionController runs it with isBusy set.
//
//   speed test -> base configuration -> profile (single text or list of records)
//   -> refusals (sign in, premium) -> deploy core files -> write clashConfig.yaml
//   -> start the core and the system proxy -> record the ports -> settle 1.5 s
//   -> routing mode -> connections monitor -> connection test -> remove the file
//
// An attempt never ends with a core running while the state says disconnected: a
// failure after this attempt started a core ends that core and switches the system
// proxy off again.

#include "backend/backend_client.h"
#include "backend/records.h"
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
class ConnectionController;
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
    std::function<QCoro::Task<SpeedTestRecords>()> prepareSpeedTests;
    // Between a successful start and the routing mode, so the core has opened its ports.
    std::chrono::milliseconds settleDelay{1500};
    // Test tries after a start.
    int testTries = 2;
};

// The profile text's mapping; nothing for a text that holds no document (empty, only
// comments). Throws CoreError for a text that is not a YAML mapping.
std::optional<YAML::Node> parseYamlMapping(const QString &text, const QString &what);

// The dialog-form pay link: PAY_URL "?token=" TOKEN "&email=" EMAIL, the token
// percent-encoded as a URI component.
QString dialogPayLink(const QString &payUrl, const QString &token, const QString &email);

class ConnectSequence {
public:
    ConnectSequence(ConnectionController &controller, ConnectEnvironment environment);
    ~ConnectSequence();
    ConnectSequence(const ConnectSequence &) = delete;
    ConnectSequence &operator=(const ConnectSequence &) = delete;

    // One attempt, started by the connect button with isBusy set and
    // connectedProxyName cleared. Never throws: a failed attempt is logged and leaves
    // the screen disconnected and not busy.
    QCoro::Task<> run();

    // Single form: the base configuration and the location's profile (nothing when the
    // profile text was empty). Throws on a failure; a core it started is ended first.
    QCoro::Task<> connectWithProfile(YAML::Node base, std::optional<YAML::Node> profile);
    // List form: tries the records in order until one passes the connection test.
    // True when one did; its core keeps running and its configuration file stays.
    QCoro::Task<bool> connectWithProfileList(YAML::Node base, QList<ConnectInfo> records);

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
    QCoro::Task<> runSteps();
    // The refusal dialogs; true when the refusal ends the attempt.
    QCoro::Task<bool> handleRefusal(QString refusal);
    QCoro::Task<> raiseSignInDialog();
    QCoro::Task<> raisePremiumDialog();
    // Starts the core with the configuration's ports and brings it up: ports recorded,
    // settle, routing mode, connections monitor. False when the core did not start.
    QCoro::Task<bool> startAndConfigure(const ConfigMap &map, QString secret);
    // Ends a core this attempt started after a failure; never throws.
    QCoro::Task<> undoStart();

    ConnectionController &m_controller;
    ConnectEnvironment m_env;
    std::unique_ptr<ControllerClient> m_controllerClient;
    std::unique_ptr<ConnectionsMonitor> m_monitor;
    StageTimes m_times;
};

} // namespace talvex
