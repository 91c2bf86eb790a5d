#pragma once

// The speed test that runs before a connect asks the backend for a profile.
//
// prepareSpeedTests decides which measurements go along with the profile request: the
// stored ones of the current local IP address while they are young enough, otherwise
// fresh ones. Fresh ones are downloads from the test addresses of "/api/networkTest",
// all at once, each in a background worker of its own (measureDownload). The results are
// kept in the preferences store ("key_speed_test") per local IP address; the last
// network-test list is kept too ("key_network_test").
//
// Nothing here stops a connect: every failure is logged and delivers what is known
// (the stored records of the current address, or none).

#include "backend/backend_client.h"
#include "backend/records.h"
#include "storage/local_store.h"
#include "system/native_calls.h"

#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace talvex {

// What a speed test run uses from its surroundings.
struct SpeedTestEnvironment {
    LocalStore &store;
    // Answers "getLocalIp".
    DesktopPlugin &desktop;
    // The settings of a fresh BackendClient for the network-test request.
    std::function<BackendSettings()> backendSettings;
    // Wall clock, milliseconds since the epoch: the age of stored records and the time
    // stamp of new ones.
    std::function<qint64()> nowMs;
    // A CA file the measurements trust besides the system's (the dev build's CA); empty
    // for none.
    QString extraCaFile;
};

// Delivers, exactly once, the records to send with the profile request (possibly an
// empty list) or none. MEASURING(true) reports that it requests the network-test list and
// measures, MEASURING(false) that this ended (always, when it began). Runs on the user-interface thread; the
// downloads run in background workers, so the event loop keeps running meanwhile.
QCoro::Task<std::optional<QList<SpeedTestRecord>>>
prepareSpeedTests(SpeedTestEnvironment env, std::function<void(bool)> measuring = {});

// The outcome of one download: the address as given and the bytes received from it.
struct DownloadMeasurement {
    QString address;
    qint64 bytes = 0;
};

// Connect, send and receive time limit of a measurement (no transfer for this long ends it).
inline constexpr std::chrono::milliseconds measurementIdleTimeout{7000};

// Downloads ADDRESS (and throws the bytes away) in a background worker of its own: its own
// thread, event loop and HTTP client. Stops once BYTELIMIT bytes have arrived or TIMELIMIT
// has passed since the start, or when nothing moved for measurementIdleTimeout. Every
// error, the stop at a limit included, is logged and yields the bytes received so far:
// 0 when the address is unreachable. EXTRACAFILE (PEM) is trusted besides the system's
// certificates. Never throws.
QCoro::Task<DownloadMeasurement> measureDownload(QString address, qint64 byteLimit,
                                                 std::chrono::milliseconds timeLimit,
                                                 QString extraCaFile = {});

} // namespace talvex
