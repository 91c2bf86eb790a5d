#pragma once

#include "system/method_channel.h"

#include <functional>

namespace talvex {

// The client's answers to calls that native code makes: "appTerminate" on the desktop
// channel and "updateVPNStatus" on the ss channel. Any other incoming method on these
// two channels is answered "not implemented". The home screen creates one when it
// starts; it must outlive the two channels' use.
class IncomingCalls {
public:
    using TerminateAction = std::function<QCoro::Task<>()>;
    using VpnStatusListener = std::function<void(int status)>;

    IncomingCalls(MethodChannel &desktopChannel, MethodChannel &ssChannel);
    ~IncomingCalls();
    IncomingCalls(const IncomingCalls &) = delete;
    IncomingCalls &operator=(const IncomingCalls &) = delete;

    // What "appTerminate" runs (stop the core, switch the proxy off); the call is
    // answered with nothing once the action has finished.
    void setTerminateAction(TerminateAction action) { m_terminate = std::move(action); }
    // Receives the tunnel status pushed by "updateVPNStatus" (0 or more); the iOS
    // connect path replaces it each time it starts. An empty listener drops pushes.
    void setVpnStatusListener(VpnStatusListener listener) { m_vpnStatus = std::move(listener); }

private:
    QCoro::Task<MethodReply> onDesktopCall(QString method, QVariant argument);
    QCoro::Task<MethodReply> onSsCall(QString method, QVariant argument);

    MethodChannel &m_desktop;
    MethodChannel &m_ss;
    TerminateAction m_terminate;
    VpnStatusListener m_vpnStatus;
};

} // namespace talvex
