#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/time/atomic_shared_ptr.h"
#include "core/time/timer.h"
#include "utils/os_helpers.h"

namespace kestavox {

enum event_action_type_e : int32_t {
    REGISTER_TIMER = 0,
    UNREGISTER_TIMER = 1,
    UNREGISTER_ALL_TIMERS = 2,
    // Every armed timer moves to a new clock's time base: `time` is the old clock's reading,
    // `period` the new one's at the moment of the change.
    REBASE_TIMERS = 3,
};

struct timer_reg_info_t {
    TimerHandler* handler;
    timer_node_t* node; // taken from the pool (register), the node to remove, or null
    uint64_t time;      // first expiry, ns of the library clock's handler
    uint64_t period;    // ns
    void* user_data;
    bool periodic;
};

struct reg_action_t {
    event_action_type_e action;
    timer_reg_info_t info;
};

const char* reg_action_str(event_action_type_e action);

// An internal thread that fires timers. Any thread may register or remove timers; the request
// is queued and applied by the manager's own thread, the only one that touches its timer list.
class EventHandlerManager {
public:
    // Below this much time left before the wake-up point the high thread spins instead of
    // sleeping: a condition-variable wait cannot be trusted to return sooner.
    static constexpr uint64_t k_min_sleep_ns = 1'000'000;
    static constexpr int k_actions_per_iteration = 3;

    EventHandlerManager(kvox_priority priority, event_handler_manager_type type);
    virtual ~EventHandlerManager();
    EventHandlerManager(const EventHandlerManager&) = delete;
    EventHandlerManager& operator=(const EventHandlerManager&) = delete;

    virtual void* thread_loop() = 0;
    // Starts the thread once (concurrent callers create one): 0 when it runs or ran before, -1
    // when it never ran and the manager is stopped.
    virtual int start_thread(const kvox_cpu_set_t* cpu_set);

    // Returns the node to keep for unregistering, or null when nothing was registered (null
    // handler, periodic timer without a period, manager stopped). The handler's registered-timer
    // count rises here, before the thread links the node.
    timer_node_t* register_timer_event(uint64_t expiry, uint64_t period, TimerHandler* handler,
                                       bool periodic, void* user_data);
    // A null node removes the handler's earliest timer.
    void unregister_timer_event(TimerHandler* handler, void* node);
    void unregister_all_handler_timer_events(TimerHandler* handler);
    // The library clock read `from` just before it was replaced and its successor reads `to`.
    void rebase_timer_events(uint64_t from, uint64_t to);
    // False when the manager is stopped and the action was dropped.
    bool post_new_reg_action(const reg_action_t& action);

    void stop_thread();
    void free_evh_resources();

    bool is_running() const { return m_running.load(); }
    // Cleared once the PTP clock is installed: from then on the high thread never sleeps while a
    // timer is armed.
    void set_may_sleep(bool may_sleep) { m_may_sleep.store(may_sleep); }
    bool may_sleep() const { return m_may_sleep.load(); }
    uint32_t wakeup_margin() const { return m_wakeup_margin; }
    event_handler_manager_type type() const { return m_type; }

    // KESTAVOX_WAKEUP_TO_FRAME (us) in ns; unset, unparsable or out of range: 2 ms.
    static uint32_t read_wakeup_margin();
    // How long the high thread may sleep before a timer due at `expiry` (ns), or 0 when it must
    // spin. The wake-up point saturates at 0 for expiries below the margin.
    static uint64_t high_sleep_ns(uint64_t expiry, uint32_t margin, uint64_t now);

protected:
    bool set_thread_attr(const kvox_cpu_set_t* cpu_set);
    void print_thread_info(const std::string& name);
    void handle_registration_action(reg_action_t& action);

    // The steps both loops begin each iteration with: due timers, up to three queued actions,
    // due timers again. True when a timer fired: the iteration restarts at once, so back-to-back
    // expiries are served before queued actions.
    bool serve_timers_and_actions();
    // Neither waits for the queue's lock: a thread that holds it is posting, and the loop
    // takes the queue on its next turn.
    void apply_queued_actions();
    bool queue_empty();
    // Sleeps while running and nothing is queued, at most `timeout_ns` (0: no limit).
    void wait_for_work(uint64_t timeout_ns);
    // The action queue's lock, as a posting thread holds it.
    std::mutex& queue_lock() { return m_queue_mutex; }

    Timer m_timer;

private:
    void drop_queued_actions();

    std::atomic<bool> m_running{false};
    std::deque<reg_action_t> m_action_queue;
    std::mutex m_queue_mutex; // guards m_action_queue and the start of the thread
    std::condition_variable m_wakeup;
    uint32_t m_wakeup_margin;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
    kvox_priority m_priority;
    std::atomic<bool> m_may_sleep{true};
    event_handler_manager_type m_type;
};

extern AtomicSharedPtr<EventHandlerManager> g_p_event_handler_manager_high;
extern AtomicSharedPtr<EventHandlerManager> g_p_event_handler_manager_low;

} // namespace kestavox
