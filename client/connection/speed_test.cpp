#include "connection/speed_test.h"

#include "core/background_job.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace talvex {

Q_LOGGING_CATEGORY(lcSpeedTest, "talvex.connection.speedtest")

namespace {

using Records = QList<SpeedTestRecord>;

// The local address of records when the native side names none.
const QString loopbackAddress = QStringLiteral("127.0.0.1");

// An address for the log: scheme, host, port and path, without user information or query.
QString forLog(const QUrl &url) {
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QSslConfiguration measurementSsl(const QString &extraCaFile) {
    // Peers are verified as for any HTTPS request; a dev build also trusts its own CA.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!extraCaFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCaFile);
        if (extra.isEmpty())
            qCWarning(lcSpeedTest).noquote() << "no certificate in" << extraCaFile;
        configuration.addCaCertificates(extra);
    }
    return configuration;
}

// One download on the calling thread's event loop; answers the bytes received.
QCoro::Task<qint64> download(QString address, qint64 byteLimit, std::chrono::milliseconds timeLimit,
                             QString extraCaFile) {
    enum class Stop { None, ByteLimit, TimeLimit };

    const QUrl url(address);
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // No transfer in either direction for this long (connecting included) ends the request.
    request.setTransferTimeout(static_cast<int>(measurementIdleTimeout.count()));
    request.setSslConfiguration(measurementSsl(extraCaFile));

    qint64 received = 0;
    Stop stop = Stop::None;
    QElapsedTimer elapsed;
    elapsed.start();
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QNetworkReply *pending = reply.get();
    auto cancel = [pending, &stop](Stop why) {
        if (stop != Stop::None)
            return;
        stop = why;
        // Queued: aborting here would finish the reply inside its own signal.
        QMetaObject::invokeMethod(pending, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    // Only the count matters: the body is thrown away as it arrives.
    QObject::connect(pending, &QNetworkReply::readyRead, pending,
                     [pending] { pending->skip(pending->bytesAvailable()); });
    QObject::connect(pending, &QNetworkReply::downloadProgress, pending,
                     [&received, &elapsed, &cancel, byteLimit, timeLimit](qint64 bytesReceived, qint64) {
                         received = bytesReceived;
                         if (received >= byteLimit)
                             cancel(Stop::ByteLimit);
                         else if (elapsed.elapsed() >= timeLimit.count())
                             cancel(Stop::TimeLimit);
                     });
    // The time limit also ends a download whose server sends nothing at all, instead of
    // waiting for the idle timeout.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [&cancel] { cancel(Stop::TimeLimit); });
    limit.start(timeLimit);

    co_await pending;
    // Go on from the event loop, not from inside the reply's own finished signal.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    limit.stop();

    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError) {
        // A body that ends exactly at the byte limit completes before the abort runs.
        qCDebug(lcSpeedTest).noquote() << forLog(url) << "complete:" << received << "bytes";
    } else if (stop == Stop::ByteLimit) {
        qCInfo(lcSpeedTest).noquote()
            << forLog(url) << "stopped at the byte limit after" << received << "bytes";
    } else if (stop == Stop::TimeLimit) {
        qCInfo(lcSpeedTest).noquote()
            << forLog(url) << "stopped at the time limit after" << received << "bytes";
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Only the idle timeout cancels a request that no limit stopped.
        qCWarning(lcSpeedTest).noquote()
            << forLog(url) << "stopped after" << received << "bytes: nothing moved for"
            << measurementIdleTimeout.count() << "ms";
    } else {
        qCWarning(lcSpeedTest).noquote()
            << forLog(url) << "failed after" << received << "bytes:" << reply->errorString();
    }
    co_return received;
}

// The first LIMIT records; none for a limit of 0 or less.
Records firstRecords(const Records &records, qint64 limit) {
    if (limit <= 0)
        return {};
    return records.mid(0, static_cast<qsizetype>(std::min<qint64>(limit, records.size())));
}

// The "mapping" of the last entry whose "testUrl" is ADDRESS; empty text when none is.
std::optional<QString> mappingOf(const QList<NetworkTestEntry> &entries, const QString &address) {
    std::optional<QString> mapping = QString();
    for (const NetworkTestEntry &entry : entries) {
        if (entry.testUrl == address)
            mapping = entry.mapping;
    }
    return mapping;
}

void storeRecords(LocalStore &store, const std::optional<Records> &records) {
    if (!store.saveSpeedTests(records))
        qCWarning(lcSpeedTest) << "the measurements could not be stored";
}

qint64 currentTime(const SpeedTestEnvironment &env) {
    return env.nowMs ? env.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

// Requests the test addresses, measures them and stores the results. Answers what to
// deliver; KEPT (the stored records of this address, or none) on every failure.
QCoro::Task<std::optional<Records>> measureAndStore(SpeedTestEnvironment &env, std::optional<Records> kept,
                                                    std::optional<ServerConfig> config) {
    BackendClient backend(env.backendSettings());
    const std::optional<QList<NetworkTestEntry>> entries = co_await backend.fetchNetworkTests();
    if (!entries) {
        qCWarning(lcSpeedTest) << "the test addresses could not be fetched";
        co_return kept;
    }
    if (entries->isEmpty()) {
        qCInfo(lcSpeedTest) << "the backend names no test address";
        co_return kept;
    }
    if (!env.store.saveNetworkTests(*entries))
        qCWarning(lcSpeedTest) << "the test addresses could not be stored";

    QStringList addresses;
    for (const NetworkTestEntry &entry : *entries) {
        if (!entry.testUrl) {
            qCWarning(lcSpeedTest) << "a test entry has no address; nothing is measured";
            co_return kept;
        }
        addresses.append(*entry.testUrl);
    }
    // The first entry's switch and limits apply to every address.
    const NetworkTestEntry &first = entries->first();
    if (!first.testing) {
        qCInfo(lcSpeedTest) << "measuring is switched off";
        co_return kept;
    }
    const std::chrono::milliseconds timeLimit(std::max<qint64>(first.maxDownloadTime, 0));

    // All at once: every measurement starts its worker before the first one is awaited.
    std::vector<QCoro::Task<DownloadMeasurement>> running;
    running.reserve(static_cast<size_t>(addresses.size()));
    for (const QString &address : std::as_const(addresses))
        running.push_back(measureDownload(address, first.maxDownloadSize, timeLimit, env.extraCaFile));
    QList<DownloadMeasurement> results;
    for (auto &measurement : running)
        results.append(co_await std::move(measurement));

    const QString localIp = (co_await env.desktop.getLocalIp()).value_or(loopbackAddress);
    const qint64 now = currentTime(env);
    Records fresh;
    for (const DownloadMeasurement &result : std::as_const(results)) {
        SpeedTestRecord record;
        record.analyticTs = now;
        record.uploadTotal = 0;
        record.downloadTotal = result.bytes;
        record.cidr = mappingOf(*entries, result.address);
        record.maxNetworkUploadSpeed = 0;
        record.maxNetworkDownloadSpeed = result.bytes;
        record.connectTs = now;
        record.localIp = localIp;
        fresh.append(record);
    }
    qCInfo(lcSpeedTest) << "measured" << fresh.size() << "test addresses";

    // A connect pressed before the first configuration fetch has finished has no stored
    // configuration: the configuration's defaults apply then (48 stored, 48 sent).
    const ServerConfig limits = config.value_or(ServerConfig{});
    if (!kept) {
        // Nothing of this address is stored: the new records replace the store whole.
        storeRecords(env.store, fresh);
        co_return firstRecords(fresh, limits.maxUploadSpeedTest);
    }
    // The store keeps only this address's records: those of others go now.
    const Records all = firstRecords(*kept + fresh, limits.maxStoreSpeedTest);
    storeRecords(env.store, all);
    co_return firstRecords(all, limits.maxUploadSpeedTest);
}

} // namespace

QCoro::Task<std::optional<Records>> prepareSpeedTests(SpeedTestEnvironment env,
                                                      std::function<void(bool)> measuring) {
    const std::optional<ServerConfig> config = env.store.readServerConfig().value();
    const std::optional<Records> stored = env.store.readSpeedTests().value();

    // The stored records of the current local address (possibly none of them).
    std::optional<Records> kept;
    if (stored) {
        const QString localIp = (co_await env.desktop.getLocalIp()).value_or(loopbackAddress);
        kept.emplace();
        for (const SpeedTestRecord &record : *stored) {
            if (record.localIp == localIp)
                kept->append(record);
        }
    }

    // Stored records age as a whole: the first one's time stamp decides.
    if (config && kept && !kept->isEmpty()) {
        const qint64 now = currentTime(env);
        const qint64 measuredAt = kept->first().analyticTs.value_or(now);
        if (now - measuredAt < config->speedTestInvalidTime) {
            qCDebug(lcSpeedTest) << "using" << kept->size() << "stored measurements";
            co_return kept;
        }
        kept.reset();
        storeRecords(env.store, std::nullopt);
    }

    if (measuring)
        measuring(true);
    std::optional<Records> delivered = kept;
    try {
        delivered = co_await measureAndStore(env, kept, config);
    } catch (const std::exception &error) {
        qCWarning(lcSpeedTest).noquote() << "speed test failed:" << error.what();
    }
    if (measuring)
        measuring(false);
    co_return delivered;
}

QCoro::Task<DownloadMeasurement> measureDownload(QString address, qint64 byteLimit,
                                                 std::chrono::milliseconds timeLimit, QString extraCaFile) {
    std::function<QCoro::Task<qint64>(StopFlag)> job = [address, byteLimit, timeLimit,
                                                        extraCaFile](StopFlag) {
        return download(address, byteLimit, timeLimit, extraCaFile);
    };
    const qint64 bytes = co_await firstOfBackgroundJobs<qint64>(std::move(job), 0);
    co_return DownloadMeasurement{std::move(address), bytes};
}

} // namespace talvex
