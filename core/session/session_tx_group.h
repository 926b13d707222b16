#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/session/session_tx.h"
#include "core/time/timer_handler.h"

namespace kestavox {

// Video sessions with the same frame period commit their frames at nearly the same times: one
// timer on the high-priority event thread rings the doorbells of all of them.
class SessionTxGroup : public TimerHandler {
public:
    // A commit within this much after a pending group timer is served by that timer.
    static constexpr uint64_t k_merge_window_ns = 10'000;

    explicit SessionTxGroup(const std::shared_ptr<SessionTX>& first);
    // Waits until no timer of the group can fire any more.
    ~SessionTxGroup() override;

    void add_session(const std::shared_ptr<SessionTX>& session);
    void remove_session(const std::shared_ptr<SessionTX>& session);
    // Schedules a doorbell of every member at `time` (or at once when no timer is pending and
    // `time` has passed); false when no event thread takes it.
    bool register_db_event(uint64_t& time);
    void handle_timer_expired(void* user_data) override;

    size_t size();
    int pending_timers() const { return m_pending_timers.load(); }

private:
    std::vector<std::shared_ptr<SessionTX>> m_sessions;
    std::atomic<int> m_pending_timers{0};
    uint64_t m_last_registered_time = 0;
    // Guards m_sessions and m_last_registered_time, and is held by a firing across its
    // members: taken after the registry's locks, before a ring's doorbell mutex.
    std::mutex m_mutex;
};

} // namespace kestavox
