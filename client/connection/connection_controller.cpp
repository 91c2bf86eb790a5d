#include "connection/connection_controller.h"

#include "i18n/strings.h"
#include "storage/local_store.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <QCoroSignal>

#include <memory>
#include <optional>

Q_LOGGING_CATEGORY(lcConnection, "talvex.connection")

namespace talvex {

ConnectionController::ConnectionController(HomeState &state, CoreProcess &core, ConnectionPrompts &prompts,
                                           PathService paths, QObject *parent)
    : QObject(parent), m_state(state), m_core(core), m_prompts(prompts), m_paths(std::move(paths)) {}

QCoro::Task<> ConnectionController::toggleConnection() {
    const Platform where = platform();
    if (where == Platform::Android || where == Platform::IOS) {
        if (m_mobileToggle) {
            co_await m_mobileToggle();
        }
        co_return;
    }
    if (where != Platform::Windows && where != Platform::MacOS && where != Platform::Linux) {
        co_return;
    }
    if (m_pressDeciding) {
        qCDebug(lcConnection) << "press ignored: the previous press is still being handled";
        co_return;
    }
    m_pressDeciding = true;
    const bool running = co_await m_core.isCoreRunning();
    m_pressDeciding = false;

    if (running) {
        // Windows disconnects even during an attempt; macOS and Linux ignore the press then.
        if (m_state.isBusy() && platform() != Platform::Windows) {
            qCDebug(lcConnection) << "press ignored: a connect attempt is busy";
            co_return;
        }
        co_await disconnect();
        co_return;
    }
    if (m_state.isBusy()) {
        qCDebug(lcConnection) << "press ignored: a connect attempt is busy";
        co_return;
    }
    co_await runConnectAttempt();
}

QCoro::Task<> ConnectionController::runConnectAttempt() {
    m_state.setIsBusy(true);
    m_state.setConnectedProxyName(QString());
    try {
        if (m_connectSequence) {
            co_await m_connectSequence();
        } else {
            qCWarning(lcConnection) << "no connect sequence for this platform";
        }
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "connect attempt failed:" << error.what();
    }
    m_state.setIsBusy(false);
}

QCoro::Task<> ConnectionController::disconnect() {
    try {
        co_await m_core.stopCore();
        m_state.setIsConnected(false);
        co_return;
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "disconnect:" << error.message();
    }
    // The core may still run; the state says what is true rather than what was wanted.
    m_state.setIsConnected(co_await m_core.isCoreRunning());
}

QCoro::Task<int> ConnectionController::runConnectionTest(int httpPort, int tries) {
    const Strings strings{};
    const QString waiting = strings.waitingResponse();
    if (m_state.testDetailText() == waiting) {
        co_return 0;
    }
    m_state.setTestDetailText(waiting);

    // Two workers probe at once; the first answer wins and the later one is dropped
    // together with the mailbox when this test ends.
    ProbeMailbox mailbox;
    std::optional<int> first;
    for (int worker = 0; worker < 2; ++worker) {
        ProbeRequest request = m_probe;
        request.attempts = std::max(tries, 1);
        request.httpPort = httpPort;
        request.socksPort = m_state.socksPort();
        request.temporaryDirectory = m_paths.temporaryDirectory;
        startProbeWorker(std::move(request), &mailbox, [&mailbox, &first](int result) {
            if (first) {
                return;
            }
            first = result;
            Q_EMIT mailbox.ready(result);
        });
    }
    if (!first) {
        co_await qCoro(&mailbox, &ProbeMailbox::ready);
    }
    const int result = *first;

    if (result < 0) {
        m_state.setTestDetailText(QString::fromLatin1(internetUnavailableText));
    } else {
        const QString line = strings.httpsHandshakeTs(result);
        m_state.setTestDetailText(line);
        // Cleared only if still shown, so a test started meanwhile keeps its own line.
        QTimer::singleShot(m_testLineLifetime, &m_state, [state = QPointer<HomeState>(&m_state), line] {
            if (state && state->testDetailText() == line) {
                state->setTestDetailText(QString());
            }
        });
    }
    co_return result;
}

QCoro::Task<> ConnectionController::offerReconnect() {
    if (!co_await m_core.isCoreRunning()) {
        co_return;
    }
    const Strings strings{};
    PromptRequest prompt;
    prompt.kind = PromptKind::ConnectionTimeout;
    prompt.title = strings.vpnDisconnect();
    prompt.message = strings.vpnReconnect();
    prompt.buttons = {strings.ok(), strings.cancel()};
    const std::optional<bool> answer = co_await m_prompts.ask(prompt);
    if (answer.value_or(false)) {
        co_await toggleConnection();
    }
}

void ConnectionController::offerReconnectDetached() {
    // A started task runs to its end on its own once its handle is dropped.
    [[maybe_unused]] auto task = offerReconnect();
}

bool ConnectionController::keepConnection() const {
    return m_store && m_store->isKeepConnection();
}

QCoro::Task<> ConnectionController::dropAndMaybeReconnect() {
    try {
        co_await m_core.stopCore();
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "ending the core after a failed test:" << error.message();
    }
    m_state.setIsConnected(false);
    if (keepConnection()) {
        // No core runs now, so the press connects.
        co_await toggleConnection();
    } else {
        // Shows nothing while no core runs: the connection stays down.
        co_await offerReconnect();
    }
}

QCoro::Task<> ConnectionController::watcherTick() {
    try {
        if (!co_await m_core.isCoreRunning()) {
            co_return;
        }
        const int result = co_await runConnectionTest(m_state.httpPort(), watcherTries);
        if (result >= 0) {
            co_return;
        }
        qCInfo(lcConnection) << "watcher: the connection test failed; ending the core";
        co_await dropAndMaybeReconnect();
    } catch (const std::exception &error) {
        qCWarning(lcConnection).noquote() << "watcher tick failed:" << error.what();
    }
}

QCoro::Task<> ConnectionController::focusCheck(bool coreRunning) {
    m_state.setIsConnected(coreRunning);
    if (!coreRunning) {
        co_return;
    }
    const QString httpPort = QString::number(m_state.httpPort());
    if (!co_await m_core.systemProxy().isSystemProxySet(httpPort)) {
        qCInfo(lcConnection) << "the system proxy no longer points at the core; setting it again";
        co_await m_core.systemProxy().setSystemProxy(httpPort, QString::number(m_state.socksPort()));
    }
    const qint64 now = m_nowMs ? m_nowMs() : QDateTime::currentMSecsSinceEpoch();
    if (now - m_state.lastFocusCheckAt() < focusTestSpacingMs) {
        co_return;
    }
    m_state.setLastFocusCheckAt(now);
    const int result = co_await runConnectionTest(m_state.httpPort(), focusTries);
    if (result < 0) {
        qCInfo(lcConnection) << "focus check: the connection test failed; ending the core";
        co_await dropAndMaybeReconnect();
    }
}

QCoro::Task<> ConnectionController::quitApplication(AppShell &shell) {
    shell.closeMainWindow();
    if (co_await m_core.isCoreRunning()) {
        try {
            co_await m_core.stopCore();
        } catch (const CoreError &error) {
            qCWarning(lcConnection).noquote() << "quit:" << error.message();
        }
    }
    co_await shell.popNavigator();
    shell.endProcess(0);
}

QCoro::Task<> ConnectionController::appTerminate() {
    try {
        if (platform() == Platform::Windows) {
            co_await m_core.stopCore(true);
        } else if (co_await m_core.isCoreRunning()) {
            co_await m_core.stopCore();
        }
    } catch (const CoreError &error) {
        qCWarning(lcConnection).noquote() << "terminate:" << error.message();
    }
}

} // namespace talvex
