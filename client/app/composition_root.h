#pragma once

// The one place where the client's parts are made and wired: the preferences store, the
// settings of every backend request sequence (with the one network access manager they
// share), the process runner and the native channels with their desktop host, the core
// process with the system proxy, the connection state and its controller, the connect
// sequence with its speed test, and the home screen's routines. The window, talvex-connect,
// the end-to-end test and the connect benchmark all build the client through it; what
// differs between them is in CompositionOptions. It only constructs and wires: behaviour
// lives in the parts.

#include "backend/backend_client.h"
#include "connection/app_shell.h"
#include "connection/connection_prompts.h"
#include "core/connectivity_probe.h"
#include "core/data_folder.h"
#include "storage/key_material.h"
#include "system/clock.h"
#include "system/method_channel.h"
#include "system/native_calls.h"
#include "system/platform.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace talvex {

class ConnectionController;
class ConnectSequence;
class CoreProcess;
class DesktopNativeHost;
class HomeScreenHost;
class HomeScreenRoutines;
class HomeState;
class IncomingCalls;
class LocalStore;
class MobileConnection;
class QtProcessRunner;

// The extra CA file the build trusts (the development CA in the dev preset).
QString buildExtraCaFile();

struct CompositionOptions {
    Platform platform = buildPlatform();
    // The preferences: an INI file, or the platform's own store when empty. With key
    // material, a first start seeds the installation's keys and id.
    QString storeFile;
    std::optional<KeyMaterial> keyMaterial;
    // The environment of the programs the client runs (gsettings and the proxy tools).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    PathService paths = PathService::system();
    AssetStore assets;
    Clock clock = systemClock();
    // The built-in base URLs of every request sequence for a local date; empty: the build's list.
    std::function<BaseUrlList(QDate)> builtInBaseUrls;
    // A CA file that the backend requests, the speed test and the probe trust besides the
    // system's (the development CA); empty for none.
    QString extraCaFile = buildExtraCaFile();
    // The connection test's probe (its address, platform and attempt timeout); none: the build's.
    std::optional<ProbeRequest> probe;
    // When set, no backend request goes out while the privacy agreement is not stored (the
    // window's rule; talvex-connect has no agreement dialog).
    bool sendOnlyAfterPrivacyAgreement = false;
    // Where the user is asked and told. Required; must outlive the root.
    ConnectionPrompts *prompts = nullptr;
    // The screen and the application around the home screen's routines; the routines are
    // made only when both are given. Both must outlive the root.
    HomeScreenHost *screen = nullptr;
    AppShell *shell = nullptr;
};

class CompositionRoot {
public:
    explicit CompositionRoot(CompositionOptions options);
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot &) = delete;
    CompositionRoot &operator=(const CompositionRoot &) = delete;

    const CompositionOptions &options() const { return m_options; }
    const Clock &clock() const { return m_options.clock; }
    // Loaded (and seeded) when the root is made.
    LocalStore &store() { return *m_store; }
    QNetworkAccessManager &network() { return *m_network; }
    // The settings of a fresh BackendClient for one request sequence: the build's values with
    // this root's store, clock, built-in list, CA file and shared network access manager.
    BackendSettings backendSettings() const;

    QtProcessRunner &runner() { return *m_runner; }
    HostMethodChannel &desktopChannel() { return m_desktopChannel; }
    HostMethodChannel &clashChannel() { return m_clashChannel; }
    HostMethodChannel &ssChannel() { return m_ssChannel; }
    DesktopNativeHost &nativeHost() { return *m_nativeHost; }
    DesktopPlugin &desktop() { return m_desktop; }
    CoreProcess &core() { return *m_core; }
    HomeState &state() { return *m_state; }
    ConnectionController &controller() { return *m_controller; }
    ConnectSequence &connectSequence() { return *m_sequence; }
    IncomingCalls &incoming() { return *m_incoming; }
    // Null without a screen and a shell.
    HomeScreenRoutines *routines() { return m_routines.get(); }

private:
    CompositionOptions m_options;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QtProcessRunner> m_runner;
    HostMethodChannel m_desktopChannel;
    HostMethodChannel m_clashChannel;
    HostMethodChannel m_ssChannel;
    std::unique_ptr<DesktopNativeHost> m_nativeHost;
    DesktopPlugin m_desktop;
    std::unique_ptr<CoreProcess> m_core;
    std::unique_ptr<HomeState> m_state;
    std::unique_ptr<ConnectionController> m_controller;
    std::unique_ptr<ConnectSequence> m_sequence;
    std::unique_ptr<IncomingCalls> m_incoming;
    std::unique_ptr<MobileConnection> m_mobile;
    std::unique_ptr<HomeScreenRoutines> m_routines;
};

} // namespace talvex
