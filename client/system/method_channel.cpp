/*
 * Builds the replies and routes calls both ways: invoke looks a method up among the registered
 * handlers, deliverIncoming hands it to the single installed one. Both answer "not implemented"
 * when they find none, and both run a copy of the handler, so replacing it does not disturb a call
 * in progress.
 */
#include "system/method_channel.h"

namespace talvex {

MethodReply MethodReply::value(QVariant value) {
    MethodReply reply;
    reply.m_kind = Kind::Value;
    reply.m_value = std::move(value);
    return reply;
}

MethodReply MethodReply::error(QString code, QString message, QVariant details) {
    MethodReply reply;
    reply.m_kind = Kind::Error;
    // m_value stays invalid, so a caller that reads result() without checking the kind sees
    // nothing.
    reply.m_error = PlatformError{std::move(code), std::move(message), std::move(details)};
    return reply;
}

MethodReply MethodReply::notImplemented() {
    // A default reply already has the kind NotImplemented.
    return MethodReply{};
}

QString MethodReply::describe() const {
    switch (m_kind) {
    case Kind::Value:
        return QStringLiteral("value ") + m_value.toString();
    case Kind::Error:
        return QStringLiteral("error ") + m_error.code + QStringLiteral(": ") + m_error.message;
    case Kind::NotImplemented:
        break;
    }
    return QStringLiteral("not implemented");
}

MethodChannel::MethodChannel(QString name) : m_name(std::move(name)) {}

MethodChannel::~MethodChannel() = default;

void MethodChannel::setIncomingHandler(MethodHandler handler) {
    m_incoming = std::move(handler);
}

QCoro::Task<MethodReply> MethodChannel::deliverIncoming(QString method, QVariant argument) {
    if (!m_incoming) {
        co_return MethodReply::notImplemented();
    }
    // Keep the handler alive for the whole call even if a new one is installed meanwhile.
    const MethodHandler handler = m_incoming;
    co_return co_await handler(std::move(method), std::move(argument));
}

HostMethodChannel::HostMethodChannel(QString name) : MethodChannel(std::move(name)) {}

void HostMethodChannel::registerMethod(const QString &method, MethodHandler handler) {
    // A second registration under the same name replaces the first.
    m_methods[method] = std::move(handler);
}

bool HostMethodChannel::hasMethod(const QString &method) const {
    return m_methods.count(method) != 0;
}

QCoro::Task<MethodReply> HostMethodChannel::invoke(QString method, QVariant argument) {
    const auto found = m_methods.find(method);
    if (found == m_methods.end()) {
        co_return MethodReply::notImplemented();
    }
    // A lambda coroutine reads its captures from the function object, so this copy must last until
    // the reply is in.
    const MethodHandler handler = found->second;
    co_return co_await handler(std::move(method), std::move(argument));
}

} // namespace talvex
