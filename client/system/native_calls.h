#pragma once

// Typed calls from the client to the native side of the three method channels.
// Each call replaces a platform error by the method's fixed fallback. A method the
// platform does not implement is not hidden: `implemented` is false and the caller
// turns that into its own failure.

#include "system/method_channel.h"

#include <QVariantMap>

#include <optional>

namespace talvex {

template <typename T> struct NativeResult {
    bool implemented = true;
    // The reply, or the fallback when the native side answered with an error.
    T value{};
};

// "com.zoverarid.orvane.desktop/native_plugin": command lines, core start and proxy
// off (Windows), network and permission queries and the event log (every platform).
class DesktopPlugin {
public:
    explicit DesktopPlugin(MethodChannel &channel) : m_channel(channel) {}
    MethodChannel &channel() const { return m_channel; }

    // "runCommand": runs COMMAND_LINE to its end; the map's "output" holds its standard output bytes.
    QCoro::Task<NativeResult<std::optional<QVariantMap>>> runCommandLine(QString commandLine);
    // "startClashProcess": starts the core from COMMAND_LINE and leaves it running.
    QCoro::Task<NativeResult<std::optional<QVariantMap>>> startClashProcess(QString commandLine);
    // "nativeSetProxyOff": switches the system proxy off without the proxy tools.
    QCoro::Task<NativeResult<std::optional<int>>> nativeSetProxyOff();
    // "logEvent" with an event name such as "onResume".
    QCoro::Task<NativeResult<std::optional<bool>>> logEvent(QString eventName);
    QCoro::Task<NativeResult<bool>> isWifi();
    QCoro::Task<NativeResult<bool>> isMobileData();
    // "getLocalIp": nothing on every failure, a missing method included; the failure is logged.
    QCoro::Task<std::optional<QString>> getLocalIp();
    QCoro::Task<NativeResult<std::optional<int>>> getNotificationPermission();
    QCoro::Task<NativeResult<std::optional<bool>>> requestNotificationPermission(bool request);
    QCoro::Task<NativeResult<int>> hasIDFAPermission();
    QCoro::Task<NativeResult<int>> requestIDFA();

private:
    MethodChannel &m_channel;
};

// "com.zoverarid.orvane/clash_plugin": the core inside the Android VPN service.
class ClashPlugin {
public:
    explicit ClashPlugin(MethodChannel &channel) : m_channel(channel) {}
    MethodChannel &channel() const { return m_channel; }

    QCoro::Task<NativeResult<bool>> getClashRunning();
    QCoro::Task<NativeResult<bool>> startVpnRequestActivity();
    QCoro::Task<NativeResult<bool>> initTestClash();
    QCoro::Task<NativeResult<bool>> startClashService();
    QCoro::Task<NativeResult<bool>> stopClashService();

private:
    MethodChannel &m_channel;
};

// "com.zoverarid.orvane/ss_plugin": the iOS tunnel, store review and VPN status.
class SsPlugin {
public:
    explicit SsPlugin(MethodChannel &channel) : m_channel(channel) {}
    MethodChannel &channel() const { return m_channel; }

    // Tunnel status: 1 or 2 connected, 0 or 3 not connected.
    QCoro::Task<NativeResult<int>> getSsRunning();
    QCoro::Task<NativeResult<bool>> getVpnRunning();
    QCoro::Task<NativeResult<bool>> startVpnRequestActivity();
    QCoro::Task<NativeResult<bool>> initSs(QString configurationJson);
    QCoro::Task<NativeResult<int>> jumpToReview(bool value);

private:
    MethodChannel &m_channel;
};

// Whether a tunnel status of "GET_SS_RUNNING" or "updateVPNStatus" means connected.
inline bool isTunnelConnected(int status) {
    return status == 1 || status == 2;
}

} // namespace talvex
