/*
 * Builds the shell line that sends a terminal's traffic through local HTTP and SOCKS ports, and
 * puts it on the clipboard once an awaited check has found the core running.
 */
#include "system/terminal_command.h"

#include <QClipboard>

namespace talvex {

QString terminalProxyCommand(Platform platform, int httpPort, int socksPort) {
    const QString http = QStringLiteral("http://127.0.0.1:") + QString::number(httpPort);
    switch (platform) {
    case Platform::MacOS:
    case Platform::Linux:
        return QStringLiteral("export https_proxy=") + http + QStringLiteral(" http_proxy=") + http +
               QStringLiteral(" all_proxy=socks5://127.0.0.1:") + QString::number(socksPort);
    case Platform::Windows:
        return QStringLiteral("set http_proxy=") + http + QStringLiteral(" && set https_proxy=") + http +
               QStringLiteral(" && $env:http_proxy=\"") + http + QStringLiteral("\" && $env:https_proxy=\"") +
               http + QStringLiteral("\" ");
    default:
        return {};
    }
}

QCoro::Task<> copyTerminalProxyCommand(Platform platform, std::function<QCoro::Task<bool>()> isCoreRunning,
                                       QClipboard *clipboard, int httpPort, int socksPort) {
    if (!co_await isCoreRunning()) {
        co_return;
    }
    const QString command = terminalProxyCommand(platform, httpPort, socksPort);
    // An empty command or a null clipboard leaves the clipboard's present text untouched.
    if (command.isEmpty() || !clipboard) {
        co_return;
    }
    clipboard->setText(command);
}

} // namespace talvex
