/*
 * Keeps chosen log messages while passing them on. Qt takes a plain function as handler, so the
 * static handle() reaches the recorder through g_active.
 */
#include "support/message_recorder.h"

#include "support/quick_items.h"

#include <QMutexLocker>

#include <atomic>
#include <utility>

namespace talvex::test {

namespace {

std::atomic<MessageRecorder *> g_active{nullptr};

} // namespace

bool isWarningOrWorse(QtMsgType type, const QMessageLogContext &, const QString &) {
    return type != QtDebugMsg && type != QtInfoMsg;
}

MessageRecorder::MessageRecorder(Filter filter)
    : m_filter(filter ? std::move(filter) : Filter(isQmlWarning)) {
    Q_ASSERT(!g_active.load());
    // Set before the handler is installed, so that handle() finds the recorder from the first
    // message on.
    g_active = this;
    m_previous = qInstallMessageHandler(&MessageRecorder::handle);
}

MessageRecorder::~MessageRecorder() {
    // The handler goes first, then the pointer it reads.
    qInstallMessageHandler(m_previous);
    g_active = nullptr;
}

void MessageRecorder::setPassDebugOn(bool pass) {
    m_passDebugOn = pass;
}

QStringList MessageRecorder::take() {
    const QMutexLocker lock(&m_mutex);
    return std::exchange(m_messages, {});
}

void MessageRecorder::forget(const std::function<bool(const QString &)> &predicate) {
    const QMutexLocker lock(&m_mutex);
    m_messages.removeIf(predicate);
}

void MessageRecorder::handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    MessageRecorder *self = g_active.load();
    if (!self)
        return;
    {
        // Messages can come from any thread. The filter runs under this lock, so it must not call
        // take() or forget(), which would deadlock.
        const QMutexLocker lock(&self->m_mutex);
        if (self->m_filter(type, context, message))
            self->m_messages.append(message);
    }
    if (self->m_previous && (type != QtDebugMsg || self->m_passDebugOn))
        self->m_previous(type, context, message);
}

} // namespace talvex::test
