/*
 * Turns one press of the mobile connect button into a TunnelReport. Android runs through the Clash
 * channel in a single coroutine; iOS first reads the tunnel status, then either toggles the
 * existing tunnel or goes through connectIos, which wraps runIosConnect and turns its empty result
 * into a notice and Down. Status pushes that arrive later take a separate path, through the
 * listener set during an iOS connect.
 */
#include "connection/mobile_connection.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>

#include <QCoroTimer>

#include <exception>

Q_DECLARE_LOGGING_CATEGORY(lcConnection)

namespace talvex {

namespace {

// Tunnel statuses of "GET_SS_RUNNING".
constexpr int tunnelDown = 0;
constexpr int tunnelUp = 2;

} // namespace

MobileConnection::MobileConnection(MobileConnectionEnvironment env) : m_env(std::move(env)) {}

qint64 MobileConnection::now() const {
    return m_env.nowMs ? m_env.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

TunnelReport MobileConnection::markTunnelUp() {
    if (!m_env.store.saveStartTime(now()))
        qCWarning(lcConnection) << "could not store the start time of the mobile connection";
    return TunnelReport::Up;
}

// The returned callable captures this, so the object has to outlive it; every platform other than
// IOS gets the Android path.
ConnectionController::MobileToggle MobileConnection::toggle(Platform platform) {
    if (platform == Platform::IOS)
        return [this] { return toggleIos(); };
    return [this] { return toggleAndroid(); };
}

void MobileConnection::installStatusReporter() {
    if (!m_env.incoming) {
        qCWarning(lcConnection) << "no receiver for tunnel status pushes; the state follows presses only";
        return;
    }
    // The reporter lives in IncomingCalls; it holds the report function only, not this object.
    m_env.incoming->setVpnStatusListener([report = m_env.reportTunnel](int status) {
        if (!report)
            return;
        // isTunnelConnected is asked first; of the remaining statuses 0 and 3 report down, and the
        // others leave the state as it is.
        if (isTunnelConnected(status))
            report(true);
        else if (status == 0 || status == 3)
            report(false);
        else
            qCInfo(lcConnection) << "ignoring tunnel status" << status;
    });
}

QCoro::Task<TunnelReport> MobileConnection::toggleAndroid() {
    try {
        if ((co_await m_env.clash.getClashRunning()).value) {
            if ((co_await m_env.clash.stopClashService()).value) {
                co_return TunnelReport::Down;
            }
            // The stop was refused or failed: the service may still run, so report what it
            // says rather than a disconnect that might not have happened.
            const bool stillRunning = (co_await m_env.clash.getClashRunning()).value;
            qCWarning(lcConnection) << "the Clash service did not confirm its stop; running:" << stillRunning;
            co_return stillRunning ? TunnelReport::Up : TunnelReport::Down;
        }
        // Each step only after the previous one answered true.
        bool answer = (co_await m_env.clash.startVpnRequestActivity()).value;
        // A false answer from startVpnRequestActivity skips both later calls and leaves answer
        // false, so the report is Down.
        if (answer)
            answer = (co_await m_env.clash.initTestClash()).value;
        if (answer)
            answer = (co_await m_env.clash.startClashService()).value;
        if (!answer)
            qCInfo(lcConnection) << "the Android VPN did not start";
        co_return answer ? TunnelReport::Up : TunnelReport::Down;
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "Android connect button failed:" << error.what();
    }
    // Reached only after an exception, when it is unknown how far the native side got, so neither
    // Up nor Down is claimed.
    co_return TunnelReport::Unchanged;
}

QCoro::Task<TunnelReport> MobileConnection::toggleIos() {
    int status = tunnelDown;
    try {
        status = (co_await m_env.ss.getSsRunning()).value;
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "could not read the tunnel status:" << error.what();
        // Without a status it is unknown whether to toggle or to connect, so nothing is started.
        co_return TunnelReport::Unchanged;
    }
    // Any nonzero status counts, not only tunnelUp: with status 1 the press still toggles instead
    // of fetching a profile.
    if (status != tunnelDown) {
        // A tunnel exists: let the native side toggle it, then read back where it ended.
        try {
            co_await m_env.ss.startVpnRequestActivity();
            co_await QCoro::sleepFor(m_env.statusDelay);
            const int after = (co_await m_env.ss.getSsRunning()).value;
            if (after == tunnelUp)
                co_return TunnelReport::Up;
            if (after == tunnelDown)
                co_return TunnelReport::Down;
        } catch (const std::exception &error) {
            qCWarning(lcConnection).noquote() << "toggling the tunnel failed:" << error.what();
        }
        co_return TunnelReport::Unchanged;
    }
    co_return co_await connectIos();
}

QCoro::Task<TunnelReport> MobileConnection::connectIos() {
    // Read before the speed test is awaited, so a location selected meanwhile does not alter this
    // connect.
    const qint64 locationId = m_env.state.selectedLocationId();
    std::optional<TunnelReport> report;
    try {
        std::optional<QList<SpeedTestRecord>> speedTests;
        if (m_env.prepareSpeedTests)
            speedTests = co_await m_env.prepareSpeedTests();
        report = co_await runIosConnect(locationId, std::move(speedTests));
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "iOS connect failed:" << error.what();
    }
    // Empty after an exception and after a nullopt from runIosConnect alike; both end in this
    // notice and Down.
    if (!report) {
        m_env.prompts.showShortNotice(QString::fromLatin1(mobileConnectErrorText));
        co_return TunnelReport::Down;
    }
    co_return *report;
}

QCoro::Task<std::optional<TunnelReport>>
MobileConnection::runIosConnect(qint64 locationId, std::optional<QList<SpeedTestRecord>> speedTests) {
    {
        BackendSettings settings;
        if (m_env.backendSettings) {
            settings = m_env.backendSettings();
        } else {
            settings = BackendSettings::fromBuild();
            // The lambda keeps a pointer to the store, so the store has to outlive the client
            // built from these settings.
            settings.readStore = [store = &m_env.store] { return readStoreState(*store); };
        }
        BackendClient client(std::move(settings));
        const auto profile = co_await client.fetchSsProfile(locationId, std::move(speedTests));
        if (!profile) {
            // Shown here and again by the caller, which gets the failure.
            qCInfo(lcConnection) << "the mobile profile request failed";
            m_env.prompts.showShortNotice(QString::fromLatin1(mobileConnectErrorText));
            co_return std::nullopt;
        }
    }

    const auto initialised = co_await m_env.ss.initSs(QString::fromLatin1(iosTunnelConfigurationJson));
    // implemented and value are separate answers: an unimplemented call fails the whole connect,
    // while a false value only shows a notice and the status is still read below.
    if (!initialised.implemented)
        co_return std::nullopt;
    if (initialised.value) {
        // Installed before the VPN is asked for, so that status pushes caused by the request find
        // a listener.
        installStatusReporter();
        if (!(co_await m_env.ss.startVpnRequestActivity()).implemented)
            co_return std::nullopt;
    } else {
        m_env.prompts.showShortNotice(QString::fromLatin1(iosNotSupportedText));
    }

    co_await QCoro::sleepFor(m_env.statusDelay);
    const auto status = co_await m_env.ss.getSsRunning();
    if (!status.implemented)
        co_return std::nullopt;
    if (status.value == tunnelUp)
        co_return markTunnelUp();
    TunnelReport report = status.value == tunnelDown ? TunnelReport::Down : TunnelReport::Unchanged;

    const auto vpnRunning = co_await m_env.ss.getVpnRunning();
    if (!vpnRunning.implemented)
        co_return std::nullopt;
    // A running VPN overrides the tunnel status: status 0 gives Down at first, but becomes Up with
    // a stored start time if getVpnRunning answers true; status 1 without a running VPN stays
    // Unchanged.
    if (vpnRunning.value)
        report = markTunnelUp();
    co_return report;
}

} // namespace talvex
