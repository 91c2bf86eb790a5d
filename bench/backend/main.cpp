// Backend client benchmark. Prints, side by side:
//   - building the built-in base URL list (what every BackendClient does) against
//     materialising all 20,005 URLs as texts;
//   - one full request sequence against talvex-devbackend where the first candidate answers
//     (new client, headers, candidates, signature/cipher, HTTP, parse), against a bare
//     QNetworkAccessManager GET of the same path; and the same sequence tried strictly one
//     candidate after the other, as before the candidates were raced;
//   - fail-over: the development backend behind 50 black-holed candidates (they accept the
//     connection and never answer), raced, against one black-holed candidate tried strictly
//     one after the other (each costs the whole 10 s time limit there).
// Usage: talvex_bench_backend [rounds]   (default 200 sequences per request kind)

#include "backend/backend_client.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace talvex;

namespace {

// Measures the backend client and prints a Markdown table on stdout. Samples are collected per
// operation as doubles, reduced by summarise and printed by printRow. Coroutine work goes through
// timeTask, which blocks on the event loop and folds each outcome into one shared flag that
// decides the exit code at the end. The development backend has to be running before the request
// sequences and must live through the fail-over part, because both use the addresses it announced.
struct Figures {
    double median = 0;
    double p90 = 0;
    double mean = 0;
};

// Takes the samples by value because it sorts them, so the caller's vector keeps its order. An
// empty vector gives zeros instead of reading past the end.
Figures summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Figures f;
    if (samples.empty())
        return f;
    // With an even count the upper of the two middle samples is taken, not their average: 200
    // samples give index 100.
    f.median = samples[samples.size() / 2];
    // 200 samples give index 180. Small sets fall on the largest sample: 3 samples give 27 / 10 =
    // 2, the last one.
    f.p90 = samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
    double sum = 0;
    for (double s : samples)
        sum += s;
    f.mean = sum / double(samples.size());
    return f;
}

// The widths must match the header and the dashes printed in main: 52 characters plus two blanks
// are the 54 dashes, 10 plus two are the 12.
void printRow(const char *name, const Figures &f, const char *unit) {
    std::printf("| %-52s | %10.2f | %10.2f | %10.2f | %s |\n", name, f.median, f.p90, f.mean, unit);
}

// Runs a task to its end on the event loop; times one call in microseconds.
template <typename T> double timeTask(const std::function<QCoro::Task<T>()> &make, bool &ok) {
    // The clock starts before make() is called, so building the coroutine, and the client inside
    // it, counts towards the sample.
    QElapsedTimer timer;
    timer.start();
    const T result = QCoro::waitFor(make());
    const double micros = double(timer.nsecsElapsed()) / 1000.0;
    // Once false the flag stays false. For an optional, only the presence of a value counts here,
    // not its content.
    ok = ok && bool(result);
    return micros;
}

struct DevBackend {
    QTemporaryDir dataDir;
    QProcess process;
    QString httpBase;
    QString httpsBase;

    // Succeeds only when both the HTTP and the HTTPS address have been read. Port 0 lets the
    // system choose, so the announced lines are the only way to learn the ports.
    bool start() {
        process.setProgram(QStringLiteral(TALVEX_DEVBACKEND_BINARY));
        process.setArguments({QStringLiteral("--data-dir"), dataDir.path(), QStringLiteral("--data"),
                              QStringLiteral(TALVEX_DEVBACKEND_DATA "/service.yaml"),
                              QStringLiteral("--http-port"), QStringLiteral("0"),
                              QStringLiteral("--https-port"), QStringLiteral("0")});
        process.setStandardErrorFile(QProcess::nullDevice()); // it logs every request
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        // The capture has no trailing slash, so a path such as /api/config can be appended
        // directly. Lines of another form are skipped.
        const QRegularExpression listening(QStringLiteral("^listening (https?://127\\.0\\.0\\.1:\\d+)$"));
        QDeadlineTimer deadline(20000);
        while ((httpBase.isEmpty() || httpsBase.isEmpty()) && !deadline.hasExpired()) {
            // Look at the buffer first: one read may have brought both lines, and waiting for new
            // output would then block although the answer is already here. A wait that times out,
            // or a program that ends, fails the start.
            if (!process.canReadLine() && !process.waitForReadyRead(int(deadline.remainingTime())))
                return false;
            while (process.canReadLine()) {
                const auto match = listening.match(QString::fromUtf8(process.readLine()).trimmed());
                if (match.hasMatch())
                    (match.captured(1).startsWith(QLatin1String("https")) ? httpsBase : httpBase) =
                        match.captured(1);
            }
        }
        return !httpBase.isEmpty() && !httpsBase.isEmpty();
    }

    // Ends the program before the members are destroyed, so the data folder is normally removed
    // only after its user has gone. The last wait collects the process after a kill and returns at
    // once if it has already finished.
    ~DevBackend() {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
};

// Declared ahead because the single-address overload below calls the list overload before its
// definition.
BackendSettings settingsFor(const QStringList &bases);

// Hosts that accept a connection and never answer, as blocked hosts often do.
struct BlackHoles {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    // Each socket stays a child of the server that accepted it and dies with that server; these
    // pointers do not own anything.
    std::vector<QTcpSocket *> held;

    // Returns one URL per server, or an empty list as soon as one cannot listen, so the caller can
    // compare the size with the count. The handlers capture this object's address: do not move or
    // copy it after the call.
    QStringList start(int count) {
        QStringList urls;
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress::LocalHost, 0))
                return {};
            QObject::connect(server.get(), &QTcpServer::newConnection, server.get(),
                             [this, s = server.get()] {
                                 // One signal may stand for several waiting connections, so the
                                 // queue is emptied. Left there, they would count against Qt's
                                 // limit of pending connections, and the server would stop
                                 // accepting.
                                 while (QTcpSocket *socket = s->nextPendingConnection())
                                     held.push_back(socket);
                             });
            urls << QStringLiteral("http://127.0.0.1:%1").arg(server->serverPort());
            // Moving the pointer into the vector leaves the server where it is, so the raw pointer
            // held by the handler stays valid.
            servers.push_back(std::move(server));
        }
        return urls;
    }
};

BackendSettings settingsFor(const QString &base) {
    return settingsFor(QStringList{base});
}

// Takes the build's settings and replaces what would come from a user's store: candidate list,
// installation ID and language. The order of the bases is the order of the candidates.
BackendSettings settingsFor(const QStringList &bases) {
    BackendSettings settings = BackendSettings::fromBuild();
    BackendStoreState store;
    store.baseUrls = bases;
    store.installationId = QStringLiteral("0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11");
    // The state is captured by copy, since the settings outlive this function's local.
    settings.readStore = [store] { return store; };
    settings.languageCode = [] { return QStringLiteral("en"); };
    return settings;
}

// The URL is taken by value because the coroutine is still suspended after the caller's temporary
// string has gone. The manager is only referenced and must outlive the task.
QCoro::Task<bool> bareGet(QNetworkAccessManager &network, QString url) {
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    co_await reply;
    // An empty body counts as a failure, even with a successful status.
    const bool ok = reply->error() == QNetworkReply::NoError && !reply->readAll().isEmpty();
    // Deleted from the event loop, because the coroutine may have been resumed from within the
    // reply's own signal.
    reply->deleteLater();
    co_return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and is raised to 1, as is a negative count.
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 200;

    std::printf("## Backend client (%d rounds each; microseconds)\n\n", rounds);
    std::printf("| %-52s | %10s | %10s | %10s | unit |\n", "operation", "median", "p90", "mean");
    std::printf("|%s|%s|%s|%s|------|\n", std::string(54, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str());

    // 1. The built-in list, as every client builds it, against materialising every URL.
    const BaseUrlSettings hosts = BaseUrlSettings::fromBuild();
    std::vector<double> lazy;
    std::vector<double> materialised;
    // Every timed result feeds this sum, which is printed at the end, so the timed work has a
    // visible use and cannot be dropped as dead code.
    qsizetype checksum = 0;
    // Building the list is short work, so it gets at least 1000 samples; the full materialisation
    // below is held to 100. With the default 200 rounds that means 1000 against 100.
    for (int i = 0; i < std::max(rounds, 1000); ++i) {
        QElapsedTimer timer;
        timer.start();
        const BaseUrlList list = BaseUrlList::builtIn(hosts, QDate::currentDate());
        checksum += list.size();
        lazy.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    for (int i = 0; i < std::min(rounds, 100); ++i) {
        QElapsedTimer timer;
        timer.start();
        const QStringList all = BaseUrlList::builtIn(hosts, QDate::currentDate()).toList();
        checksum += all.size();
        materialised.push_back(double(timer.nsecsElapsed()) / 1000.0);
    }
    printRow("built-in list, as BackendClient builds it (20,005)", summarise(lazy), "us");
    printRow("peer: all 20,005 URLs materialised as texts", summarise(materialised), "us");
    {
        std::vector<double> construct;
        // Nothing is fetched in this block, so no server has to listen at the address.
        const BackendSettings settings = settingsFor(QStringLiteral("http://127.0.0.1:1"));
        for (int i = 0; i < std::max(rounds, 200); ++i) {
            QElapsedTimer timer;
            timer.start();
            BackendClient client(settings);
            checksum += client.defaultBaseUrls().size();
            // The clock is read before the client goes out of scope, so its destruction is not
            // counted.
            construct.push_back(double(timer.nsecsElapsed()) / 1000.0);
        }
        printRow("new BackendClient (list, headers, HTTP client)", summarise(construct), "us");
    }

    // 2. One full sequence against the development backend.
    DevBackend backend;
    if (!backend.dataDir.isValid() || !backend.start()) {
        std::fprintf(stderr, "talvex-devbackend did not start: %s\n", TALVEX_DEVBACKEND_BINARY);
        return 1;
    }
    // Shared by all sequences from here on. A failure does not stop the run; it is reported after
    // the tables.
    bool ok = true;
    for (const QString &base : {backend.httpBase, backend.httpsBase}) {
        const bool https = base.startsWith(QLatin1String("https"));
        const BackendSettings settings = settingsFor(base);
        // A copy that differs in the race width alone, so the two series can be compared directly.
        BackendSettings oneAfterTheOther = settings;
        oneAfterTheOther.race.maxInFlight = 1;
        std::vector<double> map, mapInTurn, profile, signIn, bare;
        QNetworkAccessManager network; // the peer keeps its connection, as a long-lived client would
        // Each round runs every request kind once, so a change in machine load touches all series
        // rather than just one.
        for (int i = 0; i < rounds; ++i) {
            // The lambda is a coroutine and reads its captures after suspending. That works
            // because timeTask holds the function object until the task has ended.
            map.push_back(timeTask<std::optional<ServerMap>>(
                [&]() -> QCoro::Task<std::optional<ServerMap>> {
                    BackendClient client(settings);
                    co_return co_await client.fetchServerMap();
                },
                ok));
            mapInTurn.push_back(timeTask<std::optional<ServerMap>>(
                [&]() -> QCoro::Task<std::optional<ServerMap>> {
                    BackendClient client(oneAfterTheOther);
                    co_return co_await client.fetchServerMap();
                },
                ok));
            profile.push_back(timeTask<std::optional<QString>>(
                [&]() -> QCoro::Task<std::optional<QString>> {
                    BackendClient client(settings);
                    QString refusal;
                    co_return co_await client.fetchClashProfile(1, &refusal);
                },
                ok));
            // Account requests go to HTTPS base URLs only.
            if (https) {
                signIn.push_back(timeTask<std::optional<SignInResult>>(
                    [&]() -> QCoro::Task<std::optional<SignInResult>> {
                        BackendClient client(settings);
                        QString refusal;
                        co_return co_await client.signIn(base, QStringLiteral("demo@talvex.test"),
                                                         QStringLiteral("demopass1"), &refusal);
                    },
                    ok));
            }
            bare.push_back(
                timeTask<bool>([&]() { return bareGet(network, base + QStringLiteral("/api/config")); }, ok));
        }
        const char *scheme = https ? "HTTPS" : "HTTP";
        printRow(qPrintable(QStringLiteral("%1 fetchServerMap (enciphered list)").arg(QLatin1String(scheme))),
                 summarise(map), "us");
        printRow(qPrintable(QStringLiteral("%1 peer: the same, candidates one after the other")
                                .arg(QLatin1String(scheme))),
                 summarise(mapInTurn), "us");
        printRow(qPrintable(
                     QStringLiteral("%1 fetchClashProfile (signed, enciphered)").arg(QLatin1String(scheme))),
                 summarise(profile), "us");
        if (https) {
            printRow(qPrintable(
                         QStringLiteral("%1 signIn (enciphered body and reply)").arg(QLatin1String(scheme))),
                     summarise(signIn), "us");
        }
        printRow(qPrintable(QStringLiteral("%1 peer: bare QNetworkAccessManager GET, kept alive")
                                .arg(QLatin1String(scheme))),
                 summarise(bare), "us");
    }

    // 3. Fail-over: the backend behind black-holed candidates, with the client's own time limit.
    BlackHoles holes;
    const QStringList blocked = holes.start(50);
    if (blocked.size() != 50) {
        std::fprintf(stderr, "no loopback ports for the black-holed candidates\n");
        return 1;
    }
    // 200 rounds give 4, held to 3; 100 give 2; anything below 100 gives 1.
    const int failOverRounds = std::clamp(rounds / 50, 1, 3);
    std::vector<double> raced, inTurn;
    for (int i = 0; i < failOverRounds; ++i) {
        // The answering backend comes last, behind all the silent ones, so the race has to get
        // past each of them.
        const BackendSettings settings = settingsFor(blocked + QStringList{backend.httpBase});
        raced.push_back(timeTask<std::optional<ServerMap>>(
                            [&]() -> QCoro::Task<std::optional<ServerMap>> {
                                BackendClient client(settings);
                                co_return co_await client.fetchServerMap();
                            },
                            ok) /
                        1e6);
    }
    {
        // Run once with a single silent host, because each sample waits for a whole time limit.
        BackendSettings settings = settingsFor(QStringList{blocked.first(), backend.httpBase});
        settings.race.maxInFlight = 1;
        inTurn.push_back(timeTask<std::optional<ServerMap>>(
                             [&]() -> QCoro::Task<std::optional<ServerMap>> {
                                 BackendClient client(settings);
                                 co_return co_await client.fetchServerMap();
                             },
                             ok) /
                         1e6);
    }
    printRow("fetchServerMap behind 50 black-holed candidates, raced", summarise(raced), "s");
    printRow("peer: behind 1 black-holed, one after the other", summarise(inTurn), "s");
    // The figure for 50 hosts is extrapolated, not measured: a single sample of 10.02 s would
    // print as 501 s.
    std::printf("(one after the other, each black-holed candidate costs its time limit: 50 of them "
                "%.0f s)\n",
                50 * summarise(inTurn).median);

    std::printf("\n(checksum %lld)\n", static_cast<long long>(checksum));
    if (!ok) {
        std::fprintf(stderr, "some sequences failed\n");
        return 1;
    }
    return 0;
}
