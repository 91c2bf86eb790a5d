/*
 * Answers the client's commands from a few members instead of running them. runProcess()
 * recognises the find and kill scripts by their exact text: the first reports m_coreRunning, the
 * second clears it. A held kill suspends its coroutine until releaseKill() emits the signal, while
 * the test goes on.
 */
#include "support/mac_desktop.h"

#include "support/platform_commands.h"

#include <QCoroSignal>
#include <QTest>

namespace talvex::test {

void MacDesktop::releaseKill() {
    // The flag falls before the signal, so a kill script that starts in response is not held
    // again.
    m_holdKill = false;
    Q_EMIT killReleased();
}

QCoro::Task<talvex::StartResult> MacDesktop::startProcess(QString program, QStringList arguments) {
    m_calls.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
    talvex::StartResult result;
    if (program != QLatin1String("sh")) {
        // qFail() records the failure but does not leave the coroutine, so the caller still needs
        // a result.
        QTest::qFail(qPrintable(QStringLiteral("unexpected program started: ") + program), __FILE__,
                     __LINE__);
        result.failureText = program + QStringLiteral(" is not a program of this Mac");
        co_return result;
    }
    result.started = true;
    co_return result;
}

QCoro::Task<talvex::RunResult> MacDesktop::runProcess(QString program, QStringList arguments) {
    m_calls.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
    talvex::RunResult result;
    result.started = true;
    result.exitCode = 0;
    if (program == QLatin1String("/bin/sh") && arguments.value(1) == mac::findScript()) {
        // grep finds nothing: exit status 1.
        if (m_coreRunning)
            result.standardOutput = "me 42 0.0 /var/folders/T/talvex/talvexlabfw -d\n";
        else
            result.exitCode = 1;
    } else if (program == QLatin1String("/bin/sh") && arguments.value(1) == mac::killScript()) {
        // Counted before the wait, so killCount() already includes a kill that is being held.
        ++m_kills;
        if (m_holdKill)
            co_await qCoro(this, &MacDesktop::killReleased);
        // xargs with nothing to kill ends with 123.
        result.exitCode = m_coreRunning ? 0 : 123;
        // The exit code above is chosen after the wait: a core that ended during the hold gives
        // 123, not 0.
        m_coreRunning = false;
    } else if (program == QLatin1String("networksetup")) {
        if (arguments == mac::listServices())
            result.standardOutput = mac::wifiServices();
    } else if (program != QLatin1String("/bin/sh") && program != QLatin1String("sh")) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected program run: ") + program), __FILE__, __LINE__);
        result.started = false;
        result.exitCode = -1;
        result.failureText = program + QStringLiteral(" is not a program of this Mac");
    }
    // Any nonzero exit gets a text unless one is set, so a search that finds no core carries one
    // ending in "exit code 1."
    if (result.exitCode != 0 && result.failureText.isEmpty())
        result.failureText = talvex::commandText(program, arguments) +
                             QStringLiteral(" terminated with unexpected exit code ") +
                             QString::number(result.exitCode) + QLatin1Char('.');
    co_return result;
}

} // namespace talvex::test
