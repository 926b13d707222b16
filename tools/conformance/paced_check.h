// Audio (ST 2110-30/-31) and ancillary data (ST 2110-40) have no ST 2110-21 model. Their check:
// the stream keeps its packet time (a packet, or a frame's packets, every period) and never
// sends a burst above the stream's burst setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/conformance/exact_time.h"
#include "tools/conformance/rtp_packet.h"

namespace kestavox::conformance {

struct PacedSettings {
    Rational period; // ns: the packet time of audio (ptime), the frame period of ancillary data
    // Audio: one packet per period, each counted by its RTP sequence number. Ancillary: the
    // packets of one frame (RTP timestamp and marker) per period.
    bool per_frame = false;
    uint32_t burst = 1; // the largest burst the stream may send
};

struct PacedReport {
    uint64_t packets = 0;
    uint64_t periods = 0;        // periods the stream covers, first to last
    double interval_mean_ns = 0; // between the starts of consecutive periods' packets
    double interval_min_ns = 0;
    double interval_max_ns = 0;
    // Bursts: runs of packets each less than half a period after the one before.
    uint32_t largest_burst = 0;
    uint64_t largest_burst_at_ns = 0;
    // Each packet's departure less its place on the ideal grid (its period number times the
    // period); the envelope is the spread of these offsets. A sender that keeps its packet time
    // keeps it below `burst` periods (one period for ancillary data): a receiver holding that
    // much never runs dry nor overflows.
    double envelope_ns = 0;
    uint64_t earliest_at_ns = 0; // the packet furthest ahead of the grid
    uint64_t latest_at_ns = 0;   // the packet furthest behind
    bool compliant = false;
};

// Empty on success, else why the stream cannot be checked.
std::string check_paced(const std::vector<RtpPacket>& packets, const PacedSettings& settings,
                        PacedReport& out);

} // namespace kestavox::conformance
