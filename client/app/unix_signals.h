#pragma once

// The end-of-session signals on Linux and the other Unix systems: SIGTERM (log-out,
// shutdown, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal closed). A
// signal handler may do almost nothing, so the handler only writes the signal's number
// into a pipe; a socket notifier on the other end runs the callback on the event loop of
// the thread that made the object, where the application can stop its core and switch
// the system proxy off like the tray's Exit does.
//
// The callback runs for the first signal only: the application is ending from then on,
// and a second Ctrl+C or a repeated SIGTERM must not start the clean-up again.

#include <QList>
#include <QObject>

#include <csignal>
#include <functional>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace talvex {

class UnixSignalHandler : public QObject {
    Q_OBJECT
public:
    // The signals a desktop session ends the client with.
    static QList<int> sessionEndSignals();

    // Installs the handler for CAUGHT. ON_SIGNAL gets the number of the first signal that
    // arrives, on this object's thread. One handler may be installed at a time in a process;
    // a second one stays inactive (isActive() false) and logs why.
    explicit UnixSignalHandler(std::function<void(int signal)> onSignal,
                               QList<int> caught = sessionEndSignals(), QObject *parent = nullptr);
    // Puts back the dispositions the signals had before.
    ~UnixSignalHandler() override;
    UnixSignalHandler(const UnixSignalHandler &) = delete;
    UnixSignalHandler &operator=(const UnixSignalHandler &) = delete;

    bool isActive() const { return m_notifier != nullptr; }
    // The first signal received, 0 before any.
    int received() const { return m_received; }

private:
    void readPipe();

    std::function<void(int)> m_onSignal;
    // Each caught signal with the disposition it had before.
    std::vector<std::pair<int, struct sigaction>> m_previous;
    QSocketNotifier *m_notifier = nullptr;
    int m_received = 0;
};

} // namespace talvex
