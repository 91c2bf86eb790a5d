// talvex-connect: one press of the connect button on Linux, without a window.
//
// Uses the build's settings (base URLs, probe, trusted CA), the build's assets folder
// (<bin>/../assets) and a preferences store of its own, so the user's real preferences are
// not touched. It fetches and stores the server configuration and the server list, selects
// a location, presses, prints what happens, then holds the connection until SIGINT or
// SIGTERM and presses again to disconnect (core ended, system proxy off).
//
// The system proxy goes through gsettings as the client's does; run it with
// GSETTINGS_BACKEND=keyfile and XDG_CONFIG_HOME pointing elsewhere to leave the desktop's
// proxy alone (scripts/demo does).
//
// Exit status: 0 after a connection and a disconnect on a signal; 1 when the connection
// failed or a signal came before the press (the reason on standard error); 2 for bad
// arguments, an unknown location or a core that already runs. A signal during the press
// lets the attempt finish, then disconnects.

#include "app/composition_root.h"
#include "backend/backend_client.h"
#include "connection/connect_sequence.h"
#include "connection/connection_controller.h"
#include "connection/connection_prompts.h"
#include "connection/home_state.h"
#include "core/controller_client.h"
#include "core/core_process.h"
#include "storage/key_material.h"
#include "storage/local_store.h"
#include "system/process_runner.h"
#include "talvex_build_settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <QCoroTask>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

constexpr char defaultLocation[] = "Local Shadowsocks";

// The write end of the signal pipe; the handler only writes one byte to it.
int signalWriteFd = -1;

void onTerminationSignal(int number) {
    const char byte = char(number);
    // Nothing useful can be done when the pipe is full: a byte is already waiting.
    [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
}

// SIGINT and SIGTERM arrive as readable bytes on the returned descriptor.
int installSignalPipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return -1;
    }
    signalWriteFd = fds[0];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A reader of the output that went away must not end the tool before it disconnects.
    ::signal(SIGPIPE, SIG_IGN);
    return fds[1];
}

void say(const QString &line) {
    std::fprintf(stdout, "talvex-connect: %s\n", qPrintable(line));
    std::fflush(stdout);
}

void complain(const QString &line) {
    std::fprintf(stderr, "talvex-connect: %s\n", qPrintable(line));
    std::fflush(stderr);
}

// A window-less user: every dialog is shown as a line and answered with Cancel.
class HeadlessPrompts : public ConnectionPrompts {
public:
    QCoro::Task<std::optional<bool>> ask(PromptRequest request) override {
        QString line = QStringLiteral("dialog \"%1\"").arg(request.title);
        if (!request.message.isEmpty()) {
            line += QStringLiteral(": ") + request.message;
        }
        say(line + QStringLiteral(" (answered Cancel)"));
        co_return false;
    }
    void showNotice(const QString &text) override { say(QStringLiteral("notice: ") + text); }
    void showShortNotice(const QString &text) override { say(QStringLiteral("notice: ") + text); }
    QCoro::Task<> openSignIn() override { co_return; }
    QCoro::Task<bool> openInBrowser(QString, QString) override { co_return false; }
};

QString locationLabel(const QString &key, const ServerRecord &server) {
    return QStringLiteral("\"%1\" (id %2)")
        .arg(server.serverName.value_or(key))
        .arg(server.profile.id ? QString::number(*server.profile.id) : QStringLiteral("none"));
}

// The server whose id, server name, profile name or location key is WANTED; with WANTED
// empty, the development data's Shadowsocks location, else the first server.
std::optional<std::pair<QString, ServerRecord>> findLocation(const ServerMap &map, const QString &wanted) {
    const QString name = wanted.isEmpty() ? QString::fromLatin1(defaultLocation) : wanted;
    bool isNumber = false;
    const qint64 id = name.toLongLong(&isNumber);
    for (const auto &[key, servers] : map.locations) {
        for (const ServerRecord &server : servers) {
            if ((isNumber && server.profile.id == id) || server.serverName == name ||
                server.profile.name == name || key == name) {
                return std::pair{key, server};
            }
        }
    }
    if (wanted.isEmpty()) {
        for (const auto &[key, servers] : map.locations) {
            if (!servers.isEmpty()) {
                return std::pair{key, servers.first()};
            }
        }
    }
    return std::nullopt;
}

QString ms(std::chrono::milliseconds value) {
    return QStringLiteral("%1 ms").arg(value.count());
}

class ConnectTool {
public:
    ConnectTool(const QString &storeFile, int signalFd)
        : m_storeFile(storeFile), m_signals(signalFd, QSocketNotifier::Read) {
        QObject::connect(&m_signals, &QSocketNotifier::activated, [this] {
            char byte = 0;
            while (::read(m_signals.socket(), &byte, 1) == 1) {
                if (!m_stopRequested && m_pressStarted) {
                    say(QStringLiteral("%1 received, disconnecting")
                            .arg(byte == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT")));
                }
                m_stopRequested = true;
            }
            // Before the press nothing runs that needs undoing, and the fetch may take long.
            if (!m_pressStarted) {
                complain(QStringLiteral("stopped before the press; nothing was started"));
                std::_Exit(1);
            }
        });
    }

    void setFetchTimeout(std::chrono::seconds timeout) { m_fetchTimeout = timeout; }
    // Everything up to a tested connection. 0 when connected, otherwise the exit status.
    QCoro::Task<int> connect(QString wantedLocation, bool replaceCore);
    // Holds the connection until a signal arrives or the core goes away.
    int hold();
    // The second press: core ended, system proxy off. 0 when nothing is left running.
    QCoro::Task<int> disconnect();

private:
    void reportProgress();
    QString elapsedText() const {
        return QStringLiteral("%1 s").arg(double(m_pressClock.elapsed()) / 1000.0, 0, 'f', 2);
    }
    void progress(const QString &line) { say(QStringLiteral("[%1] ").arg(elapsedText()) + line); }

    QString m_storeFile;
    QSocketNotifier m_signals;
    bool m_stopRequested = false;
    bool m_pressStarted = false;
    bool m_measured = false;
    std::chrono::seconds m_fetchTimeout{30};
    HeadlessPrompts m_prompts;
    // The client, built as the application builds it; made by connect().
    std::unique_ptr<CompositionRoot> m_root;
    QElapsedTimer m_pressClock;
};

void ConnectTool::reportProgress() {
    ConnectionController *controller = &m_root->controller();
    QObject::connect(controller, &ConnectionController::stateChanged, [this, controller] {
        const ConnectionController::State state = controller->state();
        if (state == ConnectionController::State::SpeedTesting) {
            m_measured = true;
            progress(QStringLiteral("speed test: measuring the network-test addresses"));
        } else if (state == ConnectionController::State::Connecting && m_measured) {
            m_measured = false;
            const auto records = m_root->store().readSpeedTests();
            const qsizetype count = records.hasValue() ? records->size() : 0;
            progress(QStringLiteral("speed test: done, %1 record(s) stored").arg(count));
        } else if (state == ConnectionController::State::Connected) {
            progress(QStringLiteral("core started and tested: proxy \"%1\", HTTP proxy 127.0.0.1:%2, "
                                    "SOCKS 127.0.0.1:%3, system proxy set")
                         .arg(controller->connectedProxyName())
                         .arg(controller->httpPort())
                         .arg(controller->socksPort()));
        }
    });
    QObject::connect(controller, &ConnectionController::testDetailTextChanged, [this, controller] {
        const QString text = controller->testDetailText();
        if (text.isEmpty() || controller->isTesting()) {
            return;
        }
        if (controller->testRunning()) {
            progress(QStringLiteral("core settled, routing mode set; test: ") + text);
        } else {
            progress(QStringLiteral("test: ") + text);
        }
    });
    QObject::connect(controller, &ConnectionController::lastFailureChanged, [controller] {
        if (controller->lastFailure()) {
            complain(QStringLiteral("%1 (%2: %3)")
                         .arg(controller->lastFailureText(),
                              failureStageName(controller->lastFailure()->stage),
                              controller->lastFailure()->reason));
        }
    });
}

QCoro::Task<int> ConnectTool::connect(QString wantedLocation, bool replaceCore) {
    const AssetStore assets;
    if (!QFileInfo::exists(assets.folder() + QStringLiteral("/libs/talvexlabfw"))) {
        complain(
            QStringLiteral("the build's assets folder %1 has no libs/talvexlabfw; build talvexlabfw first")
                .arg(assets.folder()));
        co_return 2;
    }
    CompositionOptions options;
    options.platform = Platform::Linux;
    options.storeFile = m_storeFile;
    options.keyMaterial = KeyMaterial::generate();
    options.assets = assets;
    options.prompts = &m_prompts;
    m_root = std::make_unique<CompositionRoot>(std::move(options));
    if (!m_root->store().isLoaded()) {
        complain(QStringLiteral("cannot open the preferences store %1").arg(m_storeFile));
        co_return 2;
    }
    say(QStringLiteral("preferences store %1").arg(m_root->store().location()));
    LocalStore &store = m_root->store();
    HomeState &state = m_root->state();
    // The test line is read after the press has finished.
    m_root->controller().setTestLineLifetime(24h);

    const BackendSettings settings = m_root->backendSettings();
    say(QStringLiteral("fetching the server configuration and the server list"));
    // Without a backend the client works through every built-in base URL, which takes many
    // minutes. Nothing has been started yet, so giving up here leaves nothing behind.
    QTimer fetchCap;
    fetchCap.setSingleShot(true);
    QObject::connect(&fetchCap, &QTimer::timeout, [seconds = m_fetchTimeout.count()] {
        complain(QStringLiteral("no backend answered within %1 s (is talvex-devbackend running on %2?)")
                     .arg(seconds)
                     .arg(QString::fromLatin1(build::fixedBaseUrls[0])));
        std::_Exit(1);
    });
    fetchCap.start(m_fetchTimeout);
    {
        BackendClient backend(settings);
        const auto config = co_await backend.fetchServerConfig();
        if (!config || !store.saveServerConfig(*config)) {
            complain(QStringLiteral("no base URL answered the server configuration request "
                                    "(is talvex-devbackend running?)"));
            co_return 1;
        }
        const auto map = co_await backend.fetchServerMap();
        if (!map || !store.saveServerMap(*map)) {
            complain(QStringLiteral("no base URL answered the server list request"));
            co_return 1;
        }
    }
    fetchCap.stop();
    const ReadResult<ServerMap> map = store.readServerMap();
    const auto location = map.hasValue() ? findLocation(*map, wantedLocation) : std::nullopt;
    if (!location) {
        complain(QStringLiteral("the server list has no location \"%1\"").arg(wantedLocation));
        co_return 2;
    }
    say(QStringLiteral("location %1").arg(locationLabel(location->first, location->second)));
    state.setSelectedServers(QList<ServerRecord>{location->second});

    // A press with a core running disconnects it; this tool is here to connect.
    const QList<qint64> running = findUserProcesses(QString::fromLatin1(core::linuxImageName));
    if (!running.isEmpty()) {
        QStringList pids;
        for (qint64 pid : running) {
            pids << QString::number(pid);
        }
        if (!replaceCore) {
            complain(QStringLiteral("a %1 core of this user already runs (pid %2); a press would end it. "
                                    "Stop it, or pass --replace to end it and connect.")
                         .arg(QString::fromLatin1(core::linuxImageName), pids.join(QStringLiteral(", "))));
            co_return 2;
        }
        say(QStringLiteral("ending the running core (pid %1)").arg(pids.join(QStringLiteral(", "))));
        // A signal meanwhile waits until the core is down and the system proxy is off.
        m_pressStarted = true;
        co_await m_root->core().stopCore();
        if (m_stopRequested) {
            complain(QStringLiteral("stopped before the press; the old core was ended"));
            co_return 1;
        }
    }

    reportProgress();
    say(QStringLiteral("press"));
    m_pressStarted = true;
    m_pressClock.start();
    co_await m_root->controller().toggleConnection();

    const ConnectSequence::StageTimes &times = m_root->connectSequence().lastStageTimes();
    say(QStringLiteral(
            "stages: speed test %1, backend %2, deploy %3, start %4, settle %5, routing %6, test %7; "
            "press total %8 ms")
            .arg(ms(times.speedTest), ms(times.backend), ms(times.deploy), ms(times.start), ms(times.settle),
                 ms(times.routing), ms(times.test))
            .arg(m_pressClock.elapsed()));

    if (!m_root->controller().isConnected()) {
        complain(QStringLiteral("the connection failed: %1 Nothing is left running.")
                     .arg(m_root->controller().lastFailureText()));
        co_return 1;
    }
    if (m_root->controller().lastTestResult() &&
        m_root->controller().lastTestResult()->kind == ConnectionTestResult::Kind::Failed) {
        complain(QStringLiteral("the core runs but the connection test failed (Internet Unavailable); "
                                "disconnecting"));
        co_await disconnect();
        co_return 1;
    }
    if (m_root->connectSequence().controllerClient()) {
        const QJsonObject configs = co_await m_root->connectSequence().controllerClient()->getConfigs();
        say(QStringLiteral("routing mode of the core: %1")
                .arg(configs.value(QStringLiteral("mode")).toString()));
    }
    say(QStringLiteral("connected through \"%1\": HTTP proxy 127.0.0.1:%2, SOCKS 127.0.0.1:%3. "
                       "Ctrl-C (SIGINT) or SIGTERM disconnects.")
            .arg(m_root->controller().connectedProxyName())
            .arg(m_root->controller().httpPort())
            .arg(m_root->controller().socksPort()));
    co_return 0;
}

int ConnectTool::hold() {
    if (m_stopRequested) {
        return 0;
    }
    QEventLoop loop;
    QObject::connect(&m_signals, &QSocketNotifier::activated, &loop, [&loop] { loop.exit(0); });
    // A core that goes away (killed, crashed) ends the wait too.
    QTimer watch;
    watch.setInterval(2s);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&loop] {
        if (findUserProcesses(QString::fromLatin1(core::linuxImageName)).isEmpty()) {
            complain(QStringLiteral("the core ended on its own"));
            loop.exit(1);
        }
    });
    watch.start();
    return loop.exec();
}

QCoro::Task<int> ConnectTool::disconnect() {
    if (co_await m_root->core().isCoreRunning()) {
        say(QStringLiteral("press (disconnect)"));
        co_await m_root->controller().toggleConnection();
    } else {
        // A press now would connect again; only the system proxy is left to switch off.
        say(QStringLiteral("no core runs; switching the system proxy off"));
        co_await m_root->controller().disconnect();
    }
    const bool running = co_await m_root->core().isCoreRunning();
    // Named first: g++ 12 rejects a braced list of temporaries inside a co_await expression.
    const QStringList query{QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                            QStringLiteral("mode")};
    const RunResult mode = co_await m_root->runner().runProcess(QStringLiteral("gsettings"), query);
    const QString proxyMode =
        mode.succeeded() ? mode.outputText().trimmed() : QStringLiteral("(gsettings failed)");
    if (running || m_root->controller().isConnected()) {
        complain(
            QStringLiteral("the core still runs after the disconnect; system proxy mode %1").arg(proxyMode));
        co_return 1;
    }
    say(QStringLiteral("disconnected: core ended, system proxy mode %1").arg(proxyMode));
    co_return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvex-connect"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Connects through the Talvex core as one press of the connect button does on Linux, "
                       "holds the connection until SIGINT or SIGTERM, then disconnects."));
    parser.addHelpOption();
    const QString defaultStore = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                 QStringLiteral("/../talvex-connect/preferences.conf"));
    const QCommandLineOption storeOption(
        QStringLiteral("store"),
        QStringLiteral("Preferences store (INI file) of this tool. Default: %1 (in the build folder; the "
                       "user's own preferences are never used).")
            .arg(defaultStore),
        QStringLiteral("file"), defaultStore);
    const QCommandLineOption locationOption(
        QStringLiteral("location"),
        QStringLiteral("Location to connect to: id, server name or location name. Default: \"%1\" when the "
                       "server list has it, else the first location.")
            .arg(QString::fromLatin1(defaultLocation)),
        QStringLiteral("name|id"));
    const QCommandLineOption replaceOption(
        QStringLiteral("replace"), QStringLiteral("End a core of this user that already runs, then connect "
                                                  "(without it the tool refuses to start)."));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("Print the client's debug and info log lines too."));
    const QCommandLineOption fetchTimeoutOption(
        QStringLiteral("fetch-timeout"),
        QStringLiteral("Give up when the server configuration and list have not arrived after this many "
                       "seconds (default 30)."),
        QStringLiteral("seconds"), QStringLiteral("30"));
    parser.addOptions({storeOption, locationOption, replaceOption, verboseOption, fetchTimeoutOption});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        complain(
            QStringLiteral("unexpected argument %1; see --help").arg(parser.positionalArguments().first()));
        return 2;
    }
    if (!parser.isSet(verboseOption)) {
        // Warnings (why an attempt failed) stay; the core's output and the steps' chatter go.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }

    const int signalFd = installSignalPipe();
    if (signalFd < 0) {
        complain(QStringLiteral("cannot set up signal handling"));
        return 2;
    }
    bool validTimeout = false;
    const int fetchTimeout = parser.value(fetchTimeoutOption).toInt(&validTimeout);
    if (!validTimeout || fetchTimeout <= 0) {
        complain(QStringLiteral("--fetch-timeout takes a positive number of seconds"));
        return 2;
    }
    ConnectTool tool(parser.value(storeOption), signalFd);
    tool.setFetchTimeout(std::chrono::seconds(fetchTimeout));
    const int connected =
        QCoro::waitFor(tool.connect(parser.value(locationOption), parser.isSet(replaceOption)));
    if (connected != 0) {
        return connected;
    }
    const int held = tool.hold();
    const int disconnected = QCoro::waitFor(tool.disconnect());
    return held != 0 ? held : disconnected;
}
