#pragma once

#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <functional>
#include <map>

namespace talvex {

// The three channels between the client and native code of the host.
namespace channel {
inline constexpr const char desktopNative[] = "com.zoverarid.orvane.desktop/native_plugin";
inline constexpr const char clash[] = "com.zoverarid.orvane/clash_plugin";
inline constexpr const char shadowsocks[] = "com.zoverarid.orvane/ss_plugin";
} // namespace channel

// An error the other side answered with.
struct PlatformError {
    QString code;
    QString message;
    QVariant details;
};

// The answer to one method call: a value (which may be nothing, a boolean, an
// integer, a text, bytes or a map), a platform error, or "not implemented" when the
// other side has no handler for the method.
class MethodReply {
public:
    enum class Kind { Value, Error, NotImplemented };

    static MethodReply value(QVariant value = {});
    static MethodReply error(QString code, QString message, QVariant details = {});
    static MethodReply notImplemented();

    Kind kind() const { return m_kind; }
    bool isValue() const { return m_kind == Kind::Value; }
    bool isError() const { return m_kind == Kind::Error; }
    bool isNotImplemented() const { return m_kind == Kind::NotImplemented; }

    // The value; invalid unless isValue().
    const QVariant &result() const { return m_value; }
    // The error; empty unless isError().
    const PlatformError &platformError() const { return m_error; }

    // For diagnostics: "value 3", "error code: message", "not implemented".
    QString describe() const;

private:
    Kind m_kind = Kind::NotImplemented;
    QVariant m_value;
    PlatformError m_error;
};

// Answers one call: given the method name and its argument (invalid when none).
using MethodHandler = std::function<QCoro::Task<MethodReply>(QString method, QVariant argument)>;

// A named two-way channel. `invoke` sends a call to the native side; calls coming
// from the native side go to the handler the client installed with
// `setIncomingHandler`, or are answered "not implemented" when none is installed.
class MethodChannel {
public:
    explicit MethodChannel(QString name);
    virtual ~MethodChannel();
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    const QString &name() const { return m_name; }

    // Client to native. At most one argument; an invalid QVariant means none.
    virtual QCoro::Task<MethodReply> invoke(QString method, QVariant argument = {}) = 0;

    // Native to client.
    void setIncomingHandler(MethodHandler handler);
    bool hasIncomingHandler() const { return static_cast<bool>(m_incoming); }
    QCoro::Task<MethodReply> deliverIncoming(QString method, QVariant argument = {});

private:
    QString m_name;
    MethodHandler m_incoming;
};

// A channel whose native side lives in this process (the desktop native host):
// native code registers one handler per method; a method nobody registered answers
// "not implemented", which is what the client sees on a platform without that method.
class HostMethodChannel : public MethodChannel {
public:
    explicit HostMethodChannel(QString name);

    void registerMethod(const QString &method, MethodHandler handler);
    bool hasMethod(const QString &method) const;

    QCoro::Task<MethodReply> invoke(QString method, QVariant argument = {}) override;

private:
    std::map<QString, MethodHandler> m_methods;
};

} // namespace talvex
