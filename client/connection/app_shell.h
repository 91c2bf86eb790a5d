#pragma once

// What the connection controller asks of the application around it when the program
// ends: closing the main window, the platform's own close, ending the process. The
// desktop application implements it; tests record the calls.

#include <QCoroTask>

namespace talvex {

class AppShell {
public:
    virtual ~AppShell() = default;

    // Closes the main window: on Windows by posting the window's close system command
    // (message 274, command 61536) to it, elsewhere through the window frame's close.
    virtual void closeMainWindow() = 0;
    // Asks the platform navigator to close ("SystemNavigator.pop").
    virtual QCoro::Task<> popNavigator() = 0;
    // Ends the process with EXIT_CODE.
    virtual void endProcess(int exitCode) = 0;
};

} // namespace talvex
