#include "system/system_proxy.h"

#include "system/system_log.h"

#include <QStringDecoder>

#include "talvex_build_settings.h"

namespace talvex {

namespace {

// Used by the argument lists and by the comparison in isSetLinux. The macOS shell lines and the
// Windows commands spell the same address out, so a change here must be made there too.
const QString proxyHost = QStringLiteral("127.0.0.1");

// The service setMac and clearMac fall back to when the listing succeeds but names none.
QString wifiService() {
    return QStringLiteral("Wi-Fi");
}

// A port as the commands take it: 1 to 5 decimal digits, nothing else.
bool isPortText(const QString &port) {
    // The port is pasted unquoted into shell and command lines, so other text has to be refused
    // first. Empty needs its own test because all_of answers true for an empty range.
    if (port.isEmpty() || port.size() > 5) {
        return false;
    }
    // Compared with '0' to '9' rather than by QChar::isDigit, which also accepts the digits of
    // other scripts.
    return std::all_of(port.begin(), port.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// One shell line for one macOS network service. The service name is never part of
// the line: the shell gets it as its first parameter ("$1"), so quotes, spaces or
// dollar signs in a name stay text.
QString macSetLine(const QString &httpPort, const QString &socksPort) {
    // Only the ports and the bypass list are pasted into the text. The list stands in double
    // quotes, since the shell could otherwise expand the asterisk of "*.local" to file names.
    const QStringList commands{
        QStringLiteral("networksetup -setwebproxy \"$1\" 127.0.0.1 ") + httpPort,
        QStringLiteral("networksetup -setsecurewebproxy \"$1\" 127.0.0.1 ") + httpPort,
        QStringLiteral("networksetup -setsocksfirewallproxy \"$1\" 127.0.0.1 ") + socksPort,
        QStringLiteral("networksetup -setproxybypassdomains \"$1\" \"") + macBypassArgument() +
            QStringLiteral("\" "),
        QStringLiteral("networksetup -setwebproxystate \"$1\" on"),
        QStringLiteral("networksetup -setsecurewebproxystate \"$1\" on"),
        QStringLiteral("networksetup -setsocksfirewallproxystate \"$1\" on"),
    };
    return commands.join(QStringLiteral(" && "));
}

// Overwrites the three endpoints with port 0 before switching them off, so the client's port does
// not stay behind in the settings. The bypass list is left as it was. The service is "$1", as in
// macSetLine.
QString macClearLine() {
    const QStringList commands{
        QStringLiteral("networksetup -setwebproxy \"$1\" 127.0.0.1 0"),
        QStringLiteral("networksetup -setsecurewebproxy \"$1\" 127.0.0.1 0"),
        QStringLiteral("networksetup -setsocksfirewallproxy \"$1\" 127.0.0.1 0"),
        QStringLiteral("networksetup -setwebproxystate \"$1\" off"),
        QStringLiteral("networksetup -setsecurewebproxystate \"$1\" off"),
        QStringLiteral("networksetup -setsocksfirewallproxystate \"$1\" off"),
    };
    return commands.join(QStringLiteral(" && "));
}

// The arguments of `sh` that run LINE for SERVICE ("sh" is the shell's own name, $0).
QStringList shellArguments(const QString &line, const QString &service) {
    // sh -c hands the words after the line to it as $0, $1 and so on. Without the "sh" in between,
    // the service would become $0 and "$1" would be empty.
    return {QStringLiteral("-c"), line, QStringLiteral("sh"), service};
}

// "key: value" lines of networksetup; a later key replaces an earlier one.
QHash<QString, QString> parseKeyValues(const QString &text) {
    QHash<QString, QString> values;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Skipping lines without a colon also keeps at(1) below within range.
        if (line.isEmpty() || !line.contains(QLatin1Char(':'))) {
            continue;
        }
        // Takes the text between the first and the second colon as the value: "Port: 10809" gives
        // "Port" and "10809". That is enough for Enabled and Port, the two keys isSetMac reads.
        const QStringList pieces = line.split(QLatin1Char(':'));
        values.insert(pieces.at(0).trimmed(), pieces.at(1).trimmed());
    }
    return values;
}

// GVariant text of a string list, as gsettings takes and prints it.
QString gvariantStringList(const QStringList &items) {
    QStringList quoted;
    for (const QString &item : items) {
        quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

const QString gnomeProxySchema = QStringLiteral("org.gnome.system.proxy");
// Reading and writing share this group name, otherwise isSetLinux would look where setLinux never
// wrote.
const QString kdeGroup = QStringLiteral("Proxy Settings");

// The value comes last, as a positional argument. The runner involves no shell, so the space in
// the group name needs no quoting.
QStringList kdeWriteArguments(const QString &key, const QString &value) {
    return {QStringLiteral("--file"),
            QStringLiteral("kioslaverc"),
            QStringLiteral("--group"),
            kdeGroup,
            QStringLiteral("--key"),
            key,
            value};
}

// Names the same file and group as kdeWriteArguments, so a read looks at the very entry a write
// touched.
QStringList kdeReadArguments(const QString &key) {
    return {QStringLiteral("--file"),  QStringLiteral("kioslaverc"),
            QStringLiteral("--group"), kdeGroup,
            QStringLiteral("--key"),   key};
}

QString kdeProxyValue(const QString &scheme, const QString &port) {
    return scheme + QStringLiteral("://") + proxyHost + QLatin1Char(' ') + port;
}

} // namespace

QString windowsBypassList() {
    QStringList entries{QStringLiteral("localhost"), QStringLiteral("127.*"), QStringLiteral("10.*")};
    for (int second = 16; second <= 31; ++second) {
        entries << QStringLiteral("172.%1.*").arg(second);
    }
    entries << QStringLiteral("192.168.*");
    // No entry holds a space, so the joined list is one argument of the setter tool without
    // quotes.
    return entries.join(QLatin1Char(';'));
}

QString macBypassArgument() {
    // The entries end up as one text, which macSetLine puts in double quotes and setMac passes as
    // a single argument. The last one comes from the build settings.
    const QStringList entries{QStringLiteral("192.168.0.0/16"),
                              QStringLiteral("10.0.0.0/8"),
                              QStringLiteral("172.16.0.0/12"),
                              QStringLiteral("127.0.0.1"),
                              QStringLiteral("localhost"),
                              QStringLiteral("*.local"),
                              QString::fromUtf8(build::timestampHost)};
    return entries.join(QChar(0x3001));
}

// The one list behind both desktops: setLinux writes it as a GVariant list for GNOME and joined by
// commas for KDE.
QStringList linuxIgnoreHosts() {
    return {QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"), QStringLiteral("10.0.0.0/8"),
            QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16")};
}

QString quoteWindowsArgument(const QString &argument) {
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Backslashes before a quote are escapes: double them, then escape the quote.
            quoted += QString(backslashes * 2 + 1, u'\\');
            // With one backslash pending, three were written for this quote: two stand for the
            // backslash and the third escapes the quote.
            quoted += c;
        } else {
            // Before any other character backslashes are literal, so they go out undoubled.
            quoted += QString(backslashes, u'\\');
            quoted += c;
        }
        backslashes = 0;
    }
    // Trailing backslashes precede the closing quote and must not escape it.
    quoted += QString(backslashes * 2, u'\\');
    quoted += u'"';
    return quoted;
}

// Undoes quoteWindowsArgument: the text "C:\a b\t.exe" off gives C:\a b\t.exe and off. Backslashes
// matter only in front of a quote, so they are counted and settled when the next character is
// known.
QStringList splitWindowsCommandLine(const QString &commandLine) {
    QStringList arguments;
    QString current;
    // Tells an empty argument from no argument: "" adds no character but sets this flag, so an
    // empty text is still stored.
    bool inArgument = false;
    bool quoted = false;
    qsizetype backslashes = 0;
    for (const QChar c : commandLine) {
        if (c == u'\\') {
            ++backslashes;
            inArgument = true;
            continue;
        }
        if (c == u'"') {
            current += QString(backslashes / 2, u'\\');
            // Three backslashes before a quote leave 3 / 2 = 1 backslash and a literal quote. Two
            // also leave one, but then the quote opens or closes a quoted part and is not copied.
            if (backslashes % 2 == 1) {
                current += c;
            } else {
                quoted = !quoted;
            }
            backslashes = 0;
            inArgument = true;
            continue;
        }
        // Must come before the test for a blank, or the backslashes ending one argument would move
        // to the next.
        current += QString(backslashes, u'\\');
        backslashes = 0;
        // Blanks inside quotes are text. Outside, the first blank stores the argument and the rest
        // of a run finds inArgument false, so no empty arguments arise.
        if ((c == u' ' || c == u'\t') && !quoted) {
            if (inArgument) {
                arguments << current;
                current.clear();
                inArgument = false;
            }
            continue;
        }
        current += c;
        inArgument = true;
    }
    // Backslashes at the very end have no next character that would have written them in the loop.
    current += QString(backslashes, u'\\');
    // The last argument has no blank behind it. One whose quote was never closed is stored here as
    // well.
    if (inArgument) {
        arguments << current;
    }
    return arguments;
}

QStringList parseNetworkServices(const QString &listing) {
    QStringList lines = listing.split(QLatin1Char('\n'));
    // The heading is dropped by position, without looking at its text. A listing of the heading
    // alone gives an empty list, which setMac and clearMac treat as a case of its own.
    if (!lines.isEmpty()) {
        lines.removeFirst(); // "An asterisk (*) denotes that a network service is disabled."
    }
    // The line break ending the output leaves an empty last piece, which would otherwise count as
    // a service without a name.
    lines.removeAll(QString());
    return lines;
}

// ProcessRunner is abstract, so the runner is held by reference: it must outlive this object and
// the coroutines still running on it.
SystemProxy::SystemProxy(Platform platform, ProcessRunner &runner, DesktopPlugin desktop, QString dataFolder,
                         QString separator)
    : m_platform(platform), m_runner(runner), m_desktop(desktop), m_dataFolder(std::move(dataFolder)),
      m_separator(std::move(separator)) {}

// Uses the separator given at construction, not the one of the running system. The path is
// unquoted; callers pass it through quoteWindowsArgument because the folder may hold spaces.
QString SystemProxy::setterToolPath() const {
    return m_dataFolder + m_separator + QStringLiteral("sysproxy64.exe");
}

// The tool isSystemProxySet asks; setting and switching off go through setterToolPath instead.
QString SystemProxy::readerToolPath() const {
    return m_dataFolder + m_separator + QStringLiteral("sysproxy_lan.exe");
}

// The answer is whether the desktop host takes command lines at all. It says nothing about how the
// command itself ended.
QCoro::Task<bool> SystemProxy::runWindowsCommand(QString commandLine) {
    const auto result = co_await m_desktop.runCommandLine(std::move(commandLine));
    if (!result.implemented) {
        qCWarning(lcSystem) << "the desktop host cannot run command lines here";
    }
    co_return result.implemented;
}

QCoro::Task<bool> SystemProxy::setSystemProxy(QString httpPort, QString socksPort) {
    // Checked ahead of the switch, so no platform branch pastes unchecked text into a command.
    if (!isPortText(httpPort) || !isPortText(socksPort)) {
        qCWarning(lcSystem) << "not a port:" << httpPort << socksPort;
        co_return false;
    }
    switch (m_platform) {
    case Platform::Windows:
        co_return co_await runWindowsCommand(quoteWindowsArgument(setterToolPath()) +
                                             QStringLiteral(" global 127.0.0.1:") + httpPort +
                                             QLatin1Char(' ') + windowsBypassList());
    case Platform::MacOS:
        co_return co_await setMac(httpPort, socksPort, false);
    case Platform::Linux:
        co_return co_await setLinux(httpPort, socksPort);
    default:
        co_return false;
    }
}

// Differs from setSystemProxy on macOS alone, where setMac then accepts an empty service list and
// gives up at the first service that cannot be handled. Bad ports fall through to setSystemProxy,
// which logs and refuses them.
QCoro::Task<bool> SystemProxy::setSystemProxyForCoreStart(QString httpPort, QString socksPort) {
    if (m_platform == Platform::MacOS && isPortText(httpPort) && isPortText(socksPort)) {
        co_return co_await setMac(httpPort, socksPort, true);
    }
    co_return co_await setSystemProxy(httpPort, socksPort);
}

QCoro::Task<bool> SystemProxy::clearSystemProxy() {
    // NoSystemProxy comes out as false too. A caller that must tell nothing to clear from a
    // failure uses switchOffSystemProxy.
    co_return co_await switchOffSystemProxy() == ProxyClear::Cleared;
}

QCoro::Task<ProxyClear> SystemProxy::switchOffSystemProxy() {
    const auto of = [](bool done) { return done ? ProxyClear::Cleared : ProxyClear::Failed; };
    switch (m_platform) {
    case Platform::Windows: {
        const QString setter = quoteWindowsArgument(setterToolPath());
        // The stored address is overwritten first, so the client's port is not what remains once
        // the proxy is off. The order matters: "global" is also the command that sets the proxy,
        // so "off" has to come last.
        if (!co_await runWindowsCommand(setter + QStringLiteral(" global 127.0.0.1:80"))) {
            co_return ProxyClear::Failed;
        }
        co_return of(co_await runWindowsCommand(setter + QStringLiteral(" off")));
    }
    case Platform::MacOS:
        co_return of(co_await clearMac());
    case Platform::Linux:
        co_return co_await clearLinux();
    default:
        co_return ProxyClear::NoSystemProxy;
    }
}

QCoro::Task<bool> SystemProxy::isSystemProxySet(QString httpPort) {
    switch (m_platform) {
    case Platform::Windows: {
        const auto result = co_await m_desktop.runCommandLine(quoteWindowsArgument(readerToolPath()) +
                                                              QStringLiteral(" show"));
        // A host that gives no value, or one without the tool's output, counts as not set.
        if (!result.value || !result.value->contains(QStringLiteral("output"))) {
            co_return false;
        }
        QStringDecoder gbk("GBK");
        const QString text = gbk.decode(result.value->value(QStringLiteral("output")).toByteArray());
        // Without a colon there is no port to read, and at(1) below would be out of range.
        if (!text.contains(QLatin1Char(':'))) {
            co_return false;
        }
        co_return text.split(QLatin1Char(':')).at(1).trimmed() == httpPort;
    }
    case Platform::MacOS:
        co_return co_await isSetMac(httpPort);
    case Platform::Linux:
        co_return co_await isSetLinux(httpPort);
    default:
        co_return false;
    }
}

// nullopt means the listing failed; an empty list means it worked but named no service. setMac and
// clearMac treat the two differently, so they must not be merged.
QCoro::Task<std::optional<QStringList>> SystemProxy::listMacServices() {
    const QString program = QStringLiteral("networksetup");
    const QStringList arguments{QStringLiteral("-listallnetworkservices")};
    const RunResult listing = co_await m_runner.runProcess(program, arguments);
    if (!listing.succeeded()) {
        qCWarning(lcSystem).noquote() << "listing the network services failed:" << listing.failureText;
        co_return std::nullopt;
    }
    co_return parseNetworkServices(listing.outputText());
}

// True means the commands were started, not that the settings are in place: startProcess does not
// wait for the end, so a query right afterwards may still see the old state. The ports are taken
// by value because they are needed after the coroutine has been suspended.
QCoro::Task<bool> SystemProxy::setMac(QString httpPort, QString socksPort, bool forCoreStart) {
    const auto services = co_await listMacServices();
    if (!services) {
        co_return false;
    }
    const QString networksetup = QStringLiteral("networksetup");
    if (services->isEmpty()) {
        // Only a core start takes the Wi-Fi fallback below; a plain request without services
        // fails.
        if (!forCoreStart) {
            qCWarning(lcSystem) << "no network services to set the proxy for";
            co_return false;
        }
        const QString wifi = wifiService();
        // Without a shell line the service is an ordinary argument, so each setting is a process
        // of its own. The first one that cannot be started ends the series with false.
        const QList<QStringList> commands{
            {QStringLiteral("-setwebproxy"), wifi, proxyHost, httpPort},
            {QStringLiteral("-setsecurewebproxy"), wifi, proxyHost, httpPort},
            {QStringLiteral("-setsocksfirewallproxy"), wifi, proxyHost, socksPort},
            {QStringLiteral("-setproxybypassdomains"), wifi, macBypassArgument()},
            {QStringLiteral("-setwebproxystate"), wifi, QStringLiteral("on")},
            {QStringLiteral("-setsecurewebproxystate"), wifi, QStringLiteral("on")},
            {QStringLiteral("-setsocksfirewallproxystate"), wifi, QStringLiteral("on")},
        };
        for (const QStringList &arguments : commands) {
            const StartResult started = co_await m_runner.startProcess(networksetup, arguments);
            if (!started.started) {
                qCWarning(lcSystem).noquote() << started.failureText;
                co_return false;
            }
        }
        co_return true;
    }
    const QString line = macSetLine(httpPort, socksPort);
    const QString shell = QStringLiteral("sh");
    // One shell per service, all with the same line and their own "$1". The shells may overlap as
    // none is waited for, while && keeps the commands inside each in order.
    for (const QString &service : *services) {
        const StartResult started = co_await m_runner.startProcess(shell, shellArguments(line, service));
        if (!started.started) {
            qCWarning(lcSystem).noquote()
                << "setting the proxy of" << service << "failed:" << started.failureText;
            // On a core start one service that cannot be handled fails the call. Otherwise it is
            // logged, the remaining services still get their turn and the result stays true.
            if (forCoreStart) {
                co_return false;
            }
        }
    }
    co_return true;
}

// Best effort: the answer is false only when the services cannot be listed. A command that cannot
// be started is logged and the loop goes on, so the other services are still switched off.
QCoro::Task<bool> SystemProxy::clearMac() {
    const auto services = co_await listMacServices();
    if (!services) {
        co_return false;
    }
    // Switches off what the Wi-Fi fallback of setMac may have switched on. Only the three states
    // change here; the stored addresses and ports stay, unlike with macClearLine.
    if (services->isEmpty()) {
        const QString networksetup = QStringLiteral("networksetup");
        const QString wifi = wifiService();
        const QString off = QStringLiteral("off");
        const QList<QStringList> commands{
            {QStringLiteral("-setwebproxystate"), wifi, off},
            {QStringLiteral("-setsecurewebproxystate"), wifi, off},
            {QStringLiteral("-setsocksfirewallproxystate"), wifi, off},
        };
        for (const QStringList &arguments : commands) {
            const StartResult started = co_await m_runner.startProcess(networksetup, arguments);
            if (!started.started) {
                qCWarning(lcSystem).noquote() << started.failureText;
            }
        }
        co_return true;
    }
    const QString line = macClearLine();
    const QString shell = QStringLiteral("sh");
    for (const QString &service : *services) {
        const StartResult started = co_await m_runner.startProcess(shell, shellArguments(line, service));
        if (!started.started) {
            qCWarning(lcSystem).noquote()
                << "clearing the proxy of" << service << "failed:" << started.failureText;
        }
    }
    co_return true;
}

// Looks at the secure web proxy alone. One service that answers with the proxy off or with another
// port settles the result as false, and a service whose query fails or prints nothing is passed
// over.
QCoro::Task<bool> SystemProxy::isSetMac(QString httpPort) {
    const auto services = co_await listMacServices();
    if (!services || services->isEmpty()) {
        co_return false;
    }
    const QString networksetup = QStringLiteral("networksetup");
    for (const QString &service : *services) {
        const QStringList arguments{QStringLiteral("-getsecurewebproxy"), service};
        const RunResult result = co_await m_runner.runProcess(networksetup, arguments);
        if (!result.succeeded()) {
            qCWarning(lcSystem).noquote() << result.failureText;
            continue;
        }
        const QString output = result.outputText();
        if (output.isEmpty()) {
            continue;
        }
        const QHash<QString, QString> values = parseKeyValues(output);
        // A missing "Enabled" line counts as on, which leaves the decision to the port. A missing
        // "Port" line reads as empty text and so differs from any real port.
        if (values.value(QStringLiteral("Enabled"), QStringLiteral("Yes")) == QLatin1String("No")) {
            co_return false;
        }
        if (values.value(QStringLiteral("Port")) != httpPort) {
            co_return false;
        }
    }
    co_return true;
}

// Waits for the program to end, so setLinux can rely on the order of its writes. Failures are
// logged at debug level only, since a desktop tool that is not installed is an ordinary case on
// Linux.
QCoro::Task<bool> SystemProxy::runChecked(QString program, QStringList arguments) {
    const RunResult result = co_await m_runner.runProcess(program, arguments);
    if (!result.succeeded()) {
        qCDebug(lcSystem).noquote() << result.failureText << result.standardError;
    }
    co_return result.succeeded();
}

// GNOME: org.gnome.system.proxy and its http, https and socks children. The mode goes
// to "manual" last, once the hosts and ports are in place. False when gsettings or the
// schema is missing.
QCoro::Task<bool> SystemProxy::setLinux(QString httpPort, QString socksPort) {
    const QString gsettings = QStringLiteral("gsettings");
    const QString set = QStringLiteral("set");
    // gsettings parses values as GVariant text, so a string carries its single quotes inside the
    // argument while a port is a bare number.
    const QString host = QLatin1Char('\'') + proxyHost + QLatin1Char('\'');
    const QList<QStringList> gnome{
        {set, gnomeProxySchema + QStringLiteral(".http"), QStringLiteral("host"), host},
        {set, gnomeProxySchema + QStringLiteral(".http"), QStringLiteral("port"), httpPort},
        {set, gnomeProxySchema + QStringLiteral(".https"), QStringLiteral("host"), host},
        {set, gnomeProxySchema + QStringLiteral(".https"), QStringLiteral("port"), httpPort},
        {set, gnomeProxySchema + QStringLiteral(".socks"), QStringLiteral("host"), host},
        {set, gnomeProxySchema + QStringLiteral(".socks"), QStringLiteral("port"), socksPort},
        {set, gnomeProxySchema, QStringLiteral("ignore-hosts"), gvariantStringList(linuxIgnoreHosts())},
        {set, gnomeProxySchema, QStringLiteral("mode"), QStringLiteral("'manual'")},
    };
    bool gnomeSet = true;
    // Stopping at the first failure keeps the mode, the last entry, from going to manual over
    // incomplete settings. Where gsettings is missing it also costs one attempt instead of eight.
    for (const QStringList &arguments : gnome) {
        if (!co_await runChecked(gsettings, arguments)) {
            gnomeSet = false;
            break;
        }
    }

    // KDE is tried whatever came of GNOME, since the tools of both can be present on one system.
    bool kdeSet = false;
    if (const auto writer = co_await kdeWriteTool()) {
        // HTTPS traffic goes to the HTTP port as well, so its entry has the http scheme too.
        // ProxyType comes last: it is what makes KDE use the addresses written before it.
        const QList<QStringList> kde{
            kdeWriteArguments(QStringLiteral("httpProxy"), kdeProxyValue(QStringLiteral("http"), httpPort)),
            kdeWriteArguments(QStringLiteral("httpsProxy"), kdeProxyValue(QStringLiteral("http"), httpPort)),
            kdeWriteArguments(QStringLiteral("socksProxy"),
                              kdeProxyValue(QStringLiteral("socks"), socksPort)),
            kdeWriteArguments(QStringLiteral("NoProxyFor"), linuxIgnoreHosts().join(QLatin1Char(','))),
            kdeWriteArguments(QStringLiteral("ProxyType"), QStringLiteral("1")),
        };
        kdeSet = true;
        for (const QStringList &arguments : kde) {
            if (!co_await runChecked(*writer, arguments)) {
                kdeSet = false;
                break;
            }
        }
    }
    if (!gnomeSet && !kdeSet) {
        qCInfo(lcSystem) << "neither GNOME's gsettings nor KDE's kwriteconfig is available to set the proxy";
    }
    // One desktop written completely is enough for success.
    co_return gnomeSet || kdeSet;
}

// Every desktop whose tool is present is switched off; one that fails makes the whole
// fail, since its proxy may still point at the core's port.
QCoro::Task<ProxyClear> SystemProxy::clearLinux() {
    const QString gsettings = QStringLiteral("gsettings");
    const QStringList gnome{QStringLiteral("set"), gnomeProxySchema, QStringLiteral("mode"),
                            QStringLiteral("'none'")};
    // Not runChecked, because its bool could not tell a missing gsettings from one that ran and
    // failed.
    const RunResult gnomeRun = co_await m_runner.runProcess(gsettings, gnome);
    bool cleared = false;
    bool failed = false;
    // A gsettings that never started matches neither branch and counts neither as cleared nor as
    // failed. A timeout is a failure at once, without asking the same hanging program for its
    // schemas.
    if (gnomeRun.succeeded()) {
        cleared = true;
    } else if (gnomeRun.started) {
        qCWarning(lcSystem).noquote() << gnomeRun.failureText << gnomeRun.standardError;
        // gsettings without GNOME's proxy schema has no proxy to switch off.
        failed = gnomeRun.timedOut || co_await hasGnomeProxySchema();
    }
    // Done even after GNOME failed, so that one desktop does not leave the other pointing at the
    // client.
    if (const auto writer = co_await kdeWriteTool()) {
        const RunResult kdeRun = co_await m_runner.runProcess(
            *writer, kdeWriteArguments(QStringLiteral("ProxyType"), QStringLiteral("0")));
        // kdeWriteTool has just started this tool, so a failure here is not taken for a missing
        // desktop.
        if (kdeRun.succeeded()) {
            cleared = true;
        } else {
            qCWarning(lcSystem).noquote() << kdeRun.failureText << kdeRun.standardError;
            failed = true;
        }
    }
    // Failed outranks Cleared: GNOME switched off with KDE failing is still Failed. NoSystemProxy
    // is left when neither flag was set, for example with no gsettings and no KDE tool.
    co_return failed ? ProxyClear::Failed : cleared ? ProxyClear::Cleared : ProxyClear::NoSystemProxy;
}

// Whether gsettings knows GNOME's proxy schema (an answer that cannot be had counts as yes).
QCoro::Task<bool> SystemProxy::hasGnomeProxySchema() {
    const QStringList arguments{QStringLiteral("list-schemas")};
    const RunResult schemas = co_await m_runner.runProcess(QStringLiteral("gsettings"), arguments);
    // With yes as the answer, clearLinux reports Failed instead of claiming there is no proxy.
    if (!schemas.succeeded()) {
        co_return true;
    }
    // Whole lines are compared, so a child such as org.gnome.system.proxy.http does not match.
    co_return schemas.outputText().split(QLatin1Char('\n')).contains(gnomeProxySchema);
}

// True when every desktop whose tool is present points at the port, and at least one is.
QCoro::Task<bool> SystemProxy::isSetLinux(QString httpPort) {
    const QString gsettings = QStringLiteral("gsettings");
    const QString get = QStringLiteral("get");
    bool anyDesktop = false;

    const QStringList modeArguments{get, gnomeProxySchema, QStringLiteral("mode")};
    const RunResult mode = co_await m_runner.runProcess(gsettings, modeArguments);
    // A gsettings that is missing or lacks the schema leaves GNOME out of the decision instead of
    // making the answer false.
    if (mode.succeeded()) {
        anyDesktop = true;
        // gsettings prints strings with their quotes, so the quotes belong to the expected text,
        // here and for the host below.
        if (mode.outputText().trimmed() != QLatin1String("'manual'")) {
            co_return false;
        }
        // Only the http child is compared; the https and socks entries setLinux writes are not
        // read back.
        const QStringList hostArguments{get, gnomeProxySchema + QStringLiteral(".http"),
                                        QStringLiteral("host")};
        const QStringList portArguments{get, gnomeProxySchema + QStringLiteral(".http"),
                                        QStringLiteral("port")};
        const RunResult host = co_await m_runner.runProcess(gsettings, hostArguments);
        const RunResult port = co_await m_runner.runProcess(gsettings, portArguments);
        if (!host.succeeded() ||
            host.outputText().trimmed() != QLatin1Char('\'') + proxyHost + QLatin1Char('\'') ||
            !port.succeeded() || port.outputText().trimmed() != httpPort) {
            co_return false;
        }
    }

    if (const auto reader = co_await kdeReadTool()) {
        anyDesktop = true;
        const RunResult type =
            co_await m_runner.runProcess(*reader, kdeReadArguments(QStringLiteral("ProxyType")));
        const RunResult http =
            co_await m_runner.runProcess(*reader, kdeReadArguments(QStringLiteral("httpProxy")));
        if (!type.succeeded() || type.outputText().trimmed() != QLatin1String("1") || !http.succeeded() ||
            http.outputText().trimmed() != kdeProxyValue(QStringLiteral("http"), httpPort)) {
            co_return false;
        }
    }
    // Stays false when neither desktop answered, as nothing is then known to point at the port.
    co_return anyDesktop;
}

// kwriteconfig6 (Plasma 6) or kwriteconfig5, whichever runs here.
QCoro::Task<std::optional<QString>> SystemProxy::kdeWriteTool() {
    // The newer tool is asked first and wins when both are installed. The answer is not kept, so
    // each call probes again.
    const QStringList tools{QStringLiteral("kwriteconfig6"), QStringLiteral("kwriteconfig5")};
    for (const QString &tool : tools) {
        const QStringList arguments{QStringLiteral("--help")};
        const RunResult probe = co_await m_runner.runProcess(tool, arguments);
        // --help writes no setting, and having started is proof enough that the tool exists; its
        // exit code does not matter.
        if (probe.started) {
            co_return tool;
        }
    }
    co_return std::nullopt;
}

// Probed separately from the writer, since one tool being installed does not prove the other is.
// With nullopt, isSetLinux leaves KDE out of its decision.
QCoro::Task<std::optional<QString>> SystemProxy::kdeReadTool() {
    const QStringList tools{QStringLiteral("kreadconfig6"), QStringLiteral("kreadconfig5")};
    for (const QString &tool : tools) {
        const QStringList arguments{QStringLiteral("--help")};
        const RunResult probe = co_await m_runner.runProcess(tool, arguments);
        if (probe.started) {
            co_return tool;
        }
    }
    co_return std::nullopt;
}

} // namespace talvex
