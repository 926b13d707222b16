#include "core/session/session_tx_group.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

SessionTxGroup::SessionTxGroup(const std::shared_ptr<SessionTX>& first) {
    add_session(first);
}

SessionTxGroup::~SessionTxGroup() {
    if (registered_timers() == 0)
        return;
    if (auto manager = g_p_event_handler_manager_high.load())
        manager->unregister_all_handler_timer_events(this);
    // The count drops when the thread removes the timers, or when it stops.
    while (registered_timers() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void SessionTxGroup::add_session(const std::shared_ptr<SessionTX>& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.push_back(session);
}

void SessionTxGroup::remove_session(const std::shared_ptr<SessionTX>& session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_sessions.begin(), m_sessions.end(), session);
    if (it == m_sessions.end()) {
        KLOG_WARN("failed finding session in vector");
        return;
    }
    m_sessions.erase(it);
}

size_t SessionTxGroup::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

bool SessionTxGroup::register_db_event(uint64_t& time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pending timer within the window of this time rings it (a little early or late).
    const uint64_t from = time > k_merge_window_ns ? time - k_merge_window_ns : 0;
    const auto near = m_pending_times.lower_bound(from);
    if (near != m_pending_times.end() && (*near <= time || *near - time <= k_merge_window_ns))
        return true;
    const uint64_t at = std::max(time, clock_handler_now());
    // Counted before the thread can fire it.
    m_pending_timers.fetch_add(1);
    auto manager = g_p_event_handler_manager_high.load();
    void* when = reinterpret_cast<void*>(static_cast<uintptr_t>(at));
    if (!manager || !manager->register_timer_event(at, 0, this, false, when)) {
        m_pending_timers.fetch_sub(1);
        KLOG_ERROR("no event thread for the doorbell at {}", time);
        return false;
    }
    m_pending_times.insert(at);
    return true;
}

void SessionTxGroup::handle_timer_expired(void* user_data) {
    const auto when = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    // Held across the members and the pending times, so that a member registering meanwhile
    // either is rung by this firing or finds it gone and registers a timer of its own; and so
    // that a member that left the group is never rung again.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& session : m_sessions)
        session->do_db_until(when + k_merge_window_ns);
    if (const auto it = m_pending_times.find(when); it != m_pending_times.end())
        m_pending_times.erase(it);
    m_pending_timers.fetch_sub(1);
}

} // namespace kestavox
