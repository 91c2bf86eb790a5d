/*
 * Runs the development backend as a child process and learns its addresses from what it prints.
 * start() launches it on ports the system picks and reads standard output until both listeners are
 * announced. Standard error carries the request log, which requestLog() collects and
 * requestCount() searches. runToExit() uses a separate process and shares none of this state.
 */
#include "devbackend_process.h"

#include "child_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

namespace talvex::test {

DevBackendProcess::DevBackendProcess() {
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Must come before start(), because the modifier runs in the child as it is launched.
    endWithTest(m_process);
}

DevBackendProcess::~DevBackendProcess() {
    // Stopping the backend here, before the members are destroyed, means its data folder is
    // removed only once it no longer runs.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

QString DevBackendProcess::defaultDataFile() {
    return QStringLiteral(TALVEX_DEVBACKEND_DATA) + QStringLiteral("/service.yaml");
}

QString DevBackendProcess::caFile() {
    return QStringLiteral(TALVEX_DEV_CERT_DIR) + QStringLiteral("/ca.pem");
}

bool DevBackendProcess::start(const QString &dataFile, const QStringList &extraArguments,
                              std::chrono::milliseconds cap) {
    if (!m_dataDir.isValid()) {
        m_errorText = QStringLiteral("no temporary folder");
        return false;
    }
    QStringList arguments{QStringLiteral("--data-dir"),   m_dataDir.path(),
                          QStringLiteral("--http-port"),  QStringLiteral("0"),
                          QStringLiteral("--https-port"), QStringLiteral("0"),
                          QStringLiteral("--data"),       dataFile.isEmpty() ? defaultDataFile() : dataFile};
    arguments += extraArguments;
    m_process.start(QStringLiteral(TALVEX_DEVBACKEND_BINARY), arguments);

    const QDeadlineTimer deadline(cap);
    QByteArray output;
    while (m_httpBase.isEmpty() || m_httpsBase.isEmpty()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            m_errorText =
                QStringLiteral("the backend did not announce its listeners: %1 %2")
                    .arg(QString::fromUtf8(output), QString::fromUtf8(m_process.readAllStandardError()));
            return false;
        }
        // Waits at most one second at a time, so the loop regularly checks the deadline and
        // whether the backend has exited.
        if (!m_process.canReadLine())
            m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            output += line + '\n';
            // The prefix includes the colon, so an https line cannot match here. Dropping the
            // first 10 characters, "listening ", leaves the URL.
            if (line.startsWith("listening http://"))
                m_httpBase = QString::fromLatin1(line.mid(10));
            else if (line.startsWith("listening https://"))
                m_httpsBase = QString::fromLatin1(line.mid(10));
        }
    }
    return true;
}

QStringList DevBackendProcess::requestLog() {
    // A line written before the reply the client already has may still wait in the pipe.
    QCoreApplication::processEvents();
    // Reading empties the pipe, so the text is kept in m_log and each call parses the whole log
    // again, earlier requests included.
    m_log += m_process.readAllStandardError();
    // Keeps lines such as "GET /generate_204 204" and drops other text the backend writes to
    // standard error.
    static const QRegularExpression line(QStringLiteral("^[A-Z]+ /\\S* \\d{3}$"));
    QStringList requests;
    for (const QByteArray &text : m_log.split('\n')) {
        const QString entry = QString::fromUtf8(text.trimmed());
        if (line.match(entry).hasMatch())
            requests.append(entry);
    }
    return requests;
}

int DevBackendProcess::requestCount(const QString &path) {
    int count = 0;
    for (const QString &entry : requestLog()) {
        // Field 1 is the path, compared as a whole: "/a" does not count "/a/b".
        if (entry.section(QLatin1Char(' '), 1, 1) == path)
            ++count;
    }
    return count;
}

DevBackendProcess::Exit DevBackendProcess::runToExit(const QStringList &arguments,
                                                     std::chrono::milliseconds cap) {
    QProcess process;
    process.start(QStringLiteral(TALVEX_DEVBACKEND_BINARY), arguments);
    Exit exit;
    exit.finished = process.waitForFinished(int(cap.count()));
    if (!exit.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A crash, or the kill above, is reported as -1 rather than as an exit code.
    exit.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    exit.standardError = QString::fromUtf8(process.readAllStandardError());
    return exit;
}

} // namespace talvex::test
