#include "core/connectivity_probe.h"

#include "core/core_log.h"

#include <talvex_build_settings.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>

#include <memory>

namespace talvex {

QUrl ProbeRequest::defaultUrl() {
    return QUrl(QString::fromUtf8(build::probeUrl));
}

QString ProbeRequest::defaultExtraCaFile() {
    return QString::fromUtf8(build::extraCaFile);
}

namespace {

bool makesRequests(Platform platform) {
    return platform == Platform::Windows || platform == Platform::MacOS || platform == Platform::Linux;
}

QSslConfiguration probeSslConfiguration(const QString &extraCaFile) {
    // Peers are verified as for any HTTPS request; a dev build also trusts its own CA.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!extraCaFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCaFile);
        if (extra.isEmpty()) {
            qCWarning(lcCore).noquote() << "probe: no certificate in" << extraCaFile;
        }
        configuration.addCaCertificates(extra);
    }
    return configuration;
}

} // namespace

QCoro::Task<int> probeConnectivity(ProbeRequest request, StopFlag stop) {
    QNetworkAccessManager manager;
    if (request.httpPort > 0) {
        // The core listens on 127.0.0.1 only; "localhost" may resolve to ::1 first, and Qt
        // does not fall back to the next address of a proxy host.
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                       static_cast<quint16>(request.httpPort)));
    } else {
        manager.setProxy(QNetworkProxy::NoProxy);
    }
    const QSslConfiguration ssl = probeSslConfiguration(request.extraCaFile);

    QElapsedTimer elapsed;
    elapsed.start();

    // The overall limit cancels whatever request is pending, and every later attempt.
    bool timedOut = false;
    QPointer<QNetworkReply> pending;
    QTimer limit;
    limit.setSingleShot(true);
    const auto expire = [&timedOut, &pending] {
        timedOut = true;
        if (pending) {
            // Queued: aborting here would resume the probe inside this timer's own signal.
            QMetaObject::invokeMethod(pending.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    QObject::connect(&limit, &QTimer::timeout, &limit, expire);
    limit.start(request.attemptTimeout * std::max(request.attempts, 1));
    // A caller that no longer wants the answer stops the probe the same way.
    QTimer stopCheck;
    if (stop) {
        QObject::connect(&stopCheck, &QTimer::timeout, &stopCheck, [&stop, &limit, &expire] {
            if (stop->load() && limit.isActive()) {
                limit.stop();
                expire();
            }
        });
        stopCheck.start(std::chrono::milliseconds(20));
    }

    for (int attempt = 0; attempt < request.attempts; ++attempt) {
        if (!makesRequests(request.platform)) {
            continue;
        }
        if (timedOut) {
            qCDebug(lcCore) << "probe: time out";
            continue;
        }
        QNetworkRequest get(request.url);
        get.setTransferTimeout(static_cast<int>(request.attemptTimeout.count()));
        get.setSslConfiguration(ssl);
        std::unique_ptr<QNetworkReply> reply(manager.get(get));
        pending = reply.get();
        co_await reply.get();
        // Go on from the event loop, not from inside the reply's own finished signal.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        pending = nullptr;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError) {
            qCDebug(lcCore).noquote()
                << "probe:" << (timedOut ? QStringLiteral("time out") : reply->errorString());
            continue;
        }
        if (status == 200 || status == 204) {
            co_return static_cast<int>(elapsed.elapsed());
        }
    }
    co_return -1;
}

namespace {

std::function<QCoro::Task<int>(StopFlag)> probeJob(ProbeRequest request) {
    return
        [request = std::move(request)](StopFlag stop) { return probeConnectivity(request, std::move(stop)); };
}

} // namespace

void startProbeWorker(ProbeRequest request, QObject *receiver, std::function<void(int)> reply) {
    startBackgroundJob<int>(probeJob(std::move(request)), makeStopFlag(), -1, receiver, std::move(reply));
}

QCoro::Task<int> probeInWorker(ProbeRequest request) {
    return firstOfBackgroundJobs<int>(probeJob(std::move(request)), -1, 1);
}

QCoro::Task<int> firstOfProbes(ProbeRequest request, int count) {
    return firstOfBackgroundJobs<int>(probeJob(std::move(request)), -1, count);
}

} // namespace talvex
