#include "platform/adapter/engine_wait.h"

#include <algorithm>
#include <limits>

namespace kestavox::swa {

void WakeAllowance::woke(int64_t meant, int64_t woke) {
    if (const int64_t past = (woke - m_window_start) / window_ns; past > 0) {
        // The windows since move on; those without a sleep in them say nothing of the machine.
        const auto n = static_cast<size_t>(std::min<int64_t>(past, windows));
        std::move_backward(m_latest.begin(), m_latest.end() - n, m_latest.end());
        std::fill(m_latest.begin(), m_latest.begin() + n, 0);
        m_window_start += past * window_ns;
    }
    m_latest[0] = std::max(m_latest[0], woke - meant);
    if (woke - meant + spare_ns <= most_ns)
        return;
    if (woke < m_hold_until) {
        // Still held: the machine is as busy as when the hold began.
        m_hold_until = std::max(m_hold_until, woke + m_hold);
        return;
    }
    // A try soon after the last hold ended that ended as late again waits twice as long for
    // the next; one long after starts over.
    const bool again = m_hold != 0 && woke - m_hold_until < m_hold;
    m_hold = again ? std::min(2 * m_hold, longest_hold_ns) : first_hold_ns;
    m_hold_until = woke + m_hold;
}

int64_t WakeAllowance::ns(int64_t now) const {
    if (now < m_hold_until)
        return most_ns;
    // Once the windows are over the engine sleeps at the least allowance again, whatever it
    // learnt: an allowance that made it spin throughout would never be measured again.
    const int64_t past = std::max<int64_t>(0, (now - m_window_start) / window_ns);
    int64_t latest = 0;
    for (size_t i = 0; static_cast<int64_t>(i) + past < static_cast<int64_t>(windows); ++i)
        latest = std::max(latest, m_latest[i]);
    return std::clamp(latest + latest / 4 + spare_ns, least_ns, most_ns);
}

void DoorbellRhythm::seen(uint64_t t) {
    if (m_count != 0 && t <= m_times[m_count - 1])
        return;
    if (m_count == kept)
        std::move(m_times.begin() + 1, m_times.end(), m_times.begin());
    else
        ++m_count;
    m_times[m_count - 1] = t;
}

uint64_t DoorbellRhythm::next() const {
    if (m_count < kept)
        return 0;
    uint64_t shortest = std::numeric_limits<uint64_t>::max();
    uint64_t longest = 0;
    for (size_t i = 1; i < m_count; ++i) {
        const uint64_t gap = m_times[i] - m_times[i - 1];
        shortest = std::min(shortest, gap);
        longest = std::max(longest, gap);
    }
    // A pace that wanders by more than an eighth is no pace; within it the next one is looked
    // for as early as the shortest gap, less the wander, says.
    const uint64_t wander = longest - shortest;
    if (wander > shortest / 8)
        return 0;
    return m_times[m_count - 1] + shortest - wander;
}

WaitPlan plan_wait(const WaitInputs& in) {
    WaitPlan p;
    if (in.rung) {
        p.waits = true; // a pass at once
        return p;
    }
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    const auto from_now = [&](uint64_t t) {
        return t > in.now ? static_cast<int64_t>(std::min<uint64_t>(t - in.now, never / 2)) : 0;
    };
    int64_t sleep_to = never; // the latest the engine may sleep to
    int64_t pass_at = never;  // when the next pass runs
    if (in.due != WaitInputs::none) {
        p.waits = true;
        // Where the wire takes frames ahead of their departures, the next batch may go this
        // long before its first packet's departure, and the rest of the lead is the allowance
        // of the sleep towards it: only a wake later than that leaves packets late, where
        // spinning through every batch would keep a core busy for as long as a stream sends.
        const bool lead = in.ahead > send_batch_ns && in.due > in.ahead;
        const uint64_t until = lead ? in.due - in.ahead + send_batch_ns : in.due;
        pass_at = from_now(until);
        sleep_to = lead ? pass_at : std::min(pass_at, from_now(in.due) - in.allowance);
    }
    if (in.doorbell != WaitInputs::none) {
        p.waits = true;
        sleep_to = std::min(sleep_to, from_now(in.doorbell) - in.allowance);
        pass_at = std::min(pass_at, from_now(in.doorbell) + watch_ns);
    }
    if (in.watch) {
        p.waits = true;
        sleep_to = 0;
        pass_at = std::min(pass_at, watch_ns);
    }
    if (!p.waits)
        return p;
    if (in.idle_queue) {
        sleep_to = std::min(sleep_to, max_sleep_ns);
        pass_at = std::min(pass_at, max_sleep_ns);
    }
    p.sleep_ns = sleep_to >= least_sleep_ns ? sleep_to : 0;
    p.pass_ns = std::max(pass_at, p.sleep_ns);
    return p;
}

} // namespace kestavox::swa
