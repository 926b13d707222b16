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
#include "platform/adapter/engine_wait.h"
#include "platform/adapter/port_counters.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_settings.h"
#include "platform/adapter/wire.h"

namespace kestavox::swa {

class AdapterModel;
class SendQueue;

struct SqState {
    SqCounters counters;
    uint16_t consumer = 0;      // next WQE index to execute
    bool stopped = false;       // after an error completion
    uint64_t next_doorbell = 0; // when the next doorbell is likely (see DoorbellRhythm)
};

// The engine held between passes, both halves: no send pass and no receive pass runs while it
// lives.
struct EngineHold {
    std::unique_lock<std::mutex> queues;
    std::unique_lock<std::mutex> receive;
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
    // How the thread's sleeps towards departures and doorbells have ended since the engine was
    // made: the machine decides how late, and the engine spins longer before a departure for a
    // while after a late one (see WakeAllowance).
    struct Wakes {
        uint64_t sleeps = 0;
        int64_t latest_ns = 0; // the latest a sleep ended after it was meant to
        int64_t late_sum_ns = 0;
    };
    Wakes wakes() const;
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
    EngineHold pause() const { return lock_queues(); }
    // Whether a thread of its own takes the wire's received frames (see m_rx_thread).
    bool receives_apart() const;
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
    // Locks m_queues_mutex and m_rx_mutex, asking the threads to make way.
    EngineHold lock_queues() const;
    uint64_t now_ns() const;
    void open_wire_locked();
    void update_thread_locked();
    void stop_locked();
    // `clock` null holds the pass at `now`. The pass takes received frames too unless a
    // thread of their own does.
    size_t pass_locked(uint64_t now, const AdapterClock* clock, uint64_t& due);
    // What arrived: the wire's frames and the inbox, handled into the receive queues.
    size_t receive_locked();
    // The port counter of the frames dropped on the way in.
    void count_discards_locked();
    // Watches the doorbell records alone, until `until` on the monotonic clock, one is rung, a
    // caller comes for the queues or the engine is stopped; each queue learns when its record
    // was last seen unchanged.
    void watch_doorbells_locked(int64_t until);
    // What the queues wait for after a pass at `now` that left `due` the earliest departure
    // waiting; `may_watch`: a doorbell nobody foretold is still worth looking for without pause.
    WaitInputs wait_inputs_locked(uint64_t now, uint64_t due, bool may_watch) const;
    SqRunner* find_locked(uint32_t sqn) const;
    void thread_main();
    void receive_thread_main();
    // A thread's sleep of up to `ns` on the wire's receive descriptor (-1: none) and its own
    // eventfd: it ends as soon as frames wait, a caller comes for the queues or the engine is
    // stopped. True when it slept the whole time.
    struct Sleeper {
        std::atomic<bool> asleep{false};
        int wake = -1;
    };
    bool wait_for_frames(Sleeper& s, int fd, int64_t ns);
    void wake() const;
    static void wake(const Sleeper& s);
    // Frames reached the receive hook from another thread (the in-process wire): the engine
    // thread wakes if it sleeps, and does not go to sleep before its next pass takes them.
    void frames_arrived();
    // A sleep of the thread meant to end at `meant` ended at `at` (monotonic ns).
    void woke(WakeAllowance& allowance, int64_t meant, int64_t at);

    AdapterModel& m_adapter;
    const uint32_t m_link_mbps;
    std::atomic<Pacing> m_pacing;
    std::atomic<uint32_t> m_corrupt{0};
    ReceiveHook m_hook;
    PortCounters m_port;
    std::unique_ptr<RxEngine> m_rx;
    // Counted by the passes (guarded as m_runners; m_discards by the receiving pass).
    LateCount m_late;
    uint64_t m_discards = 0;

    // Guards m_thread, m_manual and the creation of m_wire; taken before m_queues_mutex.
    mutable std::mutex m_control_mutex;
    std::thread m_thread;
    // On a wire that hands received frames over itself (a packet port), a second thread takes
    // them: the host's receive work and the adapter's, which a stream the adapter sends to
    // itself doubles, no longer wait in the sending thread's passes, which keep the departures
    // with that much less to do. Without it (the in-process wire, or step()) one pass does both,
    // and a round's frames are received before the next round is sent.
    std::thread m_rx_thread;
    std::atomic<bool> m_stop{false};
    bool m_manual = false;

    // Guards m_runners, m_next_runner and the use of m_wire; held for a whole pass.
    mutable std::mutex m_queues_mutex;
    std::vector<std::unique_ptr<SqRunner>> m_runners;
    size_t m_next_runner = 0; // the queue that starts the next round of a pass
    std::unique_ptr<WirePort> m_wire;
    // Held by the receive thread for a whole receive pass; taken after m_queues_mutex. Guards
    // the wire's receive side and m_rx's processing while that thread runs.
    mutable std::mutex m_rx_mutex;
    bool m_rx_apart = false; // the receive thread runs (guarded by both mutexes)
    // Callers waiting for the mutexes: the threads let them in before their next pass.
    mutable std::atomic<int> m_waiting{0};
    // Each thread sleeps on the wire's receive descriptor or an eventfd of its own, which
    // callers and stop() signal.
    mutable Sleeper m_sleeper;
    mutable Sleeper m_rx_sleeper;
    // Frames were delivered to the receive hook since the last receive pass began.
    std::atomic<bool> m_arrived{false};
    // Written by the engine thread alone, read by wakes().
    std::atomic<uint64_t> m_sleeps{0};
    std::atomic<int64_t> m_latest_wake{0};
    std::atomic<int64_t> m_late_sum{0};
};

} // namespace kestavox::swa
