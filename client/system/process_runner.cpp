#include "system/process_runner.h"

#include <QProcess>
#include <QStandardPaths>

#include <QCoroSignal>

#include <memory>

namespace talvex {

QString commandText(const QString &program, const QStringList &arguments) {
    QStringList parts{program};
    parts += arguments;
    return parts.join(QLatin1Char(' '));
}

QtProcessRunner::QtProcessRunner(QObject *parent)
    : QtProcessRunner(QProcessEnvironment::systemEnvironment(), parent) {}

QtProcessRunner::QtProcessRunner(QProcessEnvironment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment)) {}

bool QtProcessRunner::isOnSearchPath(const QString &program) const {
    const QStringList path =
        m_environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return !QStandardPaths::findExecutable(program, path).isEmpty();
}

QCoro::Task<StartResult> QtProcessRunner::startProcess(QString program, QStringList arguments) {
    // A detached start: the program keeps running when the client ends, its output
    // goes nowhere, and no handle or zombie is left behind.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(m_environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    StartResult result;
    result.started = process.startDetached();
    if (!result.started) {
        result.failureText = commandText(program, arguments) + QStringLiteral(" could not be started: ") +
                             process.errorString();
    }
    co_return result;
}

QCoro::Task<RunResult> QtProcessRunner::runProcess(QString program, QStringList arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setStandardInputFile(QProcess::nullDevice());
    RunResult result;
    const QString command = commandText(program, arguments);

    // Collect output as it arrives so a chatty program never blocks on a full pipe.
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
                     [&result, p = process.get()] { result.standardOutput += p->readAllStandardOutput(); });
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     [&result, p = process.get()] { result.standardError += p->readAllStandardError(); });

    process->start(program, arguments);
    // Starting ends in Running, or in NotRunning when the program cannot be executed.
    while (process->state() == QProcess::Starting) {
        co_await qCoro(process.get(), &QProcess::stateChanged);
    }
    result.started = process->error() != QProcess::FailedToStart;
    if (!result.started) {
        result.failureText = command + QStringLiteral(" could not be started: ") + process->errorString();
        co_return result;
    }
    if (process->state() != QProcess::NotRunning) {
        co_await qCoro(process.get(), &QProcess::finished);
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

} // namespace talvex
