/*
 * Queues timer requests and runs the manager thread's lifecycle. Callers post `reg_action_t`
 * records under `m_queue_mutex` and wake `m_wakeup`. The thread, started once by `start_thread`,
 * takes up to three of them per pass and applies them to `m_timer`. `stop_thread` clears
 * `m_running` under the same mutex, then wakes and joins the thread. `drop_queued_actions` then
 * gives back the counts and nodes of registrations that were never applied and empties the timer
 * list.
 */
#include "core/time/event_handler_manager.h"

#include <chrono>
#include <limits>

#include "core/kestavox_envs.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

AtomicSharedPtr<EventHandlerManager> g_p_event_handler_manager_high;
AtomicSharedPtr<EventHandlerManager> g_p_event_handler_manager_low;

const char* reg_action_str(event_action_type_e action) {
    switch (action) {
    case REGISTER_TIMER:
        return "REGISTER_TIMER";
    case UNREGISTER_TIMER:
        return "UNREGISTER_TIMER";
    default:
        return "UNKNOWN";
    }
}

uint32_t EventHandlerManager::read_wakeup_margin() {
    // The default is in ns while the variable is read in us. A value of 500 gives 500'000 ns. When
    // the read fails, the ns default itself is returned rather than the us value.
    constexpr int def_ns = KestaVoxEnvs::event_loop_wakeup_to_frame;
    int us = def_ns / 1000;
    if (!kestavox_get_env_int(KestaVoxEnvs::event_loop_wakeup_to_frame_string, us, def_ns / 1000,
                              KestaVoxEnvs::wakeup_to_frame_range))
        return def_ns;
    return static_cast<uint32_t>(us) * 1000u;
}

uint64_t EventHandlerManager::high_sleep_ns(uint64_t expiry, uint32_t margin, uint64_t now) {
    // With expiry 10'000'000, a margin of 2'000'000 and now 5'000'000, the wake point is 8'000'000
    // and the thread sleeps 3'000'000 ns. At now 7'500'000 only 500'000 are left, below
    // `k_min_sleep_ns`, so it spins. An expiry of 1'500'000 saturates the wake point to 0 and also
    // spins.
    const uint64_t wake_at = expiry > margin ? expiry - margin : 0;
    if (wake_at > now && wake_at - now >= k_min_sleep_ns)
        return wake_at - now;
    return 0;
}

EventHandlerManager::EventHandlerManager(kvox_priority priority, event_handler_manager_type type)
    : m_wakeup_margin(read_wakeup_margin()), m_priority(priority), m_type(type) {
    KLOG_DEBUG("");
    KLOG_INFO("will wakeup before frame begin event in {} ns", m_wakeup_margin);
    // Set in the constructor, so posts are accepted before `start_thread`; they wait in the queue
    // until the thread starts.
    m_running.store(true);
}

EventHandlerManager::~EventHandlerManager() {
    KLOG_DEBUG("");
    free_evh_resources();
}

timer_node_t* EventHandlerManager::register_timer_event(uint64_t expiry, uint64_t period,
                                                        TimerHandler* handler, bool periodic,
                                                        void* user_data) {
    if (!handler) {
        KLOG_WARN("bad timer handler is null");
        return nullptr;
    }
    if (periodic && period == 0) {
        // It would fire on every pass of the loop and keep the thread busy for nothing.
        KLOG_WARN("periodic timer without a period");
        return nullptr;
    }
    // The node comes from the pool and the handler's count rises before posting, so both already
    // stand when the thread links the node.
    timer_node_t* node = m_timer.get_free_timer_node();
    handler->count_registered_timer();
    reg_action_t action{REGISTER_TIMER, {handler, node, expiry, period, user_data, periodic}};
    if (!post_new_reg_action(action)) {
        // Undone in reverse order, leaving the count and the pool as they were before the call.
        handler->uncount_registered_timer();
        m_timer.return_timer_to_free_list(node);
        return nullptr;
    }
    return node;
}

void EventHandlerManager::unregister_timer_event(TimerHandler* handler, void* node) {
    KLOG_DEBUG("timer handler {}", static_cast<void*>(handler));
    reg_action_t action{UNREGISTER_TIMER,
                        {handler, static_cast<timer_node_t*>(node), 0, 0, nullptr, false}};
    // A refused post needs no undo: a stopped manager has already emptied its timer list.
    post_new_reg_action(action);
}

void EventHandlerManager::unregister_all_handler_timer_events(TimerHandler* handler) {
    KLOG_DEBUG("timer handler {}", static_cast<void*>(handler));
    reg_action_t action{UNREGISTER_ALL_TIMERS, {handler, nullptr, 0, 0, nullptr, false}};
    post_new_reg_action(action);
}

void EventHandlerManager::rebase_timer_events(uint64_t from, uint64_t to) {
    KLOG_DEBUG("timers move from {} to {}", from, to);
    // The two readings ride in the `time` and `period` fields, as REBASE_TIMERS expects.
    reg_action_t action{REBASE_TIMERS, {nullptr, nullptr, from, to, nullptr, false}};
    post_new_reg_action(action);
}

bool EventHandlerManager::post_new_reg_action(const reg_action_t& action) {
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        // Tested under the mutex: stop_thread clears the flag under it and then drains the queue.
        if (!m_running.load())
            return false;
        m_action_queue.push_back(action);
    }
    m_wakeup.notify_one();
    return true;
}

void EventHandlerManager::handle_registration_action(reg_action_t& action) {
    timer_reg_info_t& info = action.info;
    switch (action.action) {
    case REGISTER_TIMER:
        m_timer.add_new_timer(info.time, info.period, info.node, info.handler, info.user_data,
                              info.periodic, true);
        break;
    case UNREGISTER_TIMER:
        m_timer.remove_timer(info.node, info.handler);
        break;
    case UNREGISTER_ALL_TIMERS:
        m_timer.remove_all_timers(info.handler);
        break;
    case REBASE_TIMERS:
        m_timer.rebase(info.time, info.period);
        break;
    default:
        KLOG_DEBUG("illegal event action! {}", static_cast<int>(action.action));
    }
}

void EventHandlerManager::apply_queued_actions() {
    // Stops early once `m_running` is cleared, so a stop is not delayed by the rest of the batch.
    for (int i = 0; i < k_actions_per_iteration && m_running.load(); ++i) {
        reg_action_t action;
        {
            // A queue another thread is posting to is taken on the next turn: the thread would
            // otherwise sleep on the lock, and be woken (late) by whoever held it, with a
            // doorbell due meanwhile.
            std::unique_lock<std::mutex> lock(m_queue_mutex, std::try_to_lock);
            if (!lock.owns_lock() || m_action_queue.empty())
                return;
            action = m_action_queue.front();
            m_action_queue.pop_front();
        }
        handle_registration_action(action);
    }
}

bool EventHandlerManager::serve_timers_and_actions() {
    // Queued actions are only looked at when no timer was due.
    if (m_timer.process_registered_timers(m_type) > 0)
        return true;
    apply_queued_actions();
    return m_timer.process_registered_timers(m_type) > 0;
}

bool EventHandlerManager::queue_empty() {
    // A lock another thread holds is an action being posted: not empty.
    std::unique_lock<std::mutex> lock(m_queue_mutex, std::try_to_lock);
    return lock.owns_lock() && m_action_queue.empty();
}

void EventHandlerManager::wait_for_work(uint64_t timeout_ns) {
    std::unique_lock<std::mutex> lock(m_queue_mutex);
    // The predicate guards against spurious wake-ups. The `notify_all` in `stop_thread` ends the
    // wait, because `m_running` is false by then.
    auto woken = [this] { return !m_running.load() || !m_action_queue.empty(); };
    if (timeout_ns == 0)
        m_wakeup.wait(lock, woken);
    else
        m_wakeup.wait_for(lock, std::chrono::nanoseconds(timeout_ns), woken);
}

int EventHandlerManager::start_thread(const kvox_cpu_set_t* cpu_set) {
    if (m_started.load())
        return 0;
    if (!m_running.load())
        return -1;
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    // Checked again under the mutex: two callers that both passed the first test still create only
    // one thread.
    if (!m_started.load()) {
        m_started.store(true);
        KLOG_DEBUG("Starting internal thread");
        m_thread = std::thread([this] { thread_loop(); });
        set_thread_attr(cpu_set);
        KLOG_DEBUG("Started event handler thread");
    }
    return 0;
}

bool EventHandlerManager::set_thread_attr(const kvox_cpu_set_t* cpu_set) {
    const pthread_t handle = m_thread.native_handle();
    // Affinity is set before priority; when affinity fails, the priority is left as it was.
    if (cpu_set && !kestavox_set_thread_affinity(handle, cpu_set))
        return false;
    return kestavox_set_thread_priority(handle, m_priority);
}

void EventHandlerManager::print_thread_info(const std::string& name) {
    KLOG_INFO("{}: PID = {}, thread ID = {}", name, get_process_id(), get_thread_id());
}

void EventHandlerManager::stop_thread() {
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        if (!m_running.load())
            return;
        // Cleared under the queue mutex, so no post can be added after the later drain.
        m_running.store(false);
    }
    m_wakeup.notify_all();
    if (m_thread.joinable()) {
        // A thread cannot join itself; `std::thread::join` would throw here.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Stopped from one of its own timer callbacks: the loop ends when it returns.
            m_thread.detach();
            return;
        }
        m_thread.join();
    }
    KLOG_DEBUG("event handler thread stopped");
    // The thread has been joined by now, so this is the only thread touching `m_timer`.
    drop_queued_actions();
}

// Registrations that never reached the list, and timers still linked, no longer count for their
// handlers: owners waiting for their count to reach 0 are not left waiting on a stopped thread.
void EventHandlerManager::drop_queued_actions() {
    std::deque<reg_action_t> dropped;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        dropped.swap(m_action_queue);
    }
    for (reg_action_t& action : dropped) {
        // Only registrations hold a count and a pool node. Unregister and rebase actions have
        // nothing to give back.
        if (action.action == REGISTER_TIMER) {
            action.info.handler->uncount_registered_timer();
            m_timer.return_timer_to_free_list(action.info.node);
        }
    }
    m_timer.remove_all();
}

void EventHandlerManager::free_evh_resources() {
    KLOG_DEBUG("");
    // The destructors call this as well. A second call returns at once because `m_running` is
    // already false.
    stop_thread();
    KLOG_DEBUG("Thread stopped");
}

} // namespace kestavox
