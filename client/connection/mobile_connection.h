#pragma once

// The connect button on Android and iOS. There the operating system's VPN does the work,
// driven by the application's native code; the client only talks to it over the Clash
// service channel (Android) and the ss channel (iOS) and mirrors the outcome in the home
// screen's state.
//
// Android: every press flips isBusy (this sequence never clears it otherwise); a running
// service is stopped, otherwise the VPN permission, the core test and the service start
// are asked for in turn and isConnected shows whether all three answered true.
//
// iOS: while a tunnel exists (status other than 0) a press asks the native side to toggle
// it and reads the status back after statusDelay. Without one, and when no attempt is busy,
// a press fetches the mobile profile, initialises the tunnel, installs the status reporter
// for "updateVPNStatus", asks for the VPN and reads the status back after statusDelay.
// "key_start_time" is stored whenever this finds the tunnel up.

#include "backend/backend_client.h"
#include "backend/records.h"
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
    std::function<QCoro::Task<std::optional<QList<SpeedTestRecord>>>(HomeState &)> prepareSpeedTests;
    // Milliseconds since the epoch; empty: the system clock.
    std::function<qint64()> nowMs;
    // Between asking for the VPN and reading its status back.
    std::chrono::milliseconds statusDelay{2000};
};

// The object must outlive the tasks it starts. Neither task throws: failures end in the
// state and the notices described above.
class MobileConnection {
public:
    explicit MobileConnection(MobileConnectionEnvironment env);

    QCoro::Task<> toggleAndroid();
    QCoro::Task<> toggleIos();

private:
    QCoro::Task<> connectIos();
    // The steps after the speed test; false when one of them failed.
    QCoro::Task<bool> runIosConnect(qint64 locationId, std::optional<QList<SpeedTestRecord>> speedTests);
    void installStatusReporter();
    void markTunnelUp();
    qint64 now() const;

    MobileConnectionEnvironment m_env;
};

} // namespace talvex
