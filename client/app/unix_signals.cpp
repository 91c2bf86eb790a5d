#include "app/unix_signals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSignals, "talvex.signals")

namespace talvex {

namespace {

// The pipe between the signal handler and the notifier: [0] read, [1] write. -1 while no
// handler is installed. Only the write end is touched inside the signal handler.
std::array<int, 2> g_pipe{-1, -1};

extern "C" void onUnixSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // Nothing to do when the pipe is full: the first signal is already waiting there.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

QList<int> UnixSignalHandler::sessionEndSignals() {
    return {SIGTERM, SIGINT, SIGHUP};
}

UnixSignalHandler::UnixSignalHandler(std::function<void(int)> onSignal, QList<int> caught, QObject *parent)
    : QObject(parent), m_onSignal(std::move(onSignal)) {
    if (g_pipe[0] != -1) {
        qCWarning(lcSignals) << "a signal handler is already installed; this one stays inactive";
        return;
    }
    if (::pipe2(g_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcSignals) << "no pipe for the signal handler:" << strerror(errno);
        g_pipe = {-1, -1};
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalHandler::readPipe);

    for (const int signal : std::as_const(caught)) {
        struct sigaction action {};
        action.sa_handler = onUnixSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            qCWarning(lcSignals) << "signal" << signal << "could not be caught:" << strerror(errno);
            continue;
        }
        m_previous.emplace_back(signal, previous);
    }
}

UnixSignalHandler::~UnixSignalHandler() {
    for (const auto &[signal, previous] : m_previous) {
        ::sigaction(signal, &previous, nullptr);
    }
    if (m_notifier) {
        delete m_notifier;
        m_notifier = nullptr;
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe = {-1, -1};
    }
}

void UnixSignalHandler::readPipe() {
    std::array<unsigned char, 16> bytes{};
    ssize_t count = 0;
    int first = 0;
    // Empties the pipe: several signals may have arrived before the loop came round.
    while ((count = ::read(g_pipe[0], bytes.data(), bytes.size())) > 0) {
        if (first == 0) {
            first = bytes[0];
        }
    }
    if (first == 0) {
        return;
    }
    if (m_received != 0) {
        qCInfo(lcSignals) << "signal" << first << "while already ending; ignored";
        return;
    }
    m_received = first;
    qCInfo(lcSignals) << "signal" << first << "received: ending";
    if (m_onSignal) {
        m_onSignal(first);
    }
}

} // namespace talvex
