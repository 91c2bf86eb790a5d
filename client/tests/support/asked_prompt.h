#pragma once

// A dialog asked through PromptPresenter::ask() as a routine asks it, with the answer kept
// once the routine is resumed.

#include "ui/prompt_presenter.h"

#include <QDeadlineTimer>
#include <QTest>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace talvex::test {

struct Asked {
    std::shared_ptr<std::optional<std::optional<bool>>> answer =
        std::make_shared<std::optional<std::optional<bool>>>();
    QCoro::Task<> task;

    Asked(PromptPresenter &presenter, PromptRequest r) {
        auto run = [](PromptPresenter &p, PromptRequest req,
                      std::shared_ptr<std::optional<std::optional<bool>>> out) -> QCoro::Task<> {
            out->emplace(co_await p.ask(std::move(req)));
        };
        task = run(presenter, std::move(r), answer);
    }
    // Runs the event loop until the routine has its answer, for at most 5 seconds.
    bool resumed() {
        const QDeadlineTimer deadline(std::chrono::seconds(5));
        while (!answer->has_value() && !deadline.hasExpired())
            QTest::qWait(1);
        return answer->has_value();
    }
};

} // namespace talvex::test
