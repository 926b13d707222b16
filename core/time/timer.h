#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "core/time/timer_handler.h"

namespace kestavox {

enum event_handler_manager_type : int {
    KVOX_EVENT_HANDLER_HIGH = 0,
    KVOX_EVENT_HANDLER_LOW = 1,
};

// One armed or free timer.
struct timer_node_t {
    uint64_t expiry;       // absolute, ns of the library clock's handler
    uint64_t period;       // a periodic timer is re-armed at expiry + period
    TimerHandler* handler; // null while free; cleared whenever the node is unlinked
    void* user_data;
    void* reserved; // the timer group holding the node, if any
    bool periodic;
    timer_node_t* next;
    timer_node_t* prev;
};

const char* timer_req_type_str(bool periodic);

// The armed timers of one event-handler thread, sorted by expiry, with a pool of nodes so that
// arming a timer on the transmit path normally allocates nothing. Everything but the pool is
// used by the owning thread only.
class Timer {
public:
    static constexpr size_t k_preallocated_nodes = 2000;

    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Any thread.
    timer_node_t* get_free_timer_node();
    void return_timer_to_free_list(timer_node_t* node);

    // `counted`: the registration already counted the node in the handler's registered-timer
    // count (the event-handler managers count at registration time).
    void add_new_timer(uint64_t expiry, uint64_t period, timer_node_t* node, TimerHandler* handler,
                       void* user_data, bool periodic, bool counted = false);
    void insert_to_list(timer_node_t* node);
    void remove_from_list(timer_node_t* node);
    // A null node names the handler's earliest node.
    void remove_timer(timer_node_t* node, TimerHandler* handler);
    void remove_all_timers(TimerHandler* handler);
    // Unlinks every node and returns it to the pool, as if each had been removed.
    void remove_all();
    void wakeup_timer(timer_node_t* node);
    // Moves every armed timer from the time base `from` to the base `to` (the library clock was
    // replaced), keeping each one's distance from now; an overdue timer becomes due at `to`.
    void rebase(uint64_t from, uint64_t to);
    static uint64_t rebased_expiry(uint64_t expiry, uint64_t from, uint64_t to);

    // Fires every due timer; returns how many handler calls were made.
    uint32_t process_registered_timers(event_handler_manager_type type);

    // Expiry of the first node, 0 when the list is empty.
    uint64_t first_expiry() const { return m_head ? m_head->expiry : 0; }
    uint64_t now() const { return m_now; }
    bool empty() const { return m_head == nullptr; }
    size_t free_nodes();

private:
    void link_sorted(timer_node_t* node);
    void unlink(timer_node_t* node);
    bool is_linked(const timer_node_t* node) const;

    timer_node_t* m_head = nullptr;
    uint64_t m_now = 0;
    std::deque<timer_node_t*> m_free_pool;
    std::mutex m_pool_mutex; // guards m_free_pool
};

} // namespace kestavox
