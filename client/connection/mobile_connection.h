#pragma once

// The connect button on Android and iOS. There the operating system's VPN does the work,
// driven by the application's native code; the client only talks to it over the Clash
// service channel (Android) and the ss channel (iOS). Each press answers what the native
// side reported (up, down, or nothing known), and ConnectionController, which ignores
// presses while it is busy, turns that into its state.
//
// Android: a running service is stopped (down; a stop that is not confirmed is checked),
// otherwise the VPN permission, the core test and the service start are asked for in
// turn: up when all three answered true, else down.
//
// iOS: while a tunnel exists (status other than 0) a press asks the native side to toggle
// it and reads the status back after statusDelay. Without one, a press fetches the mobile
// profile, initialises the tunnel, installs the status reporter for "updateVPNStatus"
// (its pushes go to reportTunnel), asks for the VPN and reads the status back after
// statusDelay. "key_start_time" is stored whenever this finds the tunnel up.

#include "backend/backend_client.h"
#include "backend/records.h"
#include "connection/connection_controller.h"
#include "connection/connection_prompts.h"
#include "connection/home_state.h"
#include "storage/local_store.h"
#include "system/incoming_calls.h"
#include "system/native_calls.h"

#include <QList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace talvex {

// The two short notices of the mobile paths, the same in every language.
inline constexpr char mobileConnectErrorText[] = "Error,please try again";
inline constexpr char iosNotSupportedText[] = "iOS not support yet,use on android device";

// What "INIT_SS" is given: the tunnel takes its settings from the native side, so the
// client hands over the JSON encoding of an absent value.
inline constexpr char iosTunnelConfigurationJson[] = "null";

struct MobileConnectionEnvironment {
    // Read only: the selected location.
    HomeState &state;
    ConnectionPrompts &prompts;
    LocalStore &store;
    ClashPlugin clash; // Android
    SsPlugin ss;       // iOS
    // Where the iOS connect installs its status reporter; none: no reporter is installed.
    IncomingCalls *incoming = nullptr;
    // The settings of the fresh BackendClient made for each profile request; empty: the
    // build's, with the store above.
    std::function<BackendSettings()> backendSettings;
    // The pre-connect speed test: delivers the records to send, or none. Empty: none.
    std::function<QCoro::Task<std::optional<QList<SpeedTestRecord>>>()> prepareSpeedTests;
    // Milliseconds since the epoch; empty: the system clock.
    std::function<qint64()> nowMs;
    // Between asking for the VPN and reading its status back.
    std::chrono::milliseconds statusDelay{2000};
    // Where the tunnel's status pushes go (true: up); normally the controller's observeTunnel.
    std::function<void(bool)> reportTunnel;
};

// The object must outlive the tasks it starts. Neither task throws: failures end in the
// report and the notices described above.
class MobileConnection {
public:
    explicit MobileConnection(MobileConnectionEnvironment env);

    QCoro::Task<TunnelReport> toggleAndroid();
    QCoro::Task<TunnelReport> toggleIos();
    // The press for this platform, as the controller takes it.
    ConnectionController::MobileToggle toggle(Platform platform);

private:
    QCoro::Task<TunnelReport> connectIos();
    // The steps after the speed test; none when one of them failed.
    QCoro::Task<std::optional<TunnelReport>> runIosConnect(qint64 locationId,
                                                           std::optional<QList<SpeedTestRecord>> speedTests);
    void installStatusReporter();
    TunnelReport markTunnelUp();
    qint64 now() const;

    MobileConnectionEnvironment m_env;
};

} // namespace talvex
