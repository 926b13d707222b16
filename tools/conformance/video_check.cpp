#include "tools/conformance/video_check.h"

#include <algorithm>
#include <deque>
#include <map>

namespace kestavox::conformance {

namespace {

// Ticks per nanosecond so that every model duration is a whole number of ticks; 0 when that
// would not leave 128 bits enough room for absolute times.
int64_t common_ticks(const ModelParams& m) {
    int128 d = 1;
    for (const Rational& r : {m.period, m.trs, m.tro, m.tdrain})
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
};

// Places every packet's read (ST 2110-21 packet read schedule: packet j of a frame is read at
// TPR0 + j x TRS), fills each frame's own figures and finds the packets that arrive after their
// read. The reads come back in time order.
std::vector<int128> place_reads(const std::vector<RtpPacket>& packets,
                                const std::vector<FrameSpan>& frames,
                                const VideoCheckSettings& settings, const Ticks& t,
                                VideoReport& out) {
    std::vector<int128> reads;
    reads.reserve(packets.size());
    out.frames.resize(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        const FrameSpan& span = frames[f];
        FrameFigures& ff = out.frames[f];
        const int128 first = t.tb.ticks(packets[span.first].time_ns);
        const int128 epoch = floor_div(first, t.period) * t.period;
        const int128 tpr0 = settings.alignment == Alignment::epoch
                                ? epoch + t.tro
                                : first + t.tb.ticks(uint64_t{settings.time_resolution_ns});
        ff.rtp_timestamp = packets[span.first].timestamp;
        ff.packets = span.count;
        ff.first_ns = packets[span.first].time_ns;
        ff.first_after_epoch_ns = t.tb.ns(first - epoch);
        ff.packet_count_ok = span.count == out.model.packets;
        out.wrong_count_frames += ff.packet_count_ok ? 0 : 1;
        for (uint32_t j = 0; j < span.count; ++j) {
            const int128 read = tpr0 + int128{j} * t.trs;
            const int128 late = t.tb.ticks(packets[span.first + j].time_ns) - read;
            reads.push_back(read);
            if (late <= 0)
                continue;
            ++ff.late_packets;
            ++out.late_packets;
            if (t.tb.ns(late) > out.latest_ns) {
                out.latest_ns = t.tb.ns(late);
                out.late_at = {f, j, packets[span.first + j].time_ns};
            }
        }
    }
    std::sort(reads.begin(), reads.end());
    return reads;
}

// Cinst and VRX just after each departure. VRX is the packets received so far less the packets
// read so far, a read due at the same instant included.
void measure_buffers(const std::vector<RtpPacket>& packets, const std::vector<FrameSpan>& frames,
                     const std::vector<int128>& reads, const Ticks& t, VideoReport& out) {
    DrainBucket bucket(t.tdrain);
    size_t read_so_far = 0;
    size_t k = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        FrameFigures& ff = out.frames[f];
        for (uint32_t j = 0; j < frames[f].count; ++j, ++k) {
            const uint64_t ns = packets[k].time_ns;
            const int128 now = t.tb.ticks(ns);
            while (read_so_far < reads.size() && reads[read_so_far] <= now)
                ++read_so_far;
            const int64_t vrx = static_cast<int64_t>(k + 1) - static_cast<int64_t>(read_so_far);
            const uint32_t cinst = bucket.arrive(now);
            if (j == 0) {
                ff.vrx_max = ff.vrx_min = vrx;
                ff.cinst_max = cinst;
            }
            ff.vrx_max = std::max(ff.vrx_max, vrx);
            ff.vrx_min = std::min(ff.vrx_min, vrx);
            ff.cinst_max = std::max(ff.cinst_max, cinst);
            if (k == 0 || vrx > out.vrx_max) {
                out.vrx_max = vrx;
                out.vrx_at = {f, j, ns};
            }
            if (k == 0 || cinst > out.cinst_max) {
                out.cinst_max = cinst;
                out.cinst_at = {f, j, ns};
            }
            out.vrx_min = k == 0 ? vrx : std::min(out.vrx_min, vrx);
        }
    }
}

// The frame period, from the first packets of consecutive frames (fields), and the verdicts.
// With reads anchored to each frame's first packet, a frame that starts off its period by more
// than the receiver's buffer (VRX_FULL packets of TRS) has overrun or starved it; with epoch
// alignment the reads already see that.
void judge_frames(const VideoCheckSettings& settings, const Ticks& t, VideoReport& out) {
    const ModelParams& m = out.model;
    const int128 slack_narrow = int128{m.narrow.vrx_full} * t.trs;
    const int128 slack_wide = int128{m.wide.vrx_full} * t.trs;
    for (size_t f = 0; f < out.frames.size(); ++f) {
        FrameFigures& ff = out.frames[f];
        bool off_narrow = false;
        bool off_wide = false;
        if (f > 0) {
            const int128 interval =
                t.tb.ticks(ff.first_ns) - t.tb.ticks(out.frames[f - 1].first_ns);
            const int128 off = interval > t.period ? interval - t.period : t.period - interval;
            ff.interval_ns = t.tb.ns(interval);
            out.interval_min_ns =
                f == 1 ? ff.interval_ns : std::min(out.interval_min_ns, ff.interval_ns);
            out.interval_max_ns = std::max(out.interval_max_ns, ff.interval_ns);
            if (settings.alignment == Alignment::first_packet) {
                off_narrow = off > slack_narrow;
                off_wide = off > slack_wide;
            }
        }
        out.off_period_narrow += off_narrow ? 1 : 0;
        out.off_period_wide += off_wide ? 1 : 0;
        ff.verdict = frame_verdict(ff, m, off_narrow, off_wide);
    }
    if (out.frames.size() > 1)
        out.interval_mean_ns =
            static_cast<double>(out.frames.back().first_ns - out.frames.front().first_ns) /
            static_cast<double>(out.frames.size() - 1);
    out.verdict = Verdict::narrow;
    for (const FrameFigures& ff : out.frames)
        out.verdict = std::max(out.verdict, ff.verdict);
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
    const Ticks t{tb, tb.ticks(out.model.period), tb.ticks(out.model.trs), tb.ticks(out.model.tro),
                  tb.ticks(out.model.tdrain)};
    const std::vector<int128> reads = place_reads(packets, frames, settings, t, out);
    measure_buffers(packets, frames, reads, t, out);
    judge_frames(settings, t, out);
    return {};
}

} // namespace kestavox::conformance
