#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "system/platform.h"

#include <QCoroTask>

#include <chrono>
#include <functional>

class QProcess;

namespace talvex {

// What starting a process answered. A program that cannot be found or executed
// leaves `started` false and says why in `failureText`.
struct StartResult {
    bool started = false;
    QString failureText;
};

// What running a process to its end answered.
struct RunResult {
    bool started = false;
    bool crashed = false;
    // The program did not end within the runner's time limit and was killed.
    bool timedOut = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    // Empty on success; otherwise why the run failed, for example
    // "networksetup -getsecurewebproxy Wi-Fi terminated with unexpected exit code 1."
    QString failureText;

    // Started, ended by itself within the time limit, not crashed, exit code 0.
    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
    // The whole standard output decoded as UTF-8.
    QString outputText() const { return QString::fromUtf8(standardOutput); }
};

// Runs operating-system programs. A program is named (looked up on the search path)
// or given by path, with an argument list: no shell is involved unless the program
// itself is one. Both operations never throw; failures come back as values.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts the program and returns as soon as it runs. The process is left alone:
    // it outlives the client, and its standard output and error are discarded so it
    // never blocks on a full pipe.
    virtual QCoro::Task<StartResult> startProcess(QString program, QStringList arguments) = 0;

    // Starts the program, waits for it to end and collects both output streams. A
    // program still running after the runner's time limit is killed and the result says
    // so (timedOut): a helper that hangs never holds up the client.
    virtual QCoro::Task<RunResult> runProcess(QString program, QStringList arguments) = 0;

    // Kills every program runProcess is still waiting for, at once; their calls complete
    // as timed out. For the last moment of a client that must end now.
    virtual void killRunning() {}
};

// The text that names one command in messages: program and arguments joined by single spaces.
QString commandText(const QString &program, const QStringList &arguments);

// Starts `process` and waits until the start is decided: true when the program runs, false
// when it could not be executed (the process's error and errorString() then tell why).
QCoro::Task<bool> startAndSettle(QProcess *process, const QString &program, const QStringList &arguments);

// Where PLATFORM finds PROGRAM with the search path of ENVIRONMENT; the empty text when it
// is not found. A program given with a folder is taken as it is. Otherwise the folders of
// PATH are tried in order:
// - Windows: PATH (the variable's name in any case) separates its folders with ';' and a
//   folder may stand in double quotes. A name whose extension is one of PATHEXT's is looked
//   for as it is; any other name with each PATHEXT extension appended in turn (PATHEXT
//   unset: ".COM;.EXE;.BAT;.CMD"). Found paths use '/' as the separator, which Windows
//   accepts too.
// - elsewhere: PATH separates its folders with ':'.
// IS_PROGRAM_FILE tells whether a path names a file that can be run.
QString findProgram(Platform platform, const QString &program, const QProcessEnvironment &environment,
                    const std::function<bool(const QString &)> &isProgramFile);

// ProcessRunner over QProcess. Children get the environment given here (the client's
// own by default), so tests can point programs such as gsettings at a scratch folder;
// bare program names are looked up on that environment's PATH the way PLATFORM does it.
class QtProcessRunner : public QObject, public ProcessRunner {
    Q_OBJECT
public:
    explicit QtProcessRunner(QObject *parent = nullptr);
    explicit QtProcessRunner(QProcessEnvironment environment, QObject *parent = nullptr);
    QtProcessRunner(Platform platform, QProcessEnvironment environment, QObject *parent = nullptr);

    const QProcessEnvironment &environment() const { return m_environment; }
    // Whether PROGRAM is found on the search path of the children's environment.
    bool isOnSearchPath(const QString &program) const;

    // How long runProcess waits for a program before it kills it.
    static constexpr std::chrono::milliseconds defaultTimeLimit{5000};
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    QCoro::Task<StartResult> startProcess(QString program, QStringList arguments) override;
    QCoro::Task<RunResult> runProcess(QString program, QStringList arguments) override;
    void killRunning() override;
    // How many programs runProcess is waiting for.
    int runningCount() const { return static_cast<int>(m_running.size()); }

private:
    QString resolve(const QString &program) const;

    Platform m_platform;
    QProcessEnvironment m_environment;
    std::chrono::milliseconds m_timeLimit = defaultTimeLimit;
    QList<QProcess *> m_running;
};

} // namespace talvex
