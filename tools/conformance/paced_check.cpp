/*
 * Checks an audio or ancillary stream against its packet time. Each packet is first given a period
 * number, taken from RTP sequence numbers or from frame grouping. A single pass then tracks three
 * things: each packet's offset from its ideal grid position, runs of closely spaced packets, and
 * the time per period between period starts. Time is counted in ticks of 1/period.den ns, so the
 * period and every nanosecond time stamp are whole tick counts.
 */
#include "tools/conformance/paced_check.h"

#include <algorithm>

namespace kestavox::conformance {

std::string check_paced(const std::vector<RtpPacket>& packets, const PacedSettings& settings,
                        PacedReport& out) {
    out = PacedReport{};
    if (packets.empty())
        return "no RTP packets to check";
    if (settings.period.num <= 0 || settings.burst == 0)
        return "the packet time and the burst must be positive";
    // With per_ns equal to the period's denominator, ticks(period) is exactly period.num: a 1 ms
    // ptime (1000000/1) is 1000000 ticks.
    const Timebase tb(settings.period.den);
    const int128 period = tb.ticks(settings.period);

    // The period number of every packet: audio counts RTP sequence numbers (a lost packet keeps
    // its place on the grid), ancillary data counts frames.
    std::vector<uint64_t> slot(packets.size());
    if (settings.per_frame) {
        const std::vector<FrameSpan> frames = assign_frames(packets);
        for (size_t f = 0; f < frames.size(); ++f)
            std::fill_n(slot.begin() + static_cast<long>(frames[f].first), frames[f].count, f);
    } else {
        uint64_t extended = 0;
        for (size_t i = 1; i < packets.size(); ++i) {
            // The 16-bit difference absorbs wraparound: 65535 followed by 0 adds 1, and a lost
            // packet (5 then 7) adds 2, so the grid keeps its place.
            extended += static_cast<uint16_t>(packets[i].sequence - packets[i - 1].sequence);
            slot[i] = extended;
        }
    }

    int128 lowest = 0;
    int128 highest = 0;
    uint32_t burst = 1;
    out.largest_burst = 1;
    out.largest_burst_at_ns = packets[0].time_ns;
    size_t interval_count = 0;
    size_t unit_start = 0; // the first packet of the latest period
    for (size_t i = 0; i < packets.size(); ++i) {
        const int128 t = tb.ticks(packets[i].time_ns);
        const int128 offset = t - int128{slot[i]} * period;
        if (i == 0 || offset < lowest) {
            lowest = offset;
            out.earliest_at_ns = packets[i].time_ns;
        }
        if (i == 0 || offset > highest) {
            highest = offset;
            out.latest_at_ns = packets[i].time_ns;
        }
        if (i == 0)
            continue;
        const int128 gap = t - tb.ticks(packets[i - 1].time_ns);
        // A packet less than half a period after the previous one extends the burst; any wider gap
        // starts a new run of one.
        burst = 2 * gap < period ? burst + 1 : 1;
        if (burst > out.largest_burst) {
            out.largest_burst = burst;
            out.largest_burst_at_ns = packets[i].time_ns;
        }
        if (slot[i] != slot[i - 1]) {
            // Per period, so that a lost audio packet does not count as a late one.
            const double interval = tb.ns(t - tb.ticks(packets[unit_start].time_ns)) /
                                    static_cast<double>(slot[i] - slot[unit_start]);
            out.interval_min_ns =
                interval_count == 0 ? interval : std::min(out.interval_min_ns, interval);
            out.interval_max_ns = std::max(out.interval_max_ns, interval);
            ++interval_count;
            unit_start = i;
        }
    }
    out.packets = packets.size();
    out.periods = slot.back() + 1;
    // With a single period there is no interval, so the mean stays 0.
    if (slot.back() > 0)
        out.interval_mean_ns =
            static_cast<double>(packets[unit_start].time_ns - packets.front().time_ns) /
            static_cast<double>(slot.back());
    out.envelope_ns = tb.ns(highest - lowest);
    const int128 allowed = (settings.per_frame ? 1 : int128{settings.burst}) * period;
    // The spread must stay strictly below burst periods (one period per frame for ancillary data).
    out.compliant = out.largest_burst <= settings.burst && highest - lowest < allowed;
    return {};
}

} // namespace kestavox::conformance
