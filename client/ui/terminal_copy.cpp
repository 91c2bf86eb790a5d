/*
 * Asks the core whether it runs, looks up its ports and builds the proxy command, touching the
 * clipboard only as the last step so that each earlier return leaves its content alone.
 */
#include "ui/terminal_copy.h"

#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "system/terminal_command.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTerminalCopy, "talvex.terminal")

namespace talvex {

QCoro::Task<TerminalCopy> copyTerminalCommand(ConnectionController &controller, Clipboard &clipboard,
                                              std::optional<Platform> platform) {
    // Stays false when the query throws, so a failed query is logged and then reported as NoCore.
    bool running = false;
    try {
        running = co_await controller.core().isCoreRunning();
    } catch (const CoreError &error) {
        qCWarning(lcTerminalCopy).noquote() << "terminal command:" << error.message();
    }
    if (!running) {
        co_return TerminalCopy::NoCore;
    }
    const std::optional<int> httpPort = activeHttpPort();
    const std::optional<int> socksPort = activeSocksPort();
    // Both ports are required, as the command is built from the pair.
    if (!httpPort || !socksPort) {
        qCInfo(lcTerminalCopy) << "a core runs, but its ports are not known: nothing copied";
        co_return TerminalCopy::NoCommand;
    }
    const QString command =
        terminalProxyCommand(platform.value_or(controller.platform()), *httpPort, *socksPort);
    if (command.isEmpty()) {
        co_return TerminalCopy::NoCommand;
    }
    clipboard.setText(command);
    co_return TerminalCopy::Copied;
}

} // namespace talvex
