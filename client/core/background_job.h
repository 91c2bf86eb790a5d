#pragma once

// One way to run a probe or a measurement off the user-interface thread: the job runs as
// a coroutine on a thread of its own, with its own event loop (and so its own HTTP
// client), and its result comes back once, on the thread that waits for it. A job is
// given a stop flag; a caller that no longer wants the result sets it, and the job ends
// early (the connection test's losing probe, for one).

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <QCoroSignal>
#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace talvex {

// Set by the caller, read by the job.
using StopFlag = std::shared_ptr<std::atomic_bool>;
inline StopFlag makeStopFlag() {
    return std::make_shared<std::atomic_bool>(false);
}

// Wakes the waiting side of a background job.
class JobMailbox : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void delivered();
};

// Runs JOB on a thread of its own; DELIVER runs once, with the result (FALLBACK when the
// job threw), on RECEIVER's thread, and is dropped when RECEIVER is gone by then.
template <typename T>
void startBackgroundJob(std::function<QCoro::Task<T>(StopFlag)> job, StopFlag stop, T fallback,
                        QObject *receiver, std::function<void(T)> deliver) {
    // The mailbox lives in the caller's thread; the worker only fills the slot and emits the
    // signal, which reaches RECEIVER queued, or nowhere once RECEIVER is gone.
    std::shared_ptr<JobMailbox> mailbox(new JobMailbox, [](JobMailbox *box) { box->deleteLater(); });
    auto slot = std::make_shared<std::optional<T>>();
    QObject::connect(
        mailbox.get(), &JobMailbox::delivered, receiver,
        [slot, deliver = std::move(deliver)] { deliver(**slot); }, Qt::QueuedConnection);
    QThread *thread = QThread::create([job = std::move(job), stop, fallback, mailbox, slot]() mutable {
        bool done = false;
        QEventLoop loop;
        auto run = [](std::function<QCoro::Task<T>(StopFlag)> &body, StopFlag flag, T otherwise,
                      std::optional<T> &out, bool &finished, QEventLoop &waiting) -> QCoro::Task<> {
            try {
                out = co_await body(std::move(flag));
            } catch (...) {
                out = otherwise;
            }
            finished = true;
            waiting.quit();
        };
        auto task = run(job, stop, fallback, *slot, done, loop);
        if (!done) {
            loop.exec();
        }
        Q_EMIT mailbox->delivered();
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// The same, awaited: the first result of COUNT copies of JOB started at once (one copy:
// its result). When the first arrives, the others are told to stop.
template <typename T>
QCoro::Task<T> firstOfBackgroundJobs(std::function<QCoro::Task<T>(StopFlag)> job, T fallback, int count = 1) {
    JobMailbox box;
    std::optional<T> first;
    const StopFlag stop = makeStopFlag();
    for (int copy = 0; copy < std::max(count, 1); ++copy) {
        startBackgroundJob<T>(job, stop, fallback, &box, [&box, &first, stop](T value) {
            if (first) {
                return;
            }
            first = std::move(value);
            stop->store(true);
            Q_EMIT box.delivered();
        });
    }
    if (!first) {
        co_await qCoro(&box, &JobMailbox::delivered);
    }
    co_return *first;
}

} // namespace talvex
