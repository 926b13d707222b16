// The receiving side's check of one stream: every packet is identified by its (extended) RTP
// sequence number, rebuilt from the format and compared byte for byte, header stride and
// payload stride alike; gaps in the sequence are lost packets until they turn up out of
// order; the receive timestamps of the frames' first packets give the frame period.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <kestavox.h>

#include "tools/media/format.h"

namespace kestavox::media {

// Frames the sender committed too late for their time: the machine held its thread up, and
// the send queue could only send them when they came. Shared by a sender and its receivers.
class LateFrames {
public:
    void add(uint64_t frame) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.insert(frame);
    }
    bool contains(uint64_t frame) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.count(frame) != 0;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }

private:
    std::mutex m_mutex; // guards m_frames
    std::set<uint64_t> m_frames;
};

struct PeriodStats {
    uint64_t count = 0; // frame periods measured
    double sum_ns = 0;
    double min_ns = 0;
    double max_ns = 0;
    uint64_t outside = 0; // periods further than the tolerance from the format's period
    uint64_t excused = 0; // periods not held: the stream's first, and those of late frames

    // `held`: the period is held to the tolerance.
    void add(double ns, double nominal, double tolerance, bool held);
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
    // limiter lets the first packets leave back to back, up to its burst), nor is the period
    // ending in a frame of `late` (when given).
    StreamCheck(const Format& format, uint32_t flow_id, double tolerance_ns,
                LateFrames* late = nullptr);

    // Takes the stream of any sender that follows the format's SDP description: only what RTP
    // itself promises is checked (version 2, the payload type, the 16-bit sequence from the
    // first packet that arrives, the flow), not the bytes; a frame (field) of video ends with a
    // packet whose marker bit is set, every packet of audio is one. Call before the first
    // packet.
    void any_sender() { m_any_sender = true; }

    // The packets of one completion of a stream with header-data split (the header block's
    // stride `hdr_stride`, the payload's `data_stride`) and packet information in ns.
    void chunk(const kvox_in_completion& c, uint16_t hdr_stride, uint16_t data_stride);
    // One packet: `hdr` may be null when the whole packet is in `data`.
    void packet(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data, uint32_t data_size,
                uint32_t flow_id, uint64_t timestamp_ns);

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
               uint32_t flow_id, uint64_t timestamp_ns);
    // The frame period of frame `frame` starting with a packet stamped `timestamp_ns`.
    void frame_start(uint64_t frame, uint64_t timestamp_ns);
    void check_rtp(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data,
                   uint32_t data_size, uint32_t flow_id, uint64_t timestamp_ns);
    void fault(uint64_t n, const std::string& what);
    // Moves the sequence on to packet n; false when n was seen already.
    bool account(uint64_t n);

    const Format& m_format;
    const uint32_t m_flow_id;
    const double m_tolerance_ns;
    LateFrames* const m_late;
    std::vector<uint8_t> m_expected;

    std::mutex m_mutex; // guards everything below; taken once per chunk
    CheckCounts m_counts;
    PeriodStats m_interval;
    uint64_t m_next = 0;                 // one past the highest packet index seen
    std::map<uint64_t, uint64_t> m_gaps; // missing packets: first index -> one past the last
    uint64_t m_last_frame = UINT64_MAX;  // frame whose first packet came last, and its time
    uint64_t m_last_frame_ts = 0;
    bool m_any_sender = false;
    bool m_sequence_known = false;
    uint16_t m_first_sequence = 0; // of any sender: the first packet's
    uint64_t m_frame_start = 0;    // of any sender: the packet after the last marker
    uint64_t m_frames_begun = 0;   // of any sender: frames whose first packet arrived
    std::string m_first_fault;
};

// Packets the adapters' receive rings had no room for, summed over the out-of-buffer port
// counters they keep in sysfs (under SYSFS_PATH, else /sys): lost before any stream saw them.
// False when no adapter keeps one.
bool adapter_out_of_buffer(uint64_t& packets);

} // namespace kestavox::media
