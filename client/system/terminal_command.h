#pragma once

#include "system/platform.h"

#include <QString>

#include <QCoroTask>

#include <functional>

class QClipboard;

namespace talvex {

// The one-line shell command that points a terminal's proxy variables at the core:
// macOS and Linux an `export` of https_proxy, http_proxy and all_proxy; Windows the
// command-prompt and the PowerShell forms of http_proxy and https_proxy. Empty on
// other platforms.
QString terminalProxyCommand(Platform platform, int httpPort, int socksPort);

// Copies the terminal proxy command to CLIPBOARD when the core runs; does nothing
// when it does not, or on a platform without a command. The ports are those
// recorded when the core was last started.
QCoro::Task<> copyTerminalProxyCommand(Platform platform, std::function<QCoro::Task<bool>()> isCoreRunning,
                                       QClipboard *clipboard, int httpPort, int socksPort);

} // namespace talvex
