#pragma once

// Runs the real talvex-devbackend (TALVEX_DEVBACKEND_BINARY) as a child process for a test:
// on free loopback ports with a fresh data folder, reading back the addresses it prints.
// The process is stopped when the object goes away.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

namespace talvex::test {

class DevBackendProcess {
public:
    DevBackendProcess();
    ~DevBackendProcess();
    DevBackendProcess(const DevBackendProcess &) = delete;
    DevBackendProcess &operator=(const DevBackendProcess &) = delete;

    // Starts the backend on ports 0 with DATA_FILE (empty: the shipped service.yaml) and any
    // extra arguments; waits until both listeners are announced. False (with the reason in
    // errorText()) when it did not within CAP.
    bool start(const QString &dataFile = QString(), const QStringList &extraArguments = {},
               std::chrono::milliseconds cap = std::chrono::seconds(60));

    QString httpBase() const { return m_httpBase; }   // "http://127.0.0.1:PORT"
    QString httpsBase() const { return m_httpsBase; } // "https://127.0.0.1:PORT"
    QString dataDir() const { return m_dataDir.path(); }
    QString errorText() const { return m_errorText; }

    // The requests the backend answered so far, from its log: "METHOD PATH STATUS" each, in
    // the order they were answered (the backend writes each line before its reply).
    QStringList requestLog();
    // How many answered requests went to PATH (any method and status).
    int requestCount(const QString &path);

    // The shipped data file and the dev CA that signs the backend's certificate.
    static QString defaultDataFile();
    static QString caFile();

    struct Exit {
        bool finished = false; // false: still running after the cap (then killed)
        int exitCode = -1;
        QString standardError;
    };
    // Runs the backend with ARGUMENTS to its end (for start-up failures and one-shot options).
    static Exit runToExit(const QStringList &arguments,
                          std::chrono::milliseconds cap = std::chrono::seconds(30));

private:
    QProcess m_process;
    QTemporaryDir m_dataDir;
    QString m_httpBase;
    QString m_httpsBase;
    QString m_errorText;
    QByteArray m_log;
};

} // namespace talvex::test
