/*
 * Replays a script in place of launching programs. The expect calls append entries with a
 * ready-made start or run result, and both launch methods go through match, which logs the call
 * and compares it with the entry at m_next. Starts and runs share one queue, so their relative
 * order is part of the script. A mismatch fails the test without advancing, so the same entry is
 * compared with the next call.
 */
#include "recording_process_runner.h"

#include <QTest>

using talvex::RunResult;
using talvex::StartResult;

QString RecordingProcessRunner::describe(const Call &call) {
    const QString kind =
        call.kind == Kind::Start ? QStringLiteral("startProcess") : QStringLiteral("runProcess");
    QStringList quoted;
    // The brackets show where one argument ends: a single argument "a b" prints as [a b], two
    // arguments as [a] [b].
    for (const QString &argument : call.arguments) {
        quoted << QLatin1Char('[') + argument + QLatin1Char(']');
    }
    return kind + QLatin1Char(' ') + call.program + QLatin1Char(' ') + quoted.join(QLatin1Char(' '));
}

void RecordingProcessRunner::expectStart(QString program, QStringList arguments, bool started) {
    Expectation expectation{{Kind::Start, program, arguments}, {}, {}};
    expectation.start.started = started;
    if (!started) {
        expectation.start.failureText = talvex::commandText(program, arguments) +
                                        QStringLiteral(" could not be started: scripted failure");
    }
    m_expected.append(expectation);
}

void RecordingProcessRunner::expectRun(QString program, QStringList arguments, QByteArray output,
                                       int exitCode) {
    Expectation expectation{{Kind::Run, program, arguments}, {}, {}};
    expectation.run.started = true;
    expectation.run.exitCode = exitCode;
    expectation.run.standardOutput = std::move(output);
    // Exit code 0 leaves failureText untouched; a code of 3 gives a text ending in "exit code 3.".
    if (exitCode != 0) {
        expectation.run.failureText = talvex::commandText(program, arguments) +
                                      QStringLiteral(" terminated with unexpected exit code ") +
                                      QString::number(exitCode) + QLatin1Char('.');
    }
    m_expected.append(expectation);
}

void RecordingProcessRunner::expectRunNotStarted(QString program, QStringList arguments) {
    // Unlike expectRun, this sets neither started nor exitCode, so the entry relies on the
    // defaults of RunResult and adds the failure text alone.
    Expectation expectation{{Kind::Run, program, arguments}, {}, {}};
    expectation.run.failureText =
        talvex::commandText(program, arguments) + QStringLiteral(" could not be started: scripted failure");
    m_expected.append(expectation);
}

const RecordingProcessRunner::Expectation *RecordingProcessRunner::match(const Call &call) {
    m_calls.append(call);
    if (m_next >= m_expected.size()) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected call: ") + describe(call)), __FILE__, __LINE__);
        return nullptr;
    }
    const Expectation &expected = m_expected.at(m_next);
    if (!(expected.call == call)) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected call: ") + describe(call) +
                                QStringLiteral("\n   expected: ") + describe(expected.call)),
                     __FILE__, __LINE__);
        return nullptr;
    }
    ++m_next;
    // The pointer refers to an element of m_expected, so it must not be kept across a later expect
    // call, which may move the list's storage. Both callers copy the result out at once.
    return &expected;
}

bool RecordingProcessRunner::allExpectationsMet() const {
    if (m_next == m_expected.size()) {
        return true;
    }
    QStringList missing;
    for (qsizetype i = m_next; i < m_expected.size(); ++i) {
        missing << describe(m_expected.at(i).call);
    }
    qWarning().noquote() << "expected calls that never came:\n  " << missing.join(QStringLiteral("\n   "));
    return false;
}

QCoro::Task<StartResult> RecordingProcessRunner::startProcess(QString program, QStringList arguments) {
    const Expectation *expected = match({Kind::Start, program, arguments});
    if (!expected) {
        // The test is already marked as failed here, but the caller keeps running and needs a
        // result that says "not started".
        co_return StartResult{false, QStringLiteral("unexpected call")};
    }
    co_return expected->start;
}

QCoro::Task<RunResult> RecordingProcessRunner::runProcess(QString program, QStringList arguments) {
    const Expectation *expected = match({Kind::Run, program, arguments});
    if (!expected) {
        RunResult failed;
        failed.failureText = QStringLiteral("unexpected call");
        co_return failed;
    }
    co_return expected->run;
}
