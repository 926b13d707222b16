#pragma once

#include <atomic>
#include <cstdint>

namespace kestavox {

// An object that receives timer expiries on an event-handler thread.
//
// The registered-timer count covers every timer of this handler from the moment it is
// registered (while the registration still waits in an event-handler queue) until its node
// leaves the timer list. An owner that must not be destroyed under a pending timer waits for
// the count to read 0.
class TimerHandler {
public:
    TimerHandler() = default;
    virtual ~TimerHandler() = default;
    TimerHandler(const TimerHandler&) = delete;
    TimerHandler& operator=(const TimerHandler&) = delete;

    virtual void handle_timer_expired(void* user_data) = 0;

    int32_t registered_timers() const { return m_registered_timers.load(); }

    // Kept by the timer list and the event-handler managers.
    void count_registered_timer() { m_registered_timers.fetch_add(1); }
    // Returns the count after the decrement; a count that would go below 0 is set to 0.
    int32_t uncount_registered_timer();

private:
    std::atomic<int32_t> m_registered_timers{0};
};

} // namespace kestavox
