#pragma once

// One talvex per user and graphical session.
//
// A second start of the client must not touch what the running one owns: its core, the
// system proxy, the preferences. So before anything else the client claims a local socket
// whose name carries the user and the session's display. The first start listens on it; a
// later start connects, asks the first to bring its window to the front and ends.
//
// A socket file left behind by a client that was killed (SIGKILL, a crash) answers nobody:
// the next start removes it and listens itself. The check and the listening happen under a
// lock file beside the socket, so two starts at the same moment cannot both become the
// first; QLockFile sets aside a lock whose holder no longer runs.
//
// The conversation is one line each way: the later start writes "activate", the first
// answers "shown" once its window is forward, or "ending" while it is shutting down (its
// core and the system proxy are still being cleaned up). After "ending" the later start
// waits for the first to end and then claims the socket itself. A first that does not
// answer in time (still loading its window) gets the request when its event loop runs.

#include <QLocalServer>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <functional>

namespace talvex {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        // No other instance runs: this one listens now.
        First,
        // Another instance runs and was asked to show its window: end without doing anything.
        HandedOver,
        // No socket could be set up (the folder is not writable, the name too long): the
        // client runs without the guard.
        Unguarded,
    };

    // SERVERNAME: the socket's full path on Unix (QLocalServer's name elsewhere).
    explicit SingleInstance(QString serverName, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The socket for this user and graphical session: on Unix in XDG_RUNTIME_DIR (or the
    // temporary folder), named after the user id and the Wayland or X11 display; elsewhere
    // a name with the user and the session's name.
    static QString
    defaultServerName(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    // Blocking, before the event loop runs. ANSWERWAIT bounds the wait for the first's
    // answer, ENDINGWAIT the wait for a first that is ending.
    Claim claim(std::chrono::milliseconds answerWait = std::chrono::seconds(10),
                std::chrono::milliseconds endingWait = std::chrono::seconds(15));

    // What the first instance does when a later start asks for the window: true when the
    // window was brought forward, false while the client is ending. Without a handler the
    // request is answered "shown" and nothing else happens.
    void setActivationHandler(std::function<bool()> handler) { m_handler = std::move(handler); }

    QString serverName() const { return m_serverName; }
    // Whether this instance listens (claim() answered First).
    bool isListening() const { return m_server.isListening(); }

private:
    enum class Answer { Shown, Ending, None, NoServer };
    // Connects and asks for the window; NoServer when nothing listens.
    Answer askRunningInstance(std::chrono::milliseconds answerWait, std::chrono::milliseconds endingWait);
    void onConnection();

    QString m_serverName;
    // A child, so that it moves with this object to another thread.
    QLocalServer m_server;
    std::function<bool()> m_handler;
};

} // namespace talvex
