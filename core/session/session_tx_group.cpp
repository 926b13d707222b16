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
    // The pending count is read under the lock the firing holds until its count is down: a
    // timer counted here has not passed this session's rings yet.
    const bool pending = m_pending_timers.load() > 0;
    if (pending && time <= m_last_registered_time)
        return true; // the pending timer rings it
    if (pending && time - m_last_registered_time <= k_merge_window_ns)
        return true;
    // With no timer pending nothing would ring this doorbell: it gets one of its own, at once
    // when its time has passed.
    const uint64_t at = pending ? time : std::max(time, clock_handler_now());
    // Counted before the thread can fire it.
    m_pending_timers.fetch_add(1);
    auto manager = g_p_event_handler_manager_high.load();
    if (!manager || !manager->register_timer_event(at, 0, this, false, nullptr)) {
        m_pending_timers.fetch_sub(1);
        KLOG_ERROR("no event thread for the doorbell at {}", time);
        return false;
    }
    m_last_registered_time = std::max(m_last_registered_time, at);
    return true;
}

void SessionTxGroup::handle_timer_expired(void* /*user_data*/) {
    // Held across the members and the pending count, so that a member registering meanwhile
    // either is rung by this firing or sees no timer pending and registers its own; and so
    // that a member that left the group is never rung again.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& session : m_sessions)
        session->do_db();
    m_pending_timers.fetch_sub(1);
}

} // namespace kestavox
