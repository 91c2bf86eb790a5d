/*
 * Runs coroutines that nobody awaits, bounds the wait for one, and queues those that must not
 * overlap. TaskScope wraps each task in track(), which counts it down and signals when none is
 * left; endsWithin() builds on that scope, while SerialQueue works alone with numbered tickets.
 */
#include "connection/async_tasks.h"

#include <QLoggingCategory>
#include <QTimer>

#include <QCoroSignal>

Q_LOGGING_CATEGORY(lcTasks, "talvex.tasks")

namespace talvex {

TaskScope::TaskScope(QObject *context, const char *name) : QObject(context), m_name(name) {}

TaskScope::~TaskScope() {
    *m_alive = false;
    if (m_running > 0) {
        qCWarning(lcTasks) << m_name << ":" << m_running << "tasks still wait while their owner goes away";
    }
}

void TaskScope::start(QCoro::Task<> task) {
    ++m_running;
    // A started task runs to its end on its own once its handle is dropped.
    [[maybe_unused]] auto running = track(m_alive, this, std::move(task));
}

QCoro::Task<> TaskScope::track(std::shared_ptr<bool> alive, TaskScope *scope, QCoro::Task<> task) {
    // Copied before the first wait, because the scope may be gone when the task ends.
    const char *name = scope->m_name;
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCWarning(lcTasks).noquote() << name << ": a task failed:" << error.what();
    }
    // The coroutine shares ownership of this flag, so it can be read after the scope has died; the
    // scope itself cannot.
    if (!*alive) {
        co_return;
    }
    if (--scope->m_running == 0) {
        Q_EMIT scope->settled();
    }
}

QCoro::Task<> TaskScope::whenSettled() {
    // A new task may have started by the time this resumes, so the count is tested again.
    while (m_running > 0) {
        co_await qCoro(this, &TaskScope::settled);
    }
}

QCoro::Task<bool> endsWithin(TaskScope &scope, QCoro::Task<> task, std::chrono::milliseconds limit) {
    // One timer wakes the waiter: at the limit, or at once when the task ends first.
    struct Race {
        QTimer wake;
        bool ended = false;
    };
    auto race = std::make_shared<Race>();
    race->wake.setSingleShot(true);
    race->wake.start(limit);
    scope.start([](QCoro::Task<> inner, std::shared_ptr<Race> shared) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            // A task that throws has ended too. The exception goes on to track(), which logs it.
            shared->ended = true;
            shared->wake.start(0);
            throw;
        }
        shared->ended = true;
        shared->wake.start(0);
    }(std::move(task), race));
    // A task that never waits is finished already, and no wake-up is needed.
    if (!race->ended) {
        co_await qCoro(&race->wake, &QTimer::timeout);
    }
    co_return race->ended;
}

QCoro::Task<SerialQueue::Turn> SerialQueue::next() {
    const quint64 ticket = m_issued++;
    // With tickets 1 and 2 waiting, a release wakes both, but only ticket 1 matches m_serving;
    // ticket 2 waits again.
    while (m_busy || ticket != m_serving) {
        co_await qCoro(this, &SerialQueue::released);
    }
    m_busy = true;
    co_return Turn(this);
}

void SerialQueue::release() {
    // The state changes before the signal, since a woken waiter tests it at once.
    m_busy = false;
    ++m_serving;
    Q_EMIT released();
}

} // namespace talvex
