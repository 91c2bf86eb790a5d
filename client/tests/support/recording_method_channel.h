#pragma once

#include "system/method_channel.h"

#include <QList>

// The native side of a channel that cannot run here (the Windows host, the mobile
// VPN plugins): every call must match the next scripted expectation (method and
// argument) and gets its scripted reply; any other call fails the running test.
class RecordingMethodChannel : public talvex::MethodChannel {
public:
    struct Call {
        QString method;
        QVariant argument;
        bool operator==(const Call &) const = default;
    };

    explicit RecordingMethodChannel(QString name);

    // The next call is METHOD with ARGUMENT (invalid: none) and answers REPLY.
    void expect(QString method, QVariant argument, talvex::MethodReply reply);

    const QList<Call> &calls() const { return m_calls; }
    // True when every expectation was used; otherwise names the rest in a warning.
    bool allExpectationsMet() const;

    QCoro::Task<talvex::MethodReply> invoke(QString method, QVariant argument = {}) override;

    static QString describe(const Call &call);

private:
    struct Expectation {
        Call call;
        talvex::MethodReply reply;
    };
    QList<Call> m_calls;
    QList<Expectation> m_expected;
    qsizetype m_next = 0;
};
