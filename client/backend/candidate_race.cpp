/*
 * Decides when each candidate of a race starts and which one wins, without a clock or network of
 * its own. The caller passes the time to next(), acts on the returned step and reports each ending
 * through finished(), whose records steer the following step. RaceEvents suspends a coroutine
 * until an attempt ends or a time limit passes.
 */
#include "backend/candidate_race.h"

#include <algorithm>
#include <utility>

namespace talvex {

CandidateRace::CandidateRace(qsizetype candidateCount, RaceTiming timing)
    : m_timing(timing), m_outcomes(candidateCount, Outcome::NotStarted), m_takenAt(candidateCount) {
    // With a limit of 0 nothing could ever start, and next() would answer with an endless wait.
    m_timing.maxInFlight = std::max(1, m_timing.maxInFlight);
}

qsizetype CandidateRace::bestTaken() const {
    // Only started candidates can be taken, and they start in order.
    for (qsizetype i = 0; i < m_started; ++i) {
        if (m_outcomes.at(i) == Outcome::Taken)
            return i;
    }
    return -1;
}

bool CandidateRace::runningBefore(qsizetype index) const {
    for (qsizetype i = 0; i < index; ++i) {
        if (m_outcomes.at(i) == Outcome::Running)
            return true;
    }
    return false;
}

CandidateRace::Step CandidateRace::next(std::chrono::milliseconds now) {
    using Kind = Step::Kind;
    // With a 300 ms stagger, candidate 1 taken at 500 while 0 still runs gives a 200 ms wait at
    // 600 and wins at 800; if 0 is taken at 700, it wins at once. Nothing new starts meanwhile.
    if (const qsizetype best = bestTaken(); best >= 0) {
        // Taken: it wins once no earlier candidate is in flight, or once those have had one
        // stagger since it was taken.
        const std::chrono::milliseconds holdEnds = m_takenAt.at(best) + m_timing.stagger;
        if (!runningBefore(best) || now >= holdEnds)
            return {Kind::Done, best, std::nullopt};
        return {Kind::Wait, -1, holdEnds - now};
    }
    const qsizetype count = m_outcomes.size();
    if (m_started == count && m_inFlight == 0)
        return {Kind::Done, -1, std::nullopt};
    const bool mayStart = m_started < count && m_inFlight < m_timing.maxInFlight;
    if (mayStart && (m_inFlight == 0 || m_startNow || now >= m_lastStart + m_timing.stagger)) {
        const qsizetype index = m_started++;
        m_outcomes[index] = Outcome::Running;
        ++m_inFlight;
        m_lastStart = now;
        // One start uses up the flag, so several failures reported before this call bring forward
        // a single start.
        m_startNow = false;
        return {Kind::Start, index, std::nullopt};
    }
    if (mayStart)
        return {Kind::Wait, -1, m_lastStart + m_timing.stagger - now};
    return {Kind::Wait, -1, std::nullopt};
}

void CandidateRace::finished(qsizetype index, bool taken, std::chrono::milliseconds now) {
    // Ignoring a repeated report keeps m_inFlight from being lowered twice for one attempt.
    if (index < 0 || index >= m_outcomes.size() || m_outcomes.at(index) != Outcome::Running)
        return;
    --m_inFlight;
    if (taken) {
        m_outcomes[index] = Outcome::Taken;
        m_takenAt[index] = now;
    } else {
        m_outcomes[index] = Outcome::Failed;
        m_startNow = true;
    }
}

RaceEvents::RaceEvents() {
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, &RaceEvents::resumeWaiter);
}

void RaceEvents::attemptEnded() {
    // Queued, so the race resumes from the event loop and not inside the ending attempt's call
    // stack.
    if (m_waiter)
        QMetaObject::invokeMethod(this, &RaceEvents::resumeWaiter, Qt::QueuedConnection);
}

void RaceEvents::resumeWaiter() {
    // Whichever comes first resumes the race; the other finds nobody waiting.
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {})) {
        // The handle is already cleared and the timer stopped before resuming, because the
        // coroutine may wait again at once and set both anew.
        m_limit.stop();
        waiter.resume();
    }
}

void RaceEvents::Wait::await_suspend(std::coroutine_handle<> waiter) {
    // There is room for one waiter; a second would replace the first, which would then stay
    // suspended.
    events->m_waiter = waiter;
    events->m_limit.start(limit);
}

} // namespace talvex
