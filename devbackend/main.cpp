// talvex-devbackend: the service API for local runs, the demo and the tests.
//
// Serves HTTP and HTTPS on 127.0.0.1, keeps accounts in an SQLite file in the data folder
// and takes everything else (locations, profiles, configuration, news, network tests) from
// one YAML data file. Prints "listening http://127.0.0.1:PORT" and
// "listening https://127.0.0.1:PORT" once it serves, so callers starting it on port 0 can
// read the ports back.

#include "account_store.h"
#include "dev_server.h"
#include "service_data.h"

#include "talvex_build_settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <cstdio>
#include <memory>

using namespace talvex::devbackend;

namespace {

// Writes to stderr, because callers read the "listening" lines from stdout, and returns the exit
// code so that main() can end with a single return statement.
int failWith(const QString &message) {
    std::fprintf(stderr, "talvex-devbackend: %s\n", qPrintable(message));
    return 1;
}

// Takes 0 to 65535. The range is checked before the cast, as quint16(65536) would wrap to 0 and be
// taken for "pick a free port". An empty value, "-1" and "80x" fail in toUInt() and give none as
// well.
std::optional<quint16> portOption(const QCommandLineParser &parser, const QString &name) {
    bool ok = false;
    const uint port = parser.value(name).toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// The server certificate and key as a TLS configuration; none with *error set.
std::optional<QSslConfiguration> tlsConfiguration(const QString &certPath, const QString &keyPath,
                                                  QString *error) {
    QFile certFile(certPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the certificate %1: %2").arg(certPath, certFile.errorString());
        return std::nullopt;
    }
    // The file may hold a whole chain. The server's own certificate has to come first in it, since
    // that is the one the private key belongs to.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("%1 holds no PEM certificate").arg(certPath);
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(keyPath, keyFile.errorString());
        return std::nullopt;
    }
    // Read once into memory because the bytes may be parsed twice; a second readAll() on the same
    // file would return nothing.
    const QByteArray keyPem = keyFile.readAll();
    // QSslKey has to be told the algorithm and is null when the key is of another kind, so RSA is
    // tried first and EC only after that fails.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("%1 holds no PEM private key (RSA or EC)").arg(keyPath);
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    return tls;
}

// The shadowsocks-libev server configuration for the data file's "shadowsocks" section.
bool writeShadowsocksConfig(const ShadowsocksSettings &settings, const QString &path, QString *error) {
    // Opening creates or empties the file, and the permissions are narrowed while it is still
    // empty. Keep that order: the password must not be written before the mode is set.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The password is in it: readable by the owner only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QJsonObject config{{QStringLiteral("server"), settings.server},
                             {QStringLiteral("server_port"), settings.port},
                             {QStringLiteral("password"), settings.password},
                             {QStringLiteral("method"), settings.cipher},
                             {QStringLiteral("mode"), QStringLiteral("tcp_and_udp")}};
    file.write(QJsonDocument(config).toJson());
    return true;
}

} // namespace

// Works in stages, and each failure ends the run with exit code 1: options, data file, optional
// Shadowsocks export, TLS files, account database, listeners, published addresses, and last the
// event loop. Later stages use what earlier ones produced, so their order matters.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvex-devbackend"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(talvex::build::versionName));

    const QString certDir = QString::fromUtf8(talvex::build::devCertificateDir);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Talvex service API for local runs, the demo and the tests. Serves HTTP and HTTPS on 127.0.0.1 "
        "and "
        "prints one line \"listening URL\" per listener once it serves. Port 0 picks a free port."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataDirOption(
        QStringLiteral("data-dir"),
        QStringLiteral("Folder of the account database accounts.sqlite, created "
                       "when missing (default: the working directory)."),
        QStringLiteral("DIR"), QStringLiteral("."));
    const QCommandLineOption dataOption(QStringLiteral("data"),
                                        QStringLiteral("The YAML data file (default: %1).")
                                            .arg(QStringLiteral(TALVEX_DEVBACKEND_DEFAULT_DATA)),
                                        QStringLiteral("FILE"),
                                        QStringLiteral(TALVEX_DEVBACKEND_DEFAULT_DATA));
    const QCommandLineOption httpPortOption(
        QStringLiteral("http-port"),
        QStringLiteral("HTTP port (default: %1).").arg(talvex::build::devBackendHttpPort),
        QStringLiteral("N"), QString::number(talvex::build::devBackendHttpPort));
    const QCommandLineOption httpsPortOption(
        QStringLiteral("https-port"),
        QStringLiteral("HTTPS port (default: %1).").arg(talvex::build::devBackendHttpsPort),
        QStringLiteral("N"), QString::number(talvex::build::devBackendHttpsPort));
    const QCommandLineOption certOption(
        QStringLiteral("cert"),
        QStringLiteral("Server certificate, PEM (default: %1/server.pem).").arg(certDir),
        QStringLiteral("FILE"), certDir + QStringLiteral("/server.pem"));
    const QCommandLineOption keyOption(
        QStringLiteral("key"),
        QStringLiteral("Server private key, PEM (default: %1/server.key).").arg(certDir),
        QStringLiteral("FILE"), certDir + QStringLiteral("/server.key"));
    // Has no default value, unlike the two listener ports: isSet() below decides whether the data
    // file's own port is kept.
    const QCommandLineOption ssPortOption(
        QStringLiteral("shadowsocks-port"),
        QStringLiteral("Port of the local Shadowsocks server, instead of the data file's."),
        QStringLiteral("N"));
    const QCommandLineOption ssConfigOption(
        QStringLiteral("write-shadowsocks-config"),
        QStringLiteral("Write the ss-server configuration (JSON, for ss-server -c) of the data file's "
                       "\"shadowsocks\" section to FILE and exit."),
        QStringLiteral("FILE"));
    const QCommandLineOption tokenLifetimeOption(
        QStringLiteral("token-lifetime"),
        QStringLiteral("Seconds a sign-in token stays valid after it was issued (default: %1).")
            .arg(AccountStore::defaultTokenLifetime.count()),
        QStringLiteral("SECONDS"), QString::number(AccountStore::defaultTokenLifetime.count()));
    const QCommandLineOption flagsOption(
        QStringLiteral("flags"),
        QStringLiteral("Folder of the location pictures served as /flags/<code>.svg (default: %1).")
            .arg(QStringLiteral(TALVEX_DEVBACKEND_DEFAULT_FLAGS)),
        QStringLiteral("DIR"), QStringLiteral(TALVEX_DEVBACKEND_DEFAULT_FLAGS));
    parser.addOptions({dataDirOption, dataOption, httpPortOption, httpsPortOption, certOption, keyOption,
                       ssPortOption, ssConfigOption, tokenLifetimeOption, flagsOption});
    // On --help, --version or a malformed command line, process() prints its text and exits the
    // program itself, so no file has been touched by then.
    parser.process(app);

    const std::optional<quint16> httpPort = portOption(parser, httpPortOption.names().first());
    const std::optional<quint16> httpsPort = portOption(parser, httpsPortOption.names().first());
    if (!httpPort || !httpsPort)
        return failWith(QStringLiteral("ports must be numbers from 0 to 65535"));

    bool lifetimeOk = false;
    // toLongLong() refuses fractions and units such as "1.5" or "30s"; the test below also refuses
    // 0 and negative numbers.
    const qint64 tokenLifetime = parser.value(tokenLifetimeOption).toLongLong(&lifetimeOk);
    if (!lifetimeOk || tokenLifetime < 1)
        return failWith(QStringLiteral("--token-lifetime must be a whole number of seconds from 1"));

    const QString dataPath = parser.value(dataOption);
    std::optional<ServiceDataFile> data;
    try {
        data = ServiceDataFile::load(dataPath);
    } catch (const DataFileError &error) {
        return failWith(
            QStringLiteral("data file %1: %2").arg(dataPath, QString::fromStdString(error.what())));
    }
    // Has to come before both the export below and the move of the data into the server, so that
    // the written configuration and the served data name the same port.
    if (parser.isSet(ssPortOption)) {
        // Port 0 is refused here although the listeners accept it: this number is only written
        // down for others to use, and nothing here binds it and learns a real port.
        const std::optional<quint16> ssPort = portOption(parser, ssPortOption.names().first());
        if (!ssPort || *ssPort == 0)
            return failWith(QStringLiteral("--shadowsocks-port must be a number from 1 to 65535"));
        data->overrideShadowsocksPort(*ssPort);
    }
    // The export needs nothing but the data file, so it runs and exits before certificates are
    // read, the data folder is created or a port is bound.
    if (parser.isSet(ssConfigOption)) {
        if (!data->shadowsocks())
            return failWith(QStringLiteral("data file %1 has no \"shadowsocks\" section").arg(dataPath));
        QString error;
        if (!writeShadowsocksConfig(*data->shadowsocks(), parser.value(ssConfigOption), &error))
            return failWith(error);
        return 0;
    }

    QString error;
    // Loaded before the data folder and the database are created, so a wrong certificate path
    // leaves nothing behind on disk.
    const std::optional<QSslConfiguration> tls =
        tlsConfiguration(parser.value(certOption), parser.value(keyOption), &error);
    if (!tls)
        return failWith(error);

    const QString dataDir = parser.value(dataDirOption);
    // mkpath() also creates missing parents and succeeds when the folder is already there.
    if (!QDir().mkpath(dataDir))
        return failWith(QStringLiteral("cannot create the data folder %1").arg(dataDir));
    // Declared outside the try block and before the server: DevServer keeps a reference to the
    // store, which therefore has to be destroyed after it.
    std::unique_ptr<AccountStore> accounts;
    try {
        accounts = std::make_unique<AccountStore>(QDir(dataDir).filePath(QStringLiteral("accounts.sqlite")));
        accounts->setTokenLifetime(std::chrono::seconds(tokenLifetime));
        // The ports are not known yet, so the data is resolved with empty addresses and only the
        // accounts are taken from the result. This runs on every start, also over a database that
        // already exists.
        for (const SeedAccount &account : data->resolve(Addresses{}).accounts)
            accounts->seed(account.email, account.password, account.premium);
    } catch (const std::exception &failure) {
        return failWith(QString::fromStdString(failure.what()));
    }

    // Moves the data file's contents into the server; data must not be used after this line. The
    // messages further down therefore use dataPath.
    DevServer server(*std::move(data), *accounts);
    server.setFlagFolder(parser.value(flagsOption));
    const std::optional<quint16> boundHttp = server.listenHttp(*httpPort, &error);
    if (!boundHttp)
        return failWith(QStringLiteral("cannot listen on 127.0.0.1:%1 (HTTP): %2").arg(*httpPort).arg(error));
    const std::optional<quint16> boundHttps = server.listenHttps(*httpsPort, *tls, &error);
    if (!boundHttps)
        return failWith(
            QStringLiteral("cannot listen on 127.0.0.1:%1 (HTTPS): %2").arg(*httpsPort).arg(error));

    const Addresses addresses{QStringLiteral("http://127.0.0.1:%1").arg(*boundHttp),
                              QStringLiteral("https://127.0.0.1:%1").arg(*boundHttps)};
    // The placeholders can only be filled once both ports are bound. A failure still ends the run
    // before a "listening" line is printed, so a caller waiting for one does not take the server
    // for ready.
    try {
        server.publish(addresses);
    } catch (const DataFileError &failure) {
        return failWith(
            QStringLiteral("data file %1: %2").arg(dataPath, QString::fromStdString(failure.what())));
    }
    std::printf("listening %s\nlistening %s\n", qPrintable(addresses.httpBase),
                qPrintable(addresses.httpsBase));
    // Into a pipe, stdout is buffered in blocks. Without this flush the two lines would stay in
    // the buffer while exec() runs, and a caller waiting to read the ports would hang. Requests
    // are handled from exec() on.
    std::fflush(stdout);
    return app.exec();
}
