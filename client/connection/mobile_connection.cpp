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

void MobileConnection::markTunnelUp() {
    if (!m_env.store.saveStartTime(now()))
        qCWarning(lcConnection) << "could not store the start time of the mobile connection";
    m_env.state.setIsConnected(true);
}

void MobileConnection::installStatusReporter() {
    if (!m_env.incoming) {
        qCWarning(lcConnection) << "no receiver for tunnel status pushes; the state follows presses only";
        return;
    }
    // Holds the state only (not this object), guarded: the reporter lives in IncomingCalls.
    m_env.incoming->setVpnStatusListener([state = QPointer<HomeState>(&m_env.state)](int status) {
        if (!state)
            return;
        if (isTunnelConnected(status))
            state->setIsConnected(true);
        else if (status == 0 || status == 3)
            state->setIsConnected(false);
        else
            qCInfo(lcConnection) << "ignoring tunnel status" << status;
    });
}

QCoro::Task<> MobileConnection::toggleAndroid() {
    HomeState &state = m_env.state;
    // Flipped at every press and not otherwise cleared here.
    state.setIsBusy(!state.isBusy());
    try {
        if ((co_await m_env.clash.getClashRunning()).value) {
            if ((co_await m_env.clash.stopClashService()).value) {
                state.setIsConnected(false);
                co_return;
            }
            // The stop was refused or failed: the service may still run, so show what it
            // reports rather than a disconnect that might not have happened.
            const bool stillRunning = (co_await m_env.clash.getClashRunning()).value;
            qCWarning(lcConnection) << "the Clash service did not confirm its stop; running:" << stillRunning;
            state.setIsConnected(stillRunning);
            co_return;
        }
        // Each step only after the previous one answered true.
        bool answer = (co_await m_env.clash.startVpnRequestActivity()).value;
        if (answer)
            answer = (co_await m_env.clash.initTestClash()).value;
        if (answer)
            answer = (co_await m_env.clash.startClashService()).value;
        if (!answer)
            qCInfo(lcConnection) << "the Android VPN did not start";
        state.setIsConnected(answer);
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "Android connect button failed:" << error.what();
    }
}

QCoro::Task<> MobileConnection::toggleIos() {
    HomeState &state = m_env.state;
    int status = tunnelDown;
    try {
        status = (co_await m_env.ss.getSsRunning()).value;
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "could not read the tunnel status:" << error.what();
        co_return;
    }
    if (status != tunnelDown) {
        // A tunnel exists: let the native side toggle it, then read back where it ended.
        state.setIsBusy(true);
        int after = tunnelDown;
        bool read = true;
        try {
            co_await m_env.ss.startVpnRequestActivity();
            co_await QCoro::sleepFor(m_env.statusDelay);
            after = (co_await m_env.ss.getSsRunning()).value;
        } catch (const std::exception &error) {
            qCWarning(lcConnection).noquote() << "toggling the tunnel failed:" << error.what();
            read = false;
        }
        state.setIsBusy(false);
        if (read && after == tunnelUp)
            state.setIsConnected(true);
        else if (read && after == tunnelDown)
            state.setIsConnected(false);
        co_return;
    }
    if (state.isBusy())
        co_return;
    co_await connectIos();
}

QCoro::Task<> MobileConnection::connectIos() {
    HomeState &state = m_env.state;
    state.setIsBusy(true);
    const qint64 locationId = state.selectedLocationId();
    state.setConnectedProxyName(QString());

    bool succeeded = false;
    try {
        std::optional<QList<SpeedTestRecord>> speedTests;
        if (m_env.prepareSpeedTests)
            speedTests = co_await m_env.prepareSpeedTests(state);
        succeeded = co_await runIosConnect(locationId, std::move(speedTests));
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "iOS connect failed:" << error.what();
        succeeded = false;
    }
    if (!succeeded) {
        state.setIsBusy(false);
        m_env.prompts.showShortNotice(QString::fromLatin1(mobileConnectErrorText));
    }
}

QCoro::Task<bool> MobileConnection::runIosConnect(qint64 locationId,
                                                  std::optional<QList<SpeedTestRecord>> speedTests) {
    HomeState &state = m_env.state;
    {
        BackendSettings settings;
        if (m_env.backendSettings) {
            settings = m_env.backendSettings();
        } else {
            settings = BackendSettings::fromBuild();
            settings.readStore = [store = &m_env.store] { return readStoreState(*store); };
        }
        BackendClient client(std::move(settings));
        const auto profile = co_await client.fetchSsProfile(locationId, std::move(speedTests));
        if (!profile) {
            // Shown here and again by the caller, which gets the failure.
            qCInfo(lcConnection) << "the mobile profile request failed";
            state.setIsBusy(false);
            m_env.prompts.showShortNotice(QString::fromLatin1(mobileConnectErrorText));
            co_return false;
        }
    }

    const auto initialised = co_await m_env.ss.initSs(QString::fromLatin1(iosTunnelConfigurationJson));
    if (!initialised.implemented)
        co_return false;
    if (initialised.value) {
        installStatusReporter();
        if (!(co_await m_env.ss.startVpnRequestActivity()).implemented)
            co_return false;
    } else {
        m_env.prompts.showShortNotice(QString::fromLatin1(iosNotSupportedText));
    }

    co_await QCoro::sleepFor(m_env.statusDelay);
    const auto status = co_await m_env.ss.getSsRunning();
    if (!status.implemented)
        co_return false;
    state.setIsBusy(false);
    if (status.value == tunnelUp) {
        markTunnelUp();
        co_return true;
    }
    if (status.value == tunnelDown)
        state.setIsConnected(false);

    const auto vpnRunning = co_await m_env.ss.getVpnRunning();
    if (!vpnRunning.implemented)
        co_return false;
    if (vpnRunning.value)
        markTunnelUp();
    co_return true;
}

} // namespace talvex
