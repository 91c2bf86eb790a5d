/*
 * Plays the far side of a method channel from a script. Expectations are appended in order; an
 * invocation is first logged and then compared with the one at m_next. A match advances m_next and
 * hands back the scripted reply, while a mismatch fails the running test and leaves m_next where
 * it is. The closing check compares m_next with the length of the script to find steps that never
 * happened.
 */
#include "recording_method_channel.h"

#include <QDebug>
#include <QTest>

using talvex::MethodReply;

RecordingMethodChannel::RecordingMethodChannel(QString name) : MethodChannel(std::move(name)) {}

QString RecordingMethodChannel::describe(const Call &call) {
    QString text;
    QDebug(&text).nospace() << call.method << " " << call.argument;
    return text;
}

void RecordingMethodChannel::expect(QString method, QVariant argument, MethodReply reply) {
    m_expected.append({{std::move(method), std::move(argument)}, std::move(reply)});
}

bool RecordingMethodChannel::allExpectationsMet() const {
    if (m_next == m_expected.size()) {
        return true;
    }
    QStringList missing;
    for (qsizetype i = m_next; i < m_expected.size(); ++i) {
        missing << describe(m_expected.at(i).call);
    }
    qWarning().noquote() << name() << "expected calls that never came:\n  "
                         << missing.join(QStringLiteral("\n   "));
    return false;
}

QCoro::Task<MethodReply> RecordingMethodChannel::invoke(QString method, QVariant argument) {
    const Call call{std::move(method), std::move(argument)};
    m_calls.append(call);
    if (m_next >= m_expected.size()) {
        QTest::qFail(qPrintable(name() + QStringLiteral(": unexpected call ") + describe(call)), __FILE__,
                     __LINE__);
        // QTest::qFail records the failure but does not leave this coroutine, so the awaiting code
        // still needs a reply and gets an error one.
        co_return MethodReply::error(QStringLiteral("unexpected"), QStringLiteral("unexpected call"));
    }
    const Expectation &expected = m_expected.at(m_next);
    if (!(expected.call == call)) {
        QTest::qFail(qPrintable(name() + QStringLiteral(": unexpected call ") + describe(call) +
                                QStringLiteral("\n   expected: ") + describe(expected.call)),
                     __FILE__, __LINE__);
        co_return MethodReply::error(QStringLiteral("unexpected"), QStringLiteral("unexpected call"));
    }
    ++m_next;
    co_return expected.reply;
}
