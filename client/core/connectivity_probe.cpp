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

QCoro::Task<int> probeConnectivity(ProbeRequest request) {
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
    QObject::connect(&limit, &QTimer::timeout, &limit, [&timedOut, &pending] {
        timedOut = true;
        if (pending) {
            // Queued: aborting here would resume the probe inside this timer's own signal.
            QMetaObject::invokeMethod(pending.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
    });
    limit.start(request.attemptTimeout * std::max(request.attempts, 1));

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

void startProbeWorker(ProbeRequest request, QObject *receiver, std::function<void(int)> reply) {
    // The mailbox lives in the caller's thread; the worker only emits its signal, which
    // reaches RECEIVER queued, or nowhere once RECEIVER is gone.
    std::shared_ptr<ProbeMailbox> mailbox(new ProbeMailbox, [](ProbeMailbox *box) { box->deleteLater(); });
    QObject::connect(
        mailbox.get(), &ProbeMailbox::ready, receiver,
        [reply = std::move(reply)](int result) { reply(result); }, Qt::QueuedConnection);
    QThread *thread = QThread::create([request = std::move(request), mailbox] {
        int result = -1;
        bool done = false;
        QEventLoop loop;
        auto run = [](ProbeRequest probe, int &out, bool &finished, QEventLoop &waiting) -> QCoro::Task<> {
            try {
                out = co_await probeConnectivity(std::move(probe));
            } catch (const std::exception &error) {
                qCWarning(lcCore).noquote() << "probe worker:" << error.what();
                out = -1;
            }
            finished = true;
            waiting.quit();
        };
        auto task = run(request, result, done, loop);
        if (!done) {
            loop.exec();
        }
        Q_EMIT mailbox->ready(result);
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

QCoro::Task<int> probeInWorker(ProbeRequest request) {
    ProbeMailbox box;
    std::optional<int> result;
    startProbeWorker(std::move(request), &box, [&box, &result](int value) {
        result = value;
        Q_EMIT box.ready(value);
    });
    if (!result) {
        co_await qCoro(&box, &ProbeMailbox::ready);
    }
    co_return *result;
}

} // namespace talvex
