#include "core/core_process.h"

#include "core/core_config.h"
#include "core/core_log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroSignal>
#include <QCoroTimer>

#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/types.h>
#include <unistd.h>
#endif

namespace talvex {

namespace {

QString coreFileName(Platform platform) {
    return platform == Platform::Windows ? QStringLiteral("talvexlabfw.exe") : QStringLiteral("talvexlabfw");
}

QByteArray readSmallFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

// The real user id in /proc/PID/status ("Uid:\treal\teffective\tsaved\tfs").
std::optional<uint> realUid(const QByteArray &status) {
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            bool ok = false;
            const uint uid = fields.value(0).toUInt(&ok);
            return ok ? std::optional<uint>(uid) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The state letter of /proc/PID/stat ("PID (COMM) S ..."; COMM may hold spaces and parentheses).
char processState(const QByteArray &stat) {
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : '?';
}

// How long the core gets to end after SIGTERM before SIGKILL (it forces its own shutdown
// after a second).
constexpr std::chrono::milliseconds endGrace = std::chrono::seconds(3);

// A line of the core's output longer than this is logged in pieces, so a core that never
// writes a line feed cannot grow the buffer without bound.
constexpr qsizetype longestLine = 16 * 1024;

struct DeleteLater {
    void operator()(QObject *object) const {
        object->disconnect();  // its handlers point into the CoreChild
        object->deleteLater(); // never inside one of its own signals
    }
};

} // namespace

// The core started on Linux: a child process with its standard output and error merged
// into one pipe, read whenever data arrives and logged line by line.
class CoreChild {
public:
    CoreChild() = default;
    CoreChild(const CoreChild &) = delete;
    CoreChild &operator=(const CoreChild &) = delete;
    ~CoreChild();

    // Starts PROGRAM with ARGUMENTS (no shell) and completes once it runs or failed to.
    QCoro::Task<StartResult> start(QString program, QStringList arguments);
    // Ends the child if it runs: SIGTERM, SIGKILL after GRACE; completes once it is reaped.
    QCoro::Task<> end(std::chrono::milliseconds grace);
    // SIGKILL at once, without waiting.
    void kill();
    // Called (from the event loop) when a child exits that nobody asked to end.
    std::function<void()> onExitedByItself;

private:
    void drain(QProcess *process);
    void flush();
    void finished(QProcess *process, int exitCode, QProcess::ExitStatus status);

    std::unique_ptr<QProcess, DeleteLater> m_process;
    QByteArray m_partial; // output after the last complete line
    bool m_ending = false;
};

CoreChild::~CoreChild() {
    QProcess *process = m_process.get();
    if (!process || process->state() == QProcess::NotRunning) {
        return;
    }
    // Blocking is acceptable here: this runs when the client lets go of the core without
    // stopCore, normally while it quits. The waits keep reading the output.
    qCWarning(lcCore) << "the core" << process->processId() << "still runs as its owner goes; ending it";
    m_ending = true;
    process->terminate();
    if (!process->waitForFinished(static_cast<int>(endGrace.count()))) {
        process->kill();
        if (!process->waitForFinished(static_cast<int>(endGrace.count()))) {
            qCWarning(lcCore) << "the core" << process->processId() << "is still running after SIGKILL";
        }
    }
}

QCoro::Task<StartResult> CoreChild::start(QString program, QStringList arguments) {
    StartResult result;
    std::unique_ptr<QProcess, DeleteLater> owned(new QProcess);
    QProcess *process = owned.get();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [this, process] { drain(process); });
    QObject::connect(
        process, &QProcess::finished, process,
        [this, process](int exitCode, QProcess::ExitStatus status) { finished(process, exitCode, status); });
    m_process = std::move(owned);
    m_partial.clear();
    m_ending = false;

    result.started = co_await startAndSettle(process, program, arguments);
    if (!result.started) {
        result.failureText = commandText(program, arguments) + QStringLiteral(" could not be started: ") +
                             process->errorString();
        m_process.reset();
    } else {
        qCDebug(lcCore) << "the core runs as process" << process->processId();
    }
    co_return result;
}

QCoro::Task<> CoreChild::end(std::chrono::milliseconds grace) {
    QProcess *process = m_process.get();
    if (!process || process->state() == QProcess::NotRunning) {
        co_return;
    }
    // Until QProcess reaps it, the child's id cannot be reused: the signals reach the core.
    m_ending = true;
    process->terminate();
    if (co_await qCoro(process, &QProcess::finished, grace)) {
        co_return;
    }
    qCWarning(lcCore) << "the core" << process->processId() << "ignored SIGTERM; killing it";
    process->kill();
    if (!co_await qCoro(process, &QProcess::finished, grace)) {
        qCWarning(lcCore) << "the core" << process->processId() << "is still running after SIGKILL";
    }
}

void CoreChild::kill() {
    QProcess *process = m_process.get();
    if (!process || process->state() == QProcess::NotRunning) {
        return;
    }
    m_ending = true;
    process->kill();
}

void CoreChild::drain(QProcess *process) {
    m_partial += process->readAllStandardOutput();
    qsizetype from = 0;
    for (qsizetype feed = m_partial.indexOf('\n'); feed >= 0; feed = m_partial.indexOf('\n', from)) {
        QByteArrayView line = QByteArrayView(m_partial).sliced(from, feed - from);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        qCDebug(lcCore).noquote() << "core:" << QString::fromUtf8(line);
        from = feed + 1;
    }
    m_partial.remove(0, from);
    if (m_partial.size() >= longestLine) {
        flush();
    }
}

void CoreChild::flush() {
    if (!m_partial.isEmpty()) {
        qCDebug(lcCore).noquote() << "core:" << QString::fromUtf8(m_partial);
        m_partial.clear();
    }
}

void CoreChild::finished(QProcess *process, int exitCode, QProcess::ExitStatus status) {
    drain(process);
    flush();
    if (m_ending) {
        qCDebug(lcCore) << "the core ended";
    } else if (status == QProcess::CrashExit) {
        qCWarning(lcCore) << "the core crashed";
    } else {
        qCWarning(lcCore) << "the core exited by itself with code" << exitCode;
    }
    if (!m_ending && onExitedByItself) {
        onExitedByItself();
    }
}

QList<qint64> findUserProcesses(const QString &name, const QString &procRoot) {
    QList<qint64> found;
#ifdef Q_OS_UNIX
    const uint me = ::getuid();
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) {
            continue;
        }
        const QString folder = procRoot + QLatin1Char('/') + entry;
        // The kernel's name of the process, without the line feed; compared whole.
        if (readSmallFile(folder + QStringLiteral("/comm")).trimmed() != name.toUtf8()) {
            continue;
        }
        if (realUid(readSmallFile(folder + QStringLiteral("/status"))) != me) {
            continue;
        }
        const char state = processState(readSmallFile(folder + QStringLiteral("/stat")));
        if (state == 'Z' || state == 'X' || state == 'x') {
            continue; // ended, only waiting for its parent
        }
        found << pid;
    }
#else
    Q_UNUSED(name);
    Q_UNUSED(procRoot);
#endif
    return found;
}

QCoro::Task<> endUserProcesses(QString name, std::chrono::milliseconds grace) {
#ifdef Q_OS_UNIX
    using namespace std::chrono_literals;
    const QList<qint64> initial = findUserProcesses(name);
    if (initial.isEmpty()) {
        co_return;
    }
    for (const qint64 pid : initial) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    bool forced = false;
    for (auto waited = 0ms; waited < 2 * grace; waited += 50ms) {
        // Only processes that were there at the start are signalled: a core started
        // meanwhile by someone else is not this call's business.
        QList<qint64> left;
        for (const qint64 pid : findUserProcesses(name)) {
            if (initial.contains(pid)) {
                left << pid;
            }
        }
        if (left.isEmpty()) {
            co_return;
        }
        if (!forced && waited >= grace) {
            forced = true;
            for (const qint64 pid : left) {
                qCWarning(lcCore) << "the core" << pid << "ignored SIGTERM; killing it";
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        QTimer timer;
        timer.start(50ms);
        co_await timer;
    }
    qCWarning(lcCore) << "a core process is still running after SIGKILL";
#else
    Q_UNUSED(name);
    Q_UNUSED(grace);
    co_return;
#endif
}

CoreProcess::CoreProcess(Platform platform, PathService paths, ProcessRunner &runner, DesktopPlugin desktop)
    : m_platform(platform), m_paths(std::move(paths)), m_runner(runner), m_desktop(desktop),
      m_proxy(platform, runner, desktop, dataFolderPath(m_paths), m_paths.separator),
      m_child(std::make_unique<CoreChild>()) {}

CoreProcess::~CoreProcess() = default;

QString CoreProcess::corePath() const {
    return dataFolderFile(m_paths, coreFileName(m_platform));
}

QString CoreProcess::configPath() const {
    return dataFolderFile(m_paths, QString::fromLatin1(core::configFileName));
}

QString CoreProcess::windowsStartCommandLine() const {
    // Quoted, so that a temporary directory with spaces in its path still works.
    return quoteWindowsArgument(corePath()) + QStringLiteral(" -d ") + quoteWindowsArgument(dataFolder()) +
           QStringLiteral(" -f ") + quoteWindowsArgument(configPath());
}

QCoro::Task<bool> CoreProcess::startCore(QString httpPort, QString socksPort) {
    switch (m_platform) {
    case Platform::Windows:
        co_return co_await startWindows(httpPort, socksPort);
    case Platform::MacOS:
        co_return co_await startMac(httpPort, socksPort);
    case Platform::Linux:
        co_return co_await startLinux(httpPort, socksPort);
    case Platform::Android:
    case Platform::IOS:
    case Platform::Other:
        break;
    }
    co_return false;
}

QCoro::Task<bool> CoreProcess::startWindows(QString httpPort, QString socksPort) {
    // Whatever the kill answers, the start goes on.
    co_await m_desktop.runCommandLine(QString::fromLatin1(core::windowsKillCommand));
    if (!co_await m_proxy.setSystemProxyForCoreStart(httpPort, socksPort)) {
        qCWarning(lcCore) << "startCore: the system proxy could not be set";
        co_return false;
    }
    // The reply is not examined; a platform error of the host is swallowed.
    const auto started = co_await m_desktop.startClashProcess(windowsStartCommandLine());
    if (!started.implemented) {
        qCWarning(lcCore) << "startCore: the desktop host cannot start the core";
        co_await undoProxy();
        co_return false;
    }
    co_return true;
}

QCoro::Task<> CoreProcess::killMac() {
    const QString shell = QStringLiteral("/bin/sh");
    const QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(core::macKillScript)};
    // No core running makes the pipeline fail; that is fine.
    co_await m_runner.runProcess(shell, arguments);
}

QCoro::Task<bool> CoreProcess::startMac(QString httpPort, QString socksPort) {
    co_await killMac();
    const QString chmod = QStringLiteral("chmod");
    const QStringList chmodArguments{QStringLiteral("777"), corePath()};
    const StartResult madeExecutable = co_await m_runner.startProcess(chmod, chmodArguments);
    if (!madeExecutable.started) {
        qCWarning(lcCore).noquote() << "startCore:" << madeExecutable.failureText;
        co_return false;
    }
    if (!co_await m_proxy.setSystemProxyForCoreStart(httpPort, socksPort)) {
        qCWarning(lcCore) << "startCore: the system proxy could not be set";
        co_return false;
    }
    const QStringList arguments{QStringLiteral("-d"), dataFolder(), QStringLiteral("-f"), configPath()};
    // The runner sends the core's output to the null device, so it never blocks on a pipe.
    const StartResult started = co_await m_runner.startProcess(corePath(), arguments);
    if (!started.started) {
        qCWarning(lcCore).noquote() << "startCore:" << started.failureText;
        co_await undoProxy();
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> CoreProcess::startLinux(QString httpPort, QString socksPort) {
    // The core this object started, then any other (from an earlier run, say).
    co_await m_child->end(endGrace);
    co_await endUserProcesses(QString::fromLatin1(core::linuxImageName), endGrace);
    if (!co_await m_proxy.setSystemProxyForCoreStart(httpPort, socksPort)) {
        // Desktops without GNOME or KDE settings still get the core and the terminal command.
        qCWarning(lcCore) << "startCore: the desktop's proxy settings could not be set";
    }
    const QStringList arguments{QStringLiteral("-d"), dataFolder(), QStringLiteral("-f"), configPath()};
    const StartResult started = co_await m_child->start(corePath(), arguments);
    if (!started.started) {
        qCWarning(lcCore).noquote() << "startCore:" << started.failureText;
        co_await undoProxy();
        co_return false;
    }
    co_return true;
}

QCoro::Task<> CoreProcess::undoProxy() {
    // The system proxy never points at a port where no core listens.
    if (!co_await m_proxy.clearSystemProxy()) {
        qCWarning(lcCore) << "startCore: the system proxy could not be switched off after the failed start";
    }
}

void CoreProcess::endNow() {
    // The programs the runner waits for first: one of them may be what holds everything up.
    m_runner.killRunning();
    m_child->kill();
#ifdef Q_OS_UNIX
    if (m_platform == Platform::Linux) {
        for (const qint64 pid : findUserProcesses(QString::fromLatin1(core::linuxImageName))) {
            qCWarning(lcCore) << "killing the core" << pid << "at once";
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
#endif
}

void CoreProcess::setExitHandler(std::function<void()> handler) {
    m_child->onExitedByItself = std::move(handler);
}

QCoro::Task<> CoreProcess::stopCore(bool proxyOffOnly) {
    switch (m_platform) {
    case Platform::Windows:
        if (proxyOffOnly) {
            const auto off = co_await m_desktop.nativeSetProxyOff();
            if (!off.implemented) {
                throw CoreError(QStringLiteral("The desktop host cannot switch the system proxy off."));
            }
            co_return;
        }
        co_await m_desktop.runCommandLine(QString::fromLatin1(core::windowsKillCommand));
        if (!co_await m_proxy.clearSystemProxy()) {
            throw CoreError(QStringLiteral("The system proxy could not be switched off."));
        }
        co_return;
    case Platform::MacOS:
        co_await killMac();
        if (!co_await m_proxy.clearSystemProxy()) {
            throw CoreError(
                QStringLiteral("The system proxy could not be switched off: no network services."));
        }
        co_return;
    case Platform::Linux:
        co_await m_child->end(endGrace);
        co_await endUserProcesses(QString::fromLatin1(core::linuxImageName), endGrace);
        // A desktop without proxy settings (no GNOME, no KDE) has nothing to switch off.
        if (co_await m_proxy.switchOffSystemProxy() == ProxyClear::Failed) {
            throw CoreError(QStringLiteral("The desktop's proxy settings could not be switched off."));
        }
        co_return;
    case Platform::Android:
    case Platform::IOS:
    case Platform::Other:
        break;
    }
}

QCoro::Task<bool> CoreProcess::isCoreRunning() {
    switch (m_platform) {
    case Platform::Windows: {
        const auto listing = co_await m_desktop.runCommandLine(QString::fromLatin1(core::windowsListCommand));
        if (!listing.implemented) {
            qCWarning(lcCore) << "isCoreRunning: the desktop host cannot run command lines";
            co_return false;
        }
        if (!listing.value || !listing.value->contains(QStringLiteral("output"))) {
            co_return false;
        }
        QStringDecoder gbk("GBK");
        const QString text = gbk.decode(listing.value->value(QStringLiteral("output")).toByteArray());
        co_return text.contains(QStringLiteral("talvexlabfw.exe"));
    }
    case Platform::MacOS: {
        const QString shell = QStringLiteral("/bin/sh");
        const QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(core::macFindScript)};
        const RunResult found = co_await m_runner.runProcess(shell, arguments);
        co_return found.succeeded() && !found.standardOutput.isEmpty();
    }
    case Platform::Linux:
        co_return !findUserProcesses(QString::fromLatin1(core::linuxImageName)).isEmpty();
    case Platform::Android:
    case Platform::IOS:
    case Platform::Other:
        break;
    }
    co_return false;
}

} // namespace talvex
