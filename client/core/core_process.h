#pragma once

// The core as an operating-system process: starting it (together with the system
// proxy), stopping it (switching the system proxy off) and asking whether it runs.
// Whether the core runs is always asked anew by its image name, so a core left by an
// earlier run of the client is found and ended too.
// - Windows: commands and the start go through the desktop native channel.
// - macOS: the process runner with the system's shell tools; the core is started
//   with an argument list.
// - Linux: the core is started with an argument list as a child process owned by this
//   object; its standard output and error are read as they arrive and written to the
//   log (category talvex.core, debug level), line by line, so it never blocks on a
//   full pipe. stopCore ends the child (SIGTERM, SIGKILL after a grace period) and
//   reaps it, then every other process of this user with the core's exact image name.
//   When the object is destroyed while its core still runs, the core is ended the
//   same way, blocking for at most a few seconds, and a warning is logged: its output
//   pipes close with the object, and an unowned core with nobody reading its output is
//   worse than none. The system proxy is not touched then: callers call stopCore
//   before they let go (the connection code does on quit). A client that dies without
//   running any destructor leaves its core to init; the next startCore or stopCore
//   ends it by name.
// - Other platforms: no core; startCore fails, isCoreRunning is false.

#include "core/data_folder.h"
#include "system/native_calls.h"
#include "system/process_runner.h"
#include "system/system_proxy.h"

#include <QList>

#include <chrono>
#include <functional>
#include <memory>

namespace talvex {

namespace core {
inline constexpr char windowsKillCommand[] = "taskkill /im talvexlabfw.exe /f";
inline constexpr char windowsListCommand[] = "tasklist.exe";
inline constexpr char macKillScript[] = "ps -ef | grep 'talvexlabfw' | awk '{print $2}' | xargs kill -9";
inline constexpr char macFindScript[] = "ps aux | grep 'talvexlabfw' | grep -v grep";
inline constexpr char linuxImageName[] = "talvexlabfw";
} // namespace core

// Live processes of the user running the client whose image name (the kernel's
// "comm", as /proc reports it) is exactly NAME. PROC_ROOT is normally "/proc".
QList<qint64> findUserProcesses(const QString &name, const QString &procRoot = QStringLiteral("/proc"));

// Ends the processes of findUserProcesses(NAME): SIGTERM, then SIGKILL for those still
// alive after GRACE. Completes when none is left or after GRACE and as long again.
QCoro::Task<> endUserProcesses(QString name, std::chrono::milliseconds grace = std::chrono::seconds(3));

class CoreChild;

class CoreProcess {
public:
    // DESKTOP is the native channel used on Windows; RUNNER runs the macOS commands
    // (and, through the system proxy, gsettings and friends). The Linux core is not
    // started through RUNNER: this object owns it.
    CoreProcess(Platform platform, PathService paths, ProcessRunner &runner, DesktopPlugin desktop);
    // Ends a core child that still runs (Linux; see above).
    ~CoreProcess();
    CoreProcess(const CoreProcess &) = delete;
    CoreProcess &operator=(const CoreProcess &) = delete;

    Platform platform() const { return m_platform; }
    // Absolute paths of the core executable, the data folder and the configuration file.
    QString corePath() const;
    QString dataFolder() const { return dataFolderPath(m_paths); }
    QString configPath() const;
    // The command line handed to "startClashProcess" on Windows, paths quoted.
    QString windowsStartCommandLine() const;

    SystemProxy &systemProxy() { return m_proxy; }

    // Ends any old core, points the system proxy at the ports (decimal texts) and
    // starts a new core. True when the start was handed to the operating system (on
    // Linux: the child runs; a core that exits at once, say on a bad configuration,
    // still counts as started). A start that fails after the system proxy was set
    // switches it off again.
    QCoro::Task<bool> startCore(QString httpPort, QString socksPort);
    // Ends the core and switches the system proxy off. With PROXY_OFF_ONLY, Windows
    // only switches the proxy off natively. Throws CoreError when the system proxy
    // could not be switched off (on Linux: a desktop's settings tool failed or hung).
    QCoro::Task<> stopCore(bool proxyOffOnly = false);
    // The last resort of a client that must end now: kills the programs the runner waits
    // for, and on Linux the core this object started and every other core of the user,
    // with SIGKILL and without waiting. The system proxy is left as it is.
    void endNow();
    // Whether a process with the core's image name runs. Never throws.
    QCoro::Task<bool> isCoreRunning();
    // Linux: HANDLER runs when the core this object started exits without being asked to
    // (a crash, a configuration it refused after all). Elsewhere the watcher, the focus
    // check and the press find a gone core.
    void setExitHandler(std::function<void()> handler);

private:
    QCoro::Task<bool> startWindows(QString httpPort, QString socksPort);
    QCoro::Task<bool> startMac(QString httpPort, QString socksPort);
    QCoro::Task<bool> startLinux(QString httpPort, QString socksPort);
    QCoro::Task<> killMac();
    // After a start that failed once the system proxy was set: switches it off again.
    QCoro::Task<> undoProxy();

    Platform m_platform;
    PathService m_paths;
    ProcessRunner &m_runner;
    DesktopPlugin m_desktop;
    SystemProxy m_proxy;
    std::unique_ptr<CoreChild> m_child; // Linux: the core this object started
};

} // namespace talvex
