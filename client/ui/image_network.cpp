/*
 * Hands out network access managers that look in a disk cache before they load a picture and that
 * share one TLS configuration. The factory settles the cache folder once, then create() builds a
 * manager with its own cache object on that folder. All managers hold the same Trust by shared
 * pointer, so its configuration is built once per factory and outlives the factory while a manager
 * still uses it.
 */
#include "ui/image_network.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkDiskCache>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcImageNetwork, "talvex.images", QtInfoMsg)

namespace talvex {

namespace {

class CachingNetworkAccessManager : public QNetworkAccessManager {
public:
    CachingNetworkAccessManager(std::shared_ptr<const ImageNetworkFactory::Trust> tls, QObject *parent)
        : QNetworkAccessManager(parent), m_tls(std::move(tls)) {}

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &original,
                                 QIODevice *outgoingData) override {
        // The caller's request is const, so the cache and TLS settings go into a copy.
        QNetworkRequest request(original);
        if (operation == GetOperation) {
            // A picture once loaded stays valid: use the stored one, even when stale.
            request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
        }
        // QUrl keeps the scheme in lower case, so this plain comparison also matches an address
        // written with HTTPS in capitals.
        if (request.url().scheme() == QLatin1String("https"))
            request.setSslConfiguration(m_tls->configuration());
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }

private:
    std::shared_ptr<const ImageNetworkFactory::Trust> m_tls;
};

} // namespace

const QSslConfiguration &ImageNetworkFactory::Trust::configuration() const {
    // Built at the first HTTPS picture: loading the TLS library and the system's authorities
    // would otherwise delay the window's first frame.
    std::call_once(m_built, [this] {
        m_configuration = QSslConfiguration::defaultConfiguration();
        if (m_extraCaFile.isEmpty())
            return;
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(m_extraCaFile, QSsl::Pem);
        if (extra.isEmpty())
            qCWarning(lcImageNetwork) << "no CA certificate in" << m_extraCaFile;
        // Adds to the default authorities instead of replacing them; an empty list leaves them as
        // they are.
        m_configuration.addCaCertificates(extra);
    });
    // After call_once() nothing writes the configuration again, so threads can read the reference
    // without a lock.
    return m_configuration;
}

ImageNetworkFactory::ImageNetworkFactory(QString cacheFolder, QString extraCaFile)
    : m_cacheFolder(cacheFolder.isEmpty() ? defaultCacheFolder() : std::move(cacheFolder)),
      m_tls(std::make_shared<Trust>(std::move(extraCaFile))) {
    // mkpath() also succeeds when the folder already exists. A failure is only logged, and the
    // factory stays usable.
    if (!QDir().mkpath(m_cacheFolder))
        qCWarning(lcImageNetwork) << "cannot create the picture cache" << m_cacheFolder;
}

QString ImageNetworkFactory::defaultCacheFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QStringLiteral("images"));
}

QNetworkAccessManager *ImageNetworkFactory::create(QObject *parent) {
    auto *network = new CachingNetworkAccessManager(m_tls, parent);
    auto *cache = new QNetworkDiskCache(network);
    cache->setCacheDirectory(m_cacheFolder);
    cache->setMaximumCacheSize(maximumCacheBytes);
    // The manager takes ownership of the cache, so both go away together.
    network->setCache(cache);
    return network;
}

} // namespace talvex
