#pragma once

// A Mac as the client's core and system-proxy commands see it, for view tests that drive the
// connection controller through its states without a real core. `ps` lists our core while one
// runs (from markCoreRunning(), which a stand-in connect attempt calls, until the kill script
// ends it); `networksetup` knows the one service "Wi-Fi" and takes every setting; the proxy
// lines run. The kill can be held, so a test sees the disconnect while it is under way. Every
// call is recorded; any program but /bin/sh, sh and networksetup fails the running test.

#include "system/process_runner.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace talvex::test {

class MacDesktop : public QObject, public talvex::ProcessRunner {
    Q_OBJECT
public:
    // Our core runs from now on (as after a start through the host).
    void markCoreRunning() { m_coreRunning = true; }
    // Our core ends by itself (a crash, killed from outside).
    void endCore() { m_coreRunning = false; }
    bool coreRunning() const { return m_coreRunning; }
    // The next kill scripts wait until releaseKill().
    void holdKill() { m_holdKill = true; }
    void releaseKill();

    // Every call, "program argument ..." in order.
    const QStringList &calls() const { return m_calls; }
    int killCount() const { return m_kills; }

    QCoro::Task<talvex::StartResult> startProcess(QString program, QStringList arguments) override;
    QCoro::Task<talvex::RunResult> runProcess(QString program, QStringList arguments) override;

Q_SIGNALS:
    void killReleased();

private:
    bool m_coreRunning = false;
    bool m_holdKill = false;
    int m_kills = 0;
    QStringList m_calls;
};

} // namespace talvex::test
