#pragma once

// The two ways the connection code runs work that nobody awaits or that must not overlap:
//
// TaskScope    starts tasks that nobody awaits. Each one is counted, its failure is logged
//              instead of lost, and whenSettled() completes once none is left. The scope is
//              a child of its context object: when the context goes, the scope goes with it,
//              and what a task would still do after that is dropped (a task that is waiting
//              when the scope dies is never resumed into the scope).
// SerialQueue  lets one operation at a time through (core start, core stop, system proxy
//              changes); the others wait their turn in the order they asked.

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <memory>

namespace talvex {

class TaskScope : public QObject {
    Q_OBJECT
public:
    // CONTEXT owns the scope; NAME prefixes the log lines.
    TaskScope(QObject *context, const char *name);
    ~TaskScope() override;

    // Runs TASK to its end without the caller waiting.
    void start(QCoro::Task<> task);
    int running() const { return m_running; }
    // Completes when no task of this scope runs any more.
    QCoro::Task<> whenSettled();

Q_SIGNALS:
    void settled();

private:
    static QCoro::Task<> track(std::shared_ptr<bool> alive, TaskScope *scope, QCoro::Task<> task);

    const char *m_name;
    int m_running = 0;
    // False once the scope is gone; shared with the tasks still running.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Completes when TASK has ended or LIMIT has passed, whichever comes first: true when
// the task ended. The task runs on to its end in SCOPE either way.
QCoro::Task<bool> endsWithin(TaskScope &scope, QCoro::Task<> task, std::chrono::milliseconds limit);

class SerialQueue : public QObject {
    Q_OBJECT
public:
    // Releases the queue when it goes out of scope, also on an exception.
    class Turn {
    public:
        explicit Turn(SerialQueue *queue) : m_queue(queue) {}
        Turn(Turn &&other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)) {}
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn() {
            if (m_queue)
                m_queue->release();
        }

    private:
        SerialQueue *m_queue;
    };

    using QObject::QObject;
    // Completes when it is the caller's turn; the turn lasts as long as the Turn object.
    QCoro::Task<Turn> next();
    bool busy() const { return m_busy; }

Q_SIGNALS:
    void released();

private:
    void release();

    bool m_busy = false;
    quint64 m_issued = 0;
    quint64 m_serving = 0;
};

} // namespace talvex
