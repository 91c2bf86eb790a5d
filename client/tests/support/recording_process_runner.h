#pragma once

#include "system/process_runner.h"

#include <QList>

// A ProcessRunner for programs that cannot run here (Windows and macOS commands).
// Every call must match the next scripted expectation exactly (kind, program,
// arguments) and gets its scripted answer; any other call fails the running test.
class RecordingProcessRunner : public talvex::ProcessRunner {
public:
    enum class Kind { Start, Run };
    struct Call {
        Kind kind;
        QString program;
        QStringList arguments;
        bool operator==(const Call &) const = default;
    };

    // The next call is startProcess(program, arguments); it starts unless told otherwise.
    void expectStart(QString program, QStringList arguments, bool started = true);
    // The next call is runProcess(program, arguments) and ends with EXIT_CODE and OUTPUT.
    void expectRun(QString program, QStringList arguments, QByteArray output, int exitCode = 0);
    // The next call is runProcess(program, arguments) and the program cannot be started.
    void expectRunNotStarted(QString program, QStringList arguments);

    // Every call received, in order, expected or not.
    const QList<Call> &calls() const { return m_calls; }
    // True when every expectation was used; otherwise fails the test naming the rest.
    bool allExpectationsMet() const;

    QCoro::Task<talvex::StartResult> startProcess(QString program, QStringList arguments) override;
    QCoro::Task<talvex::RunResult> runProcess(QString program, QStringList arguments) override;

    static QString describe(const Call &call);

private:
    struct Expectation {
        Call call;
        talvex::StartResult start;
        talvex::RunResult run;
    };
    // Takes the next expectation if CALL matches it; fails the test otherwise.
    const Expectation *match(const Call &call);

    QList<Call> m_calls;
    QList<Expectation> m_expected;
    qsizetype m_next = 0;
};
