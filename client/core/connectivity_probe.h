#pragma once

// The connectivity probe: a timed HTTPS request to a "/generate_204" address through
// the core's local HTTP proxy. It answers the elapsed milliseconds, or -1 when every
// attempt failed. It runs in a background worker with its own HTTP client, so that
// two probes can run at once without touching the user-interface thread.

#include "core/background_job.h"
#include "system/platform.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace talvex {

struct ProbeRequest {
    // One or more.
    int attempts = 1;
    // The core's HTTP proxy port; 0 or less sends the request directly.
    int httpPort = 0;
    // Carried for the caller, not used by the probe.
    int socksPort = 0;
    QString temporaryDirectory;
    // Platforms other than Windows, macOS and Linux let the attempts pass without a request.
    Platform platform = buildPlatform();
    // The build's probe address and extra trusted CA certificate file (dev builds only).
    QUrl url = defaultUrl();
    QString extraCaFile = defaultExtraCaFile();
    // Each attempt; the whole probe is limited to attempts x this.
    std::chrono::milliseconds attemptTimeout{12000};

    static QUrl defaultUrl();
    static QString defaultExtraCaFile();
};

// Runs the probe on the calling thread's event loop. Never throws. Once STOP is set the
// pending request is aborted and the probe answers -1.
QCoro::Task<int> probeConnectivity(ProbeRequest request, StopFlag stop = {});

// Starts the probe in a background worker. REPLY runs once, with the result, on
// RECEIVER's thread; it is dropped when RECEIVER is gone by then.
void startProbeWorker(ProbeRequest request, QObject *receiver, std::function<void(int)> reply);

// The same, awaited: the result of a probe that ran in a background worker.
QCoro::Task<int> probeInWorker(ProbeRequest request);

// COUNT probes in background workers at once; the first answer wins and the others are
// stopped.
QCoro::Task<int> firstOfProbes(ProbeRequest request, int count);

} // namespace talvex
