// The engine of one software adapter: what the adapter's hardware would do on its own. It runs
// every send queue of the adapter (see SqRunner) and owns the adapter's port on the wire. In
// normal use a thread drives it, started when the first send queue (or receive subscriber)
// appears and stopped when the last one goes, at platform teardown or at process exit; unit
// tests switch the thread off and drive it pass by pass with step().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapter/engine_rx.h"
#include "platform/adapter/engine_sq.h"
#include "platform/adapter/port_counters.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_settings.h"
#include "platform/adapter/wire.h"

namespace kestavox::swa {

class AdapterModel;
class SendQueue;

struct SqState {
    SqCounters counters;
    uint16_t consumer = 0; // next WQE index to execute
    bool stopped = false;  // after an error completion
};

class KSWA_API Engine {
public:
    explicit Engine(AdapterModel& adapter);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A send queue joins when it is made and leaves before it is freed; once detach returns
    // the engine no longer touches it.
    void attach(SendQueue& sq);
    void detach(SendQueue& sq);

    // Manual mode (unit tests): no thread; passes run only through step().
    void set_manual(bool manual);
    void set_pacing(Pacing pacing) { m_pacing.store(pacing); }
    Pacing pacing() const { return m_pacing.load(); }
    // One pass over every queue (and the wire's receive side) held at `now_ns` on the adapter's
    // real-time clock, doorbells included; the WQEs and received frames it handled.
    size_t step(uint64_t now_ns);
    // One pass as the engine's thread runs it: begun at the clock's time, each doorbell
    // stamped with the clock's time when the pass sees it.
    size_t step();
    bool thread_running() const;
    // Stops and joins the thread.
    void stop();
    // Process exit: stops every engine, and none starts again.
    static void stop_all();

    // The receive side of the adapter subscribes here to the frames that reach it (null
    // unsubscribes); false when the wire cannot deliver them.
    bool subscribe(FrameReceiver* receiver);
    const ReceiveHook& receive_hook() const { return m_hook; }
    // The adapter's own receive side: subscribed when a receive queue is made, so that frames
    // reach the queues the regular rules lead to.
    RxEngine& rx() { return *m_rx; }
    void receive_queue_created();
    // Waits for a pass in progress to end: a queue, rule or TIR taken out of the adapter's
    // registries before this call is no longer touched by the engine after it.
    void sync();
    // Holds the engine between passes while the control plane changes what a pass reads
    // (the groups and rules of the steering tables).
    std::unique_lock<std::mutex> pause() const { return lock_queues(); }
    std::string wire_kind() const;
    WireStats wire_stats() const;
    // The port's counters, kept up to date by the passes; published as files under
    // `port_dir` (see PortCounters::publish).
    const PortCounters& port_counters() const { return m_port; }
    PortCounters& port_counters() { return m_port; }
    bool publish_counters(const std::string& port_dir) { return m_port.publish(port_dir); }

    // Whether a send queue's doorbell is coming: the engine then keeps looking for it.
    bool doorbell_coming() const;
    // Test and tool access to one send queue, by number; false when it is not attached.
    bool queue_state(uint32_t sqn, SqState& out) const;
    // Starts (or with an empty path stops) the queue's timing log.
    bool set_timing_log(uint32_t sqn, const std::string& path);
    bool inject_error(uint32_t sqn, cqe::Error error);
    // The next `frames` UDP frames leave with a wrong checksum.
    void corrupt_checksums(uint32_t frames) { m_corrupt.store(frames); }

private:
    // Locks m_queues_mutex, asking the thread to make way.
    std::unique_lock<std::mutex> lock_queues() const;
    uint64_t now_ns() const;
    void open_wire_locked();
    void update_thread_locked();
    void stop_locked();
    // `clock` null holds the pass at `now`.
    size_t pass_locked(uint64_t now, const AdapterClock* clock, uint64_t& due);
    // The port counters the pass changed: late packets and the frames dropped on the way in.
    void count_pass_locked(const EnginePass& pass);
    // Whether a send queue's doorbell is coming (see SqRunner::doorbell_coming).
    bool doorbell_coming_locked() const;
    // Watches the doorbell records alone, for up to `ns`, until one is rung, a caller comes
    // for the queues or the engine is stopped.
    void watch_doorbells_locked(int64_t ns) const;
    SqRunner* find_locked(uint32_t sqn) const;
    void thread_main();
    // The idle engine's sleep of up to `ns` on the wire's receive descriptor: it ends as soon
    // as frames wait, a caller comes for the queues or the engine is stopped.
    void wait_for_frames(int fd, int64_t ns);
    void wake() const;

    AdapterModel& m_adapter;
    const uint32_t m_link_mbps;
    std::atomic<Pacing> m_pacing;
    std::atomic<uint32_t> m_corrupt{0};
    ReceiveHook m_hook;
    PortCounters m_port;
    std::unique_ptr<RxEngine> m_rx;
    // Counted by the passes (guarded as m_runners).
    uint64_t m_late_packets = 0;
    uint64_t m_late_max_ns = 0;
    uint64_t m_late_ns = 0;
    uint64_t m_discards = 0;

    // Guards m_thread, m_manual and the creation of m_wire; taken before m_queues_mutex.
    mutable std::mutex m_control_mutex;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_manual = false;

    // Guards m_runners, m_next_runner and the use of m_wire; held for a whole pass.
    mutable std::mutex m_queues_mutex;
    std::vector<std::unique_ptr<SqRunner>> m_runners;
    size_t m_next_runner = 0; // the queue that starts the next round of a pass
    std::unique_ptr<WirePort> m_wire;
    // Callers waiting for m_queues_mutex: the thread lets them in before its next pass.
    mutable std::atomic<int> m_waiting{0};
    // The thread sleeps on its wire's receive descriptor and m_wake (an eventfd), which
    // callers and stop() signal.
    std::atomic<bool> m_asleep{false};
    int m_wake = -1;
};

} // namespace kestavox::swa
