/*
 * Answers method calls arriving over a channel with facts about the machine's network links and,
 * on Windows, with the results of started processes. The constructor registers the handlers; each
 * turns its outcome into a value or an error reply with a code. The link queries take a new
 * interface list per call, while the process handlers split a command line and await the runner.
 * One call goes the other way: the termination notice is delivered through the same channel. The
 * handlers capture the host and use its runner and channel by reference, so these must still exist
 * whenever a handler runs.
 */
#include "system/desktop_native_host.h"

#include "system/system_log.h"
#include "system/system_proxy.h"

namespace talvex {

QList<InterfaceSummary> systemInterfaces() {
    QList<InterfaceSummary> summaries;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const auto flags = interface.flags();
        InterfaceSummary summary;
        summary.name = interface.name();
        summary.type = interface.type();
        // Being up is not enough: an Ethernet port without a cable can be up but not running.
        // Loopback and interfaces without an address don't count as links either.
        summary.active =
            flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
            !flags.testFlag(QNetworkInterface::IsLoopBack) && !interface.addressEntries().isEmpty();
        summaries << summary;
    }
    return summaries;
}

// An active Wi-Fi interface is enough, even beside an active cable, so this and the mobile check
// can both be true.
bool hasWifiLink(const QList<InterfaceSummary> &interfaces) {
    return std::any_of(interfaces.begin(), interfaces.end(), [](const InterfaceSummary &interface) {
        return interface.active && interface.type == QNetworkInterface::Wifi;
    });
}

bool hasMobileDataLink(const QList<InterfaceSummary> &interfaces) {
    return std::any_of(interfaces.begin(), interfaces.end(), [](const InterfaceSummary &interface) {
        // The name check catches modems that the system reports under another type: an active
        // "wwan0" of type Ethernet still counts as mobile data.
        return interface.active && (interface.type == QNetworkInterface::Ieee80216 ||
                                    interface.type == QNetworkInterface::Phonet ||
                                    interface.name.startsWith(QLatin1String("wwan")));
    });
}

// Takes the first match in the order Qt lists the addresses, so with several adapters the result
// depends on that order.
std::optional<QString> firstLocalIPv4() {
    const auto addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            return address.toString();
        }
    }
    return std::nullopt;
}

DesktopNativeHost::DesktopNativeHost(Platform platform, ProcessRunner &runner, HostMethodChannel &channel,
                                     InterfaceSource interfaces)
    : m_runner(runner), m_channel(channel), m_interfaces(std::move(interfaces)) {
    m_channel.registerMethod(QStringLiteral("getLocalIp"), [](QString, QVariant) -> QCoro::Task<MethodReply> {
        const auto address = firstLocalIPv4();
        if (!address) {
            co_return MethodReply::error(
                QStringLiteral("NO_ADDRESS"),
                QStringLiteral("This machine has no IPv4 address besides loopback."));
        }
        co_return MethodReply::value(*address);
    });
    m_channel.registerMethod(QStringLiteral("logEvent"),
                             [](QString, QVariant argument) -> QCoro::Task<MethodReply> {
                                 // An argument that has no text form logs as an empty event, and
                                 // the reply is still true.
                                 qCInfo(lcSystem).noquote() << "event:" << argument.toString();
                                 co_return MethodReply::value(true);
                             });
    m_channel.registerMethod(QStringLiteral("isWifi"), [this](QString, QVariant) -> QCoro::Task<MethodReply> {
        co_return MethodReply::value(hasWifiLink(m_interfaces()));
    });
    m_channel.registerMethod(QStringLiteral("isMobileData"),
                             [this](QString, QVariant) -> QCoro::Task<MethodReply> {
                                 co_return MethodReply::value(hasMobileDataLink(m_interfaces()));
                             });

    // On other platforms the three process methods below stay unregistered by this constructor.
    if (platform != Platform::Windows) {
        return;
    }
    // This lambda is no coroutine itself: it hands the argument by value to the member coroutine,
    // whose frame keeps it across the wait.
    m_channel.registerMethod(QStringLiteral("runCommand"),
                             [this](QString, QVariant argument) { return runCommand(std::move(argument)); });
    m_channel.registerMethod(QStringLiteral("startClashProcess"), [this](QString, QVariant argument) {
        return startClashProcess(std::move(argument));
    });
    m_channel.registerMethod(QStringLiteral("nativeSetProxyOff"),
                             [this](QString, QVariant) { return nativeSetProxyOff(); });
}

// Completes once the channel has replied. An error reply is only logged, so it does not reach the
// caller.
QCoro::Task<> DesktopNativeHost::notifyAppTerminate() {
    const MethodReply reply = co_await m_channel.deliverIncoming(QStringLiteral("appTerminate"));
    if (!reply.isValue()) {
        qCWarning(lcSystem).noquote() << "appTerminate:" << reply.describe();
    }
}

// The first word is the program and the rest are its arguments. Only a failed start is an error: a
// program that ends with exit code 1 still yields a value, with "exitCode" 1 beside its output.
QCoro::Task<MethodReply> DesktopNativeHost::runCommand(QVariant argument) {
    QStringList words = splitWindowsCommandLine(argument.toString());
    if (words.isEmpty()) {
        co_return MethodReply::error(QStringLiteral("BAD_COMMAND"),
                                     QStringLiteral("The command line is empty."));
    }
    const QString program = words.takeFirst();
    const RunResult result = co_await m_runner.runProcess(program, words);
    if (!result.started) {
        co_return MethodReply::error(QStringLiteral("RUN_FAILED"), result.failureText);
    }
    QVariantMap reply;
    reply.insert(QStringLiteral("output"), result.standardOutput);
    reply.insert(QStringLiteral("exitCode"), result.exitCode);
    co_return MethodReply::value(reply);
}

QCoro::Task<MethodReply> DesktopNativeHost::startClashProcess(QVariant argument) {
    QStringList words = splitWindowsCommandLine(argument.toString());
    if (words.isEmpty()) {
        co_return MethodReply::error(QStringLiteral("BAD_COMMAND"),
                                     QStringLiteral("The command line is empty."));
    }
    const QString program = words.takeFirst();
    const StartResult started = co_await m_runner.startProcess(program, words);
    if (!started.started) {
        co_return MethodReply::error(QStringLiteral("START_FAILED"), started.failureText);
    }
    // The empty map says only that the start succeeded; unlike runCommand, it carries no output or
    // exit code.
    co_return MethodReply::value(QVariantMap{});
}

// Switches the Internet Settings proxy of the current user off without the proxy tools.
QCoro::Task<MethodReply> DesktopNativeHost::nativeSetProxyOff() {
    // Only ProxyEnable is written, so a configured proxy address stays stored. "/f" overwrites the
    // existing value without the confirmation prompt that reg would otherwise wait on.
    const QStringList arguments{
        QStringLiteral("add"),
        QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
        QStringLiteral("/v"),
        QStringLiteral("ProxyEnable"),
        QStringLiteral("/t"),
        QStringLiteral("REG_DWORD"),
        QStringLiteral("/d"),
        QStringLiteral("0"),
        QStringLiteral("/f")};
    const RunResult result = co_await m_runner.runProcess(QStringLiteral("reg"), arguments);
    if (!result.started) {
        co_return MethodReply::error(QStringLiteral("RUN_FAILED"), result.failureText);
    }
    // The reply is the bare exit code, not a map. A nonzero code from reg also arrives as a value,
    // so callers must compare it with 0 to know that the write succeeded.
    co_return MethodReply::value(result.exitCode);
}

} // namespace talvex
