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

namespace kestavox::media {

// When the sending program handed each chunk of packets to the library (library clock), by
// the chunk's first packet: shared by a sender and its receivers.
class Handovers {
public:
    explicit Handovers(uint32_t chunk_packets) : m_chunk_packets(chunk_packets) {}
    uint32_t chunk_packets() const { return m_chunk_packets; }
    // The chunk starting at packet `first` is handed over at `ns`.
    void add(uint64_t first, uint64_t ns) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times[slot(first)] = {first, ns};
    }
    // When the chunk starting at packet `first` was handed over; 0 when unknown.
    uint64_t at(uint64_t first) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Handover& h = m_times[slot(first)];
        return h.first == first ? h.ns : 0;
    }

private:
    struct Handover {
        uint64_t first = 0;
        uint64_t ns = 0;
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

// What a frame period tells of the library. Held to the tolerance, a period is exact or the
// library's fault: on the in-process wire a packet's stamp is the departure the send queue
// computed for it. A busy machine moves a departure only one way: when the send queue was
// handed a packet, or its adapter saw the doorbell, after the packet's time, the packet left
// then, as soon as it could, and the frames after it follow from there.
enum class PeriodCase {
    held,    // held to the tolerance
    first,   // the stream's first (an idle rate limiter lets the first packets burst)
    held_up, // the stream was held up around it: its packets left as soon as they could
};

struct PeriodStats {
    uint64_t count = 0; // frame periods measured
    double sum_ns = 0;
    double min_ns = 0;
    double max_ns = 0;
    uint64_t outside = 0;      // held, and further than the tolerance from the format's period
    uint64_t excused = 0;      // not held: the first, and those off where the stream was held up
    uint64_t held_up = 0;      // of those, off where the stream was held up ...
    uint64_t late_commits = 0; // ... after the sending program handed packets over late
    uint64_t engine_late = 0;  // ... where the adapter's engine counted packets it sent late

    // `late_commit`: the sending program handed packets around it over late; `engine_late`:
    // the adapter's engine sent packets around it after their time.
    void add(double ns, double nominal, double tolerance, PeriodCase c, bool late_commit,
             bool engine_late = false);
    void merge(const PeriodStats& o);
    double mean_ns() const { return count ? sum_ns / static_cast<double>(count) : 0; }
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
    // it where the stream was held up (see set_departure_stamps).
    StreamCheck(const Format& format, uint32_t flow_id, double tolerance_ns);

    // The stamps are the packets' departures on the library clock. A packet left as soon as it
    // could, not at a time the library computed ahead, when it left less than
    // `handover_margin_ns` after the sending program handed it over (`handovers`, when given:
    // it hands packets over well ahead of their time, by more than that), or when this
    // receiver took it less than `taken_margin_ns` before it left (its adapter saw it late;
    // chunks come with the time they were taken). A period is held up when such a packet is
    // its own first or one of the two frames' before it (a packet held up in the frame before
    // moves this frame's start; one two frames before may have let the frame after it burst,
    // with an idle rate limiter's allowance, and end early).
    void set_departure_stamps(Handovers* handovers, uint64_t handover_margin_ns,
                              uint64_t taken_margin_ns) {
        m_handovers = handovers;
        m_handover_margin_ns = handover_margin_ns;
        m_taken_margin_ns = taken_margin_ns;
    }

    // `late_packets` reads the sending adapter's count of packets its engine handed to the
    // wire after their departure time. It is read as each frame's first packet arrives: what it
    // grew by since the frame before's first packet were packets that left before this one
    // arrived, late, so the frame was held up by the adapter, and a period off the tolerance
    // there or in the two frames after is the adapter's (as with set_departure_stamps). A
    // frame's own late packets are never missed; a receiver behind the stream may also read
    // those of frames sent after it. Call before the first packet.
    void set_engine_late(std::function<uint64_t()> late_packets) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_late_packets = std::move(late_packets);
        m_late_seen = m_late_packets ? m_late_packets() : 0;
    }

    // Takes the stream of any sender that follows the format's SDP description: only what RTP
    // itself promises is checked (version 2, the payload type, the 16-bit sequence from the
    // first packet that arrives, the flow), not the bytes; a frame (field) of video ends with a
    // packet whose marker bit is set, every packet of audio is one. Call before the first
    // packet.
    void any_sender() { m_any_sender = true; }

    // The packets of one completion of a stream with header-data split (the header block's
    // stride `hdr_stride`, the payload's `data_stride`) and packet information in ns.
    // `taken_ns`: the library clock when the chunk was taken (0: unknown).
    void chunk(const kvox_in_completion& c, uint16_t hdr_stride, uint16_t data_stride,
               uint64_t taken_ns = 0);
    // One packet: `hdr` may be null when the whole packet is in `data`.
    void packet(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
                uint32_t flow_id, uint64_t timestamp_ns, uint64_t taken_ns = 0);

    // A packet the library reported bad (a checksum that does not hold): taken, not usable.
    void reported_bad();

    // What was received up to now; `interval` takes the frame periods measured since the
    // last call.
    CheckCounts counts(PeriodStats* interval = nullptr);
    // Packets up to (not including) this index have been accounted for.
    uint64_t next_expected();
    // The end of the stream: `sent` packets were sent, so the ones never seen are lost.
    CheckCounts finish(uint64_t sent);
    // The first fault seen, for people ("" when none).
    std::string first_fault();

private:
    void check(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
               uint32_t flow_id, uint64_t timestamp_ns, uint64_t taken_ns);
    // Notes `frame` among the recent frames held up when its packet n, stamped `timestamp_ns`
    // and taken at `taken_ns`, left as soon as it could (and among those handed over late when
    // that is why).
    void mark_prompt(uint64_t n, uint64_t frame, uint64_t timestamp_ns, uint64_t taken_ns);
    // The frame period of frame `frame` starting with a packet stamped `timestamp_ns`.
    void frame_start(uint64_t frame, uint64_t timestamp_ns);
    void check_rtp(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
                   uint32_t flow_id, uint64_t timestamp_ns);
    void fault(uint64_t n, const std::string& what);
    // Moves the sequence on to packet n; false when n was seen already.
    bool account(uint64_t n);

    const Format& m_format;
    const uint32_t m_flow_id;
    const double m_tolerance_ns;
    std::vector<uint8_t> m_expected;

    std::mutex m_mutex; // guards everything below; taken once per chunk
    CheckCounts m_counts;
    PeriodStats m_interval;
    uint64_t m_next = 0;                 // one past the highest packet index seen
    std::map<uint64_t, uint64_t> m_gaps; // missing packets: first index -> one past the last
    uint64_t m_last_frame = UINT64_MAX;  // frame whose first packet came last, and its time
    uint64_t m_last_frame_ts = 0;
    Handovers* m_handovers = nullptr;
    uint64_t m_handover_margin_ns = 0;
    uint64_t m_taken_margin_ns = 0;
    std::set<uint64_t> m_prompt_frames; // recent frames with a packet that left promptly ...
    std::set<uint64_t> m_handed_late;   // ... because it was handed over late
    std::set<uint64_t> m_engine_late;   // recent frames the adapter's engine sent late
    std::function<uint64_t()> m_late_packets;
    uint64_t m_late_seen = 0; // what m_late_packets read last
    bool m_any_sender = false;
    bool m_sequence_known = false;
    uint16_t m_first_sequence = 0; // of any sender: the first packet's
    uint32_t m_newest_time = 0;    // of any sender: the RTP timestamp of the furthest packet
    uint64_t m_frame_start = 0;    // of any sender: the packet after the last marker
    uint64_t m_frames_begun = 0;   // of any sender: frames whose first packet arrived
    std::string m_first_fault;
};

} // namespace kestavox::media
