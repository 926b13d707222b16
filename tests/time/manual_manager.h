#pragma once

#include "core/time/event_handler_manager.h"

namespace kestavox::test {

// A manager whose thread the test plays by hand, one step at a time.
class ManualManager : public EventHandlerManager {
public:
    ManualManager() : EventHandlerManager(KVOX_PRIORITY_LOW, KVOX_EVENT_HANDLER_LOW) {}
    void* thread_loop() override { return nullptr; }
    int start_thread(const kvox_cpu_set_t*) override { return 0; }
    uint32_t step() {
        apply_queued_actions();
        return m_timer.process_registered_timers(type());
    }
    Timer& timer() { return m_timer; }
    bool queue_seems_empty() { return queue_empty(); }
    std::mutex& queue_lock() { return EventHandlerManager::queue_lock(); }
    void apply(reg_action_t action) { handle_registration_action(action); }
};

} // namespace kestavox::test
