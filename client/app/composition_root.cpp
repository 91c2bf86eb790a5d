/*
 * Builds the client's object graph in one constructor and hands out the settings for backend
 * requests. Parts are made in the order of their dependencies: store, runner and channels first,
 * then the core, the state and the controller, then what drives the controller. They refer to each
 * other by reference or raw pointer, so the order of the members in the class also decides that
 * users are destroyed before what they use. Store, clock and network manager are shared by all
 * request sequences through backendSettings().
 */
#include "app/composition_root.h"

#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "connection/home_state.h"
#include "connection/mobile_connection.h"
#include "connection/speed_test.h"
#include "core/core_process.h"
#include "storage/local_store.h"
#include "system/desktop_native_host.h"
#include "system/incoming_calls.h"
#include "system/process_runner.h"

#include <QNetworkAccessManager>

#include "talvex_build_settings.h"

namespace talvex {

// Serves as the default of CompositionOptions::extraCaFile, which a caller can replace.
QString buildExtraCaFile() {
    return QString::fromUtf8(build::extraCaFile);
}

// Members are initialized in the order of their declaration, so m_options must stay first: the
// store and the runner read from it, and the parameter has been moved from by then.
CompositionRoot::CompositionRoot(CompositionOptions options)
    : m_options(std::move(options)),
      m_store(std::make_unique<LocalStore>(m_options.storeFile, m_options.keyMaterial)),
      m_network(std::make_unique<QNetworkAccessManager>()),
      m_runner(std::make_unique<QtProcessRunner>(m_options.platform, m_options.environment)),
      m_desktopChannel(QString::fromLatin1(channel::desktopNative)),
      m_clashChannel(QString::fromLatin1(channel::clash)),
      m_ssChannel(QString::fromLatin1(channel::shadowsocks)), m_desktop(m_desktopChannel) {
    // Checked in debug builds alone; the controller below dereferences the pointer in any build.
    Q_ASSERT(m_options.prompts);
    // Must come before the parts below, which are handed the store as already loaded.
    m_store->load();
    // The host and the DesktopPlugin objects share m_desktopChannel, the plugins making the calls
    // and the host serving them.
    m_nativeHost = std::make_unique<DesktopNativeHost>(m_options.platform, *m_runner, m_desktopChannel);
    m_core = std::make_unique<CoreProcess>(m_options.platform, m_options.paths, *m_runner,
                                           DesktopPlugin(m_desktopChannel));

    m_state = std::make_unique<HomeState>();
    m_state->setLastFocusCheckAt(m_options.clock());
    m_controller =
        std::make_unique<ConnectionController>(*m_state, *m_core, *m_options.prompts, m_options.paths);
    m_controller->setStore(m_store.get());
    m_controller->setClock(m_options.clock);
    if (m_options.probe) {
        m_controller->setProbeTemplate(*m_options.probe);
    }

    // A function rather than a value, so each request sequence gets settings made at the moment it
    // starts. It captures this, which is sound because the root cannot be copied or moved.
    const auto settings = [this] { return backendSettings(); };
    const auto speedTests = [this, settings](std::function<void(bool)> measuring) {
        return prepareSpeedTests(
            SpeedTestEnvironment{*m_store, m_desktop, settings, m_options.clock, m_options.extraCaFile},
            std::move(measuring));
    };
    ConnectEnvironment connect;
    connect.store = m_store.get();
    connect.backendSettings = settings;
    connect.assets = m_options.assets;
    connect.prepareSpeedTests = speedTests;
    m_sequence = std::make_unique<ConnectSequence>(*m_controller, std::move(connect));
    // Controller and sequence need each other: the sequence is built on the finished controller,
    // then its attempt is handed back.
    m_controller->setConnectSequence(m_sequence->attempt());

    // Made on all platforms and before its two users below, which keep a plain pointer to it.
    m_incoming = std::make_unique<IncomingCalls>(m_desktopChannel, m_ssChannel);
    // On other platforms m_mobile stays null and the controller gets no mobile toggle.
    if (m_options.platform == Platform::Android || m_options.platform == Platform::IOS) {
        MobileConnectionEnvironment mobile{
            .state = *m_state,
            .prompts = *m_options.prompts,
            .store = *m_store,
            .clash = ClashPlugin(m_clashChannel),
            .ss = SsPlugin(m_ssChannel),
            .incoming = m_incoming.get(),
            .backendSettings = settings,
            .prepareSpeedTests = [speedTests] { return speedTests({}); },
            .nowMs = m_options.clock,
            .reportTunnel = [controller = m_controller.get()](bool up) { controller->observeTunnel(up); },
        };
        m_mobile = std::make_unique<MobileConnection>(std::move(mobile));
        m_controller->setMobileToggle(m_mobile->toggle(m_options.platform));
    }

    if (m_options.screen && m_options.shell) {
        m_routines = std::make_unique<HomeScreenRoutines>(
            *m_controller,
            HomeEnvironment{*m_store, *m_options.screen, *m_options.shell, DesktopPlugin(m_desktopChannel),
                            SsPlugin(m_ssChannel), m_incoming.get(), settings, m_options.clock, 0});
    }
}

// Defined here because the header only forward-declares the owned types, and unique_ptr needs them
// complete to delete them.
CompositionRoot::~CompositionRoot() = default;

// The result holds raw pointers to the store and the network manager, so it must not outlive the
// root.
BackendSettings CompositionRoot::backendSettings() const {
    BackendSettings settings = BackendSettings::fromBuild();
    settings.platform = m_options.platform;
    // Replaced only when given, since an empty function would wipe out the build's list.
    if (m_options.builtInBaseUrls) {
        settings.builtInBaseUrls = m_options.builtInBaseUrls;
    }
    settings.localDate = [clock = m_options.clock] { return localDate(clock); };
    settings.currentTimeMs = m_options.clock;
    settings.readStore = [store = m_store.get()] { return readStoreState(*store); };
    settings.extraCaFile = m_options.extraCaFile;
    settings.network = m_network.get();
    if (m_options.sendOnlyAfterPrivacyAgreement) {
        // The store is asked at each call, so an agreement given later counts without new
        // settings. A missing value counts as not agreed.
        settings.maySend = [store = m_store.get()] { return store->isPrivacyAgreed().valueOr(false); };
    }
    return settings;
}

} // namespace talvex
