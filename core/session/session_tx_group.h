#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/session/session_tx.h"
#include "core/time/timer_handler.h"

namespace kestavox {

// Video sessions with the same frame period commit their frames at nearly the same times: one
// timer on the high-priority event thread rings the doorbells of all of them.
//
// A firing rings, on every member's rings, every deferred doorbell due by the firing's time
// plus the merge window, so a member that queued two doorbells since the last firing, or whose
// commit came after another member had registered a later time, loses none of them. A
// registration is served by a pending timer within the merge window of its time; otherwise it
// gets a timer of its own.
class SessionTxGroup : public TimerHandler {
public:
    // A commit within this much of a pending group timer is rung by that timer.
    static constexpr uint64_t k_merge_window_ns = 10'000;

    explicit SessionTxGroup(const std::shared_ptr<SessionTX>& first);
    // Waits until no timer of the group can fire any more.
    ~SessionTxGroup() override;

    void add_session(const std::shared_ptr<SessionTX>& session);
    void remove_session(const std::shared_ptr<SessionTX>& session);
    // Schedules a doorbell of every member at `time` (at once when `time` has passed); false
    // when no event thread takes it.
    bool register_db_event(uint64_t& time);
    // `user_data` carries the time the timer was registered for.
    void handle_timer_expired(void* user_data) override;

    size_t size();
    int pending_timers() const { return m_pending_timers.load(); }

private:
    std::vector<std::shared_ptr<SessionTX>> m_sessions;
    std::atomic<int> m_pending_timers{0};
    std::multiset<uint64_t> m_pending_times; // of the timers registered and not yet fired
    // Guards m_sessions and m_pending_times, and is held by a firing across its members:
    // taken after the registry's locks, before a ring's doorbell mutex.
    std::mutex m_mutex;
};

} // namespace kestavox
