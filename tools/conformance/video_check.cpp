#include "tools/conformance/video_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>

namespace kestavox::conformance {

namespace {

// ST 2110-20: the RTP clock of video runs at 90 kHz, so a media clock tick is 100000/9 ns.
constexpr Rational k_media_tick{100'000, 9};
// An RTP timestamp that names an epoch further than this from its frame was not made on the
// capture's clock (a capture stamped in UTC is 37 s off the media clock's TAI).
constexpr int64_t k_epoch_reach_ns = 1'000'000'000;

// Ticks per nanosecond so that every model duration is a whole number of ticks; 0 when that
// would not leave 128 bits enough room for absolute times.
int64_t common_ticks(const ModelParams& m) {
    int128 d = 1;
    for (const Rational& r : {m.period, m.trs, m.tro, m.tdrain, k_media_tick})
        d = lcm128(d, r.den);
    return d <= 1'000'000'000'000'000 ? static_cast<int64_t>(d) : 0;
}

// NPACKETS of a whole frame when the caller gave none: the most common count among the frames
// (fields) that end with a marker, the larger on a tie.
uint32_t most_common_count(const std::vector<FrameSpan>& frames, bool interlaced) {
    std::map<uint32_t, size_t> counts;
    for (const FrameSpan& f : frames)
        if (f.ends_with_marker)
            ++counts[f.count];
    if (counts.empty())
        for (const FrameSpan& f : frames)
            ++counts[f.count];
    uint32_t best = 0;
    size_t seen = 0;
    for (const auto& [count, n] : counts)
        if (n >= seen) {
            best = count;
            seen = n;
        }
    return best * (interlaced ? 2 : 1);
}

// The network compatibility model (ST 2110-21): a bucket that gains a packet at each departure
// and drains one packet every TDRAIN while it holds any. Cinst is its level just after a
// departure, the departing packet included. Kept as the times at which the packets now in the
// bucket drain out: each drains TDRAIN after the one before it, or after its own arrival when
// it found the bucket empty.
class DrainBucket {
public:
    explicit DrainBucket(int128 tdrain) : m_tdrain(tdrain) {}
    uint32_t arrive(int128 t) {
        while (!m_out.empty() && m_out.front() <= t)
            m_out.pop_front();
        m_out.push_back((m_out.empty() ? t : m_out.back()) + m_tdrain);
        return static_cast<uint32_t>(m_out.size());
    }

private:
    int128 m_tdrain;
    std::deque<int128> m_out;
};

Verdict frame_verdict(const FrameFigures& f, const ModelParams& m, bool off_narrow, bool off_wide) {
    auto fits = [&](const Limits& l, bool off_period) {
        return f.cinst_max <= l.cmax && f.vrx_max <= l.vrx_full && f.late_packets == 0 &&
               f.packet_count_ok && !off_period;
    };
    if (fits(m.narrow, off_narrow))
        return Verdict::narrow;
    if (fits(m.wide, off_wide))
        return Verdict::wide;
    return Verdict::not_compliant;
}

// The model's durations in ticks of one common fraction of a nanosecond.
struct Ticks {
    Timebase tb;
    int128 period;
    int128 trs;
    int128 tro;
    int128 tdrain;
    int128 media_tick;
    int128 resolution; // of the time stamps
};

// The epoch an RTP timestamp names. ST 2110-10 stamps a frame (field) with the media clock at
// its epoch, floor(epoch x 90 kHz) counted from the time scale's origin, modulo 2^32: of the
// media clock counts ending in `timestamp` the one nearest `near_ns` is taken, and of the
// epochs the one nearest the middle of that count's tick (for a timestamp made by the rule,
// the only epoch within the tick).
int128 named_epoch(uint32_t timestamp, uint64_t near_ns, const Ticks& t) {
    const int128 near_count = int128{near_ns} * k_media_tick.den / k_media_tick.num;
    const auto back = static_cast<int32_t>(timestamp - static_cast<uint32_t>(near_count));
    const int128 count = near_count + back;
    return floor_div(2 * count * t.media_tick + t.media_tick + t.period, 2 * t.period) * t.period;
}

// The capture may begin inside a frame (its first frame ends with a marker but lacks packets)
// or end inside one (its last frame lacks packets and the marker). Such frames are not judged.
void mark_cut_frames(const std::vector<FrameSpan>& frames, VideoReport& out) {
    const uint32_t whole = out.model.packets;
    out.cut_first = frames.front().count < whole && frames.front().ends_with_marker;
    out.cut_last = frames.back().count < whole && !frames.back().ends_with_marker;
    out.frames.resize(frames.size());
    out.frames.front().cut = out.cut_first;
    out.frames.back().cut = out.frames.back().cut || out.cut_last;
}

// The frames judged: all but those cut.
size_t first_whole(const VideoReport& r) {
    return r.cut_first ? 1 : 0;
}
size_t end_whole(const VideoReport& r) {
    return r.frames.size() - (r.cut_last ? 1 : 0);
}

// The packets frame f of `count` lacks before its first: those of a frame cut at its start.
uint32_t missing_before(const VideoReport& r, size_t f, uint32_t count) {
    return f == 0 && r.cut_first ? r.model.packets - count : 0;
}

// Places every packet's read (ST 2110-21 packet read schedule: packet j of a frame is read at
// TPR0 + j x TRS), fills each frame's own figures and finds the packets that arrive after their
// read. The reads come back in time order. Empty on success, else why the reads cannot be placed.
std::string place_reads(const std::vector<RtpPacket>& packets, const std::vector<FrameSpan>& frames,
                        const VideoCheckSettings& settings, const Ticks& t, VideoReport& out,
                        std::vector<int128>& reads) {
    reads.clear();
    reads.reserve(packets.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        const FrameSpan& span = frames[f];
        FrameFigures& ff = out.frames[f];
        // A frame cut at its start holds its last packets.
        const uint32_t missing = missing_before(out, f, span.count);
        const int128 first = t.tb.ticks(packets[span.first].time_ns);
        int128 tpr0 = first - int128{missing} * t.trs;
        if (settings.alignment == Alignment::epoch) {
            const int128 epoch =
                named_epoch(packets[span.first].timestamp, packets[span.first].time_ns, t);
            const int128 after = first - epoch;
            if (after > t.tb.ticks(uint64_t{k_epoch_reach_ns}) ||
                -after > t.tb.ticks(uint64_t{k_epoch_reach_ns})) {
                char text[200];
                std::snprintf(text, sizeof(text),
                              "frame %zu: its RTP timestamp names an epoch %.3f s %s its first "
                              "packet; ",
                              f, std::abs(t.tb.ns(after)) / 1e9, after > 0 ? "before" : "after");
                return text + std::string("the capture's clock is not the media clock of the RTP "
                                          "timestamps (read the frames from their first packets "
                                          "instead)");
            }
            tpr0 = epoch + t.tro;
            ff.first_after_epoch_ns = t.tb.ns(after);
        }
        ff.rtp_timestamp = packets[span.first].timestamp;
        ff.packets = span.count;
        ff.first_ns = packets[span.first].time_ns;
        ff.packet_count_ok = span.count == out.model.packets || ff.cut;
        out.wrong_count_frames += ff.packet_count_ok ? 0 : 1;
        for (uint32_t i = 0; i < span.count; ++i) {
            const int128 read = tpr0 + int128{missing + i} * t.trs;
            const int128 late = t.tb.ticks(packets[span.first + i].time_ns) - read;
            reads.push_back(read);
            if (late < t.resolution)
                continue;
            ++ff.late_packets;
            if (ff.cut)
                continue;
            ++out.late_packets;
            if (t.tb.ns(late) > out.latest_ns) {
                out.latest_ns = t.tb.ns(late);
                out.late_at = {f, missing + i, packets[span.first + i].time_ns};
            }
        }
    }
    std::sort(reads.begin(), reads.end());
    return {};
}

// Cinst and VRX just after each departure. VRX is the packets received so far less the packets
// read so far, a read due at the same instant included. Every packet passes through both
// models; the stream's figures are those of the frames it is judged by.
void measure_buffers(const std::vector<RtpPacket>& packets, const std::vector<FrameSpan>& frames,
                     const std::vector<int128>& reads, const Ticks& t, VideoReport& out) {
    DrainBucket bucket(t.tdrain);
    size_t read_so_far = 0;
    size_t k = 0;
    bool judged_any = false;
    for (size_t f = 0; f < frames.size(); ++f) {
        FrameFigures& ff = out.frames[f];
        const uint32_t missing = missing_before(out, f, frames[f].count);
        for (uint32_t i = 0; i < frames[f].count; ++i, ++k) {
            const uint64_t ns = packets[k].time_ns;
            const int128 now = t.tb.ticks(ns);
            while (read_so_far < reads.size() && reads[read_so_far] <= now)
                ++read_so_far;
            const int64_t vrx = static_cast<int64_t>(k + 1) - static_cast<int64_t>(read_so_far);
            const uint32_t cinst = bucket.arrive(now);
            if (i == 0) {
                ff.vrx_max = ff.vrx_min = vrx;
                ff.cinst_max = cinst;
            }
            ff.vrx_max = std::max(ff.vrx_max, vrx);
            ff.vrx_min = std::min(ff.vrx_min, vrx);
            ff.cinst_max = std::max(ff.cinst_max, cinst);
            if (ff.cut)
                continue;
            const Location here{f, missing + i, ns};
            if (!judged_any || vrx > out.vrx_max) {
                out.vrx_max = vrx;
                out.vrx_at = here;
            }
            if (!judged_any || cinst > out.cinst_max) {
                out.cinst_max = cinst;
                out.cinst_at = here;
            }
            out.vrx_min = judged_any ? std::min(out.vrx_min, vrx) : vrx;
            judged_any = true;
        }
    }
}

// The frame period, from the first packets of consecutive whole frames (fields), and the
// verdicts. With reads anchored to each frame's first packet, a frame that starts off its
// period by more than the receiver's buffer (VRX_FULL packets of TRS) has overrun or starved
// it; with epoch alignment the reads already see that.
void judge_frames(const VideoCheckSettings& settings, const Ticks& t, VideoReport& out) {
    const ModelParams& m = out.model;
    const int128 slack_narrow = int128{m.narrow.vrx_full} * t.trs;
    const int128 slack_wide = int128{m.wide.vrx_full} * t.trs;
    const size_t first = first_whole(out);
    const size_t end = end_whole(out);
    out.verdict = Verdict::narrow;
    for (size_t f = first; f < end; ++f) {
        FrameFigures& ff = out.frames[f];
        bool off_narrow = false;
        bool off_wide = false;
        if (f > first) {
            const int128 interval =
                t.tb.ticks(ff.first_ns) - t.tb.ticks(out.frames[f - 1].first_ns);
            const int128 off = interval > t.period ? interval - t.period : t.period - interval;
            ff.interval_ns = t.tb.ns(interval);
            out.interval_min_ns =
                f == first + 1 ? ff.interval_ns : std::min(out.interval_min_ns, ff.interval_ns);
            out.interval_max_ns = std::max(out.interval_max_ns, ff.interval_ns);
            if (settings.alignment == Alignment::first_packet) {
                off_narrow = off > slack_narrow;
                off_wide = off > slack_wide;
            }
        }
        out.off_period_narrow += off_narrow ? 1 : 0;
        out.off_period_wide += off_wide ? 1 : 0;
        ff.verdict = frame_verdict(ff, m, off_narrow, off_wide);
        out.verdict = std::max(out.verdict, ff.verdict);
    }
    if (end > first + 1)
        out.interval_mean_ns =
            static_cast<double>(out.frames[end - 1].first_ns - out.frames[first].first_ns) /
            static_cast<double>(end - 1 - first);
}

} // namespace

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::narrow:
        return "narrow";
    case Verdict::wide:
        return "wide";
    case Verdict::not_compliant:
        return "not compliant";
    }
    return "?";
}

bool meets(Verdict verdict, SenderType declared) {
    return declared == SenderType::wide ? verdict != Verdict::not_compliant
                                        : verdict == Verdict::narrow;
}

std::string check_video(const std::vector<RtpPacket>& packets, const std::vector<FrameSpan>& frames,
                        const VideoCheckSettings& settings, VideoReport& out) {
    out = VideoReport{};
    if (packets.empty() || frames.empty())
        return "no RTP packets to check";
    size_t next = 0;
    for (const FrameSpan& f : frames) {
        if (f.first != next || f.count == 0)
            return "the frames do not cover the packets in order";
        next += f.count;
    }
    if (next != packets.size())
        return "the frames do not cover the packets in order";
    for (size_t i = 1; i < packets.size(); ++i)
        if (packets[i].time_ns < packets[i - 1].time_ns)
            return "departure times go backwards at packet " + std::to_string(i);
    VideoFormat format = settings.format;
    if (format.packets_per_frame == 0)
        format.packets_per_frame = most_common_count(frames, format.interlaced);
    if (std::string e = model_params(format, is_linear(settings.type), out.model); !e.empty())
        return e;
    const int64_t per_ns = common_ticks(out.model);
    if (per_ns == 0)
        return "the format's timing has no common time unit small enough to compute exactly";
    const Timebase tb(per_ns);
    const Ticks t{tb,
                  tb.ticks(out.model.period),
                  tb.ticks(out.model.trs),
                  tb.ticks(out.model.tro),
                  tb.ticks(out.model.tdrain),
                  tb.ticks(k_media_tick),
                  tb.ticks(uint64_t{std::max<uint32_t>(settings.time_resolution_ns, 1)})};
    mark_cut_frames(frames, out);
    if (first_whole(out) >= end_whole(out))
        return "no whole frame to judge: the capture holds parts of frames only";
    std::vector<int128> reads;
    if (std::string e = place_reads(packets, frames, settings, t, out, reads); !e.empty())
        return e;
    measure_buffers(packets, frames, reads, t, out);
    judge_frames(settings, t, out);
    return {};
}

} // namespace kestavox::conformance
