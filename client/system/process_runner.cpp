#include "system/process_runner.h"

#include "system/system_log.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QTimer>

#include <memory>

namespace talvex {

namespace {
// How long a killed program gets to be reaped.
constexpr std::chrono::milliseconds killWait{2000};
// Set on a process that killRunning() ended.
constexpr char killedMark[] = "talvexKilled";

struct DeleteLater {
    void operator()(QObject *object) const {
        object->disconnect(); // its output handlers write into the finished coroutine's frame
        object->deleteLater();
    }
};
} // namespace

QString commandText(const QString &program, const QStringList &arguments) {
    QStringList parts{program};
    parts += arguments;
    return parts.join(QLatin1Char(' '));
}

QCoro::Task<bool> startAndSettle(QProcess *process, const QString &program, const QStringList &arguments) {
    process->start(program, arguments);
    // Starting ends in Running, or in NotRunning when the program cannot be executed.
    while (process->state() == QProcess::Starting) {
        co_await qCoro(process, &QProcess::stateChanged);
    }
    if (process->state() == QProcess::NotRunning) {
        // QProcess reports the start failure right after this state change: let it finish.
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(0);
        co_await tick;
    }
    co_return process->error() != QProcess::FailedToStart;
}

namespace {

// The value of the variable NAME; Windows matches variable names without regard to case.
QString environmentValue(Platform platform, const QProcessEnvironment &environment, const QString &name) {
    if (platform != Platform::Windows) {
        return environment.value(name);
    }
    const QStringList keys = environment.keys();
    for (const QString &key : keys) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return environment.value(key);
        }
    }
    return {};
}

QString findOnWindowsPath(const QString &program, const QProcessEnvironment &environment,
                          const std::function<bool(const QString &)> &isProgramFile) {
    QStringList extensions = environmentValue(Platform::Windows, environment, QStringLiteral("PATHEXT"))
                                 .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (extensions.isEmpty()) {
        extensions = {QStringLiteral(".COM"), QStringLiteral(".EXE"), QStringLiteral(".BAT"),
                      QStringLiteral(".CMD")};
    }
    const qsizetype dot = program.lastIndexOf(QLatin1Char('.'));
    const bool hasProgramExtension = dot > 0 && extensions.contains(program.mid(dot), Qt::CaseInsensitive);
    QStringList names;
    if (hasProgramExtension) {
        names << program;
    } else {
        for (const QString &extension : std::as_const(extensions)) {
            names << program + extension;
        }
    }
    const QStringList folders = environmentValue(Platform::Windows, environment, QStringLiteral("PATH"))
                                    .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString folder : folders) {
        if (folder.size() >= 2 && folder.startsWith(QLatin1Char('"')) && folder.endsWith(QLatin1Char('"'))) {
            folder = folder.mid(1, folder.size() - 2);
        }
        folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (folder.isEmpty()) {
            continue;
        }
        if (!folder.endsWith(QLatin1Char('/'))) {
            folder += QLatin1Char('/');
        }
        for (const QString &name : std::as_const(names)) {
            if (isProgramFile(folder + name)) {
                return folder + name;
            }
        }
    }
    return {};
}

bool isHostProgramFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

QString findProgram(Platform platform, const QString &program, const QProcessEnvironment &environment,
                    const std::function<bool(const QString &)> &isProgramFile) {
    if (program.isEmpty()) {
        return {};
    }
    if (platform == Platform::Windows) {
        // A drive ("C:tool") or a folder in either separator is a path.
        if (program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\')) ||
            program.contains(QLatin1Char(':'))) {
            return program;
        }
        return findOnWindowsPath(program, environment, isProgramFile);
    }
    if (program.contains(QLatin1Char('/'))) {
        return program;
    }
    const QStringList folders =
        environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (QString folder : folders) {
        if (!folder.endsWith(QLatin1Char('/'))) {
            folder += QLatin1Char('/');
        }
        if (isProgramFile(folder + program)) {
            return folder + program;
        }
    }
    return {};
}

QtProcessRunner::QtProcessRunner(QObject *parent)
    : QtProcessRunner(buildPlatform(), QProcessEnvironment::systemEnvironment(), parent) {}

QtProcessRunner::QtProcessRunner(QProcessEnvironment environment, QObject *parent)
    : QtProcessRunner(buildPlatform(), std::move(environment), parent) {}

QtProcessRunner::QtProcessRunner(Platform platform, QProcessEnvironment environment, QObject *parent)
    : QObject(parent), m_platform(platform), m_environment(std::move(environment)) {}

bool QtProcessRunner::isOnSearchPath(const QString &program) const {
    return !resolve(program).isEmpty();
}

// A bare name is looked up on the search path of the children's environment (not the
// client's own), so an injected PATH decides which programs exist. Paths stay as they are.
QString QtProcessRunner::resolve(const QString &program) const {
    return findProgram(m_platform, program, m_environment, isHostProgramFile);
}

namespace {
QString notFoundText(const QString &program, const QStringList &arguments) {
    return commandText(program, arguments) + QStringLiteral(" could not be started: ") + program +
           QStringLiteral(" is not on the search path.");
}
} // namespace

QCoro::Task<StartResult> QtProcessRunner::startProcess(QString program, QStringList arguments) {
    // A detached start: the program keeps running when the client ends, its output
    // goes nowhere, and no handle or zombie is left behind.
    StartResult result;
    const QString executable = resolve(program);
    if (executable.isEmpty()) {
        result.failureText = notFoundText(program, arguments);
        co_return result;
    }
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessEnvironment(m_environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    result.started = process.startDetached();
    if (!result.started) {
        result.failureText = commandText(program, arguments) + QStringLiteral(" could not be started: ") +
                             process.errorString();
    }
    co_return result;
}

QCoro::Task<RunResult> QtProcessRunner::runProcess(QString program, QStringList arguments) {
    // Deleted later, never inside one of its own signals (this coroutine resumes from them).
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    // The runner may go while a program starts or runs (the client ending): everything of its
    // own is read before the first wait, and its list is touched only while it is there.
    const QPointer<QtProcessRunner> self(this);
    const std::chrono::milliseconds limit = m_timeLimit;
    process->setProcessEnvironment(m_environment);
    process->setStandardInputFile(QProcess::nullDevice());
    RunResult result;
    const QString command = commandText(program, arguments);
    const QString executable = resolve(program);
    if (executable.isEmpty()) {
        result.failureText = notFoundText(program, arguments);
        co_return result;
    }

    // Collect output as it arrives so a chatty program never blocks on a full pipe.
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
                     [&result, p = process.get()] { result.standardOutput += p->readAllStandardOutput(); });
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     [&result, p = process.get()] { result.standardError += p->readAllStandardError(); });

    result.started = co_await startAndSettle(process.get(), executable, arguments);
    if (!result.started) {
        result.failureText = command + QStringLiteral(" could not be started: ") + process->errorString();
        co_return result;
    }
    if (process->state() != QProcess::NotRunning) {
        if (self) {
            m_running.append(process.get());
        }
        const auto finished = co_await qCoro(process.get(), &QProcess::finished, limit);
        if (!finished && process->state() != QProcess::NotRunning) {
            result.timedOut = true;
            process->kill();
            // SIGKILL ends any program that is not stuck inside the kernel; the wait is
            // bounded all the same.
            co_await qCoro(process.get(), &QProcess::finished, killWait);
        }
        if (self) {
            m_running.removeOne(process.get());
        }
    }
    if (result.timedOut || process->property(killedMark).toBool()) {
        result.standardOutput += process->readAllStandardOutput();
        result.standardError += process->readAllStandardError();
        result.failureText = result.timedOut
                                 ? command + QStringLiteral(" did not end within ") +
                                       QString::number(limit.count()) + QStringLiteral(" ms and was killed.")
                                 : command + QStringLiteral(" was killed because the client is ending.");
        result.timedOut = true;
        result.exitCode = -1;
        co_return result;
    }
    result.standardOutput += process->readAllStandardOutput();
    result.standardError += process->readAllStandardError();
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    result.exitCode = result.crashed ? -1 : process->exitCode();
    if (result.crashed) {
        result.failureText = command + QStringLiteral(" crashed.");
    } else if (result.exitCode != 0) {
        result.failureText = command + QStringLiteral(" terminated with unexpected exit code ") +
                             QString::number(result.exitCode) + QLatin1Char('.');
    }
    co_return result;
}

void QtProcessRunner::killRunning() {
    for (QProcess *process : std::as_const(m_running)) {
        qCWarning(lcSystem).noquote() << "ending" << process->program() << "at once";
        process->setProperty(killedMark, true);
        process->kill();
    }
}

} // namespace talvex
