/*
 * Turns untyped channel replies into typed results. The plugin methods choose a method name, a
 * result type and, with callOr, a fallback; call sends the request and valueAs checks the type of
 * the reply. Errors, empty replies and replies of another type end up as nothing or as the
 * fallback, while a missing method is reported through the implemented flag. getLocalIp skips call
 * and folds a missing method into nothing too.
 */
#include "system/native_calls.h"

#include "system/system_log.h"

namespace talvex {

namespace {

// The reply value as T, or nothing when it is nothing or of another type.
template <typename T> std::optional<T> valueAs(const QVariant &value) {
    // Covers replies that carry no value, such as MethodReply::value() without an argument.
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, bool>) {
        // The type must match exactly: an integer 1 is not taken for true and gives nothing.
        if (value.typeId() == QMetaType::Bool) {
            return value.toBool();
        }
    } else if constexpr (std::is_same_v<T, int>) {
        bool ok = false;
        const int number = value.toInt(&ok);
        // A successful toInt is not enough, because it also converts texts and booleans: "3" or
        // true would pass for a number without the type check.
        const int type = value.typeId();
        if (ok && (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
                   type == QMetaType::ULongLong)) {
            return number;
        }
    } else if constexpr (std::is_same_v<T, QString>) {
        if (value.typeId() == QMetaType::QString) {
            return value.toString();
        }
    } else if constexpr (std::is_same_v<T, QVariantMap>) {
        if (value.typeId() == QMetaType::QVariantMap) {
            return value.toMap();
        }
    }
    return std::nullopt;
}

// One call: a platform error becomes nothing, a missing method `implemented == false`.
template <typename T>
QCoro::Task<NativeResult<std::optional<T>>> call(MethodChannel &channel, QString method,
                                                 QVariant argument = {}) {
    // The method name is copied, not moved, because the log lines below still need it.
    const MethodReply reply = co_await channel.invoke(method, std::move(argument));
    NativeResult<std::optional<T>> result;
    if (reply.isNotImplemented()) {
        qCDebug(lcSystem).noquote() << channel.name() << method << "is not implemented on this platform";
        result.implemented = false;
    } else if (reply.isError()) {
        // implemented stays true and value stays empty, so only this log line tells an error from
        // an empty reply.
        qCWarning(lcSystem).noquote() << channel.name() << method << "failed:" << reply.describe();
    } else {
        result.value = valueAs<T>(reply.result());
        // Warns only when a value was there and valueAs refused it; an empty reply passes
        // silently.
        if (!result.value && !reply.result().isNull() && reply.result().isValid()) {
            qCWarning(lcSystem).noquote() << channel.name() << method << "answered a value of another type";
        }
    }
    co_return result;
}

// One call whose failures yield FALLBACK.
template <typename T>
QCoro::Task<NativeResult<T>> callOr(MethodChannel &channel, QString method, T fallback,
                                    QVariant argument = {}) {
    const auto answer = co_await call<T>(channel, std::move(method), std::move(argument));
    NativeResult<T> result;
    result.implemented = answer.implemented;
    // The fallback stands in for an error, an empty reply, a wrong type and a missing method
    // alike. If isWifi is not registered, the result is false with implemented == false; if it
    // answers the text "true", the result is false with implemented == true.
    result.value = answer.value.value_or(fallback);
    co_return result;
}

} // namespace

QCoro::Task<NativeResult<std::optional<QVariantMap>>> DesktopPlugin::runCommandLine(QString commandLine) {
    // This is no coroutine itself: it hands on the task of call, which owns the command line and
    // refers to the channel, not to this object. The channel must therefore outlive the call.
    return call<QVariantMap>(m_channel, QStringLiteral("runCommand"), std::move(commandLine));
}

QCoro::Task<NativeResult<std::optional<QVariantMap>>> DesktopPlugin::startClashProcess(QString commandLine) {
    return call<QVariantMap>(m_channel, QStringLiteral("startClashProcess"), std::move(commandLine));
}

QCoro::Task<NativeResult<std::optional<int>>> DesktopPlugin::nativeSetProxyOff() {
    return call<int>(m_channel, QStringLiteral("nativeSetProxyOff"));
}

QCoro::Task<NativeResult<std::optional<bool>>> DesktopPlugin::logEvent(QString eventName) {
    return call<bool>(m_channel, QStringLiteral("logEvent"), std::move(eventName));
}

QCoro::Task<NativeResult<bool>> DesktopPlugin::isWifi() {
    return callOr<bool>(m_channel, QStringLiteral("isWifi"), false);
}

QCoro::Task<NativeResult<bool>> DesktopPlugin::isMobileData() {
    return callOr<bool>(m_channel, QStringLiteral("isMobileData"), false);
}

QCoro::Task<std::optional<QString>> DesktopPlugin::getLocalIp() {
    // Invoked directly because the result has no implemented flag: a missing method and a platform
    // error are both logged and become nothing.
    const MethodReply reply = co_await m_channel.invoke(QStringLiteral("getLocalIp"));
    if (!reply.isValue()) {
        qCWarning(lcSystem).noquote() << "getLocalIp" << reply.describe();
        co_return std::nullopt;
    }
    co_return valueAs<QString>(reply.result());
}

QCoro::Task<NativeResult<std::optional<int>>> DesktopPlugin::getNotificationPermission() {
    return call<int>(m_channel, QStringLiteral("getNotificationPermission"));
}

QCoro::Task<NativeResult<std::optional<bool>>> DesktopPlugin::requestNotificationPermission(bool request) {
    // A false request is still sent as a valid boolean, which differs from sending no argument.
    return call<bool>(m_channel, QStringLiteral("requestNotificationPermission"), request);
}

QCoro::Task<NativeResult<int>> DesktopPlugin::hasIDFAPermission() {
    // A failure reads as -1, which keeps it apart from an answer of 0.
    return callOr<int>(m_channel, QStringLiteral("hasIDFAPermission"), -1);
}

QCoro::Task<NativeResult<int>> DesktopPlugin::requestIDFA() {
    return callOr<int>(m_channel, QStringLiteral("requestIDFA"), -1);
}

QCoro::Task<NativeResult<bool>> ClashPlugin::getClashRunning() {
    return callOr<bool>(m_channel, QStringLiteral("GET_CLASH_RUNNING"), false);
}

QCoro::Task<NativeResult<bool>> ClashPlugin::startVpnRequestActivity() {
    return callOr<bool>(m_channel, QStringLiteral("START_VPN_REQUEST_ACTIVITY"), false);
}

QCoro::Task<NativeResult<bool>> ClashPlugin::initTestClash() {
    return callOr<bool>(m_channel, QStringLiteral("INIT_TEST_CLASH"), false);
}

QCoro::Task<NativeResult<bool>> ClashPlugin::startClashService() {
    return callOr<bool>(m_channel, QStringLiteral("START_CLASH_SERVICE"), false);
}

QCoro::Task<NativeResult<bool>> ClashPlugin::stopClashService() {
    return callOr<bool>(m_channel, QStringLiteral("STOP_CLASH_SERVICE"), false);
}

QCoro::Task<NativeResult<int>> SsPlugin::getSsRunning() {
    // isTunnelConnected takes the fallback 0 for not connected, so a failed query does not look
    // like a running tunnel.
    return callOr<int>(m_channel, QStringLiteral("GET_SS_RUNNING"), 0);
}

QCoro::Task<NativeResult<bool>> SsPlugin::getVpnRunning() {
    return callOr<bool>(m_channel, QStringLiteral("GET_VPN_RUNNING"), false);
}

QCoro::Task<NativeResult<bool>> SsPlugin::startVpnRequestActivity() {
    return callOr<bool>(m_channel, QStringLiteral("START_VPN_REQUEST_ACTIVITY"), false);
}

QCoro::Task<NativeResult<bool>> SsPlugin::initSs(QString configurationJson) {
    return callOr<bool>(m_channel, QStringLiteral("INIT_SS"), false, std::move(configurationJson));
}

QCoro::Task<NativeResult<int>> SsPlugin::jumpToReview(bool value) {
    // The fallback comes before the argument. Swapped, the two would still convert and compile,
    // but -1 would be sent and value would become the fallback.
    return callOr<int>(m_channel, QStringLiteral("JUMP_TO_REVIEW"), -1, value);
}

} // namespace talvex
