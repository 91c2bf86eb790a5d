// Connect benchmark: press -> tested connection, with every program real. Starts
// talvex-devbackend (free loopback ports, its own data folder) and ss-server (a free port),
// then presses the connect button of a desktop client wired as the application wires it
// (Linux core process, gsettings system proxy in a key file of the benchmark, the build's
// assets) and presses again to disconnect, ROUNDS times with the speed-test records of the
// last measurement fresh in the store and ROUNDS times with "key_speed_test" removed before
// the press. Prints each round's stages (ConnectSequence::lastStageTimes) and the press's
// wall-clock total, the medians and the goal.
//
// The core listens on the fixed ports 11086, 11080 and 19495, and a press ends every
// "talvexlabfw" process of this user: never run it beside the tests.
//
// Usage: talvex_bench_connect [rounds]   (default 5 per series)

#include "app/composition_root.h"
#include "backend/backend_client.h"
#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "connection/connection_prompts.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "storage/key_material.h"
#include "storage/local_store.h"
#include "storage/preference_keys.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// Times the connect button from press to tested connection against locally started programs. Bench
// owns them all: setUp starts ss-server and the backend, builds the client and selects the
// location, connectRound presses twice and returns the first press's timings, and tearDown stops
// everything. main makes one warm-up press, then the series that reuses stored speed tests, then
// the series that deletes them before each press. Rounds are collected first and printed by
// printSeries only after the teardown, and only if every press succeeded.
constexpr qint64 shadowsocksLocation = 2; // "Local Shadowsocks" of the shipped data file
// Compared with the median of the stored series only. Missing it changes the printed verdict, not
// the exit code.
constexpr double goalSeconds = 0.8;

// The probe gives the port up on return, so the number is only known to have been free at that
// moment and should be used soon. If listening fails, the result is 0.
quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Proves readiness by connecting, since a started process may not be listening yet. The pause
// keeps refused attempts, which return at once, from spinning. The cap is checked between
// attempts, so the last one may run slightly past it.
bool waitForPort(quint16 port, std::chrono::milliseconds cap) {
    const QDeadlineTimer deadline(cap);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200)) {
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

// Does nothing for a process that never started or has already ended, which lets tearDown run
// after a setUp that stopped half way. Otherwise it asks politely, waits up to 5 s, then kills.
void stopProcess(QProcess &process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// talvex-devbackend on free ports, reading back the addresses it announces.
struct DevBackend {
    QTemporaryDir dataDir;
    QProcess process;
    // Empty until the backend announces it; start uses that as the sign that the HTTPS line is
    // still to come.
    QString httpsBase;

    bool start(quint16 shadowsocksPort) {
        process.setStandardErrorFile(QProcess::nullDevice()); // it logs every request
        process.start(QStringLiteral(TALVEX_DEVBACKEND_BINARY),
                      {QStringLiteral("--data-dir"), dataDir.path(), QStringLiteral("--data"),
                       QStringLiteral(TALVEX_DEVBACKEND_DATA "/service.yaml"), QStringLiteral("--http-port"),
                       QStringLiteral("0"), QStringLiteral("--https-port"), QStringLiteral("0"),
                       QStringLiteral("--shadowsocks-port"), QString::number(shadowsocksPort)});
        const QDeadlineTimer deadline(60000);
        bool http = false;
        // Waits for both announcements although only the HTTPS address is kept, so the backend is
        // fully up when start returns true.
        while (!(http && !httpsBase.isEmpty())) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
                return false;
            }
            // The wait is cut into slices of one second so that the deadline and an early exit of
            // the program are noticed in between. Its result is not needed, because the loop tests
            // both again.
            if (!process.canReadLine()) {
                process.waitForReadyRead(1000);
            }
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                // Stays true once seen. The HTTPS line does not match this prefix, as it has an
                // "s" where the colon is expected.
                http = http || line.startsWith("listening http://");
                if (line.startsWith("listening https://")) {
                    // "listening " is 10 characters long, so what remains is the bare base URL.
                    httpsBase = QString::fromLatin1(line.mid(10));
                }
            }
        }
        return true;
    }
    ~DevBackend() { stopProcess(process); }
};

// No dialog may come up in a benchmark; one that does is printed and cancelled.
class NoPrompts : public ConnectionPrompts {
public:
    QCoro::Task<std::optional<bool>> ask(PromptRequest request) override {
        // Goes to stderr, so the tables on stdout stay intact.
        std::fprintf(stderr, "bench: unexpected dialog \"%s\"\n", qPrintable(request.title));
        // Gives an answer of false, not an empty optional.
        co_return false;
    }
    void showNotice(const QString &) override {}
    void showShortNotice(const QString &) override {}
    QCoro::Task<> openSignIn() override { co_return; }
    QCoro::Task<bool> openInBrowser(QString, QString) override { co_return false; }
};

// The stages are what the connect sequence recorded; the total is measured from outside around the
// whole press, so the stages need not add up to it.
struct Round {
    ConnectSequence::StageTimes stages;
    qint64 totalMs = 0;
};

// Works on a copy. For an even count it takes the upper middle value, so 700 and 900 give 900;
// without values it gives 0.
qint64 median(std::vector<qint64> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printHeader() {
    std::printf("| %-7s | %10s | %8s | %7s | %6s | %7s | %8s | %5s | %10s |\n", "round", "speed test",
                "backend", "deploy", "start", "settle", "routing", "test", "press total");
    std::printf("|---------|-----------:|---------:|--------:|-------:|--------:|---------:|------:|---------"
                "---:|\n");
}

void printRow(const char *label, qint64 speed, qint64 backend, qint64 deploy, qint64 start, qint64 settle,
              qint64 routing, qint64 test, qint64 total) {
    std::printf("| %-7s | %10lld | %8lld | %7lld | %6lld | %7lld | %8lld | %5lld | %11lld |\n", label,
                static_cast<long long>(speed), static_cast<long long>(backend),
                static_cast<long long>(deploy), static_cast<long long>(start), static_cast<long long>(settle),
                static_cast<long long>(routing), static_cast<long long>(test), static_cast<long long>(total));
}

// Prints the rounds and their medians; the median press total.
qint64 printSeries(const char *title, const std::vector<Round> &rounds) {
    std::printf("\n### %s (milliseconds)\n\n", title);
    printHeader();
    // One column per figure, in the order of the header and of printRow's parameters. A new stage
    // has to be added to all three, and to the count of 8.
    std::vector<qint64> columns[8];
    int number = 0;
    for (const Round &round : rounds) {
        const auto &s = round.stages;
        const qint64 values[8] = {s.speedTest.count(), s.backend.count(), s.deploy.count(), s.start.count(),
                                  s.settle.count(),    s.routing.count(), s.test.count(),   round.totalMs};
        for (int i = 0; i < 8; ++i) {
            columns[i].push_back(values[i]);
        }
        const QByteArray label = QByteArray::number(++number);
        printRow(label.constData(), values[0], values[1], values[2], values[3], values[4], values[5],
                 values[6], values[7]);
    }
    qint64 medians[8];
    for (int i = 0; i < 8; ++i) {
        // Each column gets its own median, so the last row may mix stages of different rounds and
        // need not describe any real press.
        medians[i] = median(columns[i]);
    }
    printRow("median", medians[0], medians[1], medians[2], medians[3], medians[4], medians[5], medians[6],
             medians[7]);
    // Column 7 is the press total, the one figure main compares with the goal.
    return medians[7];
}

class Bench {
public:
    bool setUp();
    // One press that must end connected with a passed test; then the disconnect press.
    std::optional<Round> connectRound();
    void tearDown();
    // Usable only after setUp has created the client; before that the pointer is null.
    LocalStore &store() { return m_root->store(); }

private:
    QTemporaryDir m_temp{QDir::tempPath() + QStringLiteral("/talvex bench connect XXXXXX")};
    QProcess m_shadowsocks;
    std::unique_ptr<DevBackend> m_backend;
    // Declared before the client, which is given its address. Members are destroyed in reverse
    // order, so the client goes first, then the prompts, and the temporary folder with the
    // client's files last.
    NoPrompts m_prompts;
    // The client as the application builds it.
    std::unique_ptr<CompositionRoot> m_root;
    QString m_caFile = QStringLiteral(TALVEX_DEV_CERT_DIR "/ca.pem");
};

// Prints the reason and returns false at the first step that fails. Programs already started keep
// running then, so the caller has to call tearDown in that case too.
bool Bench::setUp() {
    if (!m_temp.isValid()) {
        std::fprintf(stderr, "bench: no temporary folder\n");
        return false;
    }
    const QString assets = QStringLiteral(TALVEX_ASSET_DIR);
    if (!QFile::exists(assets + QStringLiteral("/libs/talvexlabfw"))) {
        std::fprintf(stderr, "bench: %s/libs/talvexlabfw is missing; build talvexlabfw\n",
                     qPrintable(assets));
        return false;
    }
    // ss-server on a free port, configured from the data file's Shadowsocks section.
    const quint16 shadowsocksPort = freeLoopbackPort();
    const QString ssConfig = m_temp.filePath(QStringLiteral("ss-server.json"));
    // The backend program runs once just to write this file. It gets the same data file and port
    // as the serving instance below, so ss-server and the announced location describe the same
    // service.
    QProcess writer;
    writer.start(QStringLiteral(TALVEX_DEVBACKEND_BINARY),
                 {QStringLiteral("--data"), QStringLiteral(TALVEX_DEVBACKEND_DATA "/service.yaml"),
                  QStringLiteral("--shadowsocks-port"), QString::number(shadowsocksPort),
                  QStringLiteral("--write-shadowsocks-config"), ssConfig});
    if (!writer.waitForFinished(30000) || writer.exitCode() != 0) {
        std::fprintf(stderr, "bench: could not write the ss-server configuration: %s\n",
                     writer.readAllStandardError().constData());
        return false;
    }
    const QString server = QStandardPaths::findExecutable(QStringLiteral("ss-server"));
    if (server.isEmpty()) {
        std::fprintf(stderr, "bench: ss-server (shadowsocks-libev) is needed\n");
        return false;
    }
    m_shadowsocks.setStandardOutputFile(QProcess::nullDevice());
    m_shadowsocks.setStandardErrorFile(QProcess::nullDevice());
    m_shadowsocks.start(server, {QStringLiteral("-c"), ssConfig});
    // Being started is not enough: the port must accept connections before the first press depends
    // on it.
    if (!m_shadowsocks.waitForStarted(10000) || !waitForPort(shadowsocksPort, 10s)) {
        std::fprintf(stderr, "bench: ss-server did not start\n");
        return false;
    }
    m_backend = std::make_unique<DevBackend>();
    if (!m_backend->start(shadowsocksPort)) {
        std::fprintf(stderr, "bench: talvex-devbackend did not start\n");
        return false;
    }

    CompositionOptions options;
    options.platform = Platform::Linux;
    // Preferences live in the temporary folder and the keys are new for each run, so a run begins
    // with an empty store and leaves the user's own alone.
    options.storeFile = m_temp.filePath(QStringLiteral("preferences.conf"));
    options.keyMaterial = KeyMaterial::generate();
    // GSettings then writes to a key file below XDG_CONFIG_HOME, which the next line points into
    // the temporary folder. Without the pair, setting the proxy would reach the desktop's own
    // settings.
    options.environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    options.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_temp.filePath(QStringLiteral("config")));
    options.paths = {m_temp.path(), QStringLiteral("/")};
    options.assets = AssetStore(assets);
    // The address is copied into the function, which ignores the date it is given and offers the
    // local backend as the sole candidate.
    options.builtInBaseUrls = [base = m_backend->httpsBase](QDate) { return BaseUrlList(QStringList{base}); };
    options.extraCaFile = m_caFile;
    ProbeRequest probe;
    // The connection test asks the local backend, so no outside network enters its time. It needs
    // the CA file as well, being a separate HTTPS request.
    probe.url = QUrl(m_backend->httpsBase + QStringLiteral("/generate_204"));
    probe.extraCaFile = m_caFile;
    probe.platform = Platform::Linux;
    options.probe = probe;
    options.prompts = &m_prompts;
    m_root = std::make_unique<CompositionRoot>(std::move(options));
    if (!m_root->store().isLoaded()) {
        std::fprintf(stderr, "bench: the preferences store did not load\n");
        return false;
    }
    QCoro::waitFor(m_root->core().stopCore()); // a core left by an earlier run
    // connectRound reads the test line after the press has returned, so the line must not expire
    // in between.
    m_root->controller().setTestLineLifetime(24h);

    // The start's requests: server configuration and list, stored.
    {
        BackendClient backend(m_root->backendSettings());
        const auto config = QCoro::waitFor(backend.fetchServerConfig());
        const auto map = QCoro::waitFor(backend.fetchServerMap());
        // Each optional is tested before it is dereferenced; a failed save counts as a failed
        // fetch, since the presses work from the store.
        if (!config || !store().saveServerConfig(*config) || !map || !store().saveServerMap(*map)) {
            std::fprintf(stderr, "bench: the server configuration or list could not be fetched\n");
            return false;
        }
    }
    // Read back from the store, so the selected record is the one that was saved. The save above
    // has just succeeded.
    const ReadResult<ServerMap> map = store().readServerMap();
    for (const auto &[key, servers] : map->locations) {
        for (const ServerRecord &record : servers) {
            if (record.profile.id == shadowsocksLocation) {
                // The search does not stop at a match; if the ID occurred twice, the later record
                // would be selected.
                m_root->state().setSelectedServers(QList<ServerRecord>{record});
            }
        }
    }
    if (!m_root->state().selectedServers()) {
        std::fprintf(stderr, "bench: the server list has no Shadowsocks location\n");
        return false;
    }

    return true;
}

// Leaves nothing for the next round to inherit when it succeeds: connected, measured, then
// disconnected. Any other outcome is printed and gives no value, so failed presses do not enter
// the medians.
std::optional<Round> Bench::connectRound() {
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(m_root->controller().toggleConnection());
    // Taken directly after the first press. The second press comes later and does not count in the
    // total.
    Round round{m_root->connectSequence().lastStageTimes(), timer.elapsed()};
    // Connection state and test line are kept in locals, because the second press changes what the
    // controller reports.
    const bool connected = m_root->controller().isConnected();
    const QString line = m_root->controller().testDetailText();
    // Disconnect: core ended, system proxy off.
    QCoro::waitFor(m_root->controller().toggleConnection());
    // Judged only after the second press, so a connection whose test failed is also switched off.
    // The check relies on the English wording of the line: if that text changes, every round fails
    // here.
    if (!connected || !line.startsWith(QLatin1String("HTTPS handshake took"))) {
        std::fprintf(stderr,
                     "bench: the press did not end in a tested connection (connected %d, test line \"%s\")\n",
                     int(connected), qPrintable(line));
        return std::nullopt;
    }
    if (m_root->controller().isConnected()) {
        std::fprintf(stderr, "bench: the second press did not disconnect\n");
        return std::nullopt;
    }
    return round;
}

// The core goes first, while the servers it talks to are still up. Without a client that step is
// skipped, so the call also fits a setUp that failed early.
void Bench::tearDown() {
    if (m_root) {
        QCoro::waitFor(m_root->core().stopCore());
    }
    stopProcess(m_shadowsocks);
    m_backend.reset();
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    // Warnings stay (why a round failed); the core's output and the steps' chatter go.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    std::fprintf(stderr,
                 "WARNING: talvex_bench_connect runs the core on the fixed ports 11086, 11080 and 19495 and "
                 "ends every talvexlabfw process of this user at each press; do not run it beside the "
                 "tests (or anything else that runs the core).\n");

    Bench bench;
    if (!bench.setUp()) {
        bench.tearDown();
        return 1;
    }
    std::printf("## Connect: press -> tested connection (%d rounds per series)\n", rounds);

    // Warm-up press: measures and stores the speed tests the first series reuses.
    if (!bench.connectRound()) {
        bench.tearDown();
        return 1;
    }
    std::vector<Round> stored;
    std::vector<Round> fresh;
    bool ok = true;
    // Ends at the first failed press, as later rounds could start from a state the failed one left
    // behind.
    for (int i = 0; i < rounds && ok; ++i) {
        // Checks the condition the series is named for. Without records the press would measure
        // again and the figure would belong to the other series.
        const auto records = bench.store().readSpeedTests();
        if (!records.hasValue() || records->isEmpty()) {
            std::fprintf(stderr, "bench: no stored speed-test records before a stored-series round\n");
            ok = false;
            break;
        }
        const auto round = bench.connectRound();
        ok = round.has_value();
        if (round) {
            stored.push_back(*round);
        }
    }
    for (int i = 0; i < rounds && ok; ++i) {
        // Removed before every round, because the previous press has stored new records.
        bench.store().remove(preferences::speedTest.key);
        const auto round = bench.connectRound();
        ok = round.has_value();
        if (round) {
            fresh.push_back(*round);
        }
    }
    // Comes before the success check, so the programs are stopped on both paths.
    bench.tearDown();
    if (!ok) {
        return 1;
    }

    const qint64 storedMedian = printSeries("With stored speed tests (fresh records in the store)", stored);
    const qint64 freshMedian = printSeries("Without stored speed tests (\"key_speed_test\" removed)", fresh);
    std::printf("\nmedian press total: %.2f s with stored speed tests, %.2f s without\n",
                double(storedMedian) / 1000.0, double(freshMedian) / 1000.0);
    // The verdict uses the exact milliseconds, not the rounded text: 804 ms prints as 0.80 s and
    // still misses a goal of 0.8 s.
    std::printf(
        "goal: at most %.1f s with stored speed tests (the settle ends when the core is ready) -> %s\n",
        goalSeconds, double(storedMedian) / 1000.0 <= goalSeconds ? "met" : "MISS");
    return 0;
}
