// The receiving side's check of one stream: every packet is identified by its (extended) RTP
// sequence number, rebuilt from the format and compared byte for byte, header stride and
// payload stride alike; gaps in the sequence are lost packets until they turn up out of
// order; the receive timestamps of the frames' first packets give the frame period.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <kestavox.h>

#include "tools/media/format.h"
#include "tools/media/holdups.h"
#include "tools/media/port_counters.h"

namespace kestavox::media {

// What the sending program measured of its hand-overs, shared by a sender and its receivers:
// when it handed each chunk of packets to the library (library clock), and the sending adapter's
// count of packets it sent late, read before a chunk that begins a frame was handed over.
class Handovers {
public:
    explicit Handovers(uint32_t chunk_packets) : m_chunk_packets(chunk_packets) {}
    uint32_t chunk_packets() const { return m_chunk_packets; }

    // The chunk starting at packet `first` is handed to the library from `ns` on, the sending
    // adapter's late count read just before (`late`, when given) ...
    void begin(uint64_t first, uint64_t ns, const LateReading* late = nullptr);
    // ... and the library had it by `ns` (its commit returned).
    void end(uint64_t first, uint64_t ns);

    // How much later than `since_ns` the chunks whose first packet is one of `first` to `last`
    // were in the library's hands, at most (0: all before); a chunk still being handed over
    // was by `now_ns`, when a receiver had its packets. False when one is not known.
    bool handed_after(uint64_t first, uint64_t last, uint64_t since_ns, uint64_t now_ns,
                      uint64_t& late_ns);
    // The sending adapter's late count before the chunk holding packet `n` was handed over;
    // false when not read.
    bool late_before(uint64_t n, LateReading& late);

private:
    struct Handover {
        uint64_t first = UINT64_MAX;
        uint64_t begun = 0;
        uint64_t ended = 0; // 0 while the library has not answered
        bool has_late = false;
        LateReading late;
    };
    // Chunks are handed over in order, each in the slot of its place in the stream: a slot holds
    // the last chunk of its place. The receivers are never further behind than their buffers,
    // which hold fewer chunks.
    static constexpr size_t keep = 65536;
    size_t slot(uint64_t first) const { return first / m_chunk_packets % keep; }

    const uint32_t m_chunk_packets;
    std::mutex m_mutex; // guards m_times
    std::vector<Handover> m_times = std::vector<Handover>(keep);
};

// What became of the stream's frame periods, measured from the receive timestamps of the frames'
// first packets. A period is held to the tolerance, and one off by more is the library's fault
// (a departure it computed wrong) unless hold-ups measured in the same run explain its size: a
// busy machine moves a packet only later, by as long as the program handed it over late, or as
// long as the adapter counted it late (a frame's start moves with its first packet, and with any
// packet of the frame before it that restarted the schedule from its own late departure).
struct PeriodStats {
    uint64_t count = 0; // frame periods measured
    double sum_ns = 0;
    double min_ns = 0;
    double max_ns = 0;

    uint64_t judged = 0;         // held to the tolerance; of those ...
    uint64_t outside = 0;        // ... off by more than the hold-ups measured around it explain
    uint64_t excused = 0;        // ... off, as far as measured hold-ups explain: shown, not held
    uint64_t handed_late = 0;    // of the excused: mostly as this program handed packets over late
    uint64_t engine_late = 0;    // ... as the adapter counted packets late, or the machine
                                 // kept its engine waiting
    double worst_outside_ns = 0; // how far the worst of the outside was off beyond explaining
    double worst_excused_ns = 0; // how far the worst of the excused was off beyond the tolerance

    // Not judged, and why:
    uint64_t first = 0;    // the stream's first: an idle rate limiter lets the first packets burst
    uint64_t not_held = 0; // another sender's: its timing is its own
    uint64_t unknown = 0;  // off, and its packets' hand-over is not known
    uint64_t unmeasured = 0; // a frame's first packet lost, bad or out of order: no period
    uint64_t retimed = 0;    // started by a doorbell the library's timer rang (frames_retimed)

    void measured(double ns);
    void merge(const PeriodStats& o);
    double mean_ns() const { return count ? sum_ns / static_cast<double>(count) : 0; }
    uint64_t not_judged() const { return first + not_held + unknown + unmeasured + retimed; }
};

struct CheckCounts {
    uint64_t packets = 0; // received, whatever their state
    uint64_t frames = 0;  // frames whose last packet arrived intact
    uint64_t lost = 0;    // skipped by the sequence and not (yet) arrived
    uint64_t out_of_order = 0;
    uint64_t bad = 0; // bytes, sizes or flow other than what was sent; duplicates
    PeriodStats period;
};

class StreamCheck {
public:
    // `tolerance_ns`: how far a frame period measured from the receive timestamps may be from
    // the format's. The stream's first period is measured but not held to it (an idle rate
    // limiter lets the first packets leave back to back, up to its burst), nor is a period off
    // by no more than measured hold-ups explain (see set_handovers and set_engine_late).
    StreamCheck(const Format& format, uint32_t flow_id, double tolerance_ns);

    // The sending program's hand-overs: a period is off as far as the frame's first chunk came
    // to the library after the frame before's first packet left and a period passed, or a chunk
    // of the frame before (its first excepted) came after that packet left, and no further: a
    // packet leaves no sooner than it is handed over, and the packets after it follow it.
    // Without them, hand-overs explain nothing.
    void set_handovers(Handovers* handovers) { m_handovers = handovers; }

    // Whether the receive timestamps are on the library clock (the adapter's real-time clock),
    // as the hand-overs and the readings are: only then can they be set against each other. A
    // period off that nothing else explains is not judged then (the default: they are).
    void set_stamps_on_library_clock(bool on) { m_stamps_on_library_clock = on; }

    // `late` reads the sending adapter's count of packets its engine handed to the wire after
    // their departure time. A period is off as far as any packet the adapter counted late from
    // before the frame before could leave to when the frame after arrived: the growth of the
    // late time's sum (a sum is never below its largest term) and no more than the latest it
    // ever counted. Before the frame before could leave: read before it was handed over
    // (Handovers::late_before), or read here, on the library clock, before its first packet's
    // stamp (a packet is counted late after it left, and a packet that can move this frame's
    // start left after that one). A period is judged when the next frame's first packet
    // arrives (or at the end), so that the count has taken the packets of the frame that ends
    // it. Call before the first packet.
    void set_engine_late(std::function<LateReading()> late) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_late = std::move(late);
        m_late_start = m_late ? m_late() : LateReading{};
        m_late_start.read_ns = 0;
        m_readings.assign(readings_kept, m_late_start);
    }

    // `held` reads how long the machine kept the software adapter's engine threads from running
    // (and the CPUs' steal), read with the late count as each frame arrives. A frame whose first
    // packet left by the time the frame after arrived can have been held back by an engine that
    // looked at its queues late, as long as the machine kept the engine waiting from when the
    // frame was due (the frame before's start and a period) to when it left: the growth over the
    // last reading before that and the first one after (none after: nothing excused). Call
    // before the first packet, with set_engine_late.
    void set_adapter_holdups(std::function<HeldTime()> held) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = std::move(held);
    }

    // Takes the stream of any sender that follows the format's SDP description: only what RTP
    // itself promises is checked (version 2, the payload type, the 16-bit sequence from the
    // first packet that arrives, the flow), not the bytes; a frame (field) of video ends with a
    // packet whose marker bit is set, every packet of audio is one. Its frame periods are
    // measured, not judged. Call before the first packet.
    void any_sender() { m_any_sender = true; }

    // The sender's frames are re-timed from the clock, each (KESTAVOX_*_PACE_INTERVAL no longer
    // than a frame): a re-timed frame waits for the library's timer to ring its doorbell and
    // starts when the adapter sees it, so its period tells that timing, not a departure the
    // library computed. Its periods are measured, not judged.
    void frames_retimed() { m_retimed = true; }

    // The packets of one completion of a stream with header-data split (the header block's
    // stride `hdr_stride`, the payload's `data_stride`) and packet information in ns.
    // `taken_ns`: the library clock when the chunk was taken (0: unknown).
    void chunk(const kvox_in_completion& c, uint16_t hdr_stride, uint16_t data_stride,
               uint64_t taken_ns = 0);
    // One packet: `hdr` may be null when the whole packet is in `data`.
    void packet(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
                uint32_t flow_id, uint64_t timestamp_ns, uint64_t taken_ns = 0);

    // A packet the library reported bad (its checksums do not hold, or it is longer than a
    // stride takes): it arrived, unusable. It takes the place of the first packet missing after
    // the ones before it, so that it is counted bad, not lost as well.
    void reported_bad();

    // What was received up to now; `interval` takes the frame periods measured since the
    // last call.
    CheckCounts counts(PeriodStats* interval = nullptr);
    // Packets up to (not including) this index have been accounted for.
    uint64_t next_expected();
    // The end of the stream: `sent` packets were sent, so the ones never seen are lost. Judges
    // the last period.
    CheckCounts finish(uint64_t sent);
    // The first fault seen, for people ("" when none).
    std::string first_fault();

private:
    // A period measured, judged once the frame after it begins.
    struct Period {
        uint64_t frame = 0; // the frame it ends with
        double ns = 0;
        uint64_t start_ns = 0; // the stamp of the frame before's first packet
    };

    void check(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
               uint32_t flow_id, uint64_t timestamp_ns, uint64_t taken_ns);
    // Frame `frame` begins with a packet stamped `timestamp_ns`, taken at `taken_ns`.
    void frame_start(uint64_t frame, uint64_t timestamp_ns, uint64_t taken_ns);
    void judge(const Period& p, const LateReading& late_end, uint64_t now_ns);
    // How long the machine kept the adapter's engine from running while period p's frame was
    // due and had not left.
    uint64_t adapter_held(const Period& p) const;
    void check_rtp(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
                   uint32_t flow_id, uint64_t timestamp_ns, uint64_t taken_ns);
    void fault(uint64_t n, const std::string& what);
    // Moves the sequence on to packet n; false when n was seen already.
    bool account(uint64_t n);
    // Packets m_next up to (not including) `end` did not arrive: lost, but for those reported
    // bad meanwhile.
    void missing_until(uint64_t end);

    const Format& m_format;
    const uint32_t m_flow_id;
    const double m_tolerance_ns;
    std::vector<uint8_t> m_expected;

    std::mutex m_mutex; // guards everything below; taken once per chunk
    CheckCounts m_counts;
    PeriodStats m_interval;
    uint64_t m_next = 0;                 // one past the highest packet index seen
    std::map<uint64_t, uint64_t> m_gaps; // missing packets: first index -> one past the last
    uint64_t m_bad_unplaced = 0;         // packets reported bad, not yet put in a gap
    uint64_t m_last_frame = UINT64_MAX;  // frame whose first packet came last, and its time
    uint64_t m_last_frame_ts = 0;
    bool m_pending = false; // a period waits for the next frame to be judged
    Period m_period;
    Handovers* m_handovers = nullptr;
    std::function<LateReading()> m_late;
    LateReading m_late_start; // the first reading
    // The latest readings, one as each frame arrived, the oldest first.
    static constexpr size_t readings_kept = 8;
    std::vector<LateReading> m_readings;
    std::function<HeldTime()> m_held;
    struct Held {
        uint64_t after_ns = 0;  // taken no earlier (0: not known)
        uint64_t before_ns = 0; // taken no later
        HeldTime held;
    };
    std::vector<Held> m_helds; // as each frame arrived, the oldest first
    bool m_any_sender = false;
    bool m_retimed = false;
    bool m_stamps_on_library_clock = true;
    bool m_sequence_known = false;
    uint16_t m_first_sequence = 0; // of any sender: the first packet's
    uint32_t m_newest_time = 0;    // of any sender: the RTP timestamp of the furthest packet
    uint64_t m_frame_start = 0;    // of any sender: the packet after the last marker
    uint64_t m_frames_begun = 0;   // of any sender: frames whose first packet arrived
    std::string m_first_fault;
};

} // namespace kestavox::media
