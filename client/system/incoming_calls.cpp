/*
 * Answers the calls that native code makes to the client, with one handler on each of two channels
 * for as long as the object lives. A known method is passed to a stored callback, which may be
 * unset.
 */
#include "system/incoming_calls.h"

#include "system/system_log.h"

namespace talvex {

IncomingCalls::IncomingCalls(MethodChannel &desktopChannel, MethodChannel &ssChannel)
    : m_desktop(desktopChannel), m_ss(ssChannel) {
    m_desktop.setIncomingHandler([this](QString method, QVariant argument) {
        return onDesktopCall(std::move(method), std::move(argument));
    });
    m_ss.setIncomingHandler([this](QString method, QVariant argument) {
        return onSsCall(std::move(method), std::move(argument));
    });
}

IncomingCalls::~IncomingCalls() {
    // The handlers capture this, so they go before the object does; a later call finds none and is
    // answered "not implemented".
    m_desktop.setIncomingHandler({});
    m_ss.setIncomingHandler({});
}

QCoro::Task<MethodReply> IncomingCalls::onDesktopCall(QString method, QVariant /*argument*/) {
    if (method != QLatin1String("appTerminate")) {
        co_return MethodReply::notImplemented();
    }
    qCInfo(lcSystem) << "the host asks to terminate";
    if (m_terminate) {
        // The copy keeps the action alive while it is suspended, even if setTerminateAction
        // replaces the member meanwhile.
        const TerminateAction action = m_terminate;
        co_await action();
    }
    co_return MethodReply::value();
}

QCoro::Task<MethodReply> IncomingCalls::onSsCall(QString method, QVariant argument) {
    if (method != QLatin1String("updateVPNStatus")) {
        co_return MethodReply::notImplemented();
    }
    // A missing or non-numeric argument becomes 0 and reaches the listener; -1 is answered with
    // the error.
    const int status = argument.toInt();
    if (status < 0) {
        co_return MethodReply::error(QStringLiteral("error"), QStringLiteral("失败"),
                                     QStringLiteral("No vpn permission"));
    }
    if (m_vpnStatus) {
        m_vpnStatus(status);
    }
    co_return MethodReply::value();
}

} // namespace talvex
