#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <kestavox.h>

#include "core/time/event_handler_manager.h"
#include "core/time/timer_handler.h"
#include "utils/stat/stat_source.h"
#include "utils/stat/statistics.h"

namespace kestavox {

// The library's statistics publisher: owns the shared-memory segments and, every 100 ms on
// the high-priority event thread, moves what the streams recorded into the shared ring for the
// monitoring process.
class timer_statistics : public statistics, public TimerHandler {
public:
    static constexpr uint64_t k_period_ns = 100'000'000;

    timer_statistics(uint64_t data_size, uint32_t process_id);
    ~timer_statistics() override;

    // Creates both segments and starts the periodic drain on the high-priority event thread
    // that existed when this object was made. 0, or a status: KVOX_ERR_BUSY when a segment name
    // is held by another user or a running process (logged here; nothing is created).
    kvox_status_t kestavox_init();
    // Stops the periodic drain and waits until the event thread no longer holds this object.
    void stop_timer();

    // Writes the initialisation block at the start of the data segment.
    void set_control_info();
    // Clears the ring indices and the configuration word.
    void clean_control_block();
    // Writes a record into the shared ring: 1, or 0 when its type is not wanted.
    int push_msg(const stat_message& msg);

    void handle_timer_expired(void* user_data) override;
    // One drain step: reads the reader's configuration and publishes every stream's records.
    void process_sessions_stats();
    // Publishes every stream's stop record with `status` and stops publishing. Takes a lock:
    // never call it from a signal handler.
    void on_exit(kvox_status_t status);

protected:
    // Calls `visit` for every live stream whose statistics are published, transmit streams
    // first, in every slot of the registries.
    virtual void visit_sessions(const std::function<void(StatSource&)>& visit);

private:
    void drain(StatSource& source);
    void add_exit_record(StatSource& source, kvox_status_t status);

    std::weak_ptr<EventHandlerManager> m_manager;
    timer_node_t* m_timer_node = nullptr;
    uint64_t m_period = k_period_ns;
    // Guards the producer side of the shared ring: the drain and the exit records.
    std::mutex m_producer_mutex;
};

// Start-up's two steps. While the globals are created: a new publisher for this process when
// KESTAVOX_ENABLE_STATISTICS is set (replacing one left by an earlier start-up), none otherwise.
void stat_init_globals(uint32_t process_id);
// After the platform step: starts the publisher if there is one. A failure is only logged:
// the library runs without statistics.
void stat_start();
// Shut-down, before the stream registries go: the drain walks them, so it stops first.
void stat_stop();

} // namespace kestavox
