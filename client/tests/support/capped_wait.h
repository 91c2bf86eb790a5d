#pragma once

#include <QEventLoop>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace talvex::test {

// Runs the event loop until TASK finishes or CAP has passed. Answers the task's
// value, or nothing when the cap was reached, so a hang fails the test instead of
// blocking it: `auto value = waitWithin(op()); QVERIFY(value);`.
template <typename T>
std::optional<T> waitWithin(QCoro::Task<T> task, std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    struct State {
        std::optional<T> value;
        QEventLoop loop;
    };
    // The state outlives this call if the task does, so a late finish writes nowhere harmful.
    auto state = std::make_shared<State>();
    auto finish = [](QCoro::Task<T> inner, std::shared_ptr<State> shared) -> QCoro::Task<> {
        shared->value.emplace(co_await inner);
        shared->loop.quit();
    };
    auto running = finish(std::move(task), state);
    if (!state->value) {
        QTimer::singleShot(cap, &state->loop, [&loop = state->loop] { loop.quit(); });
        state->loop.exec();
    }
    return std::move(state->value);
}

// The same for a task without a value: true when it finished within CAP.
inline bool finishedWithin(QCoro::Task<> task, std::chrono::milliseconds cap = std::chrono::seconds(20)) {
    auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    };
    return waitWithin(wrapped(std::move(task)), cap).has_value();
}

} // namespace talvex::test
