#pragma once

// Copying the terminal proxy command, for the tray's item and the side menu's entry (where
// the desktop shows no tray): the command goes to the clipboard only while a core runs and
// its ports are known (those of the client's last start), since a command that points at a
// closed port would break the terminal's programs.

#include "system/platform.h"

#include <QCoroTask>

#include <optional>

namespace talvex {

class Clipboard;
class ConnectionController;

enum class TerminalCopy {
    Copied,    // the command is on the clipboard
    NoCore,    // no core runs: nothing was copied
    NoCommand, // a core runs but its ports are unknown (a core of an earlier run), or the
               // platform has no such command: nothing was copied
};

// The command is the one of PLATFORM (the controller's when none is given).
QCoro::Task<TerminalCopy> copyTerminalCommand(ConnectionController &controller, Clipboard &clipboard,
                                              std::optional<Platform> platform = std::nullopt);

} // namespace talvex
