// One send queue as the engine runs it: executes WQEs strictly in order up to the doorbell
// record's producer index, builds their frames through the key table, computes their
// checksums, schedules them on the queue's virtual wire clock and rate limit, and writes the
// completions they ask for.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/engine_formats.h"
#include "platform/adapter/engine_keys.h"
#include "platform/adapter/engine_limiter.h"
#include "platform/adapter/engine_timing_log.h"
#include "platform/adapter/engine_wait.h"
#include "platform/adapter/port_counters.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/wire.h"

namespace kestavox::swa {

// Packets handed to the wire late: how many, the latest by how much, and by how much all of them
// together (the port's tx_late_packets, tx_late_max_ns and tx_late_ns).
struct LateCount {
    uint64_t packets = 0;
    uint64_t max_ns = 0;
    uint64_t sum_ns = 0;
};

// What one engine pass gives its queues, and what they report back.
struct EnginePass : HandOff {
    // Frames (and bytes) the send queues put on the wire in one round of a pass, before the
    // receive side takes what arrived: well within what a receive inbox holds, so an adapter
    // sending to itself (or to another one on the in-process wire, whose engine keeps up)
    // loses nothing however far the send queues ran ahead.
    static constexpr uint32_t round_frames = 256;
    static constexpr uint32_t round_bytes = 256 * 1024;

    EnginePass(uint64_t now_ns, bool fast_pacing, uint32_t mbps, WirePort& port, LateCount& count,
               PortCounters& counters)
        : now(now_ns), fast(fast_pacing), link_mbps(mbps), wire(port), late(count),
          port_counters(counters) {}

    uint64_t now;       // TAI ns, when the pass began
    bool fast;          // departure times are computed but not waited for
    uint32_t link_mbps; // link rate without a rate limit
    WirePort& wire;     // where frames are built and sent from
    // The engine's clock, read when a queue's doorbell is seen: a pass can take long enough
    // for a doorbell rung during it to be due well after `now`. Null for a pass held at `now`
    // (a test's step), whose doorbells all count `now`.
    const AdapterClock* clock = nullptr;
    uint64_t due = ~uint64_t{0}; // earliest departure a queue waits for
    // Realtime pacing on a wire where every send costs a system call: how long before its
    // departure a frame may be handed over, so that one call takes the frames of a while.
    uint64_t send_ahead = 0;
    // The wire fills in the checksums a frame asks for (see WirePort::finishes_checksums).
    bool wire_sums = false;
    // The adapter's count of packets handed to the wire late, which the pass adds to, and the
    // port counters that show it: written at the hand-off after a packet was counted, before
    // the system call that hands the frames over, so that a receiver never sees a packet
    // before its count.
    LateCount& late;
    PortCounters& port_counters;
    bool late_unpublished = false;
    // Realtime pacing: when each frame given to the wire and not handed to the host yet should
    // have left, in commit order from `unsent_head`; a frame leaves when the wire hands it
    // over, and is late if that is too long after.
    std::array<uint64_t, round_frames> unsent{};
    uint32_t unsent_head = 0;
    uint32_t unsent_count = 0;
    uint32_t corrupt = 0; // frames left whose UDP checksum is to be spoiled (tests)
    // What the wire may still take before the receive side runs: every adapter on the
    // in-process wire, this one included, takes a round's frames into its inbox at once.
    uint32_t frames_left = round_frames;
    uint32_t bytes_left = round_bytes;

    bool round_full() const { return frames_left == 0 || bytes_left == 0; }
    uint64_t doorbell_time() const;
    void count_late(uint64_t late_ns);
    // The wire hands the next `frames` frames to the host now: counts those that leave late,
    // and writes the port's late counters if they grew.
    void handing(size_t frames) override;
    void publish_late();
    // The end of a round: frames the wire did not say it handed over left by now.
    void round_sent();
};

// A packet is late when it leaves this long after its departure: more than the engine takes
// between two looks at its queues while a stream sends.
constexpr uint64_t late_after_ns = 20'000;

struct SqCounters {
    uint64_t wqes = 0;
    uint64_t packets = 0;
    uint64_t dummies = 0;
    uint64_t bytes = 0;
    uint64_t completions = 0;
};

class SqRunner {
public:
    explicit SqRunner(SendQueue& sq);
    SqRunner(const SqRunner&) = delete;
    SqRunner& operator=(const SqRunner&) = delete;

    SendQueue& queue() const { return m_sq; }
    // Executes what the doorbell and, with realtime pacing, the clock allow; WQEs executed.
    size_t run(EnginePass& pass);
    // Counts the completions run() wrote and wakes a caller waiting for them. The engine calls
    // it once the round's frames are on the wire: a caller woken before would be scheduled on
    // the engine's CPU ahead of the sends, which would leave that much late.
    void announce_completions();
    // Whether a doorbell is coming: the WQE after the last one rung stands written (a commit
    // that waits for its send time), so the engine should keep looking.
    bool doorbell_coming() const;
    // Whether the doorbell record names WQEs this queue has not seen yet.
    bool doorbell_rung() const { return doorbell_record() != m_seen_pi; }
    // Whether WQEs the doorbell let go wait (for their departures, with realtime pacing).
    bool waiting() const { return !m_stopped && m_ci != m_seen_pi; }
    // The earliest the next doorbell is likely, when the queue's doorbells keep a pace (see
    // DoorbellRhythm); 0 otherwise.
    uint64_t next_doorbell() const { return m_rhythm.next(); }
    // The engine looked at the doorbell record at `at` (engine time) and found nothing new: a
    // doorbell it sees later was rung after that.
    void looked(uint64_t at) { m_look = std::max(m_look, at); }

    bool stopped() const { return m_stopped; }
    uint16_t consumer() const { return m_ci; }
    const SqCounters& counters() const { return m_counters; }
    void set_timing_log(std::unique_ptr<TimingLog> log) { m_log = std::move(log); }
    const TimingLog* timing_log() const { return m_log.get(); }
    // The next WQE completes with this error instead of executing (tests of error polling).
    void inject_error(cqe::Error e) {
        m_injected = e;
        m_inject = true;
    }

private:
    enum class Outcome { done, wait, failed };

    Outcome execute(const uint8_t* wqe, uint64_t ready, EnginePass& pass);
    Outcome send_packet(const uint8_t* wqe, uint64_t ready, EnginePass& pass);
    Outcome send_dummy(const uint8_t* wqe, uint64_t ready, EnginePass& pass);
    Outcome send_multi_packet(const uint8_t* wqe, uint64_t ready, EnginePass& pass);

    // Earliest departure of the next WQE: after its doorbell, once the wire is free and the
    // rate limit gives it a slot.
    uint64_t earliest_departure(uint64_t ready) const {
        uint64_t t = std::max({ready, m_wire_free, m_last_departure});
        return m_limiter.active() ? std::max(t, m_limiter.earliest()) : t;
    }
    // The producer index the library last wrote to the doorbell record.
    uint16_t doorbell_record() const {
        uint32_t raw = __atomic_load_n(m_sq.dbrec(), __ATOMIC_ACQUIRE);
        return static_cast<uint16_t>(load_be32(reinterpret_cast<const uint8_t*>(&raw)));
    }
    bool must_wait(uint64_t departure, EnginePass& pass) const {
        if (pass.round_full())
            return true; // not for a time: the next round of the pass goes on from here
        if (pass.fast || departure <= pass.now + pass.send_ahead)
            return false;
        pass.due = std::min(pass.due, departure);
        return true;
    }
    // Whether the checksums of the frames built now are left to the wire: not when they are
    // logged or spoiled here.
    bool wire_sums(const EnginePass& pass) const {
        return pass.wire_sums && !m_log && pass.corrupt == 0;
    }
    // Checksums (unless `wire_sums`), hand-off to the wire, timing log and the clocks of a
    // frame built in the wire's room.
    void emit(const FrameWriter& frame, uint8_t cs_flags, bool wire_sums, uint64_t departure,
              EnginePass& pass);
    // A request leaves at `departure`: when that is when the engine saw the doorbell that let
    // it go, the first of that doorbell's requests to leave, the doorbell's delay moved it and
    // every request after it, and the next packet carries that delay (see note_lateness).
    void start_request(uint64_t departure);
    // Notes when a packet should leave, for its lateness: its departure, with realtime pacing
    // (a busy engine hands it over after it), less the delay of a doorbell it carries (either
    // pacing: its departure moved with the doorbell).
    void note_lateness(uint64_t departure, EnginePass& pass);

    uint8_t* next_cqe();
    void publish_cqe(uint8_t* e, uint8_t opcode);
    void complete(const uint8_t* wqe, uint64_t departure);
    Outcome fail(const uint8_t* wqe, cqe::Error error);

    // Doorbell times: a WQE is ready when the producer index that covers it was first seen,
    // which can be as late as the time since the engine looked before (`late`).
    void note_doorbell(uint16_t pi, uint64_t now, uint64_t late);
    uint64_t ready_time() const;
    void advance();

    SendQueue& m_sq;
    const uint32_t m_mask;
    KeyCache m_keys;
    SlotLimiter m_limiter;
    uint32_t m_limit_changes = 0; // the queue's rate limit changes the limiter took
    uint16_t m_ci = 0;            // next WQE to execute
    uint16_t m_seen_pi = 0;       // last producer index read from the doorbell record
    struct Mark {
        uint16_t pi;
        uint64_t time;
        uint64_t late; // until the first of its requests starts
    };
    std::array<Mark, 16> m_marks{};
    uint32_t m_mark_head = 0;
    uint32_t m_mark_count = 0;
    uint64_t m_look = 0;           // when the engine last looked at the doorbell record
    DoorbellRhythm m_rhythm;       // when the doorbells that found the queue idle were seen
    uint64_t m_doorbell_late = 0;  // the delay of a late doorbell the next packet carries
    uint64_t m_wire_free = 0;      // the wire is free again from this time
    uint64_t m_last_departure = 0; // departure of the last WQE
    uint32_t m_link_len = 0;       // the last frame's length and link rate ...
    uint32_t m_link_mbps = 0;
    uint64_t m_link_ns = 0;     // ... and the time it took on the link
    uint32_t m_mpw_sent = 0;    // packets of the current multi-packet WQE already sent
    uint32_t m_produced;        // completions written
    uint32_t m_unpublished = 0; // completions written in this pass
    bool m_stopped = false;
    bool m_inject = false;
    cqe::Error m_injected = cqe::Error::bad_opcode;
    SqCounters m_counters;
    std::vector<HostSegment> m_segments;
    std::unique_ptr<TimingLog> m_log;
};

} // namespace kestavox::swa
