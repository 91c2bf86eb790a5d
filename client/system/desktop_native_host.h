#pragma once

// The native side of "com.zoverarid.orvane.desktop/native_plugin" on desktop builds.
// Every desktop answers "getLocalIp", "logEvent", "isWifi" and "isMobileData".
// Windows also runs command lines ("runCommand"), starts the core
// ("startClashProcess") and switches the proxy off ("nativeSetProxyOff"); the
// command lines are split the Windows way and run without a shell. The mobile
// permission methods are not provided, so they answer "not implemented".

#include "system/method_channel.h"
#include "system/platform.h"
#include "system/process_runner.h"

#include <QNetworkInterface>

namespace talvex {

// What the host needs to know of one network interface.
struct InterfaceSummary {
    QString name;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    // Up, running, not loopback, with at least one address.
    bool active = false;
};

// The interfaces of this machine.
QList<InterfaceSummary> systemInterfaces();
// An active interface is a Wi-Fi link.
bool hasWifiLink(const QList<InterfaceSummary> &interfaces);
// An active interface is a mobile-data link (cellular modems: "wwan" interfaces, WiMAX, Phonet).
bool hasMobileDataLink(const QList<InterfaceSummary> &interfaces);
// The first IPv4 address of this machine that is not a loopback address, or nothing.
std::optional<QString> firstLocalIPv4();

class DesktopNativeHost {
public:
    using InterfaceSource = std::function<QList<InterfaceSummary>()>;

    // Registers the host's methods on CHANNEL (which must outlive the host's use).
    DesktopNativeHost(Platform platform, ProcessRunner &runner, HostMethodChannel &channel,
                      InterfaceSource interfaces = systemInterfaces);

    // Tells the client that the application is about to end ("appTerminate") and
    // waits until it has stopped the core and switched the proxy off.
    QCoro::Task<> notifyAppTerminate();

private:
    QCoro::Task<MethodReply> runCommand(QVariant argument);
    QCoro::Task<MethodReply> startClashProcess(QVariant argument);
    QCoro::Task<MethodReply> nativeSetProxyOff();

    ProcessRunner &m_runner;
    HostMethodChannel &m_channel;
    InterfaceSource m_interfaces;
};

} // namespace talvex
