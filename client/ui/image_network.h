#pragma once

// The network access of the views' pictures (the locations' flags): every QML engine's
// network access manager keeps what it loaded in a disk cache under the application's cache
// folder, so the pictures survive restarts and show without the network once loaded. A
// picture found in the cache is used as it is, fresh or not; only missing ones go to the
// network. HTTPS requests trust the system's authorities plus, when given, the certificates
// of one extra CA file (the development CA), the same file the backend requests trust.

#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>
#include <QSslConfiguration>
#include <QString>

#include <memory>
#include <mutex>

namespace talvex {

class ImageNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    // CACHE_FOLDER: where the disk cache lives (created when missing); empty: the application's
    // cache location with "images" below it. EXTRA_CA_FILE: PEM certificates trusted besides
    // the system's; empty: none.
    explicit ImageNetworkFactory(QString cacheFolder = {}, QString extraCaFile = {});

    // Called by the engine, possibly from its picture-loading threads.
    QNetworkAccessManager *create(QObject *parent) override;

    QString cacheFolder() const { return m_cacheFolder; }
    // The default folder: QStandardPaths::CacheLocation + "/images".
    static QString defaultCacheFolder();
    // Largest size of the disk cache.
    static constexpr qint64 maximumCacheBytes = 50LL * 1024 * 1024;

    // The authorities HTTPS pictures trust, built once at the first use from any thread.
    class Trust {
    public:
        explicit Trust(QString extraCaFile) : m_extraCaFile(std::move(extraCaFile)) {}
        const QSslConfiguration &configuration() const;

    private:
        QString m_extraCaFile;
        mutable std::once_flag m_built;
        mutable QSslConfiguration m_configuration;
    };

private:
    QString m_cacheFolder;
    std::shared_ptr<const Trust> m_tls;
};

} // namespace talvex
