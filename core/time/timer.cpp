/*
 * Keeps one thread's armed timers in an intrusive doubly linked list sorted by expiry, with a
 * mutex-guarded pool of free nodes. A node is taken with get_free_timer_node, armed with
 * add_new_timer or insert_to_list, and leaves the list by removal or by firing once in
 * process_registered_timers, then goes back to the pool. Linking a node raises its handler's
 * registered-timer count, unless the registration already counted it, and remove_from_list lowers
 * it; moving a node with unlink and link_sorted leaves the count alone. Only the pool takes
 * m_pool_mutex.
 */
#include "core/time/timer.h"

#include <exception>
#include <limits>

#include "core/time/clock.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// fetch_sub returns the value before the decrement, so from 1 the result is 0; from 0 it would be
// -1, which is logged and reset to 0.
int32_t TimerHandler::uncount_registered_timer() {
    const int32_t value = m_registered_timers.fetch_sub(1) - 1;
    if (value < 0) {
        KLOG_AT((log_site{"remove_from_list", __LINE__}), spdlog::level::warn,
                "got bad registered timers value {}", value);
        m_registered_timers.store(0);
        return 0;
    }
    return value;
}

const char* timer_req_type_str(bool periodic) {
    return periodic ? "PERIODIC" : "ONE SHOT";
}

// Fills the pool up front so that arming timers normally allocates nothing.
Timer::Timer() : m_now(clock_handler_now()) {
    for (size_t i = 0; i < k_preallocated_nodes; ++i)
        m_free_pool.push_back(new timer_node_t{});
}

// Deletes linked and pooled nodes alike, without touching any handler's count.
Timer::~Timer() {
    while (m_head) {
        timer_node_t* next = m_head->next;
        delete m_head;
        m_head = next;
    }
    for (timer_node_t* node : m_free_pool)
        delete node;
}

timer_node_t* Timer::get_free_timer_node() {
    {
        // The emptiness test too is made under the lock: other threads push and pop meanwhile.
        std::lock_guard<std::mutex> lock(m_pool_mutex);
        if (!m_free_pool.empty()) {
            timer_node_t* node = m_free_pool.back();
            m_free_pool.pop_back();
            return node;
        }
    }
    // An empty pool falls back to a new node; since every node comes back to the pool, the pool
    // can grow past k_preallocated_nodes.
    return new timer_node_t{};
}

void Timer::return_timer_to_free_list(timer_node_t* node) {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    m_free_pool.push_back(node);
}

size_t Timer::free_nodes() {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    return m_free_pool.size();
}

void Timer::add_new_timer(uint64_t expiry, uint64_t period, timer_node_t* node,
                          TimerHandler* handler, void* user_data, bool periodic, bool counted) {
    // Every field is overwritten, so a recycled node carries nothing from its last use.
    node->expiry = expiry;
    node->period = period;
    node->handler = handler;
    node->user_data = user_data;
    node->reserved = nullptr;
    node->periodic = periodic;
    node->next = nullptr;
    node->prev = nullptr;
    link_sorted(node);
    if (handler && !counted)
        handler->count_registered_timer();
}

// Uses the node's fields as they stand and always counts a node that has a handler.
void Timer::insert_to_list(timer_node_t* node) {
    if (node->handler)
        node->handler->count_registered_timer();
    link_sorted(node);
}

// Before the first node whose expiry is not earlier, so the newest of equal expiries fires first.
void Timer::link_sorted(timer_node_t* node) {
    node->next = nullptr;
    node->prev = nullptr;
    if (!m_head) {
        m_head = node;
        return;
    }
    timer_node_t* at = m_head;
    timer_node_t* last = nullptr;
    // With expiries 10, 20, 20, 30, a new node of 20 stops at the first 20, giving 10, 20(new),
    // 20, 30.
    while (at && at->expiry < node->expiry) {
        last = at;
        at = at->next;
    }
    // Every node expires earlier; last is non-null because the list is not empty here.
    if (!at) {
        last->next = node;
        node->prev = last;
        return;
    }
    node->next = at;
    node->prev = at->prev;
    if (at->prev)
        at->prev->next = node;
    else
        m_head = node;
    at->prev = node;
}

// Clears only the links: the handler and its count stay, so a node can be moved within the list.
void Timer::unlink(timer_node_t* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

void Timer::remove_from_list(timer_node_t* node) {
    unlink(node);
    if (node->handler)
        node->handler->uncount_registered_timer();
    // A cleared handler marks the node as free, which remove_timer and wakeup_timer test.
    node->handler = nullptr;
}

void Timer::remove_timer(timer_node_t* node, TimerHandler* handler) {
    if (!node) {
        // The first match in list order is the handler's earliest timer.
        for (node = m_head; node && node->handler != handler; node = node->next) {
        }
    }
    // A node that has fired or been removed is back in the pool (its handler cleared) and may
    // already serve another registration: it is not this handler's to unlink.
    if (!node || !handler || node->handler != handler) {
        KLOG_DEBUG("failed removing node");
        return;
    }
    remove_from_list(node);
    return_timer_to_free_list(node);
}

void Timer::remove_all_timers(TimerHandler* handler) {
    if (!handler)
        return;
    timer_node_t* node = m_head;
    while (node) {
        // Saved first, because removal clears node->next.
        timer_node_t* next = node->next;
        if (node->handler == handler) {
            remove_from_list(node);
            return_timer_to_free_list(node);
        }
        node = next;
    }
}

void Timer::remove_all() {
    while (m_head) {
        timer_node_t* node = m_head;
        remove_from_list(node);
        return_timer_to_free_list(node);
    }
}

void Timer::wakeup_timer(timer_node_t* node) {
    if (!node || !node->handler)
        return;
    unlink(node);
    // Re-armed one period after its previous expiry, not after now: expiry 1000 with period 250
    // becomes 1250.
    node->expiry += node->period;
    link_sorted(node);
}

uint64_t Timer::rebased_expiry(uint64_t expiry, uint64_t from, uint64_t to) {
    // From 1000 to 5000: 1300 becomes 5300, 900 becomes 5000, and a sum past the u64 range
    // saturates.
    if (expiry <= from)
        return to;
    const uint64_t ahead = expiry - from;
    return ahead > std::numeric_limits<uint64_t>::max() - to ? std::numeric_limits<uint64_t>::max()
                                                             : to + ahead;
}

// The same shift for every node keeps the list sorted.
void Timer::rebase(uint64_t from, uint64_t to) {
    for (timer_node_t* node = m_head; node; node = node->next)
        node->expiry = rebased_expiry(node->expiry, from, to);
}

uint32_t Timer::process_registered_timers(event_handler_manager_type /*type*/) {
    if (!m_head)
        return 0;
    // Read once per pass, so time spent in handlers makes no further timer due in this pass.
    m_now = clock_handler_now();
    uint32_t calls = 0;
    timer_node_t* node = m_head;
    while (node) {
        // Not yet due: skipped rather than ending the loop.
        if (node->expiry > m_now) {
            node = node->next;
            continue;
        }
        if (TimerHandler* handler = node->handler) {
            ++calls;
            try {
                // A thrown exception is logged, and the node is still re-armed or freed below.
                handler->handle_timer_expired(node->user_data);
            } catch (const std::exception& e) {
                KLOG_ERROR("timer handler failed: {}", e.what());
            } catch (...) {
                KLOG_ERROR("timer handler failed with an unknown exception");
            }
        }
        // Taken after the handler call and before relinking, since link_sorted rewrites
        // node->next.
        timer_node_t* next = node->next;
        if (node->periodic) {
            // Moved without touching the handler's count: the timer stays registered. A node
            // that lands after `next` is met again in this pass and fires again if still due.
            unlink(node);
            node->expiry += node->period;
            link_sorted(node);
        } else {
            remove_from_list(node);
            return_timer_to_free_list(node);
        }
        node = next;
    }
    return calls;
}

} // namespace kestavox
