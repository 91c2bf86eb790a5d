#pragma once

// CandidateRace: when to try which base URL of one request, and which reply to take.
//
// The candidates are raced in order of preference, as Happy Eyeballs races addresses: the
// first starts at once; the next starts when those in flight have not answered within one
// stagger, and at once when an attempt failed. A blocked host that accepts and never
// answers therefore costs one stagger, not the whole time limit of an attempt. The first
// reply that was taken (accepted and processed without failure) wins, except that an
// earlier candidate still in flight gets one stagger more to be taken instead: a later
// candidate that answers a moment sooner does not overtake the preferred one.
//
// This class only decides; BackendClient sends, processes and cancels. Times are the
// race's own clock (milliseconds since it began).

#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

namespace talvex {

struct RaceTiming {
    // How long the attempts in flight have before the next candidate starts.
    std::chrono::milliseconds stagger{150};
    // The most attempts in flight at once. Each attempt ends at its own time limit at the
    // latest, so about time limit / stagger are ever open together.
    int maxInFlight = 64;
};

class CandidateRace {
public:
    CandidateRace(qsizetype candidateCount, RaceTiming timing);

    struct Step {
        enum class Kind {
            Start, // start candidate `index` now
            Wait,  // wait for an attempt to end, at most `wait` (none: until one ends)
            Done,  // the race is over; `index` won, or -1 when every candidate failed
        };
        Kind kind = Kind::Done;
        qsizetype index = -1;
        std::optional<std::chrono::milliseconds> wait;
    };
    // What to do at NOW. A Start step counts the candidate as started.
    Step next(std::chrono::milliseconds now);
    // Candidate INDEX ended at NOW: its reply was taken, or it failed.
    void finished(qsizetype index, bool taken, std::chrono::milliseconds now);

    qsizetype inFlight() const { return m_inFlight; }

private:
    enum class Outcome { NotStarted, Running, Taken, Failed };
    // The earliest taken candidate, or -1.
    qsizetype bestTaken() const;
    bool runningBefore(qsizetype index) const;

    RaceTiming m_timing;
    QList<Outcome> m_outcomes;
    QList<std::chrono::milliseconds> m_takenAt;
    qsizetype m_started = 0;
    qsizetype m_inFlight = 0;
    std::chrono::milliseconds m_lastStart{0};
    // An attempt failed since the last start: the next one need not wait.
    bool m_startNow = true;
};

// The events of one race in flight: the race waits for an attempt to end (or for a time),
// and "end now" goes to every attempt still in flight once the race is decided.
class RaceEvents : public QObject {
    Q_OBJECT
public:
    RaceEvents();

    // Wakes the waiting race from the event loop, never inside the attempt that ended; an
    // attempt that ends while the race does not wait is seen at the race's next look.
    void attemptEnded();

    // co_await: until an attempt ends or LIMIT has passed, whichever comes first.
    struct Wait {
        RaceEvents *events;
        std::chrono::milliseconds limit;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept {}
    };
    Wait waitForAttempt(std::chrono::milliseconds limit) { return {this, limit}; }

Q_SIGNALS:
    void cancelled();

private:
    void resumeWaiter();

    std::coroutine_handle<> m_waiter;
    QTimer m_limit;
};

} // namespace talvex
